// Calls made as a hostile caller or a hostile peer would make them, over the
// simulation: exports beside a delete in another thread, Windows NT requests
// that no monitor serves, a companion record of a later version, a scanner
// buffer too large for any process. Timing
// runs on the virtual clock.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "commem/block_layout.h"
#include "commem/block_view.h"
#include "commem/companion.h"
#include "fixture.h"
#include "interface/entry_list.h"
#include "monitor/companion_publisher.h"
#include "platform/win32.h"
#include "sim/model_scripts.h"

namespace kavtest {
namespace {

using kav::BlockView;
using kav::CompanionRecord;
using kav::CompanionView;
namespace cofs = kav::cofs;
namespace ofs = kav::ofs;

constexpr char kPort[] = "COM1";
const std::string kBlock = std::string(VQL_BLOCK_PREFIX) + kPort;

DWORD Since(DWORD t0) { return GetTickCount() - t0; }

bool MappingExists(const std::string& name) {
  HANDLE h = OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str());
  if (h) CloseHandle(h);
  return h != nullptr;
}

// A block of the model printer on Windows NT with no monitor, unless a test
// plays one from the library's sleeps.
class HostileRunTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    UsePlatform(2);
    ASSERT_EQ(ModelProfile{}.Create(kPort), VQL_OK);
  }
  void TearDown() override {
    sim::OnSleep(nullptr);
    VQLDeleteComMemory(kBlock.c_str());  // the detach that nobody answers costs 5 s of the virtual clock
    SimTest::TearDown();
  }
  static BlockView View() { return kav::FindPortEntry(kPort)->View(); }

  // At every 100 ms look of the library at a raised request, `serve` may
  // answer it: true clears the request word, as the monitor does when done.
  static void PlayMonitor(std::function<bool(std::uint16_t)> serve) {
    sim::OnSleep([serve](DWORD ms) {
      if (ms != 100) return;
      const BlockView v = View();
      const std::uint16_t flags = v.RequestFlags();
      if (flags && serve(flags)) v.ClearRequest(flags);
    });
  }
  static bool RequestMutexFree() { return MutexIsFree(kav::FindPortEntry(kPort)->RequestMutex.Get()); }
};

// ---- Exports beside a delete -----------------------------------------------------

