// The monitor hand-off on Windows NT: the poll, the free-word wait, the busy
// check, the copy of posted status, the six operations and the requesters'
// mutex. Single-threaded tests play the monitor from the library's sleeps on
// the virtual clock; the tests with threads use the real clock.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "commem/block_build.h"
#include "commem/block_events.h"
#include "commem/block_layout.h"
#include "commem/block_view.h"
#include "commem/entry.h"
#include "commem/handoff.h"
#include "commem/request_lock.h"
#include "commem/status_record.h"
#include "engine/port_session.h"
#include "fixture.h"
#include "interface/entry_list.h"
#include "port/port.h"

namespace {

using kavtest::Script;
using kavtest::SimTest;
using namespace kav;
using namespace std::chrono_literals;

constexpr char kBlock[] = "VQSTMComMemCOM1";
constexpr char kPort[] = "COM1";

struct DriverLog {
  std::atomic<int> opens{0}, closes{0}, deletes{0};
};

// A driver that only records what the library does with it.
class FakePort : public CPort {
 public:
  FakePort(const char* name, DriverLog& log, PortKind kind = PortKind::Serial) : CPort(name, kind), log_(log) {}
  ~FakePort() override { ++log_.deletes; }
  OpenResult Open() override {
    ++log_.opens;
    return OpenResult::Opened;
  }
  int Close() override {
    ++log_.closes;
    return 1;
  }

 private:
  DriverLog& log_;
};

// A named mapping as another process (the monitor) maps it.
struct Peer {
  HANDLE h = nullptr;
  std::uint8_t* v = nullptr;
  Peer(const char* name, std::uint32_t n) {
    h = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name);
    if (h) v = static_cast<std::uint8_t*>(MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, n));
  }
  ~Peer() {
    if (v) UnmapViewOfFile(v);
    if (h) CloseHandle(h);
  }
};

bool MappingExists(const char* name) {
  HANDLE h = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name);
  if (h) CloseHandle(h);
  return h != nullptr;
}

struct Shape {
  std::uint8_t rtsReply = 8;      // M
  std::uint8_t statusReply = 20;  // N
  std::uint16_t ext = 32;         // X
};

class HandOffTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    Make({});
  }
  void TearDown() override {
    sim::OnSleep(nullptr);
    if (e_) Delete();
    SimTest::TearDown();
  }

  void Make(Shape shape) {
    rts_ = Script(12, shape.rtsReply, 0xA1);
    status_ = Script(40, shape.statusReply, 0xA2);
    prelude_ = Script(10, 0, 0xA3);
    bitmap_.assign(21, 0x08);  // ten pairs whose destination bit is 8: they change nothing
    bitmap_[0] = 21;
    cancel_ = Script(9, 0, 0xA5);
    ASSERT_EQ(VQLCreateComMemory(kBlock, "tag", 1000, rts_.data(), status_.data(), prelude_.data(), bitmap_.data(),
                                 cancel_.data(), shape.ext),
              VQL_OK);
    e_ = FindPortEntry(kPort);
    ASSERT_NE(e_, nullptr);
    v_ = e_->View();
  }
  void Remake(Shape shape) {
    Delete();
    Make(shape);
  }
  void Delete() {
    const BlockView v = v_;
    v.ClearState(ST_BUSY);  // the deletion would wait for it
    sim::OnSleep([v](DWORD ms) {
      if (ms == 10) v.ClearRequest(REQ_DETACH);  // the monitor lets go at once
    });
    VQLDeleteComMemory(kBlock);
    sim::OnSleep(nullptr);
    e_ = nullptr;
    v_ = {};
  }

  // Plays the monitor on the sleeping thread: at every 100 ms look of the
  // library at a raised request, `serve` may answer it; when it returns true
  // the request word is cleared, as the monitor does when it is done.
  void PlayMonitor(std::function<bool(std::uint16_t request)> serve) {
    sim::OnSleep([this, serve](DWORD ms) {
      if (ms != 100) return;
      const std::uint16_t flags = v_.RequestFlags();
      if (flags && serve(flags)) v_.ClearRequest(flags);
    });
  }
  // A monitor that answers every request at its first look.
  void ServeAtOnce(std::int32_t result = 0) {
    PlayMonitor([this, result](std::uint16_t) {
      v_.SetI32(ofs::ResultCode, result);
      return true;
    });
  }

  std::uint8_t* At(std::uint32_t off) const { return v_.Base() + off; }
  std::uint8_t* RtsReply() const { return At(v_.U16(ofs::RtsReplyOffset)); }
  std::uint8_t* StatusReply() const { return At(v_.U16(ofs::StatusReplyOffset)); }
  std::uint8_t* ExtArea() const { return At(v_.U16(ofs::ExtAreaOffset)); }
  std::uint8_t* BitMap() const { return At(v_.U16(ofs::BitMapOffset)); }
  std::vector<std::uint8_t> Record(std::uint8_t fill = 0) const { return std::vector<std::uint8_t>(e_->RecordSize, fill); }
  static DWORD Since(DWORD t0) { return GetTickCount() - t0; }

  // True when another thread can take the requesters' mutex at once.
  bool RequestMutexFree() const { return kavtest::MutexIsFree(e_->RequestMutex.Get()); }
  bool TransferLengthsZero() const {
    return v_.U8(ofs::SendLength) == 0 && v_.U8(ofs::RecvLength) == 0 && v_.U32(ofs::LargeSendLength) == 0 &&
           v_.U32(ofs::LargeRecvLength) == 0;
  }

  std::vector<std::uint8_t> rts_, status_, prelude_, bitmap_, cancel_;
  ComMemEntry* e_ = nullptr;
  BlockView v_;
  DriverLog log_;
};

// ---- The poll ------------------------------------------------------------------

TEST_F(HandOffTest, RequestServedWithinTheFirstLookReturnsItsResultAfterOneSleep) {
  ServeAtOnce(7);
  const auto sleeps = sim::SleepCalls();
  const DWORD t0 = GetTickCount();
  EXPECT_EQ(RequestAndWait(*e_, REQ_CANCEL_ERROR), 7);
  EXPECT_EQ(sim::SleepCalls() - sleeps, 1u);
  EXPECT_EQ(Since(t0), 100u);
  EXPECT_EQ(v_.RequestFlags(), 0);
}

