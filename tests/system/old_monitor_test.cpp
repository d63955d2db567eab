// A monitor of before the companion record, played by testmonitor: it marks
// the block served and publishes nothing beside it. The library must take it
// as "serves, nothing known" (never as a dead monitor), keep the status
// calls as they always were, and let VQLWaitStatusChange poll the block.
#include <algorithm>
#include <string>
#include <vector>

#include "KavLoifProfile.h"
#include "support.h"

namespace {

using systest::Companion;
using systest::Dll;

class OldMonitor : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(dll_.found, 14);
    ASSERT_EQ(dll_.foundBeyond, 2);
    ASSERT_TRUE(kav::profile::ModelPrinter(c_));
    port_ = systest::UniqueName("OLDMON");
    block_ = VQL_BLOCK_PREFIX + port_;
    ASSERT_EQ(dll_.CreateComMemory(block_.c_str(), c_.tag.c_str(), c_.monitorInterval, c_.realTimeStatus.data(),
                                   c_.status.data(), c_.prelude.data(), c_.bitMap.data(), c_.CancelOrNull(),
                                   c_.extAreaLength),
              VQL_OK);
    created_ = true;
    record_.assign(c_.recordSize, 0);
  }
  void TearDown() override {
    if (created_) dll_.DeleteComMemory(block_.c_str());  // while the monitor still answers the detach
  }
  // testmonitor, posting by itself every `postEveryMs` ms when not 0.
  std::string MonitorArgs(unsigned postEveryMs = 0) const {
    return block_ + " " + port_ + " 60" + (postEveryMs ? " " + std::to_string(postEveryMs) : "");
  }
  VQL_PORT_INFO Info() {
    VQL_PORT_INFO i{};
    i.size = sizeof i;
    EXPECT_EQ(dll_.GetPortInfo(port_.c_str(), &i), VQL_OK);
    return i;
  }
  std::vector<unsigned char> Posted() const { return {record_.begin() + 4, record_.begin() + 6}; }

  Dll dll_;
  kav::profile::Compiled c_;
  std::string port_, block_;
  bool created_ = false;
  std::vector<unsigned char> record_;
};

// Seconds of an old monitor that posts only when asked: silent, never gone;
// status 0 with the record kept as the first posting left it.
TEST_F(OldMonitor, IsSilentNeverGoneAndStatusKeepsItsMeaning) {
  Companion monitor("testmonitor.exe", MonitorArgs());
  ASSERT_TRUE(monitor.WaitFor("serving"));
  ASSERT_EQ(dll_.GetStatus(port_.c_str(), 0, record_.data()), VQL_OK);
  ASSERT_EQ(Posted(), (std::vector<unsigned char>{0x14, 0x02}));

  const DWORD start = GetTickCount();
  int looks = 0;
  while (GetTickCount() - start < 4000) {
    const VQL_PORT_INFO i = Info();
    ASSERT_EQ(i.monitor, VQL_MONITOR_SILENT) << "after " << GetTickCount() - start << " ms";
    EXPECT_EQ(i.monitorProcessId, 0u);
    EXPECT_EQ(i.lifeSignAgeMs, VQL_AGE_UNKNOWN);
    EXPECT_EQ(i.printerAnswers, -1);
    EXPECT_EQ(i.statusAgeMs, VQL_AGE_UNKNOWN);
    for (int r : i.lastResult) EXPECT_EQ(r, VQL_RESULT_NONE);
    EXPECT_EQ(i.openError, 0u);
    EXPECT_STREQ(i.openReason, "");
    ASSERT_EQ(dll_.GetStatus(port_.c_str(), 0, record_.data()), VQL_OK) << "nothing new is still 0";
    EXPECT_EQ(Posted(), (std::vector<unsigned char>{0x14, 0x02}));
    ++looks;
    Sleep(250);
  }
  EXPECT_GE(looks, 8);

  // Nothing is posted: the polling wait runs its time out, and no longer.
  const DWORD t0 = GetTickCount();
  EXPECT_EQ(dll_.WaitStatusChange(port_.c_str(), 400), VQL_WAIT_TIMED_OUT);
  const DWORD took = GetTickCount() - t0;
  EXPECT_GE(took, 350u);
  EXPECT_LT(took, 2000u);
}

// An old monitor that posts by itself: each posting ends the polling wait,
// and the status read after it takes it.
TEST_F(OldMonitor, WaitEndsAtEachPosting) {
  Companion monitor("testmonitor.exe", MonitorArgs(300));
  ASSERT_TRUE(monitor.WaitFor("serving"));
  ASSERT_EQ(dll_.GetStatus(port_.c_str(), 0, record_.data()), VQL_OK);
  for (int n = 0; n < 3; ++n) {
    SCOPED_TRACE(n);
    const DWORD t0 = GetTickCount();
    ASSERT_EQ(dll_.WaitStatusChange(port_.c_str(), 5000), VQL_WAIT_CHANGED);
    EXPECT_LT(GetTickCount() - t0, 2000u);
    std::fill(record_.begin() + 4, record_.begin() + 6, 0);
    ASSERT_EQ(dll_.GetStatus(port_.c_str(), 0, record_.data()), VQL_OK);
    EXPECT_EQ(Posted(), (std::vector<unsigned char>{0x14, 0x02})) << "the posting was copied";
  }
  EXPECT_EQ(Info().monitor, VQL_MONITOR_SILENT);
}

// kavstat --json tells the old monitor as "silent", with nothing else known.
TEST_F(OldMonitor, KavstatJsonSaysSilent) {
  Companion monitor("testmonitor.exe", MonitorArgs());
  ASSERT_TRUE(monitor.WaitFor("serving"));
  const systest::Output out = systest::RunProgram("kavstat.exe", "--json " + port_ + " status");
  EXPECT_EQ(out.exitCode, 0u) << out.text;
  EXPECT_NE(out.text.find("\"result\":0,\"message\":"), std::string::npos) << out.text;
  EXPECT_NE(out.text.find("\"monitor\":{\"state\":\"silent\",\"processId\":null,\"lifeSignAgeMs\":null,"
                          "\"printerAnswers\":null,\"statusAgeMs\":null,\"lastResult\":{\"arm\":null,"
                          "\"realTime\":null,\"directIo\":null,\"directIoLarge\":null,\"reset\":null,"
                          "\"cancelError\":null},\"openError\":0,\"openReason\":\"\"}"),
            std::string::npos)
      << out.text;
}

}  // namespace