// One thread calls an export in a loop while another deletes the block and
// makes it again, 150 times. Each call finds the block whole or finds none:
// the delete waits for the calls already in the entry, and the sanitizer
// sees any read of an entry, a view or a record that was let go.
TEST_F(HostileRunTest, EveryExportBesideADeleteAndARemakeInAnotherThread) {
  struct Case {
    const char* name;
    std::function<void()> call;
  };
  std::vector<std::uint8_t> record(8192, 0);  // larger than any record
  const Case cases[] = {
      {"VQLGetPortInfo",
       [] {
         VQL_PORT_INFO info{};
         info.size = sizeof info;
         const int r = VQLGetPortInfo(kPort, &info);
         EXPECT_TRUE(r == VQL_OK || r == VQL_ERR_FAILED) << r;
       }},
      {"VQLWaitStatusChange", [] { VQLWaitStatusChange(kPort, 0); }},
      {"VQLGetStatus", [&] { VQLGetStatus(kPort, 0, record.data()); }},
      {"VQLSetPrnMonInterval", [] { VQLSetPrnMonInterval(kBlock.c_str(), 300); }},
      {"VQLReqEnableASB", [] { VQLReqEnableASB(kPort); }},
      {"VQLGetScnMemAddr",
       [] {
         unsigned char* at = nullptr;
         unsigned count = 0;
         VQLGetScnMemAddr(kPort, &at, &count);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> done{false};
    std::atomic<int> calls{0};
    std::thread caller([&] {
      while (!done.load()) {
        c.call();
        ++calls;
      }
    });
    for (int round = 0; round < 150; ++round) {
      VQLDeleteComMemory(kBlock.c_str());
      ASSERT_EQ(ModelProfile{}.Create(kPort), VQL_OK);
    }
    while (calls.load() < 10) Sleep(1);  // the caller took part
    done = true;
    caller.join();
  }
}

// ---- Requests that no monitor serves ---------------------------------------------

TEST_F(HostileRunTest, ResetAndCancelSayWhenNoMonitorServedThem) {
  struct Case {
    const char* name;
    int (*call)(const char*);
    bool served;                 // ST_SERVED: a monitor took the block up
    DWORD resetServedAt;         // the monitor serves the reset this long after the call (never: 0xFFFFFFFF)
    bool armingServed;           // ... and the re-arming after the pause
    int result;
    DWORD took;
  };
  constexpr DWORD kNever = 0xFFFFFFFF;
  const Case cases[] = {
      {"reset, no monitor at all", VQLResetPrinter, false, kNever, false, VQL_ERR_FAILED, 6100},
      {"reset served late by a monitor that serves the block", VQLResetPrinter, true, 30000, true, VQL_OK,
       30000 + 1500 + 100},
      {"reset served, the monitor gone in the pause", VQLResetPrinter, true, 100, false, VQL_ERR_FAILED,
       100 + 1500 + 6100},
      {"cancel, no monitor at all", VQLCancelError, false, kNever, false, VQL_ERR_FAILED, 6100},
      {"cancel served", VQLCancelError, true, 100, false, VQL_OK, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.served) View().SetState(kav::ST_SERVED);
    const DWORD t0 = GetTickCount();
    std::vector<std::uint16_t> raised;
    PlayMonitor([&](std::uint16_t flags) {
      if (Since(t0) > 60000) return true;  // a wait without a limit shows as a wrong result, not a hang
      if (raised.empty() || raised.back() != flags) raised.push_back(flags);
      View().SetI32(ofs::ResultCode, 9);  // whatever it writes, served gives 0
      if (flags & (kav::REQ_RESET | kav::REQ_CANCEL_ERROR)) return c.resetServedAt != kNever && Since(t0) >= c.resetServedAt;
      return c.armingServed;
    });
    EXPECT_EQ(c.call(kPort), c.result);
    EXPECT_EQ(Since(t0), c.took);
    EXPECT_EQ(View().RequestFlags(), 0);
    EXPECT_TRUE(RequestMutexFree());
    if (!c.served && c.call == VQLResetPrinter) {
      EXPECT_EQ(raised, std::vector<std::uint16_t>{kav::REQ_RESET}) << "no pause and no re-arming after nothing";
    }
    sim::OnSleep(nullptr);
    View().ClearState(kav::ST_SERVED);
  }
}

// A monitor that published its record and died before the call: the reset
// is withdrawn as soon as the record shows it gone, and says so.
TEST_F(HostileRunTest, ResetOfAMonitorDeadBeforeTheCallFails) {
  kav::mon::CompanionPublisher publisher;
  ASSERT_TRUE(publisher.Open(kav::ObjectNamespace{}, kBlock));
  View().SetState(kav::ST_SERVED);
  VQL_PORT_INFO info{};
  info.size = sizeof info;
  ASSERT_EQ(VQLGetPortInfo(kPort, &info), VQL_OK);  // the library maps the record
  ASSERT_EQ(info.monitor, VQL_MONITOR_SERVES);
  sim::AdvanceClock(kav::kLifeSignStaleMs + 1);  // no life sign since
  EXPECT_EQ(VQLResetPrinter(kPort), VQL_ERR_FAILED);
  EXPECT_EQ(View().RequestFlags(), 0);
  View().ClearState(kav::ST_SERVED);
  publisher.Close();
}

// A direct exchange that nobody served brought no bytes: the count says 0
// and the caller's buffer keeps what it held, whatever an older exchange
// left in the mailbox. One that was served and failed gives what came.
TEST_F(HostileRunTest, DirectExchangesGiveOnlyTheBytesThatCame) {
  struct Case {
    const char* name;
    bool ex;               // VQLDirectIOEx
    unsigned max;          // the caller's maximum
    int monitorResult;     // what a monitor writes; 0x7FFF: no monitor
    unsigned monitorGave;  // the length the monitor writes
    int result;
    unsigned count;
  };
  constexpr int kNoMonitor = 0x7FFF;
  const Case cases[] = {
      {"VQLDirectIO, unserved", false, 5, kNoMonitor, 0, VQL_ERR_FAILED, 0},
      {"VQLDirectIOEx through the mailbox, unserved", true, 5, kNoMonitor, 0, VQL_ERR_FAILED, 0},
      {"VQLDirectIOEx through the read buffer, unserved", true, 300, kNoMonitor, 0, VQL_ERR_FAILED, 0},
      {"VQLDirectIO, served with a time-out after 2 bytes", false, 5, VQL_ERR_BUSY, 2, VQL_ERR_BUSY, 2},
      {"VQLDirectIOEx, served with a time-out after 2 bytes", true, 5, VQL_ERR_BUSY, 2, VQL_ERR_BUSY, 2},
  };
  const BlockView v = View();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::memset(v.Base() + ofs::RecvData, 0x30, kav::kMailboxBytes);  // an older exchange's reply
    if (c.monitorResult != kNoMonitor) {
      PlayMonitor([&](std::uint16_t) {
        View().SetI32(ofs::ResultCode, c.monitorResult);
        std::memset(View().Base() + ofs::RecvData, 0x41, c.monitorGave);
        View().SetU8(ofs::RecvLength, static_cast<std::uint8_t>(c.monitorGave));
        return true;
      });
    }
    const std::uint8_t send[] = {0x10, 0x04, 0x01};
    std::vector<std::uint8_t> buf(c.max, 0xEE);
    unsigned count = c.max;
    int r;
    if (c.ex) {
      r = VQLDirectIOEx(kPort, sizeof send, send, &count, buf.data(), 1000, 0, 0);
    } else {
      unsigned char small = static_cast<unsigned char>(c.max);
      r = VQLDirectIO(kPort, sizeof send, send, &small, buf.data(), 1000, 0);
      count = small;
    }
    sim::OnSleep(nullptr);
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(count, c.count);
    std::vector<std::uint8_t> expected(c.max, 0xEE);
    std::fill_n(expected.begin(), c.count, 0x41);
    EXPECT_EQ(buf, expected);
    EXPECT_EQ(v.RequestFlags(), 0);
  }
}

// ---- A companion record of a later version ---------------------------------------

// A later monitor's record: 200 bytes, version 2, the first 152 laid out as
// version 1's. This version reads what it knows of it and judges its
// monitor by it; a record whose size is short of version 1 or beyond any
// record is refused.
TEST_F(HostileRunTest, ALaterLargerCompanionRecordIsReadAsFarAsThisVersionKnowsIt) {
  struct Case {
    const char* name;
    std::uint32_t size, version;
    DWORD age;
    int monitor;
  };
  const Case cases[] = {
      {"later version, fresh life sign", 200, 2, 100, VQL_MONITOR_SERVES},
      {"later version, life sign stale", 200, 2, kav::kLifeSignStaleMs + 1, VQL_MONITOR_GONE},
      {"same version, larger size", 200, 1, 100, VQL_MONITOR_SERVES},
      {"size short of version 1", sizeof(CompanionRecord) - 4, 2, 100, VQL_MONITOR_SILENT},
      {"size beyond any record", 0xFFFFFFFFu, 2, 100, VQL_MONITOR_SILENT},
  };
  View().SetState(kav::ST_SERVED);
  const std::string name = kav::CompanionName(kBlock);
  HANDLE h = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 200, name.c_str());
  ASSERT_NE(h, nullptr);
  auto* rec = static_cast<std::uint8_t*>(MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, 200));
  ASSERT_NE(rec, nullptr);
  auto put = [&](std::uint32_t off, std::uint32_t value) { std::memcpy(rec + off, &value, 4); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::memset(rec, 0xCC, 200);  // the later fields, unknown here
    put(cofs::ProcessId, 4711);
    put(cofs::Flags, kav::cflag::Serving | kav::cflag::PrinterAnswers);
    put(cofs::LifeTick, GetTickCount());
    std::memcpy(rec + cofs::OpenReason, "", 1);
    put(cofs::Version, c.version);
    put(cofs::Size, c.size);
    sim::AdvanceClock(c.age);
    VQL_PORT_INFO info{};
    info.size = sizeof info;
    ASSERT_EQ(VQLGetPortInfo(kPort, &info), VQL_OK);
    EXPECT_EQ(info.monitor, c.monitor);
    EXPECT_EQ(info.monitorProcessId, c.monitor == VQL_MONITOR_SILENT ? 0u : 4711u);
  }
  // The later record's first 152 bytes alone, so that a read past them shows.
  put(cofs::Size, 200);
  put(cofs::LifeTick, GetTickCount());
  std::vector<std::uint8_t> exact(rec, rec + sizeof(CompanionRecord));
  kav::CompanionFacts facts;
  EXPECT_TRUE(CompanionView(exact.data(), sizeof(CompanionRecord)).Read(facts));
  EXPECT_EQ(facts.ProcessId, 4711u);
  UnmapViewOfFile(rec);
  CloseHandle(h);
  View().ClearState(kav::ST_SERVED);
}