TEST_F(HandOffTest, UnansweredRequestIsWithdrawnAtTheFirstLookAfter6000msAlsoAcrossTheTickWrap) {
  for (DWORD start : {1000u, 0xFFFFFFFFu - 3000u, 0xFFFFFFFFu - 50u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(start);
    sim::SetTick(start);
    v_.RaiseRequest(REQ_DETACH);  // another party's bit is not the requester's to withdraw
    EXPECT_EQ(RequestAndWait(*e_, REQ_DIRECT_IO | REQ_UNTIL_NUL), -1);
    EXPECT_EQ(Since(start), 6100u);
    EXPECT_EQ(v_.RequestFlags(), REQ_DETACH);
    v_.ClearRequest(REQ_DETACH);
  }
}

TEST_F(HandOffTest, HoldKeepsARequestWaitingPastTheLimitAndIsClearedWhenServed) {
  struct Case {
    DWORD holdUntil, serveAt;
    std::int32_t result;
    DWORD took;
  };
  // Held until served at 9 s; held until 7 s and never served: the limit still
  // counts from the raise, so the first look without it withdraws it.
  for (const Case c : {Case{9000, 9000, 3, 9000}, Case{7000, 0xFFFFFFFF, -1, 7000}}) {
    SCOPED_TRACE(c.holdUntil);
    const DWORD t0 = GetTickCount();
    PlayMonitor([&](std::uint16_t) {
      if (Since(t0) < c.holdUntil)
        v_.SetState(ST_HOLD);
      else
        v_.ClearState(ST_HOLD);
      if (Since(t0) < c.serveAt) return false;
      v_.SetState(ST_HOLD);  // still up when the request is done: the requester clears it
      v_.SetI32(ofs::ResultCode, c.result);
      return true;
    });
    EXPECT_EQ(RequestAndWait(*e_, REQ_DIRECT_IO), c.result);
    EXPECT_EQ(Since(t0), c.took);
    EXPECT_FALSE(v_.HasState(ST_HOLD));
  }
}

TEST_F(HandOffTest, AResetUnderWayKeepsEveryRequestWaiting) {
  v_.SetState(ST_SERVED);      // a monitor serves the block...
  v_.RaiseRequest(REQ_RESET);  // ...and another requester raised a reset
  const DWORD t0 = GetTickCount();
  PlayMonitor([&](std::uint16_t) {
    if (Since(t0) < 8000) return false;
    v_.SetI32(ofs::ResultCode, 0);
    return true;
  });
  EXPECT_EQ(RequestAndWait(*e_, REQ_RTS_OFFLINE), 0);
  EXPECT_EQ(Since(t0), 8000u);
  v_.ClearState(ST_SERVED);
}

TEST_F(HandOffTest, RequestsWaitWithoutLimitForAFreeWord) {
  v_.RaiseRequest(REQ_DETACH);  // another party's request, up for 20 s
  const DWORD t0 = GetTickCount();
  DWORD raisedAt = 0;
  PlayMonitor([&](std::uint16_t flags) {
    if (flags & REQ_DETACH) {
      EXPECT_EQ(flags, REQ_DETACH);  // nothing of ours goes up beside it
      if (Since(t0) >= 20000) v_.ClearRequest(REQ_DETACH);
      return false;
    }
    raisedAt = Since(t0);
    EXPECT_EQ(v_.U8(ofs::SendLength), 2);
    return true;
  });
  const std::uint8_t send[] = {1, 2};
  std::uint8_t count = 0;
  EXPECT_EQ(VQLDirectIO(kPort, 2, send, &count, nullptr, 100, 0), 0);
  EXPECT_EQ(raisedAt, 20100u);
}

TEST_F(HandOffTest, ResetAndCancelGoUpBesideAnotherRequest) {
  struct Case {
    const char* what;
    int (*call)(const char*);
    std::vector<std::uint16_t> expected;  // our bits, in the order they went up
    DWORD took;
  };
  const Case cases[] = {{"cancel", VQLCancelError, {REQ_CANCEL_ERROR}, 100},
                        {"reset", VQLResetPrinter, {REQ_RESET, REQ_ENABLE_ASB}, 100 + 1500 + 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    v_.RaiseRequest(REQ_DIRECT_IO);  // another process's exchange is in flight
    std::vector<std::uint16_t> seen;
    PlayMonitor([&](std::uint16_t flags) {
      const auto ours = static_cast<std::uint16_t>(flags & ~REQ_DIRECT_IO);
      seen.push_back(ours);
      v_.SetI32(ofs::ResultCode, 9);  // reset and cancel report 0 whatever the monitor says
      v_.ClearRequest(ours);
      return false;
    });
    const DWORD t0 = GetTickCount();
    EXPECT_EQ(c.call(kPort), 0);
    EXPECT_EQ(seen, c.expected);
    EXPECT_EQ(Since(t0), c.took);
    EXPECT_EQ(v_.RequestFlags(), REQ_DIRECT_IO);
    v_.ClearRequest(REQ_DIRECT_IO);
  }
  EXPECT_EQ(e_->AsbArmed, 0);  // the reset's re-arming does not count as armed
}

TEST_F(HandOffTest, ResetWaitsUntilTheMonitorServesItAndCancelGivesUpAfterTheLimit) {
  v_.SetState(ST_SERVED);  // the monitor took the block up
  const DWORD t0 = GetTickCount();
  PlayMonitor([&](std::uint16_t flags) { return flags == REQ_RESET ? Since(t0) >= 30000 : true; });
  EXPECT_EQ(VQLResetPrinter(kPort), 0);
  EXPECT_EQ(Since(t0), 30000u + 1500u + 100u);

  sim::OnSleep(nullptr);
  const DWORD t1 = GetTickCount();
  EXPECT_EQ(VQLCancelError(kPort), VQL_ERR_FAILED);  // nothing was cancelled
  EXPECT_EQ(Since(t1), 6100u);
  v_.ClearState(ST_SERVED);
  EXPECT_EQ(v_.RequestFlags(), 0);
  EXPECT_TRUE(RequestMutexFree());
}

// ---- The wake-up events ------------------------------------------------------------------
// The monitor's side of the events, played on the library's thread: `OnRaised`
// runs when the library sets Raised (the monitor wakes), `AtLook` at the end
// of each of the library's 100 ms waits that nothing cut short.
struct WakeCase {
  const char* what;
  bool staleServed;  // a Served of an earlier request is still up when the request goes out
  std::function<void(const BlockView&, HANDLE served)> onRaised;
  std::function<void(const BlockView&, HANDLE served, DWORD sinceRaise)> atLook;
  std::int32_t result;
  DWORD took;
};

void ServeNow(const BlockView& v, HANDLE served, std::int32_t result) {
  v.SetI32(ofs::ResultCode, result);
  v.ClearRequest(v.RequestFlags());
  SetEvent(served);
}

TEST_F(HandOffTest, ServedWakesTheRequesterAndOnlyTheBitsDecide) {
  auto nothing = [](const BlockView&, HANDLE) {};
  auto noLook = [](const BlockView&, HANDLE, DWORD) {};
  const WakeCase cases[] = {
      // Served before the wait begins: the wait takes it at once, no sleep.
      {"served on waking", false, [](const BlockView& v, HANDLE s) { ServeNow(v, s, 4); }, noLook, 4, 0},
      {"served 7 ms after waking", false,
       [](const BlockView& v, HANDLE s) {
         sim::AdvanceClock(7);
         ServeNow(v, s, 5);
       },
       noLook, 5, 7},
      // A Served left over from a request served after its requester gave up
      // must not end this one.
      {"stale Served, served at the first look", true, nothing,
       [](const BlockView& v, HANDLE s, DWORD) { ServeNow(v, s, 6); }, 6, 100},
      {"stale Served, never served", true, nothing, noLook, VQL_ERR_FAILED, 6100},
      // Served set for somebody else's request (or twice) while ours is up: one more look, no success.
      {"Served without our bits cleared", false, [](const BlockView&, HANDLE s) { SetEvent(s); },
       [](const BlockView& v, HANDLE s, DWORD since) {
         if (since >= 300) ServeNow(v, s, 8);
         else SetEvent(s);
       },
       8, 300},
      // A polling-only monitor never signals: served within one poll, as before.
      {"monitor that only polls", false, nothing, [](const BlockView& v, HANDLE, DWORD) {
         v.SetI32(ofs::ResultCode, 9);
         v.ClearRequest(v.RequestFlags());
       },
       9, 100},
  };
  HANDLE served = CreateBlockEvent(kBlock, kServedEventSuffix);
  ASSERT_NE(served, nullptr);
  for (const WakeCase& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.staleServed) SetEvent(served);
    DWORD raisedAt = 0;
    sim::OnSignal([&](const std::string& name) {
      if (name == std::string(kBlock) + kRaisedEventSuffix) {
        raisedAt = GetTickCount();
        c.onRaised(v_, served);
      }
    });
    sim::OnSleep([&](DWORD ms) {
      if (ms == 100 && v_.RequestFlags()) c.atLook(v_, served, GetTickCount() - raisedAt);
    });
    const auto sleeps = sim::SleepCalls();
    const DWORD t0 = GetTickCount();
    EXPECT_EQ(RequestAndWait(*e_, REQ_CANCEL_ERROR), c.result);
    EXPECT_EQ(Since(t0), c.took);
    EXPECT_EQ(raisedAt, t0);
    EXPECT_EQ(v_.RequestFlags(), 0);
    if (c.took < 100) {
      EXPECT_EQ(sim::SleepCalls() - sleeps, 0u);
    }
    sim::OnSignal(nullptr);
    sim::OnSleep(nullptr);
    WaitForSingleObject(served, 0);  // whatever the case left up
  }
  CloseHandle(served);
}

// Two requests back to back (a reset and the re-arming after its pause): each
// waits for its own bits, even when the monitor signals the first one late.
TEST_F(HandOffTest, RequestsBackToBackEachWaitForTheirOwnBits) {
  HANDLE served = CreateBlockEvent(kBlock, kServedEventSuffix);
  ASSERT_NE(served, nullptr);
  std::vector<std::uint16_t> seen;
  sim::OnSignal([&](const std::string& name) {
    if (name != std::string(kBlock) + kRaisedEventSuffix) return;
    const std::uint16_t flags = v_.RequestFlags();
    seen.push_back(flags);
    v_.SetI32(ofs::ResultCode, 0);
    v_.ClearRequest(flags);
    SetEvent(served);
    if (flags == REQ_RESET) SetEvent(served);  // a second, late signal for the reset
  });
  const DWORD t0 = GetTickCount();
  EXPECT_EQ(VQLResetPrinter(kPort), 0);
  EXPECT_EQ(Since(t0), 1500u);  // only the reset's own pause
  EXPECT_EQ(seen, (std::vector<std::uint16_t>{REQ_RESET, REQ_ENABLE_ASB}));
  sim::OnSignal(nullptr);
  CloseHandle(served);
}

TEST_F(HandOffTest, EventsAreNamedAfterTheBlockAndAMissingOneMeansPolling) {
  for (const char* suffix : {kRaisedEventSuffix, kServedEventSuffix}) {
    // Made by the library, opened by the monitor (or the other way round): one object.
    HANDLE h = CreateBlockEvent(kBlock, suffix);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS)) << suffix;
    CloseHandle(h);
  }
  char name[8];
  EXPECT_FALSE(BesideBlockName(kBlock, kServedEventSuffix, name, sizeof name));
  EXPECT_EQ(name[0], 0);

  // Neither event could be made: the block is still created, and requests are polled.
  Delete();
  sim::FailAlways("CreateEventA", ERROR_NOT_ENOUGH_MEMORY);
  Make({});
  sim::ClearFaults();
  EXPECT_EQ(e_->RaisedEvent.Get(), nullptr);
  EXPECT_EQ(e_->ServedEvent.Get(), nullptr);
  ServeAtOnce(3);
  const DWORD t0 = GetTickCount();
  EXPECT_EQ(RequestAndWait(*e_, REQ_CANCEL_ERROR), 3);
  EXPECT_EQ(Since(t0), 100u);
}

