// The examples and kavprofile as an application runs them: separate
// processes on the real DLL, on both paths; and the DLL's version resource.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "KavLoifProfile.h"
#include "prnsim_client.h"
#include "support.h"
#include "wine_settings.h"

namespace {

namespace kp = kav::profile;
using systest::Companion;
using systest::Win98Copy;
using systest::Dll;
using systest::RunProgram;

kp::Compiled Stock() {
  kp::Compiled c;
  EXPECT_TRUE(kp::ModelPrinter(c));
  return c;
}

std::string UniquePort(const char* stem) { return systest::UniqueName(stem); }

// The block of a port made from the stock profile in this process, so that a
// stand-in monitor can attach to it before the example starts. The example
// builds the same block over it (the mapping is the same one).
class StockBlock {
 public:
  StockBlock(Dll& dll, const std::string& port) : dll_(dll), name_(VQL_BLOCK_PREFIX + port) {
    const kp::Compiled c = Stock();
    result_ = dll.CreateComMemory(name_.c_str(), c.tag.c_str(), c.monitorInterval, c.realTimeStatus.data(),
                                  c.status.data(), c.prelude.data(), c.bitMap.data(), c.CancelOrNull(), c.extAreaLength);
  }
  ~StockBlock() { Delete(); }
  // While a monitor still answers the detach; without one the deletion waits it out.
  void Delete() {
    if (result_ == VQL_OK) dll_.DeleteComMemory(name_.c_str());
    result_ = VQL_CREATE_FAILED;
  }
  int Result() const { return result_; }
  const std::string& Name() const { return name_; }

 private:
  Dll& dll_;
  std::string name_;
  int result_;
};

std::string TempFile(const std::string& stem, const std::string& text) {
  char dir[MAX_PATH] = {};
  GetTempPathA(MAX_PATH, dir);
  const std::string path = std::string(dir) + stem + std::to_string(GetCurrentProcessId()) + ".prof";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  return path;
}

class Example : public ::testing::TestWithParam<const char*> {};

}  // namespace

// On Windows NT the status comes from a monitor: here the stand-in monitor,
// which posts 14 02 at record bytes 4 and 5 when asked and answers the
// detach. It posts nothing before that, so the example's wait runs out and
// the status is read all the same.
TEST_P(Example, ReadsTheStatusThatTheMonitorPosts) {
  Dll dll;
  ASSERT_EQ(dll.found, 14);
  const std::string port = UniquePort("EXNT");
  StockBlock block(dll, port);
  ASSERT_EQ(block.Result(), VQL_OK);
  Companion monitor("testmonitor.exe", block.Name() + " " + port + " 60");
  ASSERT_TRUE(monitor.Started());
  ASSERT_TRUE(monitor.WaitFor("serving"));

  const systest::Output out = RunProgram(GetParam(), port);
  EXPECT_EQ(out.exitCode, 0u) << out.text;
  EXPECT_NE(out.text.find("VQLCreateComMemory(" + block.Name() + ") = 0"), std::string::npos) << out.text;
  EXPECT_NE(out.text.find("VQLWaitStatusChange(" + port + ", 2000) = 0 (VQL_WAIT_TIMED_OUT"), std::string::npos)
      << out.text;
  EXPECT_NE(out.text.find("VQLGetStatus(" + port + ") = 0 (VQL_OK)"), std::string::npos) << out.text;
  EXPECT_EQ(out.text.find("VQLGetPortInfo"), std::string::npos) << "asked why only on a failure: " << out.text;
  EXPECT_NE(out.text.find("record bytes 0..15: 00 00 00 00 14 02"), std::string::npos) << out.text;
  // Decoded by the stock profile's meanings: an automatic status of all well.
  EXPECT_NE(out.text.find("on line: yes, cover open: no, paper: ok, error: none (from the automatic status)"),
            std::string::npos)
      << out.text;
  block.Delete();
  const std::string served = monitor.Stop().text;
  EXPECT_NE(served.find("ENABLE_ASB"), std::string::npos) << served;
  EXPECT_NE(served.find("DETACH"), std::string::npos) << served;
}

