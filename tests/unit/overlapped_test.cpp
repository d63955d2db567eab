// Overlapped reads on a serial port, in the simulation and in the serial
// driver that the monitor opens for awaiting: a read under way completes as
// the device's bytes come, its event set; a wake that wins the wait leaves
// it under way; cancelling it keeps what came, and no byte is ever lost or
// reordered. Virtual clock.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/script.h"
#include "port/com_port.h"
#include "port/port_factory.h"
#include "port_fixture.h"

namespace kavtest {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr DWORD kMaxDword = 0xFFFFFFFFu;
constexpr COMMTIMEOUTS kUntimed{0, 0, 0, 0, 0};              // waits for every byte asked
constexpr COMMTIMEOUTS kAtOnce{kMaxDword, 0, 0, 0, 0};       // what has arrived, at once
constexpr COMMTIMEOUTS kFirstWithin20{kMaxDword, kMaxDword, 20, 0, 0};

// A driver over the simulation, closed and freed at the end of its scope
// (also when an assertion ends the test early).
struct ClosePort {
  void operator()(kav::CPort* p) const {
    p->Close();
    delete p;
  }
};
using OpenedPort = std::unique_ptr<kav::CPort, ClosePort>;
OpenedPort OpenPort(const char* name, kav::PortWaits waits = kav::PortWaits::Polled) {
  return OpenedPort(kav::CreatePort(name, nullptr, waits));
}

struct Arrival {
  DWORD at;  // ms after the read began
  std::uint8_t byte;
};

struct OverlappedCase {
  const char* name;
  COMMTIMEOUTS timeouts;
  DWORD count;                 // bytes the read asks for
  std::vector<Arrival> line;   // what the printer sends
  DWORD requestAt;             // 0: no request; else it is raised then, while the read waits
  DWORD woken;                 // which event ends the wait: 0 the read's, 1 the request
  DWORD endsAt;                // ms after the read began
  Bytes read;                  // what the read completes with
  bool cancelled;              // ... cancelled after the request won
  Bytes rest;                  // what the next read takes afterwards
};

const OverlappedCase kCases[] = {
    {"AByteCompletesTheRead", kUntimed, 1, {{5, 0x10}, {9, 0x00}}, 0, 0, 5, {0x10}, false, {0x00}},
    {"ARequestWithNothingReadCancelsItAndTheByteStillComes", kUntimed, 1, {{10, 0x10}}, 3, 1, 3, {}, true, {0x10}},
    {"ARequestInsideAReportKeepsWhatCameAndTheRestFollowsInOrder", kUntimed, 4,
     {{2, 0x18}, {4, 0x40}, {8, 0x00}, {10, 0x00}}, 5, 1, 5, {0x18, 0x40}, true, {0x00, 0x00}},
    {"TheReadsTimeOutEndsItWithNothing", kFirstWithin20, 1, {{30, 0x10}}, 0, 0, 20, {}, false, {0x10}},
    {"AByteAlreadyThereCompletesAtOnce", kUntimed, 1, {{0, 0x12}}, 0, 0, 0, {0x12}, false, {}},
};

class OverlappedRead : public PortTest, public ::testing::WithParamInterface<OverlappedCase> {};

TEST_P(OverlappedRead, CompletesAsTheLineAndTheRequestSay) {
  const OverlappedCase& c = GetParam();
  auto com = sim::AddSerialPort("COM1");
  HANDLE h = CreateFileA("COM1", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  COMMTIMEOUTS t = c.timeouts;
  ASSERT_TRUE(SetCommTimeouts(h, &t));
  HANDLE events[2] = {CreateEventA(nullptr, TRUE, FALSE, nullptr), CreateEventA(nullptr, FALSE, FALSE, nullptr)};
  const DWORD t0 = GetTickCount();
  for (const Arrival& a : c.line) com->SendAt(t0 + a.at, {a.byte});

  std::uint8_t buffer[8] = {};
  OVERLAPPED ov{};
  ov.hEvent = events[0];
  const BOOL atOnce = ReadFile(h, buffer, c.count, nullptr, &ov);
  EXPECT_EQ(atOnce != 0, c.endsAt == 0);
  if (!atOnce) {
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  }
  if (c.requestAt) {
    sim::AdvanceClock(c.requestAt);
    SetEvent(events[1]);
  }
  EXPECT_EQ(WaitForMultipleObjects(2, events, FALSE, 1000), WAIT_OBJECT_0 + c.woken);
  EXPECT_EQ(GetTickCount() - t0, c.endsAt);
  if (c.woken == 1) {
    EXPECT_FALSE(HasOverlappedIoCompleted(&ov)) << "a request that wins leaves the read under way";
    EXPECT_TRUE(CancelIoEx(h, &ov));
  }
  DWORD got = 99;
  EXPECT_EQ(GetOverlappedResult(h, &ov, &got, TRUE) != 0, !c.cancelled);
  if (c.cancelled) {
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  }
  EXPECT_EQ(Bytes(buffer, buffer + got), c.read);
  EXPECT_FALSE(CancelIoEx(h, &ov)) << "nothing is under way any more";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));