// ---- Direct I/O -------------------------------------------------------------------

TEST_F(HandOffTest, DirectIOFillsTheMailboxAndHandsBackTheReply) {
  struct Case {
    int untilZero;
    std::int32_t result;
  };
  for (const Case c : {Case{0, 0}, Case{1, 0}, Case{0, 42}}) {
    SCOPED_TRACE(c.untilZero * 100 + c.result);
    const std::uint8_t send[] = {0x10, 0x04, 0x01};
    std::uint8_t count = 10;
    std::vector<std::uint8_t> buf(10, 0xEE);
    PlayMonitor([&](std::uint16_t flags) {
      EXPECT_EQ(flags, c.untilZero ? REQ_DIRECT_IO | REQ_UNTIL_NUL : REQ_DIRECT_IO);
      EXPECT_EQ(v_.U8(ofs::SendLength), 3);
      EXPECT_EQ(std::memcmp(At(ofs::SendData), send, 3), 0);
      EXPECT_EQ(v_.U8(ofs::RecvLength), 10);
      EXPECT_EQ(v_.U32(ofs::IoTimeout), 777u);
      EXPECT_EQ(v_.I32(ofs::ResultCode), 0);
      std::memcpy(At(ofs::RecvData), "abcd", 4);
      v_.SetU8(ofs::RecvLength, 4);
      v_.SetI32(ofs::ResultCode, c.result);
      return true;
    });
    const auto sleeps = sim::SleepCalls();
    EXPECT_EQ(VQLDirectIO(kPort, 3, send, &count, buf.data(), 777, c.untilZero), c.result);
    EXPECT_EQ(sim::SleepCalls() - sleeps, 1u);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(std::memcmp(buf.data(), "abcd", 4), 0);
    EXPECT_EQ(buf[4], 0xEE);
    EXPECT_EQ(v_.U8(ofs::SendLength), 3);  // the mailbox keeps its values
  }
}

TEST_F(HandOffTest, DirectIOTimeoutHandsBackNoBytesAndLeavesTheOldOnesInTheMailbox) {
  for (std::uint8_t i = 0; i < 10; ++i) At(ofs::RecvData)[i] = static_cast<std::uint8_t>(0x30 + i);
  const std::uint8_t send[] = {7};
  std::uint8_t count = 5;
  std::vector<std::uint8_t> buf(5, 0);
  EXPECT_EQ(VQLDirectIO(kPort, 1, send, &count, buf.data(), 100, 0), -1);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(buf, std::vector<std::uint8_t>(5, 0));
  EXPECT_EQ(v_.RequestFlags(), 0);
  EXPECT_TRUE(RequestMutexFree());
}

TEST_F(HandOffTest, DirectIONeverHandsBackMoreThanTheCallerAccepts) {
  PlayMonitor([&](std::uint16_t) {
    std::memset(At(ofs::RecvData), 0x77, kMailboxBytes);
    v_.SetU8(ofs::RecvLength, 255);  // whatever the caller asked for
    return true;
  });
  const std::uint8_t send[] = {1};
  std::uint8_t count = 10;
  std::vector<std::uint8_t> buf(10);  // exactly what the caller accepts
  EXPECT_EQ(VQLDirectIO(kPort, 1, send, &count, buf.data(), 100, 0), 0);
  EXPECT_EQ(count, 10);
  EXPECT_EQ(buf, std::vector<std::uint8_t>(10, 0x77));

  // Absent receive count and buffer: the caller accepts nothing.
  std::uint8_t askedFor = 99;
  PlayMonitor([&](std::uint16_t) {
    askedFor = v_.U8(ofs::RecvLength);
    v_.SetU8(ofs::RecvLength, 255);
    return true;
  });
  EXPECT_EQ(VQLDirectIO(kPort, 1, send, nullptr, nullptr, 100, 0), 0);
  EXPECT_EQ(askedFor, 0);
  // Absent send bytes send nothing.
  EXPECT_EQ(VQLDirectIO(kPort, 5, nullptr, nullptr, nullptr, 100, 0), 0);
  EXPECT_EQ(v_.U8(ofs::SendLength), 0);
}

TEST_F(HandOffTest, DirectIOExSendsUpTo255BytesInTheMailboxAndMoreThroughTheWriteBuffer) {
  struct Case {
    std::uint32_t send;
    std::uint8_t skipPrelude;
    int untilZero;
    std::uint16_t flags;
  };
  const Case cases[] = {{255, 0, 0, REQ_DIRECT_IO_EX},
                        {256, 1, 0, REQ_DIRECT_IO_EX | REQ_NO_PRELUDE},
                        {1000, 0, 1, REQ_DIRECT_IO_EX | REQ_UNTIL_NUL}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.send);
    std::vector<std::uint8_t> send(c.send);
    for (std::uint32_t i = 0; i < c.send; ++i) send[i] = static_cast<std::uint8_t>(i * 7 + 1);
    bool checked = false;
    PlayMonitor([&](std::uint16_t flags) {
      EXPECT_EQ(flags, c.flags);
      EXPECT_EQ(v_.U32(ofs::IoTimeout), 500u);
      EXPECT_EQ(v_.U8(ofs::RecvLength), 16);
      EXPECT_EQ(v_.U32(ofs::LargeRecvLength), 0u);
      if (c.send <= 255) {
        EXPECT_EQ(v_.U8(ofs::SendLength), c.send);
        EXPECT_EQ(v_.U32(ofs::LargeSendLength), 0u);
        EXPECT_EQ(std::memcmp(At(ofs::SendData), send.data(), c.send), 0);
        EXPECT_FALSE(MappingExists("KAVComMemWriteBuffCOM1"));
      } else {
        EXPECT_EQ(v_.U8(ofs::SendLength), 0);
        EXPECT_EQ(v_.U32(ofs::LargeSendLength), c.send);
        Peer w("KAVComMemWriteBuffCOM1", c.send);
        EXPECT_NE(w.v, nullptr);
        if (w.v) {
          EXPECT_EQ(std::memcmp(w.v, send.data(), c.send), 0);
        }
      }
      std::memcpy(At(ofs::RecvData), "ok", 2);
      v_.SetU8(ofs::RecvLength, 2);
      checked = true;
      return true;
    });
    const auto before = sim::Counts();
    std::uint32_t count = 16;
    std::vector<std::uint8_t> buf(16, 0);
    EXPECT_EQ(VQLDirectIOEx(kPort, c.send, send.data(), &count, buf.data(), 500, c.untilZero, c.skipPrelude), 0);
    EXPECT_TRUE(checked);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(std::memcmp(buf.data(), "ok", 2), 0);
    EXPECT_TRUE(TransferLengthsZero());
    EXPECT_FALSE(MappingExists("KAVComMemWriteBuffCOM1"));
    EXPECT_EQ(sim::Counts(), before);
  }
}

