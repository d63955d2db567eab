// Windows NT path under Wine: a separate monitor process serves the block
// that this application process created, through the real DLL.
#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>
#include <cstring>
#include <string>
#include <vector>

#include "support.h"

namespace {

using systest::Companion;
using systest::Dll;

// Real-time status script: one step 10 04 01 with a reply of one byte at
// index 4 of an 8-byte reply area. Status reply of 16 bytes.
const unsigned char kRts[] = {12, 8, 1, 3, 0x10, 0x04, 0x01, 1, 3, 0x93, 0x12, 4};
const unsigned char kStatus[] = {3, 16, 0};
const unsigned char kEmpty[] = {3, 0, 0};
const unsigned char kTable[] = {1};

struct Monitors {
  // This build's monitor, and the other word size's when the run names it.
  static std::vector<std::string> All() {
    std::vector<std::string> m{"testmonitor.exe"};
    if (const char* other = std::getenv("KAV_OTHER_MONITOR"); other && *other) m.push_back(other);
    return m;
  }
};

class HandOff : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    ASSERT_EQ(dll_.found, 14);
    // Each run of the suite uses ports of its own, so that parallel tests never share a block.
    port_ = systest::UniqueName("HOFF");
    block_ = std::string(VQL_BLOCK_PREFIX) + port_;
    ASSERT_EQ(dll_.CreateComMemory(block_.c_str(), "app", 1000, kRts, kStatus, kEmpty, kTable, kEmpty, 32), VQL_OK);
    monitor_ = std::make_unique<Companion>(GetParam(), block_ + " " + port_ + " 120");
    ASSERT_TRUE(monitor_->Started());
    ASSERT_TRUE(monitor_->WaitFor("serving"));
  }
  void TearDown() override {
    if (!deleted_) dll_.DeleteComMemory(block_.c_str());
    if (monitor_) monitor_->Stop();
  }
  // Deletes the block while the monitor still answers the detach, then ends
  // the monitor and gives what it served.
  std::string Log() {
    dll_.DeleteComMemory(block_.c_str());
    deleted_ = true;
    return monitor_->Stop().text;
  }
  Dll dll_;
  std::string port_, block_;
  std::unique_ptr<Companion> monitor_;
  bool deleted_ = false;
};

TEST_P(HandOff, StatusIsArmedThenPostedStatusIsCopied) {
  std::vector<unsigned char> rec(VQL_STATUS_RECORD_BYTES(16, 32), 0);
  ASSERT_EQ(dll_.GetStatus(port_.c_str(), 0, rec.data()), VQL_OK);
  EXPECT_EQ(rec[4], 0x14);
  EXPECT_EQ(rec[5], 0x02);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&rec[15])), "OK");  // the extended data at N - 1
  // Armed now: the next request copies only what is posted, without a new arming.
  std::fill(rec.begin(), rec.end(), 0);
  ASSERT_EQ(dll_.GetStatus(port_.c_str(), 0, rec.data()), VQL_OK);
  EXPECT_EQ(rec[4], 0);
  // After VQLReqEnableASB the monitor is asked to arm again.
  dll_.ReqEnableASB(port_.c_str());
  ASSERT_EQ(dll_.GetStatus(port_.c_str(), 0, rec.data()), VQL_OK);
  EXPECT_EQ(rec[4], 0x14);
  const std::string log = Log();
  size_t arms = 0;
  for (size_t at = log.find("ENABLE_ASB"); at != std::string::npos; at = log.find("ENABLE_ASB", at + 1)) ++arms;
  EXPECT_EQ(arms, 2u) << log;
}

TEST_P(HandOff, RealTimeOfflineStatusIsConverted) {
  std::vector<unsigned char> rec(VQL_STATUS_RECORD_SIZE, 0);
  ASSERT_EQ(dll_.GetRTSOffline(port_.c_str(), 0, rec.data()), VQL_OK);
  EXPECT_EQ(rec[4], 0x35);
  EXPECT_EQ(rec[5], 0x27);
  EXPECT_EQ(rec[6], 0x40);
  EXPECT_EQ(rec[7], 0x00);
}

