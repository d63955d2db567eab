// A whole in-process session under Wine: an application that sees Windows 98
// drives the printer simulator on a pty COM port through the real DLL, and the
// session's traffic lands in the real trace log. Writes the fixed registry
// key and uses COM9, like the other tests of this program (one at a time).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/win32.h"
#include "tests/system/prnsim_client.h"

namespace {

std::string ExeDir() {
  char path[MAX_PATH] = {};
  DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string s(path, n);
  return s.substr(0, s.find_last_of("\\/") + 1);
}

std::string ReadText(const std::string& path) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {};
  std::string text;
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) text.append(buf, n);
  CloseHandle(h);
  return text;
}

std::string RunAndCollect(const std::string& commandLine, DWORD* exitCode) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  *exitCode = 0xFFFFFFFF;
  if (!CreatePipe(&readEnd, &writeEnd, &sa, 0)) return {};
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = si.hStdError = writeEnd;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  PROCESS_INFORMATION pi{};
  std::vector<char> line(commandLine.begin(), commandLine.end());
  line.push_back(0);
  const BOOL started = CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
  CloseHandle(writeEnd);
  std::string text;
  if (started) {
    char buf[1024];
    DWORD n = 0;
    while (ReadFile(readEnd, buf, sizeof buf, &n, nullptr) && n > 0) text.append(buf, n);
    if (WaitForSingleObject(pi.hProcess, 60000) != WAIT_OBJECT_0) TerminateProcess(pi.hProcess, 99);
    GetExitCodeProcess(pi.hProcess, exitCode);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
  }
  CloseHandle(readEnd);
  return text;
}

std::string ValueOf(const std::string& out, const std::string& key) {
  const std::size_t at = out.find(key + "=");
  if (at == std::string::npos) return "<missing>";
  const std::size_t end = out.find_first_of("\r\n", at);
  return out.substr(at + key.size() + 1, end - at - key.size() - 1);
}

TEST(InProcessSession, StatusIoResetCancelAndScannerOverAPty) {
  systest::SimPrinter sim("COM9");
  ASSERT_TRUE(sim.Present()) << sim.Why();
  const std::string dir = ExeDir() + "session-trace-" + std::to_string(GetCurrentProcessId());
  CreateDirectoryA(dir.c_str(), nullptr);
  DeleteFileA((dir + "\\KavStmMon.log").c_str());
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\KAVRO\\ZU ORB", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS);
  const DWORD level = 0x110;
  RegSetValueExA(key, "LogPath", 0, REG_SZ, reinterpret_cast<const BYTE*>(dir.c_str()), static_cast<DWORD>(dir.size() + 1));
  RegSetValueExA(key, "LogLevel", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&level), sizeof level);
  RegCloseKey(key);
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Wine\\AppDefaults\\sessionapp.exe", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegSetValueExA(key, "Version", 0, REG_SZ, reinterpret_cast<const BYTE*>("win98"), 6);
  RegCloseKey(key);

  DWORD exitCode = 0;
  const std::string out = RunAndCollect("\"" + ExeDir() + "sessionapp.exe\" COM9", &exitCode);
  RegDeleteKeyA(HKEY_LOCAL_MACHINE, "Software\\KAVRO\\ZU ORB");
  ASSERT_EQ(exitCode, 0u) << out;
  EXPECT_EQ(ValueOf(out, "create"), "0") << out;
  EXPECT_EQ(ValueOf(out, "scanner"), "1");
  // First request: real-time status moved to offset 12, automatic status at 4..7.
  EXPECT_EQ(ValueOf(out, "online"), "0 rec=00000000100000000000000035004000") << out;
  EXPECT_EQ(ValueOf(out, "again").substr(0, 1), "0") << out;
  // Paper out: the automatic status says so (18 20 0C 00) and the printer still answers.
  EXPECT_EQ(ValueOf(out, "paperout").substr(0, 20), "0 rec=00000000182" "00C") << out;
  EXPECT_EQ(ValueOf(out, "paperback").substr(0, 19), "0 rec=0000000010000") << out;
  // Switched off line: DSR drops, the status read fails.
  EXPECT_EQ(ValueOf(out, "offline").substr(0, 2), "-1") << out;
  EXPECT_EQ(ValueOf(out, "backonline").substr(0, 1), "0") << out;
  EXPECT_EQ(ValueOf(out, "directio"), "0 n=1 reply=12") << out;
  EXPECT_EQ(ValueOf(out, "reset"), "0");
  EXPECT_EQ(ValueOf(out, "pulses"), "1") << out;  // a 1 ms DTR pulse
  EXPECT_EQ(ValueOf(out, "cancel"), "0");
  EXPECT_EQ(ValueOf(out, "cancelbytes"), "100502");  // the cancel script's command, nothing read
  EXPECT_EQ(ValueOf(out, "scandata"), "1 count=16 bytes=37FF01414200" "3702034300" "3703024400") << out;
  EXPECT_NE(out.find("done"), std::string::npos);

  // The trace log of the session: writes, reads and the reset.
  const std::string log = ReadText(dir + "\\KavStmMon.log");
  for (const char* code : {",WDI,", ",WDO,", ",RDI,", ",RDO,", ",RPN,"})
    EXPECT_NE(log.find(code), std::string::npos) << code << "\n" << log.substr(0, 2000);
  EXPECT_NE(log.find("00000003,10 05 02"), std::string::npos) << "the cancel command in the log";
  DeleteFileA((dir + "\\KavStmMon.log").c_str());
  DeleteFileA((dir + "\\KavStmMon_BAK.log").c_str());
  RemoveDirectoryA(dir.c_str());
}

}  // namespace