TEST_F(HandOffTest, DirectIOExReceivesLargeRepliesThroughTheReadBufferAndClampsWhatTheMonitorClaims) {
  struct Case {
    std::uint32_t max;
    std::uint32_t claimed;  // what the monitor writes as the received length
    std::uint32_t got;
  };
  // 120 of at most 300; a claim beyond the read buffer; the small route with
  // a claim beyond the caller's maximum.
  for (const Case c : {Case{300, 120, 120}, Case{300, 100000, 300}, Case{200, 255, 200}}) {
    SCOPED_TRACE(c.claimed);
    PlayMonitor([&](std::uint16_t) {
      if (c.max >= 256) {
        EXPECT_EQ(v_.U32(ofs::LargeRecvLength), c.max);
        EXPECT_EQ(v_.U8(ofs::RecvLength), 0);
        Peer r("KAVComMemReadBuffCOM1", c.max);
        EXPECT_NE(r.v, nullptr);
        if (r.v)
          for (std::uint32_t i = 0; i < c.max; ++i) r.v[i] = static_cast<std::uint8_t>(i + 3);
        v_.SetU32(ofs::LargeRecvLength, c.claimed);
      } else {
        EXPECT_EQ(v_.U8(ofs::RecvLength), c.max);
        for (std::uint32_t i = 0; i < kMailboxBytes; ++i) At(ofs::RecvData)[i] = static_cast<std::uint8_t>(i + 3);
        v_.SetU8(ofs::RecvLength, static_cast<std::uint8_t>(c.claimed));
      }
      return true;
    });
    const auto before = sim::Counts();
    const std::uint8_t send[] = {0x1D, 0x49};
    std::uint32_t count = c.max;
    std::vector<std::uint8_t> buf(c.max, 0xEE);  // exactly the caller's maximum
    EXPECT_EQ(VQLDirectIOEx(kPort, 2, send, &count, buf.data(), 500, 0, 0), 0);
    EXPECT_EQ(count, c.got);
    for (std::uint32_t i = 0; i < c.max; ++i)
      ASSERT_EQ(buf[i], i < c.got ? static_cast<std::uint8_t>(i + 3) : 0xEE) << i;
    EXPECT_FALSE(MappingExists("KAVComMemReadBuffCOM1"));
    EXPECT_EQ(e_->ReadBuf.View(), nullptr);
    EXPECT_TRUE(TransferLengthsZero());
    EXPECT_EQ(sim::Counts(), before);
  }
}

TEST_F(HandOffTest, DirectIOExHandsTheReplyOutOnlyWhereItMayGo) {
  struct Case {
    const char* what;
    bool buffer;
    std::uint32_t max;
    bool served;
    std::uint32_t count;  // afterwards
  };
  const Case cases[] = {
      {"served into a buffer", true, 16, true, 3},
      {"served, no buffer: the count stays", false, 16, true, 16},
      {"served, maximum 0: the count stays", true, 0, true, 0},
      {"timed out, no buffer: nothing came", false, 16, false, 0},
      {"timed out, large: nothing came and nothing is copied", true, 300, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.served) {
      PlayMonitor([&](std::uint16_t) {
        std::memcpy(At(ofs::RecvData), "xyz", 3);
        v_.SetU8(ofs::RecvLength, 3);
        return true;
      });
    } else {
      sim::OnSleep(nullptr);
    }
    const std::uint8_t send[] = {1};
    std::uint32_t count = c.max;
    std::vector<std::uint8_t> buf(std::max<std::uint32_t>(c.max, 1), 0xEE);
    EXPECT_EQ(VQLDirectIOEx(kPort, 1, send, &count, c.buffer ? buf.data() : nullptr, 100, 0, 0), c.served ? 0 : -1);
    EXPECT_EQ(count, c.count);
    if (c.buffer && c.served && c.max) {
      EXPECT_EQ(std::memcmp(buf.data(), "xyz", 3), 0);
    }
    if (c.max == 300) {
      EXPECT_EQ(buf, std::vector<std::uint8_t>(300, 0xEE));
    }
    EXPECT_TRUE(TransferLengthsZero());
  }
  EXPECT_TRUE(RequestMutexFree());
}

TEST_F(HandOffTest, DirectIOExGives5AndLeavesNothingWhenABufferCannotBeMade) {
  struct Case {
    const char* function;
    int nth;
    std::uint32_t send, max;
  };
  const Case cases[] = {{"CreateFileMappingA", 1, 256, 16},  // write buffer
                        {"MapViewOfFile", 1, 256, 16},
                        {"CreateFileMappingA", 1, 16, 300},  // read buffer
                        {"CreateFileMappingA", 2, 256, 300},  // read buffer after the write buffer
                        {"MapViewOfFile", 2, 256, 300}};
  std::vector<std::uint8_t> send(256, 0x41), buf(300, 0xEE);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.function) + " " + std::to_string(c.send) + "/" + std::to_string(c.max));
    const auto before = sim::Counts();
    const auto sleeps = sim::SleepCalls();
    v_.SetI32(ofs::ResultCode, 5);
    sim::FailCall(c.function, c.nth, ERROR_NOT_ENOUGH_MEMORY);
    std::uint32_t count = c.max;
    EXPECT_EQ(VQLDirectIOEx(kPort, c.send, send.data(), &count, buf.data(), 100, 0, 0), VQL_ERR_NO_BUFFER);
    sim::ClearFaults();
    EXPECT_EQ(count, c.max);
    EXPECT_EQ(buf, std::vector<std::uint8_t>(300, 0xEE));
    EXPECT_EQ(v_.RequestFlags(), 0);
    EXPECT_EQ(sim::SleepCalls(), sleeps);
    EXPECT_EQ(v_.I32(ofs::ResultCode), 0);
    EXPECT_TRUE(TransferLengthsZero());
    EXPECT_EQ(e_->ReadBuf.View(), nullptr);
    EXPECT_EQ(e_->WriteBuf.View(), nullptr);
    EXPECT_EQ(sim::Counts(), before);
    EXPECT_TRUE(RequestMutexFree());
  }
}

// ---- Real-time off-line status ----------------------------------------------------

TEST_F(HandOffTest, RtsOfflineTurnsTheStatusByteIntoThe5Form) {
  struct Case {
    std::uint8_t status, before5, after5;
  };
  // 0x6C: bits 0x40, 0x20, 0x08, 0x04; bits already in byte 5 stay; 0x93
  // (0x80, 0x10, 0x02, 0x01) carries nothing over.
  for (const Case c : {Case{0x6C, 0x00, 0x27}, Case{0x6C, 0x80, 0xA7}, Case{0x93, 0x00, 0x00}}) {
    SCOPED_TRACE(c.status * 256 + c.before5);
    PlayMonitor([&](std::uint16_t flags) {
      EXPECT_EQ(flags, REQ_RTS_OFFLINE);
      RtsReply()[4] = c.status;
      return true;
    });
    auto record = Record(0xCC);
    record[5] = c.before5;
    EXPECT_EQ(VQLGetRTSOffline(kPort, 0, record.data()), 0);
    EXPECT_EQ(record[3], 0xCC);
    EXPECT_EQ(record[4], 0x35);
    EXPECT_EQ(record[5], c.after5);
    EXPECT_EQ(record[6], 0x40);
    EXPECT_EQ(record[7], 0x00);
    EXPECT_EQ(record[8], 0xCC);
  }
  // A reply already in the 5 form is copied whole, its M bytes.
  const std::uint8_t form[8] = {1, 2, 3, 4, 0x35, 6, 7, 8};
  PlayMonitor([&](std::uint16_t) {
    std::memcpy(RtsReply(), form, 8);
    return true;
  });
  auto record = Record(0xCC);
  EXPECT_EQ(VQLGetRTSOffline(kPort, 0, record.data()), 0);
  EXPECT_EQ(std::memcmp(record.data(), form, 8), 0);
  EXPECT_EQ(record[8], 0xCC);
}

TEST_F(HandOffTest, RtsOfflineWithAShortReplyChangesTheRecordOnlyThroughTheBitMap) {
  Remake({.rtsReply = 4});
  BitMap()[1] = 0x01;  // source byte 0 bit 1 ...
  BitMap()[2] = 0x23;  // ... to record byte 2 bit 3
  PlayMonitor([&](std::uint16_t) {
    std::memcpy(RtsReply(), "\x02\x00\x00\x00", 4);
    At(v_.U16(ofs::RtsReplyOffset) + 4)[0] = 0x6C;  // past the reply area: not looked at
    return true;
  });
  auto record = Record(0xC0);
  EXPECT_EQ(VQLGetRTSOffline(kPort, 0, record.data()), 0);
  EXPECT_EQ(record[2], 0xC8);
  record[2] = 0xC0;
  EXPECT_EQ(record, Record(0xC0));
}