// A monitor that posts by itself ends the example's wait at once.
TEST_P(Example, TheWaitEndsWhenTheMonitorPosts) {
  Dll dll;
  ASSERT_EQ(dll.found, 14);
  const std::string port = UniquePort("EXPOST");
  StockBlock block(dll, port);
  ASSERT_EQ(block.Result(), VQL_OK);
  Companion monitor("testmonitor.exe", block.Name() + " " + port + " 60 200");
  ASSERT_TRUE(monitor.WaitFor("serving"));
  const systest::Output out = RunProgram(GetParam(), port);
  EXPECT_EQ(out.exitCode, 0u) << out.text;
  EXPECT_NE(out.text.find("VQLWaitStatusChange(" + port + ", 2000) = 1 (VQL_WAIT_CHANGED"), std::string::npos)
      << out.text;
  EXPECT_NE(out.text.find("on line: yes, cover open: no, paper: ok, error: none (from the automatic status)"),
            std::string::npos)
      << out.text;
  block.Delete();
}

// The monitor serves a port that does not open: the example says so in the
// monitor's words, with the system error.
TEST_P(Example, SaysWhyWhenTheMonitorCannotOpenThePort) {
  const std::string port = "COM" + std::to_string(120 + GetCurrentProcessId() % 60);
  Companion monitor("KavStmMon.exe", port + " --seconds 40");
  ASSERT_TRUE(monitor.Started());
  const systest::Output out = RunProgram(GetParam(), port, 60000);
  monitor.Stop();
  EXPECT_EQ(out.exitCode, 1u) << out.text;
  EXPECT_NE(out.text.find("VQLGetStatus(" + port + ") = -"), std::string::npos) << out.text;
  EXPECT_NE(out.text.find("VQLGetPortInfo(" + port + "): monitor serves, printer answers: no, the port does not "
                          "open: error "),
            std::string::npos)
      << out.text;
}

// On the in-process path the example opens the port itself: a port that does
// not exist gives a clear result code, and the block is still deleted. No
// monitor posts there: the wait says so at once.
TEST_P(Example, ShowsTheResultOfAPortThatDoesNotExist) {
  Win98Copy copy(GetParam());
  ASSERT_TRUE(copy.Ok());
  const std::string port = "COM" + std::to_string(180 + GetCurrentProcessId() % 60);
  const systest::Output out = RunProgram(copy.Name(), port);
  EXPECT_EQ(out.exitCode, 1u) << out.text;
  EXPECT_NE(out.text.find("VQLCreateComMemory(" VQL_BLOCK_PREFIX + port + ") = 0"), std::string::npos) << out.text;
  EXPECT_NE(out.text.find("VQLWaitStatusChange(" + port + ", 2000) = -1 (VQL_WAIT_FAILED"), std::string::npos)
      << out.text;
  EXPECT_NE(out.text.find("VQLGetStatus(" + port + ") = -2 (VQL_ERR_UNAVAILABLE: the port could not be opened)"),
            std::string::npos)
      << out.text;
  EXPECT_NE(out.text.find("VQLGetPortInfo(" + port + "): monitor none, printer answers: unknown"),
            std::string::npos)
      << out.text;
}

TEST_P(Example, RefusesAMissingPort) {
  const systest::Output out = RunProgram(GetParam(), "");
  EXPECT_EQ(out.exitCode, 2u) << out.text;
  EXPECT_NE(out.text.find("usage:"), std::string::npos) << out.text;
}

INSTANTIATE_TEST_SUITE_P(CAndCpp, Example, ::testing::Values("example_c.exe", "example_cpp.exe"),
                         [](const auto& info) { return std::string(info.param).substr(0, std::strlen(info.param) - 4); });