  sim::AdvanceClock(50);
  t = kAtOnce;
  SetCommTimeouts(h, &t);
  std::uint8_t rest[8] = {};
  DWORD more = 0;
  OVERLAPPED next{};
  next.hEvent = events[0];
  EXPECT_TRUE(ReadFile(h, rest, sizeof rest, &more, &next)) << "what has arrived, at once";
  EXPECT_EQ(Bytes(rest, rest + more), c.rest);
  CloseHandle(events[0]);
  CloseHandle(events[1]);
  CloseHandle(h);
}

INSTANTIATE_TEST_SUITE_P(Cases, OverlappedRead, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

class OverlappedTest : public PortTest {};

// COM1 opened with `flags` and read under `timeouts`.
HANDLE OpenCom1(DWORD flags, COMMTIMEOUTS timeouts) {
  HANDLE h = CreateFileA("COM1", GENERIC_READ, 0, nullptr, OPEN_EXISTING, flags, nullptr);
  SetCommTimeouts(h, &timeouts);
  return h;
}

// A one-byte read under way on COM1 opened overlapped, without time-outs.
struct ReadUnderWay {
  HANDLE h = OpenCom1(FILE_FLAG_OVERLAPPED, kUntimed);
  HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::uint8_t byte = 0;
  OVERLAPPED ov{};
  bool pending = false;
  ReadUnderWay() {
    ov.hEvent = ev;
    pending = !ReadFile(h, &byte, 1, nullptr, &ov) && GetLastError() == ERROR_IO_PENDING;
  }
};

// Closing the handle ends the read under way: cancelled, its event set, and
// nothing is written into its buffer afterwards.
TEST_F(OverlappedTest, ClosingTheHandleCancelsTheReadUnderWay) {
  auto com = sim::AddSerialPort("COM1");
  ReadUnderWay r;
  ASSERT_TRUE(r.pending);
  CloseHandle(r.h);
  EXPECT_EQ(r.ov.Internal, static_cast<ULONG_PTR>(STATUS_CANCELLED));
  EXPECT_EQ(WaitForSingleObject(r.ev, 0), static_cast<DWORD>(WAIT_OBJECT_0));
  com->Send({0x10});
  sim::AdvanceClock(5);
  EXPECT_EQ(r.byte, 0);
  CloseHandle(r.ev);
}

// The device pulled out under a read under way: the read ends at once with
// the stale handle's error, and a new instance plugged in is not read
// through the old handle.
TEST_F(OverlappedTest, PullingTheDeviceFailsTheReadUnderWay) {
  auto com = sim::AddSerialPort("COM1");
  ReadUnderWay r;
  ASSERT_TRUE(r.pending);
  com->Unplug(ERROR_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(WaitForSingleObject(r.ev, 0), static_cast<DWORD>(WAIT_OBJECT_0));
  DWORD got = 99;
  EXPECT_FALSE(GetOverlappedResult(r.h, &r.ov, &got, TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
  EXPECT_EQ(got, 0u);
  com->Plug();
  com->Send({0x10});
  sim::AdvanceClock(5);
  OVERLAPPED again{};
  again.hEvent = r.ev;
  EXPECT_FALSE(ReadFile(r.h, &r.byte, 1, nullptr, &again));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
  EXPECT_EQ(r.byte, 0);
  CloseHandle(r.h);
  CloseHandle(r.ev);
}

// A handle opened without FILE_FLAG_OVERLAPPED reads as always: the call
// returns when the read is done, and the completion is written at once.
TEST_F(OverlappedTest, AHandleOpenedPlainCompletesEveryReadBeforeItReturns) {
  auto com = sim::AddSerialPort("COM1");
  HANDLE h = OpenCom1(FILE_ATTRIBUTE_NORMAL, kFirstWithin20);
  HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  com->Send({0x10}, 7);
  std::uint8_t byte = 0;
  OVERLAPPED ov{};
  ov.hEvent = ev;
  DWORD got = 0;
  EXPECT_TRUE(ReadFile(h, &byte, 1, &got, &ov));
  EXPECT_EQ(got, 1u);
  EXPECT_EQ(byte, 0x10);
  EXPECT_TRUE(HasOverlappedIoCompleted(&ov));
  EXPECT_EQ(WaitForSingleObject(ev, 0), static_cast<DWORD>(WAIT_OBJECT_0));
  CloseHandle(ev);
  CloseHandle(h);
}

// ---- the serial driver opened for awaiting -------------------------------------------------------

struct AwaitCase {
  const char* name;
  std::vector<Arrival> line;  // after the wait began
  DWORD wakeAt;               // 0: no wake; else the wake is set then
  DWORD waitMs;
  kav::CPort::LineWait expected;
  DWORD endsAt;
  Bytes then;                 // what the reads take afterwards, in order
};

const AwaitCase kAwaitCases[] = {
    {"AByteEndsTheWaitAndIsReadFirst", {{7, 0x10}, {8, 0x00}, {9, 0x00}, {10, 0x00}}, 0, 200,
     kav::CPort::LineWait::Input, 7, {0x10, 0x00, 0x00, 0x00}},
    {"AWakeWithNothingReadLosesNoLaterByte", {{12, 0x10}, {13, 0x20}}, 4, 200, kav::CPort::LineWait::Woken, 4,
     {0x10, 0x20}},
    {"AWakeAfterAByteCameGivesTheByteFirst", {{2, 0x10}, {3, 0x20}}, 5, 200, kav::CPort::LineWait::Input, 5,
     {0x10, 0x20}},
    {"ASilentLineEndsTheWaitAfterItsLength", {{80, 0x10}}, 0, 51, kav::CPort::LineWait::Quiet, 51, {0x10}},
};

class AwaitedPort : public PortTest, public ::testing::WithParamInterface<AwaitCase> {};

TEST_P(AwaitedPort, WaitsForTheByteAndTheWakeAtOnce) {
  const AwaitCase& c = GetParam();
  auto com = sim::AddSerialPort("COM1");
  OpenedPort port = OpenPort("COM1", kav::PortWaits::Awaited);
  ASSERT_TRUE(port);
  EXPECT_TRUE(port->AwaitsInput());
  HANDLE wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  const DWORD t0 = GetTickCount();
  for (const Arrival& a : c.line) com->SendAt(t0 + a.at, {a.byte});
  if (c.wakeAt) {
    sim::AdvanceClock(c.wakeAt);
    SetEvent(wake);
  }
  EXPECT_EQ(port->AwaitInput(&wake, 1, c.waitMs), c.expected);
  EXPECT_EQ(GetTickCount() - t0, c.endsAt);

  // The exchange's reads, at the port's own time-outs, find every byte in order.
  sim::AdvanceClock(100);
  port->ApplySilenceTimeouts();
  EXPECT_EQ(port->InputQueued(), static_cast<std::int32_t>(c.then.size()));
  Bytes got(c.then.size());
  std::uint32_t n = 0;
  EXPECT_EQ(port->Read(got.data(), static_cast<std::uint32_t>(got.size()), &n), 1);
  EXPECT_EQ(got, c.then);
  CloseHandle(wake);
}

INSTANTIATE_TEST_SUITE_P(Cases, AwaitedPort, ::testing::ValuesIn(kAwaitCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The in-process path opens its ports as always: nothing waits there.
TEST_F(OverlappedTest, APortOpenedPlainDoesNotAwait) {
  sim::AddSerialPort("COM1");
  OpenedPort port = OpenPort("COM1");
  ASSERT_TRUE(port);
  EXPECT_FALSE(port->AwaitsInput());
}

// A wait, a read and a write with call k failing, for every k until none
// fails: every way out leaves no handle or allocation behind, no read under
// way, and no byte written anywhere but into the buffers given.
TEST_F(OverlappedTest, EveryFailingCallOfAWaitLeavesNothingBehind) {
  auto com = sim::AddSerialPort("COM1");
  const sim::Live base = sim::Counts();
  std::uint64_t k = 1;
  for (;; ++k) {
    sim::ClearFaults();
    bool fired = false;
    sim::OnFaultPoint([&](const char* f, std::uint64_t n) {
      if (n != k) return;
      fired = true;
      if (std::strcmp(f, "CloseHandle") == 0) sim::ClearFaults();  // a valid handle always closes
    });
    sim::FailAtGlobalCall(k, ERROR_GEN_FAILURE);
    if (OpenedPort port = OpenPort("COM1", kav::PortWaits::Awaited)) {
      HANDLE wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
      com->Send({0x10, 0x20}, 5);
      port->AwaitInput(wake ? &wake : nullptr, wake ? 1 : 0, 50);
      std::uint8_t b[2] = {};
      std::uint32_t n = 0;
      port->Read(b, 2, &n);
      port->Write(b, 1, &n, nullptr);
      port->AwaitInput(wake ? &wake : nullptr, wake ? 1 : 0, 10);  // left under way: Close ends it
      port.reset();
      if (wake) CloseHandle(wake);
    }
    sim::OnFaultPoint(nullptr);
    sim::ClearFaults();
    sim::AdvanceClock(20);  // a read left under way would write now
    ASSERT_EQ(sim::Counts(), base) << "failing call " << k << " left behind " << sim::Describe(sim::Counts());
    if (!fired) break;
  }
  EXPECT_GT(k, 15u) << "the open, the waits, the read and the write reach that many calls";
}

// ---- bytes a check's step drops, kept for the reads after it ---------------------------------------

struct StrayCase {
  const char* name;
  Bytes line;      // what the printer sends, the check's one-byte answer (0x12) among it
  bool kept;       // EndKeepingStrays: all of them fitted
  Bytes then;      // what the next reads take, in order
};

const Bytes kManyStrays(40, 0x00);

const StrayCase kStrayCases[] = {
    {"AReportBeforeTheAnswerComesFirstThenWhatFollowedIt", {0x18, 0x40, 0x12, 0x00, 0x00}, true,
     {0x18, 0x40, 0x00, 0x00}},
    {"NothingButTheAnswerLeavesNothing", {0x12}, true, {}},
    {"MoreThanFitAreDroppedAndSaidSo", [] {
       Bytes b = kManyStrays;
       b.push_back(0x12);
       return b;
     }(), false, Bytes(32, 0x00)},
};

class KeptStrays : public PortTest, public ::testing::WithParamInterface<StrayCase> {};

TEST_P(KeptStrays, ComeBackAheadOfTheLineInOrder) {
  const StrayCase& c = GetParam();
  auto com = sim::AddSerialPort("COM1");
  OpenedPort port = OpenPort("COM1", kav::PortWaits::Awaited);
  ASSERT_TRUE(port);
  com->Send(c.line, 1);
  const std::uint8_t command[] = {0x10, 0x04, 0x01};
  const std::uint8_t answer[] = {kav::MATCH_AND_MASK, 0x93, 0x12};  // the real-time status byte
  kav::Step step;
  step.command = command;
  step.commandLength = sizeof command;
  step.replyCount = 1;
  step.entries = answer;
  std::uint8_t reply = 0;
  std::uint32_t errors = 0;
  port->KeepStrays();
  EXPECT_EQ(kav::RunScriptStep(*port, step, kav::Target{&reply, 1}, &errors), 1);
  EXPECT_EQ(port->EndKeepingStrays(), c.kept);
  EXPECT_EQ(reply, 0x12);
  port->Stray(0x77);  // no longer kept
  sim::AdvanceClock(100);
  port->ApplySilenceTimeouts();
  EXPECT_EQ(port->InputQueued(), static_cast<std::int32_t>(c.then.size()));
  Bytes got(c.then.size() + 1);
  std::uint32_t n = 0;
  port->ReadAll(got.data(), static_cast<std::uint32_t>(c.then.size()), &n);
  got.resize(n);
  EXPECT_EQ(got, c.then);
}

INSTANTIATE_TEST_SUITE_P(Cases, KeptStrays, ::testing::ValuesIn(kStrayCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the time-outs in force ---------------------------------------------------------------------

// The serial driver sets its time-outs only when they change, and every
// transfer runs under exactly what the driver applied last: also after a
// wait's untimed read, a setting that failed, and a new opening. Opened for
// awaiting, it sets them just ahead of its next transfer, so time-outs
// applied and replaced before it cost nothing. Each step ends with a read of
// two bytes that are there.
struct TimeoutStep {
  const char* what;
  void (*act)(kav::CPort& port);
  int plainSets;     // SetCommTimeouts calls in the step, port opened plain
  int awaitingSets;  // ... opened for awaiting
};

void Resting(kav::CPort& p) { p.ApplyRestingTimeouts(); }
void Silence(kav::CPort& p) { p.ApplySilenceTimeouts(); }
void RestingThenSilence(kav::CPort& p) {
  p.ApplyRestingTimeouts();
  p.ApplySilenceTimeouts();
}
void AWaitThenSilence(kav::CPort& p) {
  HANDLE none = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  p.AwaitInput(&none, 1, 5);
  CloseHandle(none);
  p.ApplySilenceTimeouts();
}
void AFailedSetting(kav::CPort& p) {
  sim::FailCall("SetCommTimeouts", 1, ERROR_GEN_FAILURE);
  p.ApplyRestingTimeouts();
}
void ReopenedThenResting(kav::CPort& p) {
  p.Close();
  p.Open();
  p.ApplyRestingTimeouts();
}

const TimeoutStep kTimeoutSteps[] = {
    {"the resting ones, which the opening applied", &Resting, 0, 1},
    {"the silence ones", &Silence, 1, 1},
    {"the silence ones again", &Silence, 0, 0},
    {"the resting ones, then the silence ones", &RestingThenSilence, 2, 0},
    {"a wait (its read is untimed), then the silence ones", &AWaitThenSilence, 0, 2},
    {"a setting that fails", &AFailedSetting, 1, 1},
    {"the resting ones after the failure", &Resting, 1, 1},
    {"a new opening, then the resting ones", &ReopenedThenResting, 1, 1},
    {"the resting ones again", &Resting, 0, 0},
};

class TimeoutsInForce : public PortTest, public ::testing::WithParamInterface<kav::PortWaits> {};

TEST_P(TimeoutsInForce, AreSetOnlyWhenTheyChangeAndHoldForEveryTransfer) {
  auto com = sim::AddSerialPort("COM1");
  OpenedPort port = OpenPort("COM1", GetParam());
  ASSERT_TRUE(port);
  const bool awaiting = GetParam() == kav::PortWaits::Awaited;
  for (const TimeoutStep& step : kTimeoutSteps) {
    SCOPED_TRACE(step.what);
    const std::uint64_t before = sim::CallsOf("SetCommTimeouts");
    step.act(*port);
    com->Send({0x55, 0x66}, 0);  // a wait under way takes the first: the second needs a transfer
    std::uint8_t bytes[2] = {};
    std::uint32_t got = 0;
    EXPECT_EQ(port->Read(bytes, 2, &got), 1);
    EXPECT_EQ(sim::CallsOf("SetCommTimeouts") - before,
              static_cast<std::uint64_t>(awaiting ? step.awaitingSets : step.plainSets));
    if (step.act == &AFailedSetting) continue;  // the device keeps what it had
    const COMMTIMEOUTS want = port->TimeoutsWanted(), held = com->Timeouts();
    EXPECT_EQ(std::memcmp(&want, &held, sizeof want), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Opened, TimeoutsInForce, ::testing::Values(kav::PortWaits::Polled, kav::PortWaits::Awaited),
                         [](const auto& info) {
                           return std::string(info.param == kav::PortWaits::Awaited ? "ForAwaiting" : "Plain");
                         });

// ---- bytes already queued ------------------------------------------------------------------------

// A short read on the port opened for awaiting takes everything already
// queued in one transfer and holds the rest for the next reads: the same
// bytes in the same order as a plain port gives, fewer transfers.
struct AheadCase {
  const char* name;
  Bytes queued;                     // on the line before the first read
  std::vector<Arrival> later;       // after it began
  std::vector<std::uint32_t> reads;  // the sizes asked, in order
  int transfers;                    // ReadFile calls on the awaiting port
};

Bytes Count(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i + 1);
  return b;
}

const AheadCase kAheadCases[] = {
    {"AReportQueuedIsOneTransfer", {0x18, 0x40, 0x0C, 0x00}, {}, {1, 1, 1, 1}, 1},
    {"AReadOfAllThatIsQueuedHoldsNothing", {0x18, 0x40, 0x0C, 0x00}, {}, {4}, 1},
    {"MoreThanTheHoldTakesWhatFitsThenTheRest", Count(40), {}, std::vector<std::uint32_t>(40, 1), 2},
    {"ALongReadIsNotTakenAhead", Count(40), {}, {33, 7}, 2},
    {"BytesStillComingAreReadAsTheyCome", {0x10}, {{5, 0x20}, {9, 0x30}}, {1, 1, 1}, 3},
};

Bytes ReadInTurn(const AheadCase& c, const char* name, kav::PortWaits waits, int* transfers) {
  auto com = sim::AddSerialPort(name);
  OpenedPort port = OpenPort(name, waits);
  if (!port) return {};
  port->ApplySilenceTimeouts();
  com->Send(c.queued, 0);
  const DWORD t0 = GetTickCount();
  for (const Arrival& a : c.later) com->SendAt(t0 + a.at, {a.byte});
  const int before = com->ReadCalls();
  Bytes all;
  for (std::uint32_t n : c.reads) {
    Bytes got(n);
    std::uint32_t took = 0;
    port->Read(got.data(), n, &took);
    all.insert(all.end(), got.begin(), got.begin() + took);
  }
  *transfers = com->ReadCalls() - before;
  return all;
}

class ReadAhead : public PortTest, public ::testing::WithParamInterface<AheadCase> {};

TEST_P(ReadAhead, GivesWhatAPlainPortGivesInFewerTransfers) {
  const AheadCase& c = GetParam();
  Bytes line = c.queued;
  for (const Arrival& a : c.later) line.push_back(a.byte);
  int plainTransfers = 0, transfers = 0;
  EXPECT_EQ(ReadInTurn(c, "COM1", kav::PortWaits::Polled, &plainTransfers), line);
  EXPECT_EQ(ReadInTurn(c, "COM2", kav::PortWaits::Awaited, &transfers), line);
  EXPECT_EQ(transfers, c.transfers);
  EXPECT_EQ(plainTransfers, static_cast<int>(c.reads.size()));
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadAhead, ::testing::ValuesIn(kAheadCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kavtest