TEST_F(HandOffTest, RtsOfflineLeavesTheRecordAloneWhenBusyOrNotServed) {
  auto record = Record(0xCC);
  v_.SetState(ST_BUSY);
  const auto sleeps = sim::SleepCalls();
  EXPECT_EQ(VQLGetRTSOffline(kPort, 0, record.data()), 0);
  EXPECT_EQ(sim::SleepCalls(), sleeps);
  EXPECT_EQ(v_.RequestFlags(), 0);
  v_.ClearState(ST_BUSY);

  PlayMonitor([&](std::uint16_t) {
    RtsReply()[4] = 0x6C;
    v_.SetI32(ofs::ResultCode, -2);
    return true;
  });
  EXPECT_EQ(VQLGetRTSOffline(kPort, 0, record.data()), -2);
  EXPECT_EQ(record, Record(0xCC));
}

// ---- The bit map ---------------------------------------------------------------------

TEST_F(HandOffTest, BitMapCopiesPairsInTableOrder) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> table;  // from byte 0, the length
    std::uint32_t sourceLength;
    std::uint32_t byte;  // the record byte looked at
    std::uint8_t before, after;
  };
  const Case cases[] = {
      {"43 12: source byte 4 bit 3 to record byte 1 bit 2", {3, 0x43, 0x12}, 16, 1, 0x00, 0x04},
      {"08 00: bit number 8 reads 0 and clears", {5, 0x43, 0x12, 0x08, 0x00}, 16, 0, 0xFF, 0xFE},
      {"length 4: one pair, the odd byte unread", {4, 0x43, 0x12, 0x08}, 16, 0, 0xFF, 0xFF},
      {"00 08: bit number 8 as destination changes nothing", {3, 0x00, 0x08}, 16, 0, 0x5A, 0x5A},
      {"the later pair wins", {5, 0x00, 0x10, 0x01, 0x10}, 16, 1, 0x00, 0x00},
      {"a source byte past the area reads 0", {3, 0x50, 0x00}, 5, 0, 0xFF, 0xFE},
      {"length 2: no pair", {2, 0x43, 0x12}, 16, 1, 0x00, 0x00},
      {"record byte 15 is reachable", {3, 0x43, 0xF7}, 16, 15, 0x00, 0x80},
  };
  std::uint8_t source[16] = {};
  source[0] = 0x01;  // bit 0 set, bit 1 clear
  source[4] = 0x08;  // bit 3
  source[5] = 0xFF;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::memcpy(BitMap(), c.table.data(), c.table.size());
    std::vector<std::uint8_t> record(e_->RecordSize, 0);
    record[c.byte] = c.before;
    ApplyBitMap(*e_, source, c.sourceLength, record.data(), static_cast<std::uint32_t>(record.size()));
    EXPECT_EQ(record[c.byte], c.after);
  }
}

TEST_F(HandOffTest, BitMapIsReadOnlyWithinTheViewWhateverTheHeaderSays) {
  // The table's offset moved to the last three bytes of the view, its length
  // byte saying 127: only the one pair inside the view is read.
  const std::uint32_t at = e_->ViewSize - 3;
  v_.SetU16(ofs::BitMapOffset, static_cast<std::uint16_t>(at));
  const std::uint8_t table[3] = {127, 0x00, 0x30};  // source byte 0 bit 0 to record byte 3 bit 0
  std::memcpy(At(at), table, 3);
  const std::uint8_t source[1] = {0x01};
  std::vector<std::uint8_t> record(e_->RecordSize, 0);
  ApplyBitMap(*e_, source, 1, record.data(), static_cast<std::uint32_t>(record.size()));
  EXPECT_EQ(record[3], 0x01);
  // Past the view: no table at all.
  v_.SetU16(ofs::BitMapOffset, 0xFFFF);
  ApplyBitMap(*e_, source, 1, record.data(), static_cast<std::uint32_t>(record.size()));
  // And a record smaller than a destination byte is not written past.
  v_.SetU16(ofs::BitMapOffset, static_cast<std::uint16_t>(at));
  std::vector<std::uint8_t> small(2, 0);
  ApplyBitMap(*e_, source, 1, small.data(), 2);
  EXPECT_EQ(small, std::vector<std::uint8_t>(2, 0));
}

// ---- Status -----------------------------------------------------------------------------

TEST_F(HandOffTest, FirstStatusArmsAutomaticStatusOnceAndAgainAfterReqEnableAsb) {
  int arms = 0;
  PlayMonitor([&](std::uint16_t flags) {
    EXPECT_EQ(flags, REQ_ENABLE_ASB);
    ++arms;
    return true;
  });
  auto record = Record();
  EXPECT_EQ(VQLGetStatus(kPort, 0, record.data()), 0);
  EXPECT_EQ(arms, 1);
  EXPECT_EQ(e_->AsbArmed, 1);
  const auto sleeps = sim::SleepCalls();
  EXPECT_EQ(VQLGetStatus(kPort, 0, record.data()), 0);
  EXPECT_EQ(sim::SleepCalls(), sleeps);
  VQLReqEnableASB(kPort);
  EXPECT_EQ(VQLGetStatus(kPort, 0, record.data()), 0);
  EXPECT_EQ(arms, 2);
}

TEST_F(HandOffTest, ArmingThatFailsIsReportedAndTriedAgainNextTime) {
  struct Case {
    bool answer;
    std::int32_t result;
  };
  for (const Case c : {Case{true, 5}, Case{false, -1}}) {
    SCOPED_TRACE(c.result);
    if (c.answer)
      ServeAtOnce(c.result);
    else
      sim::OnSleep(nullptr);
    StatusReply()[0] = 0x11;
    v_.SetState(ST_DATA_READY);
    auto record = Record(0xCC);
    EXPECT_EQ(VQLGetStatus(kPort, 0, record.data()), c.result);
    EXPECT_EQ(e_->AsbArmed, 0);
    v_.ClearState(ST_DATA_READY);
  }
}

TEST_F(HandOffTest, StatusWhileBusy) {
  v_.SetState(ST_BUSY);
  auto record = Record(0xCC);
  // Arming is impossible while another party holds the port.
  EXPECT_EQ(HandOffGetStatus(*e_, record.data()), VQL_ERR_BUSY);
  EXPECT_EQ(v_.RequestFlags(), 0);
  // The export hands on status already posted, and nothing else.
  EXPECT_EQ(VQLGetStatus(kPort, 0, record.data()), 0);
  EXPECT_EQ(record, Record(0xCC));
  StatusReply()[0] = 0x11;
  v_.SetState(ST_DATA_READY);
  EXPECT_EQ(VQLGetStatus(kPort, 0, record.data()), 0);
  EXPECT_EQ(record[0], 0x11);
  EXPECT_FALSE(v_.HasState(ST_DATA_READY));
  v_.SetState(ST_NO_STATUS | ST_DATA_READY);
  EXPECT_EQ(VQLGetStatus(kPort, 0, record.data()), -1);
  EXPECT_TRUE(v_.HasState(ST_DATA_READY));
  // Once armed, a busy port does not keep the posted status from the caller.
  v_.ClearState(ST_NO_STATUS);
  StatusReply()[0] = 0x22;
  e_->AsbArmed = 1;
  EXPECT_EQ(HandOffGetStatus(*e_, record.data()), 0);
  EXPECT_EQ(record[0], 0x22);
}

