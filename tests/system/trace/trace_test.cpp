// The trace settings and writer against Wine's real registry and real files.
// These tests write the library's fixed registry key, so they run one at a
// time (a resource lock in CMake) and remove what they wrote.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/win32.h"
#include "tests/system/process_util.h"
#include "tests/system/wine_settings.h"
#include "trace/trace_config.h"
#include "trace/trace_writer.h"

namespace {

using systest::kFixedKey;

// The whole log, or "<missing>" when there is none.
std::string ReadLog(const std::string& path) { return systest::ReadText(path, "<missing>"); }

class TraceOnWine : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = systest::HereDir() + "trace-logs-" + std::to_string(GetCurrentProcessId());
    CreateDirectoryA(dir_.c_str(), nullptr);
    DeleteFileA((dir_ + "\\KavStmMon.log").c_str());
    DeleteFileA((dir_ + "\\KavStmMon_BAK.log").c_str());
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kFixedKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_, nullptr),
              ERROR_SUCCESS);
  }
  void TearDown() override {
    if (key_) RegCloseKey(key_);
    systest::DeleteFixedKey();
    DeleteFileA((dir_ + "\\KavStmMon.log").c_str());
    DeleteFileA((dir_ + "\\KavStmMon_BAK.log").c_str());
    RemoveDirectoryA(dir_.c_str());
    kav::TraceClose();
  }
  void SetString(const char* name, const std::string& v) {
    RegSetValueExA(key_, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()), static_cast<DWORD>(v.size() + 1));
  }
  void SetDword(const char* name, DWORD v) {
    RegSetValueExA(key_, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
  }
  std::string dir_;
  HKEY key_ = nullptr;
};

TEST_F(TraceOnWine, SettingsFromTheRealRegistry) {
  SetString("LogPath", dir_ + "\\");
  SetDword("LogLevel", 0x110);
  SetDword("MaxLogSize", 7);
  ASSERT_EQ(kav::TraceInit(2), 1);
  EXPECT_EQ(std::string(kav::Trace.LogPath), dir_);  // the trailing backslash removed
  EXPECT_EQ(kav::Trace.LogLevel, 0x110u);
  EXPECT_EQ(kav::Trace.MaxLogSize, 7u);
  EXPECT_EQ(std::string(kav::Trace.LogFileName), dir_ + "\\KavStmMon.log");
  EXPECT_EQ(std::string(kav::Trace.BackupFileName), dir_ + "\\KavStmMon_BAK.log");
  EXPECT_NE(kav::TraceEnabled(kav::kTracePortMask), 0u);
  // A directory that does not exist turns tracing off.
  SetString("LogPath", dir_ + "\\missing");
  kav::TraceInit(2);
  EXPECT_EQ(kav::TraceEnabled(kav::kTracePortMask), 0u);
}

TEST_F(TraceOnWine, LinesLandInTheRealFileAndRotateToTheBackup) {
  SetString("LogPath", dir_);
  SetDword("LogLevel", 0x10);
  SetDword("MaxLogSize", 1);  // 1024 bytes
  ASSERT_EQ(kav::TraceInit(2), 1);
  const std::string data = "00000003,1B 40 0A";
  {
    const kav::TraceHold hold;
    kav::TraceWriteLine(kav::TRACE_WDI, data.c_str(), static_cast<std::uint32_t>(data.size()), "20030214080509.345");
    kav::TraceWriteLine(kav::TRACE_RPN, nullptr, 0, nullptr);
  }
  const std::string log = ReadLog(dir_ + "\\KavStmMon.log");
  char tid[16];
  wsprintfA(tid, "%.8X", GetCurrentThreadId());
  EXPECT_EQ(log.substr(0, 51), std::string("20030214080509.345,WDI,") + tid + ",00000003,1B 40 0A\r\n");
  EXPECT_NE(log.find(std::string(",RPN,") + tid + "\r\n"), std::string::npos) << log;
  // Fill the log to its limit; the next line starts a new log.
  const std::string filler(900, 'x');
  // 84 bytes, then 1018, then 1952: the third line finds the log over 1024 bytes.
  for (int i = 0; i < 3; ++i) kav::TraceWriteLine(kav::TRACE_STD, filler.c_str(), 900, nullptr);
  const std::string backup = ReadLog(dir_ + "\\KavStmMon_BAK.log");
  const std::string fresh = ReadLog(dir_ + "\\KavStmMon.log");
  EXPECT_EQ(backup.rfind("20030214080509.345,WDI", 0), 0u) << backup.substr(0, 60);
  EXPECT_EQ(fresh.size(), 31u + 1 + 900 + 2);
  EXPECT_NE(fresh.find(",STD,"), std::string::npos);
}

TEST_F(TraceOnWine, ALogHeldOpenWithoutWriteSharingLosesLinesButNothingFails) {
  SetString("LogPath", dir_);
  SetDword("LogLevel", 0x100);
  ASSERT_EQ(kav::TraceInit(2), 1);
  kav::TraceWriteLine(kav::TRACE_RPN, nullptr, 0, nullptr);
  HANDLE reader = CreateFileA((dir_ + "\\KavStmMon.log").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  kav::TraceWriteLine(kav::TRACE_RPN, nullptr, 0, nullptr);  // lost: the reader does not share writing
  CloseHandle(reader);
  kav::TraceWriteLine(kav::TRACE_RPN, nullptr, 0, nullptr);
  const std::string log = ReadLog(dir_ + "\\KavStmMon.log");
  EXPECT_EQ(log.size(), 2u * (31 + 2));
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
