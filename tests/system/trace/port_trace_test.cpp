// Port traffic in the real trace log: the serial driver under Wine on a pty
// COM port with the printer simulator (tests/prnsim) at the far end, and the
// trace settings in Wine's registry; then the same through the DLL's exports
// on the in-process path. These tests write the library's fixed key, and the
// second one's DLL traces what it does, so they live with the other tests
// that write the key (one at a time). Both use COM9, which the monitor tests
// use too, under the same lock.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "port/com_port.h"
#include "tests/system/prnsim_client.h"
#include "tests/system/process_util.h"
#include "tests/system/wine_settings.h"
#include "trace/trace_config.h"
#include "trace/trace_writer.h"

namespace {

// A default configuration with XON/XOFF both ways: DTR rests low.
bool SetXonXoffConfig(const char* port) {
  DCB d = systest::PlainDcb();
  d.fOutX = d.fInX = 1;
  d.XonChar = 0x11;
  d.XoffChar = 0x13;
  return systest::SetDefaultConfig(port, d);
}

struct Line {
  std::string time, code, thread, data;
};

// The log's lines of one thread: "time,CODE,thread[,data]\r\n".
std::vector<Line> LinesOf(const std::string& log, const std::string& thread) {
  std::vector<Line> lines;
  std::size_t pos = 0;
  for (std::size_t end; (end = log.find("\r\n", pos)) != std::string::npos; pos = end + 2) {
    const std::string text = log.substr(pos, end - pos);
    if (text.size() < 31 || text.substr(23, 8) != thread) continue;
    Line l{text.substr(0, 18), text.substr(19, 3), text.substr(23, 8), text.size() > 32 ? text.substr(32) : ""};
    lines.push_back(l);
  }
  return lines;
}

std::string Format(const std::vector<Line>& lines) {
  std::string s;
  for (const auto& l : lines) s += l.code + " " + l.data + "\n";
  return s;
}

class PortTraceOnWine : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = systest::HereDir() + "port-trace-" + std::to_string(GetCurrentProcessId());
    CreateDirectoryA(dir_.c_str(), nullptr);
    DeleteFileA((dir_ + "\\KavStmMon.log").c_str());
    ASSERT_TRUE(systest::SetTraceKey(dir_, 0x110));
    // What the module does at load.
    ASSERT_EQ(kav::TraceInit(2), 1);
    ASSERT_NE(kav::TraceEnabled(kav::kTracePortMask), 0u);
  }
  void TearDown() override {
    systest::DeleteFixedKey();
    kav::TraceClose();
    DeleteFileA((dir_ + "\\KavStmMon.log").c_str());
    DeleteFileA((dir_ + "\\KavStmMon_BAK.log").c_str());
    RemoveDirectoryA(dir_.c_str());
  }
  std::string dir_;
};