TEST_F(HandOffTest, CopyPostedStatusMovesReplyCollectedBytesAndExtendedData) {
  // N = 20, X = 32.
  auto record = Record();
  for (std::uint32_t i = 0; i < record.size(); ++i) record[i] = static_cast<std::uint8_t>(i);
  const auto old = record;
  for (std::uint8_t i = 0; i < 20; ++i) StatusReply()[i] = static_cast<std::uint8_t>(0xA0 + i);
  for (std::uint8_t i = 0; i < 32; ++i) ExtArea()[i] = static_cast<std::uint8_t>(0x50 + i);

  EXPECT_EQ(CopyPostedStatus(*e_, record.data()), 0);  // nothing new yet
  EXPECT_EQ(record, old);
  v_.SetState(ST_DATA_READY);
  EXPECT_EQ(CopyPostedStatus(*e_, record.data()), 0);
  EXPECT_FALSE(v_.HasState(ST_DATA_READY));
  for (std::uint32_t i = 0; i < 17; ++i) EXPECT_EQ(record[i], 0xA0 + i) << i;
  // 17..99 moved to 528..610: the reply's own bytes 17..19 first, then the old 20..99.
  EXPECT_EQ(record[528], 0xA0 + 17);
  EXPECT_EQ(record[530], 0xA0 + 19);
  EXPECT_EQ(record[531], old[20]);
  EXPECT_EQ(record[610], old[99]);
  EXPECT_EQ(record[527], old[527]);
  EXPECT_EQ(record[17], 0);
  EXPECT_EQ(record[18], 0);
  // The extended data at N - 1 = 19 .. 50, then the cleared rest of 17..99.
  for (std::uint32_t i = 0; i < 32; ++i) EXPECT_EQ(record[19 + i], 0x50 + i) << i;
  for (std::uint32_t i = 51; i < 100; ++i) EXPECT_EQ(record[i], 0) << i;
  EXPECT_EQ(record[100], old[100]);
  // The reply keeps its 4 header bytes; the rest of it and the extended area are emptied.
  EXPECT_EQ(std::memcmp(StatusReply(), "\xA0\xA1\xA2\xA3", 4), 0);
  for (std::uint32_t i = 4; i < 20; ++i) EXPECT_EQ(StatusReply()[i], 0) << i;
  for (std::uint32_t i = 0; i < 32; ++i) EXPECT_EQ(ExtArea()[i], 0) << i;

  // Extended data whose first byte is 0 is not there: neither copied nor cleared.
  ExtArea()[1] = 0x99;
  record = old;
  v_.SetState(ST_DATA_READY);
  EXPECT_EQ(CopyPostedStatus(*e_, record.data()), 0);
  EXPECT_EQ(record[20], 0);  // the collected bytes were moved and cleared all the same
  EXPECT_EQ(ExtArea()[1], 0x99);

  // ST_NO_STATUS: -1 and nothing is taken.
  v_.SetState(ST_NO_STATUS | ST_DATA_READY);
  record = old;
  EXPECT_EQ(CopyPostedStatus(*e_, record.data()), -1);
  EXPECT_EQ(record, old);
  EXPECT_TRUE(v_.HasState(ST_DATA_READY));
}

TEST_F(HandOffTest, CopyPostedStatusFillsALargeRecordToItsLastByte) {
  Remake({.statusReply = 100, .ext = 1000});
  ASSERT_EQ(e_->RecordSize, 1099u);
  std::memset(ExtArea(), 0x66, 1000);
  v_.SetState(ST_DATA_READY);
  auto record = Record();  // exactly N - 1 + X bytes
  EXPECT_EQ(CopyPostedStatus(*e_, record.data()), 0);
  EXPECT_EQ(record[98], 0);  // reply byte 98 (zero), before the extended data
  EXPECT_EQ(record[99], 0x66);
  EXPECT_EQ(record[1098], 0x66);
}

TEST_F(HandOffTest, StatusCopiesStayInsideRecordAndViewWhateverTheHeaderSays) {
  struct Case {
    const char* what;
    std::uint8_t n;  // status script byte 1 as another process rewrote it
    std::uint16_t extLength, extOffset, replyOffset;  // 0: as built
  };
  const std::uint16_t end = static_cast<std::uint16_t>(e_->ViewSize);
  const Case cases[] = {
      {"long reply and extended area", 255, 60000, 0, 0},
      {"extended area over the whole view", 255, 60000, 1, 0},
      {"extended area at the end of the view", 20, 60000, static_cast<std::uint16_t>(end - 5), 0},
      {"reply length 0", 0, 32, 0, 0},
      {"areas past the view", 20, 32, 0xFFF0, 0xFFF0},
      {"reply at the end of the view", 127, 32, 0, static_cast<std::uint16_t>(end - 3)},
  };
  const auto statusScript = v_.U16(ofs::StatusScriptOffset);
  const auto replyOffset = v_.U16(ofs::StatusReplyOffset);
  const auto extOffset = v_.U16(ofs::ExtAreaOffset);
  e_->AsbArmed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    At(statusScript)[1] = c.n;
    v_.SetU16(ofs::ExtAreaLength, c.extLength);
    v_.SetU16(ofs::ExtAreaOffset, c.extOffset ? c.extOffset : extOffset);
    v_.SetU16(ofs::StatusReplyOffset, c.replyOffset ? c.replyOffset : replyOffset);
    std::memset(At(replyOffset), 0x44, 20);
    if (c.extOffset != 0xFFF0) ExtArea()[0] = 0x01;
    v_.SetState(ST_DATA_READY);
    auto record = Record(0xCC);  // exactly the documented size: ASan sees any byte past it
    EXPECT_EQ(HandOffGetStatus(*e_, record.data()), 0);
  }
}

