// The monitor's companion record and the calls built on it, over the
// simulation: the record's checked access against hostile contents, what
// VQLGetPortInfo says of old and new monitors, the rule that a dead monitor
// gives no status (and ends a hold), and VQLWaitStatusChange. The test plays
// the monitor through the monitor's own publisher; the virtual clock, unless
// a case needs a second thread.
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "commem/block_layout.h"
#include "commem/companion.h"
#include "commem/monitor_watch.h"
#include "fixture.h"
#include "interface/entry_list.h"
#include "monitor/companion_publisher.h"
#include "sim/model_scripts.h"

namespace kavtest {
namespace {

using namespace std::chrono_literals;
using kav::CompanionFacts;
using kav::CompanionRecord;
using kav::CompanionView;
using kav::mon::CompanionPublisher;
namespace cofs = kav::cofs;
using kav::REQ_DETACH;
using kav::REQ_RTS_OFFLINE;
using kav::ST_DATA_READY;
using kav::ST_HOLD;
using kav::ST_SERVED;

constexpr char kPort[] = "COM1";
const std::string kBlock = std::string(VQL_BLOCK_PREFIX) + kPort;

// The four bytes are copied, so off needs no alignment. The bounds are not checked: the vector
// must reach at least to off + 4.
void PutWord(std::vector<std::uint8_t>& m, std::uint32_t off, std::uint32_t v) { std::memcpy(m.data() + off, &v, 4); }

// A well-formed record of `viewSize` bytes that a case then damages.
std::vector<std::uint8_t> GoodRecord(std::uint32_t viewSize = sizeof(CompanionRecord)) {
  // The vector must hold a whole record, since the reason is written at its place whatever the
  // size. The zero filling also supplies the terminator of the reason, whose 13 characters are
  // copied without one.
  std::vector<std::uint8_t> m(viewSize, 0);
  PutWord(m, cofs::Size, sizeof(CompanionRecord));
  PutWord(m, cofs::Version, kav::kCompanionVersion);
  PutWord(m, cofs::ProcessId, 4711);
  PutWord(m, cofs::PostSeq, 9);
  std::memcpy(m.data() + cofs::OpenReason, "access denied", 13);
  return m;
}

// Each case damages one property of a good record. Valid, Read and PostSeq must agree on the
// verdict, and a reason that fills its field is cut and not refused.
TEST(CompanionView, HostileRecordsAreRefusedOrCutNeverOverread) {
  struct Case {
    const char* name;
    std::uint32_t viewSize;
    void (*damage)(std::vector<std::uint8_t>&);
    bool valid;
  };
  const Case cases[] = {
      {"well formed", sizeof(CompanionRecord), [](std::vector<std::uint8_t>&) {}, true},
      {"a later, longer version inside a larger view", sizeof(CompanionRecord) + 64,
       [](std::vector<std::uint8_t>& m) {
         // Size and view grow together and the version rises to 2. The record is still accepted,
         // so a later version may add fields at the end but must keep the ones known here.
         PutWord(m, cofs::Size, sizeof(CompanionRecord) + 64);
         PutWord(m, cofs::Version, 2);
       },
       true},
      {"view shorter than a record", sizeof(CompanionRecord) - 1, [](std::vector<std::uint8_t>&) {}, false},
      {"size field zero (half made)", sizeof(CompanionRecord), [](std::vector<std::uint8_t>& m) { PutWord(m, 0, 0); },
       false},
      {"size field past the view", sizeof(CompanionRecord),
       [](std::vector<std::uint8_t>& m) { PutWord(m, cofs::Size, 0xFFFFFFFFu); }, false},
      {"size field short of version 1", sizeof(CompanionRecord),
       [](std::vector<std::uint8_t>& m) { PutWord(m, cofs::Size, sizeof(CompanionRecord) - 4); }, false},
      {"version zero", sizeof(CompanionRecord), [](std::vector<std::uint8_t>& m) { PutWord(m, cofs::Version, 0); },
       false},
      {"reason without a terminator", sizeof(CompanionRecord),
       [](std::vector<std::uint8_t>& m) { std::memset(m.data() + cofs::OpenReason, 'x', VQL_OPEN_REASON_CHARS); },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The record is built at full length even for a shorter view, because GoodRecord writes up to
    // the reason; the shortening happens in the copy below.
    std::vector<std::uint8_t> m = GoodRecord(std::max<std::uint32_t>(c.viewSize, sizeof(CompanionRecord)));
    c.damage(m);
    // A copy of exactly the view's size, so that the sanitizer sees any read past it.
    std::vector<std::uint8_t> view(m.begin(), m.begin() + c.viewSize);
    const CompanionView v(view.data(), c.viewSize);
    CompanionFacts f;
    // The value 1 differs from the 4711 in the record, so it shows whether Read wrote to the
    // facts.
    f.ProcessId = 1;
    EXPECT_EQ(v.Valid(), c.valid);
    EXPECT_EQ(v.Read(f), c.valid);
    if (!c.valid) {
      EXPECT_EQ(f.ProcessId, 1u) << "a refused record leaves the facts alone";
      // A refused record reports a posting count of 0, although the bytes may hold 9.
      EXPECT_EQ(v.PostSeq(), 0u);
      continue;
    }
    EXPECT_EQ(f.ProcessId, 4711u);
    EXPECT_EQ(v.PostSeq(), 9u);
    EXPECT_LT(std::strlen(f.OpenReason), sizeof f.OpenReason) << "the reason always ends inside its field";
  }
}

// The life sign is good for 2000 ms, the limit included: an age of 3000 - 1000 = 2000 still
// serves, 2001 is gone. Without the Serving flag the age does not matter. The age must survive the
// wrap of the tick, where 0x100 - 0xFFFFFF00 is 0x200, or 512 ms. A life sign 10 ms ahead of the
// reader must count as fresh, though the plain unsigned difference would be close to 2^32.
TEST(CompanionView, JudgesTheLifeSignByItsAge) {
  struct Case {
    const char* name;
    std::uint32_t flags, lifeTick, now;
    int state;
  };
  const Case cases[] = {
      {"not serving", 0, 1000, 1000, VQL_MONITOR_NONE},
      {"fresh", kav::cflag::Serving, 1000, 1400, VQL_MONITOR_SERVES},
      {"two seconds exactly", kav::cflag::Serving, 1000, 3000, VQL_MONITOR_SERVES},
      {"stale", kav::cflag::Serving, 1000, 3001, VQL_MONITOR_GONE},
      {"fresh across the tick's wrap", kav::cflag::Serving, 0xFFFFFF00u, 0x100, VQL_MONITOR_SERVES},
      {"renewed after the reader's tick", kav::cflag::Serving, 5000, 4990, VQL_MONITOR_SERVES},
  };
  for (const Case& c : cases) {
    CompanionFacts f;
    f.Flags = c.flags;
    f.LifeTick = c.lifeTick;
    EXPECT_EQ(kav::JudgeMonitor(f, c.now), c.state) << c.name;
  }
}

// Codes without words of their own fall back to their number.
TEST(CompanionView, OpenFailuresInWords) {
  EXPECT_EQ(kav::OpenFailureText(ERROR_ACCESS_DENIED), "access denied");
  EXPECT_EQ(kav::OpenFailureText(ERROR_FILE_NOT_FOUND), "no such port");
  EXPECT_EQ(kav::OpenFailureText(1234), "system error 1234");
}

// A block of the model printer on Windows NT, and the test as its monitor.
class CompanionTest : public SimTest {
 protected:
  // The platform is set before the block is created. The entry belongs to the library's list, so
  // e_ may be used only until the block is deleted.
  void SetUp() override {
    SimTest::SetUp();
    UsePlatform(2);
    ASSERT_EQ(ModelProfile{}.Create(kPort), VQL_OK);
    e_ = kav::FindPortEntry(kPort);
    ASSERT_NE(e_, nullptr);
    rec_.assign(e_->RecordSize, 0);
  }
  void TearDown() override {
    // The hooks go first: they refer to locals of a test body that has already ended, and the
    // cleanup below makes calls that could run them.
    sim::OnSleep(nullptr);
    sim::OnFaultPoint(nullptr);
    publisher_.Close();
    VQLDeleteComMemory(kBlock.c_str());
    SimTest::TearDown();
  }
  kav::BlockView View() const { return e_->View(); }
  // What an old monitor does: serves, has status armed, publishes nothing.
  void ServeAsOldMonitor() {
    View().SetState(ST_SERVED);
    // Set by hand, because in these tests nobody answers a request to arm the status.
    e_->AsbArmed = 1;
  }
  // A new monitor is an old one that also opens a companion record. A test may call this again
  // after closing the publisher, which stands for a restart of the monitor.
  void ServeAsNewMonitor() {
    ServeAsOldMonitor();
    ASSERT_TRUE(publisher_.Open(kav::ObjectNamespace{}, kBlock));
  }
  VQL_PORT_INFO Info() {
    VQL_PORT_INFO info{};
    // The caller states the size of its structure first, and the library fills no more than that.
    info.size = sizeof info;
    EXPECT_EQ(VQLGetPortInfo(kPort, &info), VQL_OK);
    return info;
  }
  int Status() { return VQLGetStatus(kPort, 0, rec_.data()); }

  kav::ComMemEntry* e_ = nullptr;
  std::vector<std::uint8_t> rec_;
  CompanionPublisher publisher_;
};

// The served flag without a record gives SILENT: somebody serves the port, but nothing is known of
// its life. Everything that only a record could tell must then read as unknown and not as 0, which
// would pass for a real age or result.
TEST_F(CompanionTest, InfoOfAnOldMonitorSaysServedAndNothingElse) {
  ServeAsOldMonitor();
  const VQL_PORT_INFO info = Info();
  EXPECT_EQ(info.monitor, VQL_MONITOR_SILENT);
  EXPECT_EQ(info.monitorProcessId, 0u);
  EXPECT_EQ(info.lifeSignAgeMs, VQL_AGE_UNKNOWN);
  EXPECT_EQ(info.statusAgeMs, VQL_AGE_UNKNOWN);
  EXPECT_EQ(info.printerAnswers, -1);
  for (int r : info.lastResult) EXPECT_EQ(r, VQL_RESULT_NONE);
  EXPECT_STREQ(info.openReason, "");
  // Unserved: nobody.
  View().ClearState(ST_SERVED);
  EXPECT_EQ(Info().monitor, VQL_MONITOR_NONE);
}

// A current monitor marks the block served a moment before its record is
// there: never "silent" for that, and the record is found as soon as it is.
TEST_F(CompanionTest, AMonitorTakingTheBlockUpIsNotCalledSilent) {
  EXPECT_EQ(Info().monitor, VQL_MONITOR_NONE);  // the library has looked for the record once
  View().SetState(ST_SERVED);
  sim::AdvanceClock(100);
  VQL_PORT_INFO info = Info();
  EXPECT_EQ(info.monitor, VQL_MONITOR_SERVES);
  EXPECT_EQ(info.lifeSignAgeMs, VQL_AGE_UNKNOWN);
  EXPECT_EQ(info.printerAnswers, -1);
  ASSERT_TRUE(publisher_.Open(kav::ObjectNamespace{}, kBlock));
  sim::AdvanceClock(20);
  info = Info();
  EXPECT_EQ(info.monitor, VQL_MONITOR_SERVES);
  EXPECT_EQ(info.monitorProcessId, GetCurrentProcessId()) << "found at once, not a look-again later";
  EXPECT_EQ(info.lifeSignAgeMs, 20u);
  sim::AdvanceClock(2000);
  publisher_.Beat();
  EXPECT_EQ(Info().monitor, VQL_MONITOR_SERVES);
}

// A monitor that publishes nothing is told "silent" once it had its time to
// take the block up, or at once when it served this process's arming (a
// current monitor has its record out before it serves a request).
TEST_F(CompanionTest, AnOlderMonitorIsSilentOnceItHadItsTimeOrServedARequest) {
  View().SetState(ST_SERVED);
  struct Step {
    DWORD advanceMs;
    int monitor;
  };
  for (const Step s : {Step{0, VQL_MONITOR_SERVES}, Step{999, VQL_MONITOR_SERVES}, Step{1, VQL_MONITOR_SILENT},
                       Step{5000, VQL_MONITOR_SILENT}}) {
    sim::AdvanceClock(s.advanceMs);
    EXPECT_EQ(Info().monitor, s.monitor) << "after +" << s.advanceMs;
  }
  // Let go and taken up again: the time starts anew, and the arming ends it.
  View().ClearState(ST_SERVED);
  EXPECT_EQ(Info().monitor, VQL_MONITOR_NONE);
  View().SetState(ST_SERVED);
  EXPECT_EQ(Info().monitor, VQL_MONITOR_SERVES);
  e_->AsbArmed = 1;
  EXPECT_EQ(Info().monitor, VQL_MONITOR_SILENT);
}

TEST_F(CompanionTest, InfoOfANewMonitorCarriesWhatItPublished) {
  ServeAsNewMonitor();
  publisher_.OpenResult(ERROR_ACCESS_DENIED, kav::OpenFailureText(ERROR_ACCESS_DENIED));
  publisher_.Result(VQL_KIND_RESET, VQL_ERR_UNAVAILABLE);
  sim::AdvanceClock(300);
  publisher_.StatusGiven();
  sim::AdvanceClock(120);
  const VQL_PORT_INFO info = Info();
  EXPECT_EQ(info.version, static_cast<unsigned>(VQL_PORT_INFO_VERSION));
  EXPECT_EQ(info.monitor, VQL_MONITOR_SERVES);
  EXPECT_EQ(info.monitorProcessId, GetCurrentProcessId());
  // Opening the publisher gives the first life sign, and publishing results or a status does not
  // renew it. Its age is therefore the sum of both steps, 300 + 120 = 420, while the status is
  // only 120 ms old.
  EXPECT_EQ(info.lifeSignAgeMs, 420u);
  EXPECT_EQ(info.statusAgeMs, 120u);
  EXPECT_EQ(info.printerAnswers, 1);
  EXPECT_EQ(info.lastResult[VQL_KIND_RESET], VQL_ERR_UNAVAILABLE);
  // A kind of request that had no result stays at NONE, even when another kind has one.
  EXPECT_EQ(info.lastResult[VQL_KIND_ARM], VQL_RESULT_NONE);
  EXPECT_EQ(info.openError, static_cast<unsigned>(ERROR_ACCESS_DENIED));
  EXPECT_STREQ(info.openReason, "access denied");
}

// Whether the printer answers is not known until the monitor has asked it
// since it took the block up: neither right after a take-up nor after a new one.
TEST_F(CompanionTest, PrinterAnswersIsUnknownUntilTheMonitorAsked) {
  ServeAsNewMonitor();
  const struct {
    const char* name;
    std::function<void(CompanionPublisher&)> step;
    int answers;
  } steps[] = {
      {"taken up", [](CompanionPublisher&) {}, -1},
      {"asked, no answer", [](CompanionPublisher& p) { p.PrinterAnswered(false); }, 0},
      {"status given", [](CompanionPublisher& p) { p.StatusGiven(); }, 1},
      {"silent again", [](CompanionPublisher& p) { p.PrinterAnswered(false); }, 0},
      {"taken up again", [this](CompanionPublisher& p) {
         p.Close();
         ASSERT_TRUE(p.Open(kav::ObjectNamespace{}, kBlock));
       }, -1},
  };
  for (const auto& s : steps) {
    s.step(publisher_);
    EXPECT_EQ(Info().printerAnswers, s.answers) << s.name;
  }
}

// The smallest size accepted is 12. Below it the call fails, and above the size of the structure
// it fills the structure and no more.
TEST_F(CompanionTest, InfoFillsNoMoreThanTheCallersSize) {
  ServeAsNewMonitor();
  struct Case {
    unsigned size;
    int result;
  };
  const Case cases[] = {{0, VQL_ERR_FAILED}, {11, VQL_ERR_FAILED}, {12, VQL_OK}, {20, VQL_OK},
                        {sizeof(VQL_PORT_INFO), VQL_OK}, {sizeof(VQL_PORT_INFO) + 16, VQL_OK}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    // The buffer is 32 bytes longer than the structure and filled with 0xEE, so a write past the
    // permitted end shows up, also in the case that claims 16 bytes too many.
    std::vector<std::uint8_t> buffer(sizeof(VQL_PORT_INFO) + 32, 0xEE);
    std::memcpy(buffer.data(), &c.size, sizeof c.size);
    EXPECT_EQ(VQLGetPortInfo(kPort, reinterpret_cast<VQL_PORT_INFO*>(buffer.data())), c.result);
    // After a refusal only the 4 bytes of the size, which the test wrote itself, may differ from
    // the filling. With a size of 20, bytes 20 and up must be untouched.
    const std::size_t filled = c.result == VQL_OK ? std::min<std::size_t>(c.size, sizeof(VQL_PORT_INFO)) : 4;
    for (std::size_t i = filled; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xEE) << "byte " << i;
  }
  EXPECT_EQ(VQLGetPortInfo(kPort, nullptr), VQL_ERR_FAILED);
  VQL_PORT_INFO info{};
  info.size = sizeof info;
  EXPECT_EQ(VQLGetPortInfo("COM9", &info), VQL_ERR_FAILED) << "no block";
}

// The life sign is given once, at the opening, and asking for the status does not renew it: 1900
// ms is within the 2000 ms limit, 1900 + 200 = 2100 is past it.
TEST_F(CompanionTest, ADeadMonitorGivesNoStatusAndARestartedOneGivesItAgain) {
  ServeAsNewMonitor();
  EXPECT_EQ(Status(), VQL_OK) << "nothing new";
  sim::AdvanceClock(1900);
  EXPECT_EQ(Status(), VQL_OK) << "still within the life sign's limit";
  sim::AdvanceClock(200);
  EXPECT_EQ(Status(), VQL_ERR_FAILED);
  EXPECT_EQ(Info().monitor, VQL_MONITOR_GONE);
  EXPECT_EQ(Info().printerAnswers, -1) << "nobody watches the printer";
  // The record outlives its monitor while this process holds it: a new
  // monitor takes it over and counts on.
  const std::uint32_t before = kav::FindCompanion(*e_).PostSeq();
  publisher_.Close();
  ServeAsNewMonitor();
  // The count must be strictly greater although nothing was posted in between, so taking the
  // record over moves the count by itself.
  EXPECT_GT(kav::FindCompanion(*e_).PostSeq(), before);
  EXPECT_EQ(Status(), VQL_OK);
  EXPECT_EQ(Info().monitor, VQL_MONITOR_SERVES);
}

// Without a record there is no life sign that could grow stale, so steps of 10 s, five times the
// limit, change nothing.
TEST_F(CompanionTest, AnOldMonitorKeepsTodaysBehaviourForEver) {
  ServeAsOldMonitor();
  for (int i = 0; i < 5; ++i) {
    sim::AdvanceClock(10000);
    EXPECT_EQ(Status(), VQL_OK) << "nothing new, as always";
  }
}

// The 5 s are past the limit of 2 s, so a Serving flag left standing would be judged GONE. A
// monitor that closes its record and clears its served flag must read as NONE.
TEST_F(CompanionTest, AMonitorThatLetGoCleanlyIsNotGone) {
  ServeAsNewMonitor();
  publisher_.Close();
  View().ClearState(ST_SERVED);
  sim::AdvanceClock(5000);
  EXPECT_EQ(Info().monitor, VQL_MONITOR_NONE);
}

// The monitor takes the request up (ST_HOLD) and then either dies or works
// on it for a long time while it shows life.
TEST_F(CompanionTest, AHoldOfADeadMonitorEndsAndALiveOnesDoesNot) {
  struct Case {
    const char* name;
    bool beats;
    int result;
    // The bounds follow from the rules: a dead monitor is noticed after its 2 s limit, with 1 s to
    // spare; the live one answers at 10 s, with half a second to spare.
    DWORD most;  // virtual ms the request may take
  };
  const Case cases[] = {{"monitor dies holding it", false, VQL_ERR_FAILED, 3000},
                        {"monitor alive, serves after 10 s", true, VQL_OK, 10500}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServeAsNewMonitor();
    const DWORD t0 = GetTickCount();
    // The test has no thread for the monitor. It is played from the library's own sleeps, which
    // also move the virtual clock, so it acts while the request is waiting.
    sim::OnSleep([&](DWORD) {
      const kav::BlockView v = View();
      if (v.HasRequest(REQ_RTS_OFFLINE) && !v.HasState(ST_HOLD)) v.SetState(ST_HOLD);
      // The dead monitor stops here: it has taken the request up, but gives no further life sign
      // and no answer, so the hold must be ended by the caller's side.
      if (!c.beats) return;
      publisher_.Beat();
      if (GetTickCount() - t0 >= 10000 && v.HasRequest(REQ_RTS_OFFLINE)) {
        // The result is written before the request is cleared, because a cleared request tells the
        // waiting side that the result can be read.
        v.SetI32(kav::ofs::ResultCode, 0);
        v.ClearRequest(REQ_RTS_OFFLINE);
        v.ClearState(ST_HOLD);
      }
    });
    EXPECT_EQ(VQLGetRTSOffline(kPort, 0, rec_.data()), c.result);
    // The hook refers to c and t0, which end with this pass of the loop, so it is removed before
    // the pass ends.
    sim::OnSleep(nullptr);
    EXPECT_LE(GetTickCount() - t0, c.most);
    // This holds in both cases: the live monitor cleared the flags itself, and after the death the
    // library had to withdraw the request and the hold.
    EXPECT_EQ(View().RequestFlags(), 0) << "nothing is left up for the next monitor";
    EXPECT_FALSE(View().HasState(ST_HOLD));
    publisher_.Close();
  }
}

// ---- VQLWaitStatusChange ----------------------------------------------------------------------

TEST_F(CompanionTest, WaitWithoutAPostingTimesOutAndAPendingPostingEndsItAtOnce) {
  struct Case {
    const char* name;
    bool newMonitor;
    bool pending;
    int result;
    // The exact virtual time, not a limit: a wait that times out takes its full 1500 ms, and one
    // that finds a posting takes none.
    DWORD took;
  };
  const Case cases[] = {
      {"new monitor, nothing posted", true, false, VQL_WAIT_TIMED_OUT, 1500},
      {"old monitor, nothing posted (polls)", false, false, VQL_WAIT_TIMED_OUT, 1500},
      {"new monitor, a posting not yet taken", true, true, VQL_WAIT_CHANGED, 0},
      {"old monitor, a posting not yet taken", false, true, VQL_WAIT_CHANGED, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.newMonitor) ServeAsNewMonitor();
    else ServeAsOldMonitor();
    // The wait of 1500 ms is shorter than the life sign's 2000 ms, so one beat just before it is
    // enough and the timeout cannot turn into a failure.
    if (c.newMonitor) publisher_.Beat();
    // The state flag alone counts as a posting not yet taken, with or without a companion record,
    // and it ends the call before time passes.
    if (c.pending) View().SetState(ST_DATA_READY);
    const std::uint64_t sleeps = sim::SleepCalls();
    const DWORD t0 = GetTickCount();
    EXPECT_EQ(VQLWaitStatusChange(kPort, 1500), c.result);
    EXPECT_EQ(GetTickCount() - t0, c.took);
    EXPECT_EQ(sim::SleepCalls(), sleeps) << "waits on objects, never sleeps";
    // The block is shared by the cases, so a flag left up would end the next wait at once.
    View().ClearState(ST_DATA_READY);
    publisher_.Close();
  }
}

// Three different reasons give the same result: no block under the name, a life sign older than
// 2000 ms, and a platform where no monitor exists.
TEST_F(CompanionTest, WaitFailsWithoutABlockOnWindows9xAndForADeadMonitor) {
  EXPECT_EQ(VQLWaitStatusChange("COM9", 100), VQL_WAIT_FAILED);
  ServeAsNewMonitor();
  sim::AdvanceClock(2500);
  EXPECT_EQ(VQLWaitStatusChange(kPort, 100), VQL_WAIT_FAILED) << "the monitor is gone";
  UsePlatform(1);
  EXPECT_EQ(VQLWaitStatusChange(kPort, 100), VQL_WAIT_FAILED) << "no monitor posts there";
}

// The posting comes at the worst moments of the waiter: after it read the
// count and before it opened the count's event, and after it opened the
// event and before it waits. Neither is lost: the wait ends at once, with no
// slice of waiting that timed out (the virtual clock does not move).
TEST_F(CompanionTest, APostingBetweenReadingTheCountAndWaitingIsNotLost) {
  // The names are the Windows calls at whose fault points the hook posts, so each one picks a
  // moment inside the wait without a second thread.
  const char* moments[] = {"OpenEventA", "WaitForMultipleObjects"};
  for (const char* moment : moments) {
    SCOPED_TRACE(moment);
    ServeAsNewMonitor();
    bool posted = false;
    sim::OnFaultPoint([&](const char* function, std::uint64_t) {
      if (!posted && std::strcmp(function, moment) == 0) {
        // The mark is set before the posting, so that fault points passed inside Posted do not run
        // this branch again.
        posted = true;
        publisher_.Posted();
      }
    });
    const DWORD t0 = GetTickCount();
    EXPECT_EQ(VQLWaitStatusChange(kPort, 5000), VQL_WAIT_CHANGED);
    sim::OnFaultPoint(nullptr);
    // Without this check the test could pass although the wait never reached the chosen call.
    EXPECT_TRUE(posted);
    EXPECT_EQ(GetTickCount() - t0, 0u);
    publisher_.Close();
  }
}

// Real clock: the waiters block on their own threads.
TEST_F(CompanionTest, EveryWaiterWakesAtAPostingAndADeleteCancelsAtOnce) {
  // The waiters must really block on their own threads while another thread acts, so the times
  // below are real ones.
  sim::UseRealClock();
  ServeAsNewMonitor();
  std::atomic<bool> stop{false};
  // The monitor's own view of the block outlives the application's entry.
  HANDLE mapping = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, kBlock.c_str());
  ASSERT_NE(mapping, nullptr);
  // A length of 0 maps the whole block.
  void* base = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0);
  // The size is read from the entry now, while it exists; the delete further down takes the entry
  // away.
  const kav::BlockView monitorView(base, e_->ViewSize);
  std::thread life([&] {  // the monitor's life-sign thread, which also answers a detach
    while (!stop) {
      publisher_.Beat();
      // Deleting the block asks the monitor to detach. Clearing the request is the monitor's
      // answer, and it has to come from this thread because the deleting thread is waiting for it.
      if (monitorView.HasRequest(REQ_DETACH)) monitorView.ClearRequest(REQ_DETACH);
      std::this_thread::sleep_for(5ms);
    }
  });
  // `n` waiters inside their wait, then `act` on a thread of its own: the
  // results and how long after the act the last waiter returned.
  auto waitAll = [&](int n, unsigned timeoutMs, const std::function<void()>& act) {
    std::vector<std::thread> waiters;
    // The 99 is a filling that differs from the results expected below, so a waiter that stored
    // nothing is noticed.
    std::vector<int> results(n, 99);
    std::atomic<int> started{0};
    for (int i = 0; i < n; ++i)
      waiters.emplace_back([&, i] {
        ++started;
        results[i] = VQLWaitStatusChange(kPort, timeoutMs);
      });
    while (started < n) std::this_thread::sleep_for(1ms);
    // The counter rises just before the call and not inside it, so this pause gives the waiters
    // time to reach their wait.
    std::this_thread::sleep_for(100ms);
    const auto t0 = std::chrono::steady_clock::now();
    std::thread actor(act);
    // The waiters are joined before the actor, so the time measured is that of their return and
    // does not include an act that goes on longer.
    for (auto& t : waiters) t.join();
    const auto took = std::chrono::steady_clock::now() - t0;
    actor.join();
    return std::make_pair(results, took);
  };

  // Both waiters must wake at one posting. Their limit is 10 s, so a return within 300 ms cannot
  // be a timeout.
  auto [woken, wokeIn] = waitAll(2, 10000, [&] { publisher_.Posted(); });
  EXPECT_EQ(woken, (std::vector<int>{VQL_WAIT_CHANGED, VQL_WAIT_CHANGED}));
  EXPECT_LT(wokeIn, 300ms);

  // These waits have no limit of their own, so only the delete can end them, and it must report
  // CANCELLED and not a change or a failure.
  auto [cancelled, cancelledIn] = waitAll(2, INFINITE, [&] { VQLDeleteComMemory(kBlock.c_str()); });
  EXPECT_EQ(cancelled, (std::vector<int>{VQL_WAIT_CANCELLED, VQL_WAIT_CANCELLED}));
  EXPECT_LT(cancelledIn, 300ms);
  EXPECT_EQ(VQLWaitStatusChange(kPort, 0), VQL_WAIT_FAILED) << "the block is gone";
  stop = true;
  // The thread reads through monitorView, so it has to end before the view is unmapped.
  life.join();
  UnmapViewOfFile(base);
  CloseHandle(mapping);
}

}  // namespace
}  // namespace kavtest