TEST_F(PortTraceOnWine, TrafficLandsInTheTraceLog) {
  systest::SimPrinter sim("COM9");
  ASSERT_TRUE(sim.Present()) << sim.Why();
  ASSERT_TRUE(sim.Command("offline 0\nsilent 0\ndelay 1\ngap 0\nclear-replies\nreply 1D4949 414243"));
  kav::CComPort port("COM9");
  ASSERT_EQ(port.Open(), kav::OpenResult::Opened);
  port.SetTimeouts(1, 0, 200, 1, 2000);
  port.ApplyTimeouts();

  std::uint32_t written = 0, got = 0;
  std::uint8_t buf[8] = {};
  // A write, and the real-time status request with its one-byte answer.
  ASSERT_EQ(port.Write("\x1B\x40\x0A", 3, &written, nullptr), 1);
  ASSERT_EQ(port.Write("\x10\x04\x01", 3, &written, nullptr), 1);
  ASSERT_EQ(port.Read(buf, 1, &got), 1);
  // A read of four bytes that yields two.
  ASSERT_TRUE(sim.Command("send ABCD"));
  EXPECT_EQ(port.Read(buf, 4, &got), 0);
  EXPECT_EQ(got, 2u);
  // Nothing comes: no line.
  EXPECT_EQ(port.Read(buf, 1, &got), 0);
  // ReadAll of three bytes that come one by one: each read asks for what is
  // still wanted.
  ASSERT_TRUE(sim.Command("gap 100"));
  ASSERT_EQ(port.Write("\x1D\x49\x49", 3, &written, nullptr), 1);
  port.ApplyRestingTimeouts();
  ASSERT_EQ(port.ReadAll(buf, 3, &got), 1);
  port.Close();

  char thread[16];
  wsprintfA(thread, "%.8X", GetCurrentThreadId());
  const auto lines = LinesOf(systest::ReadText(dir_ + "\\KavStmMon.log"), thread);
  // The status byte of a printer on line is 12.
  EXPECT_EQ(Format(lines),
            "WDI 00000003,1B 40 0A\nWDO 00000003\n"
            "WDI 00000003,10 04 01\nWDO 00000003\n"
            "RDI 00000001\nRDO 00000001,12\n"
            "RDI 00000004\nRDO 00000002,AB CD\n"
            "WDI 00000003,1D 49 49\nWDO 00000003\n"
            "RDI 00000003\nRDO 00000001,41\n"
            "RDI 00000002\nRDO 00000001,42\n"
            "RDI 00000001\nRDO 00000001,43\n");
  // An RDI line carries the moment before its read: never after its RDO.
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i].code == "RDI") {
      EXPECT_LE(lines[i].time, lines[i + 1].time);
    }
  }

  // The printer saw the same bytes.
  ASSERT_TRUE(sim.Sync());
  EXPECT_EQ(sim.Received(), "1D4949");
  EXPECT_TRUE(sim.Command("gap 0"));  // the port's next user finds the printer as fast as before
}

// The exports on the in-process path: a program that Wine shows Windows 98
// (portapp) opens COM9 through the DLL, asks for the real-time status, resets
// the printer with a DTR pulse and asks again; its DLL, loaded after the
// settings were written, traces all of it.
TEST_F(PortTraceOnWine, TheInProcessPathThroughTheExports) {
  systest::SimPrinter sim("COM9");
  ASSERT_TRUE(sim.Present()) << sim.Why();
  ASSERT_TRUE(SetXonXoffConfig("COM9"));
  ASSERT_TRUE(sim.Command("offline 0\nsilent 0\ndelay 1\ngap 0\nclear-replies\ndsr auto\ndcd 0"));
  // Opening the port must not move DTR: it rests low already.
  kav::CComPort rest("COM9");
  ASSERT_EQ(rest.Open(), kav::OpenResult::Opened);
  rest.Close();
  ASSERT_TRUE(sim.Command("mark app"));
  ASSERT_TRUE(systest::ShowWindows98("portapp.exe"));

  const systest::Output run = systest::RunProgram("portapp.exe", "COM9", 30000);
  const std::string& out = run.text;
  EXPECT_EQ(run.exitCode, 0u) << out;
  for (const char* want : {"platform=1", "create=0", "status=0 n=1 byte=12", "reset=0", "again=0 n=1 byte=12"})
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;

  ASSERT_TRUE(sim.Sync());
  EXPECT_EQ(sim.Received(), "100401100401") << sim.Log();
  std::vector<int> levels;
  for (const auto& e : sim.Since("host")) {
    const int level = e.args.find("dtr=1") != std::string::npos ? 1 : 0;
    if (levels.empty() || levels.back() != level) levels.push_back(level);
  }
  EXPECT_EQ(levels, (std::vector<int>{0, 1, 0})) << sim.Log();
  EXPECT_EQ(sim.Since("pulse").size(), 1u) << sim.Log();
  EXPECT_EQ(sim.Since("reset").size(), 1u) << sim.Log();

  const std::size_t at = out.find("thread=");
  ASSERT_NE(at, std::string::npos) << out;
  const auto lines = LinesOf(systest::ReadText(dir_ + "\\KavStmMon.log"), out.substr(at + 7, 8));
  EXPECT_EQ(Format(lines),
            "WDI 00000003,10 04 01\nWDO 00000003\nRDI 00000001\nRDO 00000001,12\n"
            "RPN \n"
            "WDI 00000003,10 04 01\nWDO 00000003\nRDI 00000001\nRDO 00000001,12\n");
}

}  // namespace