TEST_F(HandOffTest, NoticeBitRules) {
  e_->AsbArmed = 1;
  // The bit comes from the posted word or from ST_NOTICE, and once in the
  // record only the caller clears it: a posting copies the status word over
  // it and keeps it.
  struct Case {
    const char* name;
    bool inRecord, postedBit, notice, expected;
  };
  const Case cases[] = {
      {"nothing", false, false, false, false},
      {"posted in the word", false, true, false, true},
      {"raised by the monitor", false, false, true, true},
      {"told before, not cleared: the next posting keeps it", true, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = Record();
    record[0] = c.inRecord ? 0x03 : 0x01;
    StatusReply()[0] = c.postedBit ? 0x02 : 0x00;
    v_.SetState(ST_DATA_READY);
    if (c.notice) v_.SetState(ST_NOTICE);
    EXPECT_EQ(VQLGetStatus(kPort, 0, record.data()), 0);
    EXPECT_EQ((record[0] & 0x02) != 0, c.expected);
    EXPECT_EQ(record[0] & 0x01, 0) << "the rest of the word is the posting's";
    EXPECT_FALSE(v_.HasState(ST_NOTICE));
  }
  // Cleared by the caller, it stays clear across the next posting.
  {
    auto record = Record();
    record[0] = 0x00;
    StatusReply()[0] = 0x00;
    v_.SetState(ST_DATA_READY);
    EXPECT_EQ(VQLGetStatus(kPort, 0, record.data()), 0);
    EXPECT_EQ(record[0] & 0x02, 0);
  }
  // HandOffGetStatus's own copy keeps the notice bit and byte N - 1.
  auto record = Record();
  record[0] = 0x02;
  record[19] = 0x81;
  StatusReply()[0] = 0x00;
  ExtArea()[0] = 0x10;
  v_.SetState(ST_DATA_READY);
  EXPECT_EQ(HandOffGetStatus(*e_, record.data()), 0);
  EXPECT_EQ(record[0], 0x02);
  EXPECT_EQ(record[19], 0x91);
  // ST_NOTICE sets the bit even with nothing posted.
  record[0] = 0;
  v_.SetState(ST_NOTICE);
  EXPECT_EQ(HandOffGetStatus(*e_, record.data()), 0);
  EXPECT_EQ(record[0], 0x02);
}

// ---- A busy port ---------------------------------------------------------------------

TEST_F(HandOffTest, EveryExportOnABusyPort) {
  std::vector<std::uint16_t> raised;
  PlayMonitor([&](std::uint16_t flags) {
    raised.push_back(flags);
    return true;
  });
  v_.SetState(ST_BUSY);
  auto record = Record(0xCC);
  std::uint8_t n8 = 4, buf[8] = {};
  std::uint32_t n32 = 4;
  struct Case {
    const char* what;
    std::function<int()> call;
    int result;
    std::vector<std::uint16_t> raises;
  };
  const Case cases[] = {
      {"direct I/O", [&] { return VQLDirectIO(kPort, 1, buf, &n8, buf, 100, 0); }, VQL_ERR_UNAVAILABLE, {}},
      {"direct I/O ex", [&] { return VQLDirectIOEx(kPort, 1, buf, &n32, buf, 100, 0, 0); }, VQL_ERR_UNAVAILABLE, {}},
      {"real-time status", [&] { return VQLGetRTSOffline(kPort, 0, record.data()); }, 0, {}},
      {"status", [&] { return VQLGetStatus(kPort, 0, record.data()); }, 0, {}},
      {"cancel", [&] { return VQLCancelError(kPort); }, 0, {REQ_CANCEL_ERROR}},
      {"reset", [&] { return VQLResetPrinter(kPort); }, 0, {REQ_RESET, REQ_ENABLE_ASB}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    raised.clear();
    EXPECT_EQ(c.call(), c.result);
    EXPECT_EQ(raised, c.raises);
  }
  EXPECT_EQ(n8, 4);
  EXPECT_EQ(n32, 4u);
  EXPECT_EQ(record, Record(0xCC));

  // On the in-process path a busy port's error is cancelled by the party holding it.
  UsePlatform(1);
  raised.clear();
  EXPECT_EQ(VQLCancelError(kPort), 0);
  EXPECT_EQ(raised, std::vector<std::uint16_t>{REQ_CANCEL_ERROR});
  UsePlatform(2);
}

// ---- The busy check -----------------------------------------------------------------

TEST_F(HandOffTest, BusyCheckLetsGoOfTheDriver) {
  EXPECT_EQ(CheckBusy(*e_), 0);
  kav::SessionOf(*e_).port = new FakePort("COM1", log_);
  kav::SessionOf(*e_).portOpen = 1;
  v_.SetState(ST_PORT_OPEN);
  EXPECT_EQ(CheckBusy(*e_), 0);  // not busy: the driver stays
  EXPECT_EQ(log_.closes, 0);
  v_.SetState(ST_BUSY);
  EXPECT_EQ(CheckBusy(*e_), 2);
  EXPECT_EQ(log_.closes, 1);
  EXPECT_EQ(log_.deletes, 1);
  EXPECT_EQ(kav::SessionOf(*e_).port, nullptr);
  EXPECT_EQ(kav::SessionOf(*e_).portOpen, 0);
  EXPECT_FALSE(v_.HasState(ST_PORT_OPEN));
  EXPECT_EQ(CheckBusy(*e_), 2);  // nothing more to let go of
  EXPECT_EQ(log_.closes, 1);
}

TEST_F(HandOffTest, BusyCheckFollowsAReopenRequestOnTheInProcessPathOnly) {
  struct Case {
    const char* what;
    DWORD platform;
    const char* driver;  // null: no driver open
    PortKind kind;
    int closes, opens;
    bool handshake;
  };
  const Case cases[] = {
      {"USB driver: closed and opened again", 1, "\\\\?\\usb#vid_0000&pid_0000#ZURID#{guid}", PortKind::Usb, 1, 1, true},
      {"serial driver: only the handshake", 1, "COM1", PortKind::Serial, 0, 0, true},
      {"no driver: only the handshake", 1, nullptr, PortKind::Serial, 0, 0, true},
      {"Windows NT: left alone", 2, "\\\\?\\ZURID", PortKind::Usb, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UsePlatform(c.platform);
    log_.closes = log_.opens = 0;
    if (c.driver) {
      kav::SessionOf(*e_).port = new FakePort(c.driver, log_, c.kind);
      kav::SessionOf(*e_).portOpen = 1;
    }
    int looks = 0;
    sim::OnSleep([&](DWORD ms) {
      if (ms != 10) return;
      EXPECT_FALSE(v_.HasState(ST_REOPEN));  // cleared before the wait
      EXPECT_EQ(log_.opens, 0);
      if (++looks == 3) v_.SetState(ST_REOPEN_ACK);
    });
    v_.SetState(ST_REOPEN);
    EXPECT_EQ(CheckBusy(*e_), 0);
    EXPECT_EQ(log_.closes, c.closes);
    EXPECT_EQ(log_.opens, c.opens);
    EXPECT_EQ(looks, c.handshake ? 3 : 0);
    EXPECT_EQ(v_.HasState(ST_REOPEN), !c.handshake);
    EXPECT_FALSE(v_.HasState(ST_REOPEN_ACK));
    EXPECT_EQ(kav::SessionOf(*e_).portOpen, c.driver ? 1 : 0);
    sim::OnSleep(nullptr);
    v_.ClearState(ST_REOPEN);
    if (kav::SessionOf(*e_).portOpen) ClosePortDriver(*e_);
  }
}

TEST_F(HandOffTest, BusyCheckWaitsForTheThreadThatHoldsTheLock) {
  sim::UseRealClock();
  struct Case {
    const char* what;
    DWORD platform;
    std::uint16_t state;
    int result;
  };
  for (const Case c : {Case{"busy", 2, ST_BUSY, 2}, Case{"reopen", 1, ST_REOPEN, 0}}) {
    SCOPED_TRACE(c.what);
    UsePlatform(c.platform);
    log_.closes = 0;
    kav::SessionOf(*e_).port = new FakePort("ZURID1", log_, PortKind::Usb);
    kav::SessionOf(*e_).portOpen = 1;
    // Another thread is in the middle of an in-process operation on the driver.
    ASSERT_EQ(WaitForSingleObject(e_->Lock.Get(), 0), WAIT_OBJECT_0);
    v_.SetState(c.state);
    std::atomic<int> result{-1};
    std::thread checker([&] { result = CheckBusy(*e_); });
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(log_.closes, 0);
    EXPECT_EQ(result, -1);
    ReleaseSemaphore(e_->Lock.Get(), 1, nullptr);
    if (c.state == ST_REOPEN) {
      while (log_.closes == 0) std::this_thread::sleep_for(1ms);
      v_.SetState(ST_REOPEN_ACK);
    }
    checker.join();
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(log_.closes, 1);
    // The Lock was given back once, no more.
    EXPECT_EQ(WaitForSingleObject(e_->Lock.Get(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(e_->Lock.Get(), 0), WAIT_TIMEOUT);
    ReleaseSemaphore(e_->Lock.Get(), 1, nullptr);
    v_.ClearState(c.state);
    if (kav::SessionOf(*e_).portOpen) ClosePortDriver(*e_);
  }
}

TEST_F(HandOffTest, BusyCheckThatCannotTakeTheLockLeavesTheDriverAlone) {
  UsePlatform(1);
  kav::SessionOf(*e_).port = new FakePort("ZURID1", log_, PortKind::Usb);
  kav::SessionOf(*e_).portOpen = 1;
  for (std::uint16_t state : {ST_BUSY, ST_REOPEN}) {
    SCOPED_TRACE(state);
    v_.SetState(state);
    sim::FailCall("WaitForSingleObject", 1, ERROR_INVALID_HANDLE);
    EXPECT_EQ(CheckBusy(*e_), state == ST_BUSY ? 2 : 0);
    sim::ClearFaults();
    EXPECT_EQ(log_.closes, 0);
    EXPECT_EQ(kav::SessionOf(*e_).portOpen, 1);
    EXPECT_TRUE(v_.HasState(state));  // a reopen request stays up for the next check
    v_.ClearState(state);
  }
  // No count was given back that was never taken.
  EXPECT_EQ(WaitForSingleObject(e_->Lock.Get(), 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(e_->Lock.Get(), 0), WAIT_TIMEOUT);
  ReleaseSemaphore(e_->Lock.Get(), 1, nullptr);
}

// ---- Keeping requesters apart ----------------------------------------------------------

TEST_F(HandOffTest, TheRequestersMutexIsNamedAfterTheBlockAndLivesWithTheEntry) {
  HANDLE m = OpenMutexA(SYNCHRONIZE, FALSE, "VQSTMComMemCOM1.Requests");
  EXPECT_NE(m, nullptr);
  if (m) CloseHandle(m);
  Delete();
  EXPECT_EQ(OpenMutexA(SYNCHRONIZE, FALSE, "VQSTMComMemCOM1.Requests"), nullptr);
}

TEST_F(HandOffTest, RequestsWaitForTheRequesterOfAnotherProcess) {
  sim::UseRealClock();
  ServeAtOnce();
  // Another process's requester holds the mutex of the same block.
  HANDLE theirs = CreateRequestMutex(kBlock);
  ASSERT_NE(theirs, nullptr);
  ASSERT_EQ(WaitForSingleObject(theirs, 0), WAIT_OBJECT_0);
  std::atomic<int> done{0};
  std::uint8_t count = 0;
  const std::uint8_t send[] = {1};
  std::thread cancel([&] {
    HandOffCancel(*e_);
    ++done;
  });
  std::thread io([&] {
    HandOffDirectIO(*e_, 1, send, &count, nullptr, 100, 0);
    ++done;
  });
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(v_.RequestFlags(), 0);
  EXPECT_EQ(done, 0);
  ReleaseMutex(theirs);
  cancel.join();
  io.join();
  EXPECT_EQ(done, 2);
  CloseHandle(theirs);
}

// ---- A block built again under a request -------------------------------------------

// Another process builds the block anew at the monitor's first look at the
// request: the request bits, ST_HOLD and ResultCode are wiped with the rest.
TEST_F(HandOffTest, ARequestThatARebuildWipedGivesFailureNeverSuccess) {
  struct Case {
    const char* name;
    bool servedAtRaise;  // a monitor that sets ST_SERVED had taken the block up
    bool ourBuilder;     // rebuilt by this library's builder, else wiped as an older one does
  };
  const BlockScripts s{rts_.data(), status_.data(), prelude_.data(), bitmap_.data(), cancel_.data(), 32};
  BlockLayout layout;
  ASSERT_TRUE(PlanBlock(s, layout));
  for (const Case c : {Case{"served, wiped", true, false}, Case{"served, rebuilt", true, true},
                       Case{"a monitor without ST_SERVED, rebuilt", false, true}}) {
    SCOPED_TRACE(c.name);
    v_.SetI32(ofs::ResultCode, 0);
    if (c.servedAtRaise) v_.SetState(ST_SERVED);
    sim::OnSleep([&](DWORD ms) {
      if (ms != 100 || !v_.HasRequest(REQ_DIRECT_IO)) return;
      v_.SetState(ST_HOLD);  // the monitor began the exchange...
      if (!c.ourBuilder) {
        std::memset(v_.Base() + ofs::RequestFlags, 0, 4);  // ...and the header is cleared under it
        v_.SetI32(ofs::ResultCode, 0);
        v_.SetU8(ofs::RecvLength, 0);
        return;
      }
      // The other process waits for the mutex that this requester holds, up to its bound.
      std::thread([&] {
        HANDLE theirs = CreateRequestMutex(kBlock);
        MappedBlock again;
        EXPECT_TRUE(BuildBlock(kBlock, 1000, s, layout, theirs, again));
        UnmapViewOfFile(again.View);
        CloseHandle(again.Mapping);
        CloseHandle(theirs);
      }).join();
    });
    std::uint8_t count = 4, buf[4] = {};
    const std::uint8_t send[] = {0x10, 0x04, 0x01};
    EXPECT_EQ(HandOffDirectIO(*e_, 3, send, &count, buf, 8000, 0), VQL_ERR_FAILED);
    EXPECT_EQ(count, 0);
    sim::OnSleep(nullptr);
    v_.ClearState(0xFFFF);
  }
}

// A second builder waits while another requester has a request in the
// mailbox, and builds at once when the mutex is free; a requester that never
// lets go holds it up only for the bound.
TEST_F(HandOffTest, BuildingWaitsForTheRequestInFlightUpToItsBound) {
  const BlockScripts s{rts_.data(), status_.data(), prelude_.data(), bitmap_.data(), cancel_.data(), 32};
  BlockLayout layout;
  ASSERT_TRUE(PlanBlock(s, layout));
  struct Case {
    const char* name;
    DWORD holdMs;  // how long the other requester keeps the mutex
    DWORD waited;  // what the build waits for
  };
  HANDLE builders = CreateRequestMutex(kBlock);  // the second process's handle of the mutex
  sim::UseRealClock();
  for (const Case c : {Case{"free", 0, 0}, Case{"a request in flight", 400, 400}}) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> taken{false}, wiped{false};
    std::thread requester([&] {
      RequestLock lock(*e_);
      ASSERT_TRUE(lock.Held());
      v_.RaiseRequest(REQ_DIRECT_IO);
      taken = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(c.holdMs));
      wiped = !v_.HasRequest(REQ_DIRECT_IO);  // still up when the request ends
      v_.ClearRequest(REQ_DIRECT_IO);
    });
    while (!taken) std::this_thread::sleep_for(1ms);
    const auto t0 = std::chrono::steady_clock::now();
    MappedBlock again;
    ASSERT_TRUE(BuildBlock(kBlock, 1000, s, layout, builders, again));
    const auto took = std::chrono::steady_clock::now() - t0;
    requester.join();
    EXPECT_FALSE(wiped);
    EXPECT_GE(took, std::chrono::milliseconds(c.waited) - 50ms);
    EXPECT_LT(took, std::chrono::milliseconds(c.waited) + 300ms);
    UnmapViewOfFile(again.View);
    CloseHandle(again.Mapping);
  }
  // Virtual clock: a requester that holds the mutex for ever delays the build by 10 s.
  sim::UseVirtualClock();
  std::atomic<bool> taken{false}, stop{false};
  std::thread stuck([&] {
    RequestLock lock(*e_);
    taken = true;
    while (!stop) std::this_thread::sleep_for(1ms);
  });
  while (!taken) std::this_thread::sleep_for(1ms);
  const DWORD t0 = GetTickCount();
  MappedBlock again;
  EXPECT_TRUE(BuildBlock(kBlock, 1000, s, layout, builders, again));
  EXPECT_EQ(Since(t0), 10000u);
  EXPECT_EQ(v_.I32(ofs::ResultCode), VQL_ERR_FAILED) << "a wiped request reads as not served";
  stop = true;
  stuck.join();
  UnmapViewOfFile(again.View);
  CloseHandle(again.Mapping);
  CloseHandle(builders);
}

TEST_F(HandOffTest, ConcurrentRequestersOfTwoProcessesNeverMixTheirExchanges) {
  sim::UseRealClock();
  constexpr std::uint8_t kLen = 24, kRounds = 4;
  // The second process: its own view of the block and its own handle on the
  // requesters' mutex.
  Peer peer(kBlock, e_->ViewSize);
  ASSERT_NE(peer.v, nullptr);
  ComMemEntry other{};
  other.Name = kBlock;
  other.Block = peer.v;
  other.ViewSize = e_->ViewSize;
  other.RecordSize = e_->RecordSize;
  other.RequestMutex.Reset(CreateRequestMutex(kBlock));
  ASSERT_NE(other.RequestMutex.Get(), nullptr);

  auto payload = [](std::uint8_t id, std::uint8_t seq, std::uint8_t k) {
    return static_cast<std::uint8_t>(k < 2 ? (k == 0 ? id : seq) : id * 31 + seq * 7 + k);
  };
  std::atomic<bool> stop{false};
  std::atomic<int> served{0}, torn{0};
  std::thread monitor([&] {
    while (!stop) {
      const std::uint16_t flags = v_.RequestFlags();
      if (!(flags & REQ_DIRECT_IO)) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      const std::uint8_t n = v_.U8(ofs::SendLength);
      const std::uint8_t* s = At(ofs::SendData);
      bool whole = n == kLen && v_.U8(ofs::RecvLength) == kLen;
      for (std::uint8_t k = 0; whole && k < kLen; ++k) whole = s[k] == payload(s[0], s[1], k);
      if (!whole) ++torn;
      for (std::uint8_t k = 0; k < n; ++k) At(ofs::RecvData)[k] = static_cast<std::uint8_t>(s[n - 1 - k] ^ 0x5A);
      v_.SetU8(ofs::RecvLength, n);
      v_.SetI32(ofs::ResultCode, s[0] * 256 + s[1]);
      ++served;
      v_.ClearRequest(flags);
    }
  });
  std::atomic<int> wrong{0};
  auto requester = [&](ComMemEntry* entry, std::uint8_t id) {
    for (std::uint8_t seq = 0; seq < kRounds; ++seq) {
      std::uint8_t send[kLen], recv[kLen] = {};
      for (std::uint8_t k = 0; k < kLen; ++k) send[k] = payload(id, seq, k);
      std::uint8_t count = kLen;
      const int r = HandOffDirectIO(*entry, kLen, send, &count, recv, 1000, 0);
      bool right = r == id * 256 + seq && count == kLen;
      for (std::uint8_t k = 0; right && k < kLen; ++k) right = recv[k] == (send[kLen - 1 - k] ^ 0x5A);
      if (!right) ++wrong;
    }
  };
  std::vector<std::thread> threads;
  threads.emplace_back(requester, e_, 1);
  threads.emplace_back(requester, e_, 2);
  threads.emplace_back(requester, &other, 3);
  threads.emplace_back(requester, &other, 4);
  for (auto& t : threads) t.join();
  stop = true;
  monitor.join();
  EXPECT_EQ(served, 4 * kRounds);
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(wrong, 0);
}

}  // namespace
