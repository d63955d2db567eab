// Requests that outlive their party on Windows NT: a requester that died with
// its bits up (its requesters' mutex abandoned), a direct exchange whose
// caller's time-out passes while the monitor is slow, and a monitor that died
// holding the port (ST_BUSY). The test plays the other party from the
// library's sleeps on the virtual clock; the monitor case runs the real
// monitor on the real clock.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "commem/block_layout.h"
#include "commem/handoff.h"
#include "commem/request_lock.h"
#include "commem/requester_probe.h"
#include "fixture.h"
#include "interface/entry_list.h"
#include "monitor/companion_publisher.h"
#include "monitor/monitor.h"
#include "port_fixture.h"
#include "sim/model_scripts.h"
#include "sim/printer_model.h"
#include "sim/sim_devices.h"

namespace kavtest {
namespace {

using namespace kav;
using Bytes = std::vector<std::uint8_t>;

constexpr char kPort[] = "COM1";
const std::string kBlock = std::string(VQL_BLOCK_PREFIX) + kPort;
constexpr DWORD kGiveUpMs = 60000;  // the played party ends a wait that would never end, so the test can say so
constexpr std::int32_t kDeadMark = 77;  // the killed requester's mailbox, told from a living one's

class AbandonedRequestTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    UsePlatform(2);
    ASSERT_EQ(ModelProfile{}.Create(kPort), VQL_OK);
    e_ = FindPortEntry(kPort);
    ASSERT_NE(e_, nullptr);
    v_ = e_->View();
  }
  void TearDown() override {
    sim::OnSleep(nullptr);
    publisher_.Close();
    v_.ClearState(ST_BUSY);
    sim::OnSleep([v = v_](DWORD ms) {
      if (ms == 10) v.ClearRequest(REQ_DETACH);
    });
    VQLDeleteComMemory(kBlock.c_str());
    sim::OnSleep(nullptr);
    SimTest::TearDown();
  }

  // Another process's requester that raised `bits` under the requesters'
  // mutex and was killed before it saw them answered.
  void RequesterKilledWith(std::uint16_t bits, std::uint16_t state = 0) {
    HANDLE theirs = CreateRequestMutex(kBlock.c_str());
    ASSERT_NE(theirs, nullptr);
    ASSERT_EQ(WaitForSingleObject(theirs, 0), WAIT_OBJECT_0);
    v_.SetU8(ofs::SendLength, 3);
    v_.SetI32(ofs::ResultCode, kDeadMark);
    v_.RaiseRequest(bits);
    v_.SetState(state);
    ASSERT_TRUE(sim::AbandonMutex(theirs));
    CloseHandle(theirs);
  }

  // A monitor that answers every request of a living requester at its first
  // 100 ms look with `result`; the dead requester's (kDeadMark) only when it
  // was left up past kGiveUpMs, so that a wait for it ends.
  void ServeAtOnce(std::int32_t result = 0) {
    const DWORD start = GetTickCount();
    sim::OnSleep([this, result, start](DWORD ms) {
      if (ms != 100) return;
      if (GetTickCount() - start > kGiveUpMs) {
        v_.ClearRequest(0xFFFF);
        v_.ClearState(ST_HOLD);
        return;
      }
      if ((v_.RequestFlags() & kRequesterBits) == 0 || v_.HasState(ST_HOLD)) return;
      if (v_.I32(ofs::ResultCode) == kDeadMark) return;
      v_.SetI32(ofs::ResultCode, result);
      v_.ClearRequest(kRequesterBits);
    });
  }

  ComMemEntry* e_ = nullptr;
  BlockView v_;
  mon::CompanionPublisher publisher_;
};

// ---- A requester killed with its request up -----------------------------------------------

TEST_F(AbandonedRequestTest, TheNextRequesterWithdrawsWhatAKilledOneLeftAndIsServed) {
  struct Case {
    const char* name;
    std::uint16_t bits;   // what the killed requester had up
    std::uint16_t state;  // and what the block showed
    bool served;          // a monitor serves the block
  };
  const Case cases[] = {
      {"direct I/O, no monitor yet", REQ_DIRECT_IO, 0, false},
      {"direct I/O until zero", REQ_DIRECT_IO | REQ_UNTIL_NUL, 0, false},
      {"large direct I/O", REQ_DIRECT_IO_EX | REQ_NO_PRELUDE, 0, false},
      {"real-time status", REQ_RTS_OFFLINE, 0, false},
      {"cancel", REQ_CANCEL_ERROR, 0, false},
      {"answered, its hold not yet taken down", 0, ST_HOLD, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.served) v_.SetState(ST_SERVED);
    RequesterKilledWith(c.bits, c.state);
    ServeAtOnce(0);
    const std::uint8_t send[] = {0x10, 0x04, 0x01};
    std::uint8_t count = 0;
    const DWORD t0 = GetTickCount();
    EXPECT_EQ(VQLDirectIO(kPort, 3, send, &count, nullptr, 1000, 0), VQL_OK);
    EXPECT_LT(GetTickCount() - t0, 1000u) << "waited for the dead requester's request";
    EXPECT_EQ(v_.RequestFlags(), 0);
    EXPECT_FALSE(v_.HasState(ST_HOLD));
    sim::OnSleep(nullptr);
    v_.ClearState(ST_SERVED);
  }
}