// The docs' wait loop, which is example_c's, across a restart of the monitor
// as a service restarts it: KavStmMon on the simulator's COM9 killed while
// the example waits and started again 4 s later. The example keeps waiting,
// and shows the printer's next change.
TEST(ExampleC, KeepsWatchingAcrossARestartOfTheMonitor) {
  systest::SimPrinter sim("COM9");
  ASSERT_TRUE(sim.Present()) << sim.Why();
  // At rest, as the monitor tests leave it.
  ASSERT_TRUE(sim.Command("offline 0\ncover 0\npaper-out 0\nnear-end 0\nerror 0\nsilent 0\ndelay 1\ngap 0\n"
                          "clear-replies\ndsr auto\ndcd 0\ncts 1\nri 0"));
  ASSERT_TRUE(systest::SetRtsOnConfig("COM9"));
  auto monitor = std::make_unique<Companion>("KavStmMon.exe", "COM9 --seconds 120");
  ASSERT_TRUE(monitor->WaitFor("serving COM9")) << monitor->Stop().text;

  Companion example("example_c.exe", "COM9 --watch 1000");
  ASSERT_TRUE(example.Started());
  ASSERT_TRUE(example.WaitFor("VQLGetStatus(COM9) = 0 (VQL_OK)", 15000)) << example.Stop().text;
  ASSERT_TRUE(sim.Command("near-end 1"));
  ASSERT_TRUE(example.WaitFor("paper: near end", 5000)) << example.Stop().text;

  monitor->Stop();
  ASSERT_TRUE(example.WaitFor("no monitor posts on COM9 now; waiting on", 8000)) << example.Stop().text;
  Sleep(4000);
  monitor = std::make_unique<Companion>("KavStmMon.exe", "COM9 --seconds 120");
  ASSERT_TRUE(monitor->WaitFor("serving COM9")) << monitor->Stop().text;
  ASSERT_TRUE(sim.Command("near-end 0\ncover 1"));
  const bool shown = example.WaitFor("cover open: yes", 15000);
  sim.Command("cover 0");
  const systest::Output out = example.Stop();
  EXPECT_TRUE(shown) << out.text << "\nmonitor:\n" << monitor->Stop().text;
  EXPECT_EQ(out.exitCode, 99u) << "still watching when it was ended: " << out.text;
}

TEST(ExampleCpp, RefusesABadProfileWithItsPlace) {
  const std::string path = TempFile("badprofile", "monitor-interval 1000\next-area 32\nrealtime-status\n  reply-length 200\nend\n");
  const systest::Output out = RunProgram("example_cpp.exe", "EXBAD \"" + path + "\"");
  DeleteFileA(path.c_str());
  EXPECT_EQ(out.exitCode, 1u) << out.text;
  EXPECT_NE(out.text.find(path + ":4:16: error: realtime-status reply-length must be 1 to 127"), std::string::npos)
      << out.text;
}

// ---- kavprofile ---------------------------------------------------------------------------

TEST(KavProfile, ExplainsALiveBlockBackToItsBytes) {
  Dll dll;
  ASSERT_EQ(dll.found, 14);
  const std::string port = UniquePort("EXLIVE");
  StockBlock block(dll, port);
  ASSERT_EQ(block.Result(), VQL_OK);
  Companion monitor("testmonitor.exe", block.Name() + " " + port + " 60");  // answers the detach at the end
  ASSERT_TRUE(monitor.WaitFor("serving"));
  const systest::Output out = RunProgram("kavprofile.exe", "explain --port " + port);
  ASSERT_EQ(out.exitCode, 0u) << out.text;
  EXPECT_NE(out.text.find("# The live block " + block.Name()), std::string::npos) << out.text;
  kp::Compiled back;
  std::vector<kp::Diagnostic> errors;
  ASSERT_TRUE(kp::CompileText(out.text, back, errors)) << out.text;
  const kp::Compiled c = Stock();
  EXPECT_EQ(back.realTimeStatus, c.realTimeStatus);
  EXPECT_EQ(back.status, c.status);
  EXPECT_EQ(back.prelude, c.prelude);
  EXPECT_EQ(back.bitMap, c.bitMap);
  EXPECT_EQ(back.cancel, c.cancel);
  EXPECT_EQ(back.extAreaLength, c.extAreaLength);
  EXPECT_EQ(back.blockSize, c.blockSize);

  const systest::Output none = RunProgram("kavprofile.exe", "explain --port NOSUCH" + port);
  EXPECT_EQ(none.exitCode, 1u);
  EXPECT_NE(none.text.find("no such block"), std::string::npos) << none.text;
  block.Delete();
}

