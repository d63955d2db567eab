// A whole in-process session under Wine: an application that sees Windows 98
// drives the printer simulator on a pty COM port through the real DLL, and the
// session's traffic lands in the real trace log. Writes the fixed registry
// key and uses COM9, like the other tests of this program (one at a time).
#include <gtest/gtest.h>

#include <string>

#include "platform/win32.h"
#include "tests/system/prnsim_client.h"
#include "tests/system/process_util.h"
#include "tests/system/wine_settings.h"

namespace {

std::string ValueOf(const std::string& out, const std::string& key) {
  const std::size_t at = out.find(key + "=");
  if (at == std::string::npos) return "<missing>";
  const std::size_t end = out.find_first_of("\r\n", at);
  return out.substr(at + key.size() + 1, end - at - key.size() - 1);
}

TEST(InProcessSession, StatusIoResetCancelAndScannerOverAPty) {
  systest::SimPrinter sim("COM9");
  ASSERT_TRUE(sim.Present()) << sim.Why();
  const std::string dir = systest::HereDir() + "session-trace-" + std::to_string(GetCurrentProcessId());
  CreateDirectoryA(dir.c_str(), nullptr);
  DeleteFileA((dir + "\\KavStmMon.log").c_str());
  ASSERT_TRUE(systest::SetTraceKey(dir, 0x110));
  ASSERT_TRUE(systest::ShowWindows98("sessionapp.exe"));

  const systest::Output run = systest::RunProgram("sessionapp.exe", "COM9", 60000);
  const std::string& out = run.text;
  systest::DeleteFixedKey();
  ASSERT_EQ(run.exitCode, 0u) << out;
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
  const std::string log = systest::ReadText(dir + "\\KavStmMon.log");
  for (const char* code : {",WDI,", ",WDO,", ",RDI,", ",RDO,", ",RPN,"})
    EXPECT_NE(log.find(code), std::string::npos) << code << "\n" << log.substr(0, 2000);
  EXPECT_NE(log.find("00000003,10 05 02"), std::string::npos) << "the cancel command in the log";
  DeleteFileA((dir + "\\KavStmMon.log").c_str());
  DeleteFileA((dir + "\\KavStmMon_BAK.log").c_str());
  RemoveDirectoryA(dir.c_str());
}

}  // namespace