TEST_F(AbandonedRequestTest, AMutexThatIsSimplyFreeWithdrawsNothing) {
  // A request word raised by a peer that does not take the mutex (a detach
  // here) is waited for until it clears, and nothing is cleared by the requester.
  v_.RaiseRequest(REQ_DETACH);
  const DWORD start = GetTickCount();
  sim::OnSleep([this, start](DWORD ms) {
    if (ms == 100 && GetTickCount() - start > 3000) v_.ClearRequest(REQ_DETACH);
    if (ms == 100 && (v_.RequestFlags() & REQ_DIRECT_IO)) v_.ClearRequest(REQ_DIRECT_IO);
  });
  std::uint8_t count = 0;
  EXPECT_EQ(VQLDirectIO(kPort, 0, nullptr, &count, nullptr, 1000, 0), VQL_OK);
  EXPECT_GT(GetTickCount() - start, 3000u);
}

// ---- The caller's time-out bounds a direct exchange ----------------------------------------------

// The monitor takes the request up (ST_HOLD) at `takeUpMs` after the raise
// and answers it `answerMs` after that, as the monitor does: its result and
// reply go into the block, and it clears the bits, or, when the requester
// withdrew them, the hold. A second request is answered at once.
class SlowMonitor {
 public:
  SlowMonitor(BlockView v, DWORD takeUpMs, DWORD answerMs) : v_(v), takeUp_(takeUpMs), answer_(answerMs) {}
  void Arm() {
    sim::OnSleep([this](DWORD) { Look(); });
  }
  bool RaisedUnderHold() const { return raisedUnderHold_; }

 private:
  void Look() {
    const DWORD now = GetTickCount();
    const std::uint16_t up = v_.RequestFlags() & (REQ_DIRECT_IO | REQ_DIRECT_IO_EX);
    if (stage_ == 0 && up) {
      stage_ = 1;
      raised_ = now;
      return;
    }
    if (stage_ == 1 && (!up || v_.Base()[ofs::SendData + 2] != kFirst)) {
      stage_ = 3;  // withdrawn before the monitor came to it: it never sees it
      return;
    }
    if (stage_ == 1 && now - raised_ >= takeUp_) {
      v_.SetState(ST_HOLD);
      stage_ = 2;
    }
    if (stage_ == 2 && now - raised_ >= takeUp_ + answer_) {
      v_.SetI32(ofs::ResultCode, VQL_ERR_BUSY);
      std::memcpy(v_.Base() + ofs::RecvData, "late", 4);
      v_.SetU8(ofs::RecvLength, 4);
      if (v_.RequestFlags() & up0())
        v_.ClearRequest(REQ_DIRECT_IO | REQ_DIRECT_IO_EX | REQ_UNTIL_NUL | REQ_NO_PRELUDE);
      else
        v_.ClearState(ST_HOLD);
      stage_ = 3;
      return;
    }
    if (stage_ == 3 && up) {
      if (v_.HasState(ST_HOLD)) raisedUnderHold_ = true;
      v_.SetI32(ofs::ResultCode, VQL_OK);
      std::memcpy(v_.Base() + ofs::RecvData, "mine", 4);
      v_.SetU8(ofs::RecvLength, 4);
      v_.ClearRequest(REQ_DIRECT_IO | REQ_DIRECT_IO_EX | REQ_UNTIL_NUL | REQ_NO_PRELUDE);
      stage_ = 4;
    }
  }
  static constexpr std::uint8_t kFirst = 0x02;  // the last byte the first request sends
  static std::uint16_t up0() { return REQ_DIRECT_IO | REQ_DIRECT_IO_EX; }

  BlockView v_;
  DWORD takeUp_, answer_;
  int stage_ = 0;
  DWORD raised_ = 0;
  bool raisedUnderHold_ = false;
};