TEST(KavProfile, CompilesAndReportsErrorsWithTheirPlace) {
  const systest::Output hex = RunProgram("kavprofile.exe", "compile stock:model-printer");
  ASSERT_EQ(hex.exitCode, 0u) << hex.text;
  EXPECT_NE(hex.text.find("realtime-status 1E 08 03 03 10 04 01 01 03 93 12 04"), std::string::npos) << hex.text;
  const systest::Output c = RunProgram("kavprofile.exe", "compile --c stock:model-printer");
  ASSERT_EQ(c.exitCode, 0u) << c.text;
  EXPECT_NE(c.text.find("static const unsigned char model_printer_rts[30]"), std::string::npos) << c.text;

  const std::string path = TempFile("kavprofile", "monitor-interval 1000\next-area 32\nbitmap\n  copy reply 4 bit 9 into\nend\n");
  const systest::Output bad = RunProgram("kavprofile.exe", "compile \"" + path + "\"");
  DeleteFileA(path.c_str());
  EXPECT_EQ(bad.exitCode, 1u) << bad.text;
  EXPECT_NE(bad.text.find(path + ":4:26: error: 'copy' needs more"), std::string::npos) << bad.text;
  EXPECT_EQ(RunProgram("kavprofile.exe", "frobnicate").exitCode, 2u);
}

// ---- the version resources -----------------------------------------------------------------

// The DLL and every shipped program carry the project's version and their own file name.
TEST(VersionResource, EveryShippedFileCarriesTheProjectVersion) {
  unsigned major = 0, minor = 0, patch = 0;
  ASSERT_EQ(std::sscanf(KAV_PROJECT_VERSION, "%u.%u.%u", &major, &minor, &patch), 3);
  for (const char* name : {"KavLoif.dll", "KavStmMon.exe", "kavstat.exe", "kavblock.exe", "kavprofile.exe"}) {
    SCOPED_TRACE(name);
    const std::string file = systest::HereDir() + name;
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeA(file.c_str(), &handle);
    ASSERT_GT(size, 0u);
    std::vector<char> info(size);
    ASSERT_TRUE(GetFileVersionInfoA(file.c_str(), 0, size, info.data()));
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT len = 0;
    ASSERT_TRUE(VerQueryValueA(info.data(), "\\", reinterpret_cast<void**>(&fixed), &len));
    ASSERT_NE(fixed, nullptr);
    EXPECT_EQ(HIWORD(fixed->dwFileVersionMS), major);
    EXPECT_EQ(LOWORD(fixed->dwFileVersionMS), minor);
    EXPECT_EQ(HIWORD(fixed->dwFileVersionLS), patch);
    char* text = nullptr;
    ASSERT_TRUE(
        VerQueryValueA(info.data(), "\\StringFileInfo\\040904B0\\FileVersion", reinterpret_cast<void**>(&text), &len));
    EXPECT_STREQ(text, KAV_PROJECT_VERSION);
    ASSERT_TRUE(VerQueryValueA(info.data(), "\\StringFileInfo\\040904B0\\OriginalFilename",
                               reinterpret_cast<void**>(&text), &len));
    EXPECT_STREQ(text, name);
  }
}