// ---- The scanner buffer's size ---------------------------------------------------

TEST_F(HostileRunTest, AScannerBufferLargerThanTheLimitIsRefusedAtOnceAndChangesNothing) {
  ASSERT_EQ(VQLSCNCreateComMem(kPort, 64), 1);
  unsigned char* before = nullptr;
  unsigned count = 0;
  ASSERT_EQ(VQLGetScnMemAddr(kPort, &before, &count), 1);
  for (unsigned size : {VQL_MAX_SCANNER_BUFFER + 1u, 0x80000000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(size);
    const auto live = sim::Counts();
    const auto sleeps = sim::SleepCalls();
    EXPECT_EQ(VQLSCNCreateComMem(kPort, size), 0);
    EXPECT_EQ(sim::Counts(), live) << "nothing made, nothing let go";
    EXPECT_EQ(sim::SleepCalls(), sleeps);
    EXPECT_EQ(View().U32(ofs::ScnBufferSize), 64u) << "the earlier buffer stays";
    unsigned char* at = nullptr;
    EXPECT_EQ(VQLGetScnMemAddr(kPort, &at, &count), 1);
    EXPECT_EQ(at, before);
  }
  VQLSCNDeleteComMem(kPort);
  EXPECT_FALSE(MappingExists(VQL_SCN_BUFFER_PREFIX + std::string(kPort)));
}


}  // namespace
}  // namespace kavtest