TEST_F(AbandonedRequestTest, ADirectExchangeEndsWithinItsTimeOutWhateverTheMonitorDoes) {
  struct Case {
    const char* name;
    DWORD timeoutMs, takeUpMs, answerMs;
    bool large;
  };
  const Case cases[] = {
      {"taken up late, behind a silent printer's check", 1000, 4100, 1000, false},
      {"taken up at once, a slow printer", 1000, 0, 6000, false},
      {"never taken up", 1000, kGiveUpMs, 0, false},
      {"large, taken up late", 1000, 4100, 1000, true},
      {"a short time-out", 50, 3000, 50, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v_.SetState(ST_SERVED);
    SlowMonitor monitor(v_, c.takeUpMs, c.answerMs);
    monitor.Arm();
    const std::uint8_t send[] = {0x10, 0x04, 0x02};
    const DWORD t0 = GetTickCount();
    int r;
    if (c.large) {
      std::uint32_t count = 4;
      std::uint8_t buf[4] = {};
      r = VQLDirectIOEx(kPort, 3, send, &count, buf, c.timeoutMs, 0, 0);
    } else {
      std::uint8_t count = 4, buf[4] = {};
      r = VQLDirectIO(kPort, 3, send, &count, buf, c.timeoutMs, 0);
    }
    const DWORD spent = GetTickCount() - t0;
    EXPECT_EQ(r, VQL_ERR_FAILED);
    EXPECT_LE(spent, c.timeoutMs + kHandOffMarginMs + 20);
    EXPECT_EQ(v_.RequestFlags(), 0) << "withdrawn";

    // The next request goes up only once the late answer has landed, and
    // gets its own reply.
    const std::uint8_t next[] = {0x10, 0x04, 0x01};
    std::uint8_t count = 4, buf[4] = {};
    EXPECT_EQ(VQLDirectIO(kPort, 3, next, &count, buf, 1000, 0), VQL_OK);
    EXPECT_FALSE(monitor.RaisedUnderHold()) << "the next request went into a mailbox still in use";
    EXPECT_EQ(Bytes(buf, buf + 4), Bytes({'m', 'i', 'n', 'e'}));
    EXPECT_FALSE(v_.HasState(ST_HOLD));
    sim::OnSleep(nullptr);
    v_.ClearRequest(0xFFFF);
    v_.ClearState(ST_HOLD);
  }
}

TEST_F(AbandonedRequestTest, AHoldThatNoMonitorEndsIsTakenDownForTheNextRequest) {
  struct Case {
    const char* name;
    bool served;
    bool publisherDies;
  };
  const Case cases[] = {
      {"no monitor serves the block", false, false},
      {"the monitor stopped showing life", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.served) v_.SetState(ST_SERVED);
    if (c.publisherDies) {
      ASSERT_TRUE(publisher_.Open(ObjectNamespace{}, kBlock));
      sim::AdvanceClock(2500);  // no life sign since
    }
    v_.SetState(ST_HOLD);  // a withdrawn request's hold that nobody will end
    ServeAtOnce(0);
    std::uint8_t count = 0;
    const DWORD t0 = GetTickCount();
    EXPECT_EQ(VQLDirectIO(kPort, 0, nullptr, &count, nullptr, 1000, 0), VQL_OK);
    EXPECT_LT(GetTickCount() - t0, 1000u);
    EXPECT_FALSE(v_.HasState(ST_HOLD));
    sim::OnSleep(nullptr);
    publisher_.Close();
    v_.ClearState(ST_SERVED);
  }
}

// ---- A monitor killed while it held the port ------------------------------------------------

TEST_F(AbandonedRequestTest, APortHeldByAMonitorThatDiedFailsRequestsAndLetsTheDeleteGo) {
  v_.SetState(ST_SERVED | ST_BUSY);  // a scanner transfer under way
  std::vector<std::uint8_t> rec(e_->RecordSize, 0x5A);
  std::uint8_t count = 0;
  EXPECT_EQ(VQLDirectIO(kPort, 0, nullptr, &count, nullptr, 1000, 0), VQL_ERR_UNAVAILABLE) << "a live holder";
  EXPECT_EQ(VQLGetRTSOffline(kPort, 0, rec.data()), VQL_OK) << "a live holder: the record stays";
  ASSERT_TRUE(publisher_.Open(ObjectNamespace{}, kBlock));
  sim::AdvanceClock(2500);  // the monitor died: its life sign stopped
  std::uint32_t large = 0;
  EXPECT_EQ(VQLDirectIO(kPort, 0, nullptr, &count, nullptr, 1000, 0), VQL_ERR_FAILED);
  EXPECT_EQ(VQLDirectIOEx(kPort, 0, nullptr, &large, nullptr, 1000, 0, 0), VQL_ERR_FAILED);
  EXPECT_EQ(VQLGetRTSOffline(kPort, 0, rec.data()), VQL_ERR_FAILED);
  EXPECT_EQ(rec, std::vector<std::uint8_t>(e_->RecordSize, 0x5A));
}

TEST_F(AbandonedRequestTest, DeleteWaitsForAPortHolderAtMost5s) {
  struct Case {
    const char* name;
    bool monitorDied;
    DWORD most;
  };
  const Case cases[] = {
      {"a holder that never lets go", false, 5000 + 500 + 100},
      {"a holder whose monitor died", true, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v_.SetState(ST_BUSY);
    if (c.monitorDied) {
      ASSERT_TRUE(publisher_.Open(ObjectNamespace{}, kBlock));
      v_.SetState(ST_SERVED);
      sim::AdvanceClock(2500);
    }
    const DWORD t0 = GetTickCount();
    // Let go once, inside the wait for the holder (the block is unmapped after it).
    bool done = false;  // the hook is copied for every sleep: the flag lives here
    sim::OnSleep([this, t0, &done](DWORD) {
      if (done || GetTickCount() - t0 <= kGiveUpMs) return;
      v_.ClearState(ST_BUSY);
      done = true;
    });
    VQLDeleteComMemory(kBlock.c_str());  // no monitor answers the detach: its own 5 s bound
    const DWORD spent = GetTickCount() - t0;
    EXPECT_LE(spent, c.most + 5000 + 100);
    EXPECT_LT(spent, kGiveUpMs);
    EXPECT_EQ(FindPortEntry(kPort), nullptr);
    sim::OnSleep(nullptr);
    publisher_.Close();
    ASSERT_EQ(ModelProfile{}.Create(kPort), VQL_OK);
    e_ = FindPortEntry(kPort);
    v_ = e_->View();
  }
}

// ---- The monitor never carries out a dead requester's request -----------------------------------

class AbandonedRequestMonitorTest : public PortTest {};

TEST_F(AbandonedRequestMonitorTest, AMonitorThatStartsLaterAnswersADeadRequestersExchangeWithoutSendingIt) {
  sim::UseRealClock();
  UsePlatform(2);
  auto device = sim::AddSerialPort(kPort);
  auto printer = std::make_shared<sim::PrinterModel>();
  device->Attach(printer);
  ASSERT_EQ(ModelProfile{}.Create(kPort), VQL_OK);
  ComMemEntry* e = FindPortEntry(kPort);
  ASSERT_NE(e, nullptr);
  const BlockView v = e->View();

  // Application A raised a direct exchange and was killed; no monitor ran.
  HANDLE theirs = CreateRequestMutex(kBlock.c_str());
  ASSERT_NE(theirs, nullptr);
  ASSERT_EQ(WaitForSingleObject(theirs, 0), WAIT_OBJECT_0);
  const std::uint8_t exchange[] = {0xA7, 0x10, 0x04, 0x02};
  std::memcpy(v.Base() + ofs::SendData, exchange, sizeof exchange);
  v.SetU8(ofs::SendLength, sizeof exchange);
  v.SetU32(ofs::IoTimeout, 1000);
  v.RaiseRequest(REQ_DIRECT_IO);
  ASSERT_TRUE(sim::AbandonMutex(theirs));
  CloseHandle(theirs);

  mon::Timing t;
  t.AttachPoll = 10;
  {
    mon::Monitor monitor({kPort}, t);
    monitor.Start();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < end && !v.HasState(ST_SERVED))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(v.RequestFlags() & REQ_DIRECT_IO, 0);
    EXPECT_EQ(v.I32(ofs::ResultCode), VQL_ERR_FAILED);
    Bytes got;
    {
      auto lock = sim::DeviceLock();
      got = printer->Received();
    }
    EXPECT_EQ(std::search(got.begin(), got.end(), std::begin(exchange), std::end(exchange)), got.end())
        << "the dead requester's exchange reached the printer";
    // A living requester is served.
    std::uint8_t count = 0;
    EXPECT_EQ(VQLDirectIO(kPort, 1, exchange, &count, nullptr, 1000, 0), VQL_OK);
    VQLDeleteComMemory(kBlock.c_str());
  }
}

}  // namespace
}  // namespace kavtest