TEST_P(HandOff, DirectIOSmallAndLarge) {
  const unsigned char send[3] = {0x10, 0x20, 0x30};
  unsigned char recv[10] = {};
  unsigned char n = sizeof recv;
  ASSERT_EQ(dll_.DirectIO(port_.c_str(), 3, send, &n, recv, 1000, 0), VQL_OK);
  ASSERT_EQ(n, 3);
  EXPECT_EQ(recv[0], 0x11);
  EXPECT_EQ(recv[2], 0x31);

  std::vector<unsigned char> big(300), back(300, 0);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<unsigned char>(i);
  unsigned int m = 300;
  ASSERT_EQ(dll_.DirectIOEx(port_.c_str(), 300, big.data(), &m, back.data(), 1000, 0, 1), VQL_OK);
  ASSERT_EQ(m, 300u);
  for (size_t i = 0; i < back.size(); ++i) ASSERT_EQ(back[i], static_cast<unsigned char>(i + 1)) << i;
  const std::string log = Log();
  EXPECT_NE(log.find("DIRECT_IO send=3 recv=3"), std::string::npos) << log;
  EXPECT_NE(log.find("DIRECT_IO_EX send=300 recv=300"), std::string::npos) << log;
}

TEST_P(HandOff, ResetCancelAndDeleteWithDetach) {
  EXPECT_EQ(dll_.ResetPrinter(port_.c_str()), VQL_OK);
  EXPECT_EQ(dll_.CancelError(port_.c_str()), VQL_OK);
  const DWORD t0 = GetTickCount();
  dll_.DeleteComMemory(block_.c_str());
  deleted_ = true;
  EXPECT_LT(GetTickCount() - t0, 2000u);  // the monitor answered the detach at once
  const std::string log = monitor_->Stop().text;
  const size_t reset = log.find("RESET"), arm = log.find("ENABLE_ASB"), cancel = log.find("CANCEL_ERROR"),
               detach = log.find("DETACH");
  ASSERT_NE(reset, std::string::npos) << log;
  ASSERT_NE(arm, std::string::npos) << log;  // re-armed after the reset
  EXPECT_LT(reset, arm);
  EXPECT_LT(arm, cancel);
  EXPECT_NE(detach, std::string::npos) << log;
}

// After 6 s, or after the exchange's own time-out plus 250 ms when that comes first.
TEST_P(HandOff, NoMonitorMeansMinusOneAfterSixSeconds) {
  monitor_->Stop();
  struct Case {
    unsigned timeoutMs;
    DWORD least, most;
  };
  for (const Case c : {Case{8000, 6000, 6500}, Case{1000, 1250, 1750}}) {
    SCOPED_TRACE(c.timeoutMs);
    unsigned char recv[4] = {9, 9, 9, 9};
    unsigned char n = 4;
    const unsigned char send[1] = {1};
    const DWORD t0 = GetTickCount();
    EXPECT_EQ(dll_.DirectIO(port_.c_str(), 1, send, &n, recv, c.timeoutMs, 0), VQL_ERR_FAILED);
    const DWORD took = GetTickCount() - t0;
    EXPECT_GE(took, c.least);
    EXPECT_LT(took, c.most);
    EXPECT_EQ(n, 0);  // nothing came
    EXPECT_EQ(recv[0], 9) << "nothing copied";
  }
}

INSTANTIATE_TEST_SUITE_P(Monitors, HandOff, ::testing::ValuesIn(Monitors::All()),
                         [](const auto& info) { return info.index == 0 ? std::string("SameWordSize") : std::string("OtherWordSize"); });

TEST(HandOffStress, ThreadsInTwoProcessesNeverMixTheirRequests) {
  Dll dll;
  ASSERT_EQ(dll.found, 14);
  const std::string port = systest::UniqueName("STRESS"), block = std::string(VQL_BLOCK_PREFIX) + port;
  ASSERT_EQ(dll.CreateComMemory(block.c_str(), "app", 1000, kRts, kStatus, kEmpty, kTable, kEmpty, 32), VQL_OK);
  Companion monitor("testmonitor.exe", block + " " + port + " 120");
  ASSERT_TRUE(monitor.WaitFor("serving"));
  // The second application builds the block too (as every user of a port does) before anyone asks.
  Companion other("stressclient.exe", block + " " + port + " 3 25 keep");
  ASSERT_TRUE(other.WaitFor("ready", 20000));
  std::atomic<int> good{0}, bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        unsigned char send[8];
        for (int k = 0; k < 8; ++k) send[k] = static_cast<unsigned char>(0x80 | ((t * 17 + i * 5 + k) & 0x7F));
        unsigned char recv[16] = {};
        unsigned char n = sizeof recv;
        bool ok = dll.DirectIO(port.c_str(), 8, send, &n, recv, 1000, 0) == 0 && n == 8;
        for (int k = 0; ok && k < 8; ++k) ok = recv[k] == static_cast<unsigned char>(send[k] + 1);
        ok ? ++good : ++bad;
      }
    });
  for (auto& th : threads) th.join();
  const auto result = other.Finish(120000);
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(good.load(), 75);
  EXPECT_NE(result.text.find("ok 75 0"), std::string::npos) << result.text;
  dll.DeleteComMemory(block.c_str());
  monitor.Stop();
}

}  // namespace
