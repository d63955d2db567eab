// Every export on both paths: the time of each call against its floor, the
// protocol time the same call had to spend (the library's sleeps, the line
// time of its bytes, the reads' waits for bytes and time-outs).
//
// In-process (platform id 1): the printer model on a 9600-baud serial line.
// Windows NT (platform id 2): a monitor thread serving the block.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "KavLoif.h"
#include "bench/bench_support.h"
#include "commem/block_view.h"
#include "interface/entry_list.h"
#include "sim/model_scripts.h"

namespace {

using namespace kavbench;

// Create and Delete work on this second port, so that the block World made for kPort stays
// untouched.
constexpr char kOtherPort[] = "COM8";
constexpr char kOtherBlock[] = VQL_BLOCK_PREFIX "COM8";

// Marks the benchmark as failed but does not leave the caller's loop: the remaining iterations
// still run.
void Expect(benchmark::State& state, int got, int want, const char* what) {
  if (got != want) {
    static char text[128];
    std::snprintf(text, sizeof text, "%s returned %d, not %d", what, got, want);
    state.SkipWithError(text);
  }
}

// Everything but the platform keeps its default: 9600 baud, no tracing, and on NT a running
// monitor.
WorldOptions On(DWORD platform) {
  WorldOptions o;
  o.platform = platform;
  return o;
}


// Scripts the printer model to answer `send` with `reply`. It is set once before the loop and has
// to serve every iteration. On NT the monitor makes its answer from the bytes sent and does not
// consult this script.
void AnswerPayload(World& w, const std::vector<std::uint8_t>& send, const std::vector<std::uint8_t>& reply) {
  w.Port().WithPrinter([&](sim::PrinterModel& p) { p.AddReply(send, reply); });
}

// ---- creating and deleting a block --------------------------------------------------------
void Create(benchmark::State& state, DWORD platform) {
  // World has already created the block of kPort, so what is timed is the creation of a second one
  // beside it.
  World w(On(platform));
  LinePort::Add(kOtherPort, 9600);
  const kavtest::ModelProfile profile;
  Recorder rec;
  for (auto _ : state) {
    int r = 0;
    // Only the creation is timed; starting a monitor and deleting the block follow outside the
    // measurement.
    rec.Measure(state, w, [&] { r = profile.Create(kOtherPort); });
    Expect(state, r, VQL_OK, "VQLCreateComMemory");
    std::unique_ptr<Monitor> m;
    // The deletion below needs someone to acknowledge a detach on this block, and World's monitor
    // serves only kBlock. The view size is taken from the entry while it still exists.
    if (platform == kPlatformNt) m = std::make_unique<Monitor>(kOtherBlock, kOtherPort, kav::FindEntry(kOtherBlock)->ViewSize);
    VQLDeleteComMemory(kOtherBlock);
  }
  rec.Report(state);
}

void Delete(benchmark::State& state, DWORD platform) {
  World w(On(platform));
  LinePort::Add(kOtherPort, 9600);
  Recorder rec;
  for (auto _ : state) {
    // A new block for each iteration, made outside the measurement, since the timed call uses it
    // up.
    Expect(state, kavtest::ModelProfile{}.Create(kOtherPort), VQL_OK, "VQLCreateComMemory");
    std::unique_ptr<Monitor> m;
    // Its thread is up before the timing starts, and it is destroyed at the end of the iteration,
    // after the timed deletion, so neither starting nor joining it is measured.
    if (platform == kPlatformNt) m = std::make_unique<Monitor>(kOtherBlock, kOtherPort, kav::FindEntry(kOtherBlock)->ViewSize);
    rec.Measure(state, w, [&] { VQLDeleteComMemory(kOtherBlock); });
  }
  rec.Report(state);
}

// ---- status ------------------------------------------------------------------------------------
// The first request after the port opened: drain, real-time status script,
// arming, automatic-status read.
void GetStatusFirst(benchmark::State& state) {
  World w(On(kPlatform9x));
  Recorder rec;
  for (auto _ : state) {
    // Closed outside the measurement, so that reopening the port falls inside the timed request.
    // Without it only the first iteration would be a first request.
    w.ClosePort();
    int r = 0;
    rec.Measure(state, w, [&] { r = VQLGetStatus(kPort, 0, w.Record()); });
    Expect(state, r, 0, "VQLGetStatus");
  }
  rec.Report(state);
}

// NT: the request that arms automatic status (the first, and every one
// after VQLReqEnableASB).
void GetStatusArm(benchmark::State& state) {
  World w(On(kPlatformNt));
  Recorder rec;
  for (auto _ : state) {
    // Called untimed before each request; without it only the first iteration would arm.
    VQLReqEnableASB(kPort);
    int r = 0;
    rec.Measure(state, w, [&] { r = VQLGetStatus(kPort, 0, w.Record()); });
    Expect(state, r, 0, "VQLGetStatus");
  }
  rec.Report(state);
}

// A request on a warm port with nothing new from the printer.
void GetStatusQuiet(benchmark::State& state, DWORD platform) {
  World w(On(platform));
  // Takes opening, arming and pending bytes out of the loop, so that even the first timed request
  // finds nothing new.
  w.Warm();
  Recorder rec;
  for (auto _ : state) {
    int r = 0;
    rec.Measure(state, w, [&] { r = VQLGetStatus(kPort, 0, w.Record()); });
    Expect(state, r, 0, "VQLGetStatus");
  }
  rec.Report(state);
}

// A request on a warm port right after the printer's state changed: it reads
// the four-byte automatic status (in-process), or copies what the monitor
// posted (NT).
void GetStatusChange(benchmark::State& state, DWORD platform) {
  World w(On(platform));
  w.Warm();
  Recorder rec;
  bool nearEnd = false;
  for (auto _ : state) {
    // Flipped every time so that each iteration brings a real change: near end in the first,
    // cleared in the second, and so on. Setting the same state twice would time a quiet request
    // instead.
    nearEnd = !nearEnd;
    if (platform == kPlatformNt)
      w.Mon()->Post(nearEnd ? 0x14 : 0x10);
    else
      w.Port().WithPrinter([&](sim::PrinterModel& p) { p.SetPaperNearEnd(nearEnd); });
    // The change is already made when the clock starts, so this times the request alone; the delay
    // from change to report is not measured here.
    int r = 0;
    rec.Measure(state, w, [&] { r = VQLGetStatus(kPort, 0, w.Record()); });
    Expect(state, r, 0, "VQLGetStatus");
    // The two low bits of the third automatic status byte tell paper near end. They are checked
    // in-process only; on NT the return code is the sole check.
    if (platform == kPlatform9x && ((w.Record()[kavtest::model::kRecordAutoStatus + 2] & 0x03) != 0) != nearEnd)
      state.SkipWithError("the record missed the change");
  }
  rec.Report(state);
}

void GetRTSOffline(benchmark::State& state, DWORD platform) {
  World w(On(platform));
  // Warmed first, so that opening the port and arming are not charged to the first real-time
  // request.
  w.Warm();
  Recorder rec;
  for (auto _ : state) {
    int r = 0;
    rec.Measure(state, w, [&] { r = VQLGetRTSOffline(kPort, 0, w.Record()); });
    Expect(state, r, 0, "VQLGetRTSOffline");
  }
  rec.Report(state);
}

// ---- direct I/O --------------------------------------------------------------------------------
void DirectIO16(benchmark::State& state, DWORD platform) {
  World w(On(platform));
  w.Warm();
  // Letters only, A to P out and a to p back, so that the printer takes none of the bytes for a
  // command. At ten bits a byte, 16 bytes need about 16.7 ms of a 9600-baud line in each
  // direction.
  const auto send = Payload(16), reply = Payload(16, 0x61);
  AnswerPayload(w, send, reply);
  Recorder rec;
  for (auto _ : state) {
    std::uint8_t got[255] = {};
    // Goes in as the room for the reply and comes back as the number received, so it is set again
    // for every call.
    std::uint8_t count = 16;
    int r = 0;
    rec.Measure(state, w, [&] { r = VQLDirectIO(kPort, 16, send.data(), &count, got, 1000, 0); });
    Expect(state, r, 0, "VQLDirectIO");
    Expect(state, count, 16, "the receive count");
  }
  rec.Report(state);
}

// With or without the prelude; without a receive count the send is all there is.
void DirectIOExVariant(benchmark::State& state, DWORD platform, bool prelude, bool receive) {
  World w(On(platform));
  w.Warm();
  const auto send = Payload(16), reply = Payload(16, 0x61);
  // A reply scripted for a send-only call would be read by nobody and would be left for the next
  // iteration to meet.
  if (receive) AnswerPayload(w, send, reply);
  Recorder rec;
  for (auto _ : state) {
    std::vector<std::uint8_t> got(16);
    unsigned int count = 16;
    int r = 0;
    rec.Measure(state, w, [&] {
      // Null for both count and buffer makes the call send only. The last argument is 1 to leave
      // the prelude out, and 0 to send it.
      r = VQLDirectIOEx(kPort, 16, send.data(), receive ? &count : nullptr, receive ? got.data() : nullptr, 1000, 0,
                        prelude ? 0 : 1);
    });
    Expect(state, r, 0, "VQLDirectIOEx");
    if (receive) Expect(state, static_cast<int>(count), 16, "the receive count");
  }
  rec.Report(state);
}

// ---- reset and cancel ---------------------------------------------------------------------------
void ResetPrinter(benchmark::State& state, DWORD platform) {
  World w(On(platform));
  // Warmed once, not between iterations, so from the second on each reset follows another reset.
  w.Warm();
  Recorder rec;
  for (auto _ : state) {
    int r = 0;
    rec.Measure(state, w, [&] { r = VQLResetPrinter(kPort); });
    Expect(state, r, 0, "VQLResetPrinter");
  }
  rec.Report(state);
}

void CancelError(benchmark::State& state, DWORD platform) {
  // No error is set up on the printer, so this is the price of the request itself, not of a
  // recovery.
  World w(On(platform));
  w.Warm();
  Recorder rec;
  for (auto _ : state) {
    int r = 0;
    rec.Measure(state, w, [&] { r = VQLCancelError(kPort); });
    Expect(state, r, 0, "VQLCancelError");
  }
  rec.Report(state);
}

// ---- the exports without a protocol wait ---------------------------------------------------------
void ReqEnableASB(benchmark::State& state, DWORD platform) {
  World w(On(platform));
  Recorder rec;
  // No status request runs in between, so the arming that this call asks for is not in the figure;
  // GetStatusArm times that.
  for (auto _ : state) rec.Measure(state, w, [&] { VQLReqEnableASB(kPort); });
  rec.Report(state);
}

void SetPrnMonInterval(benchmark::State& state, DWORD platform) {
  World w(On(platform));
  Recorder rec;
  // Addressed by the block's name, not the port's. The value is the same each time, so later calls
  // store what is already set.
  for (auto _ : state) rec.Measure(state, w, [&] { VQLSetPrnMonInterval(kBlock, 500); });
  rec.Report(state);
}

void SetReadWaitTimeOut(benchmark::State& state, DWORD platform) {
  World w(On(platform));
  Recorder rec;
  // Like the interval, set through the block's name and with one unchanging value; no read follows
  // that would wait by it.
  for (auto _ : state) rec.Measure(state, w, [&] { VQLSetReadWaitTimeOut(kBlock, 3000); });
  rec.Report(state);
}

void GetScnMemAddr(benchmark::State& state, DWORD platform) {
  World w(On(platform));
  // The scanner area has to exist for the query to succeed. One serves the whole loop, and World's
  // destructor deletes it.
  VQLSCNCreateComMem(kPort, 4096);
  Recorder rec;
  for (auto _ : state) {
    unsigned char* address = nullptr;
    unsigned int count = 0;
    int r = 0;
    rec.Measure(state, w, [&] { r = VQLGetScnMemAddr(kPort, &address, &count); });
    // The scanner exports compared here report success as 1, where the status and direct I/O calls
    // give 0.
    Expect(state, r, 1, "VQLGetScnMemAddr");
  }
  rec.Report(state);
}

void SCNCreateComMem(benchmark::State& state, DWORD platform) {
  World w(On(platform));
  Recorder rec;
  for (auto _ : state) {
    int r = 0;
    rec.Measure(state, w, [&] { r = VQLSCNCreateComMem(kPort, 65536); });
    Expect(state, r, 1, "VQLSCNCreateComMem");
    // Deleted untimed, so that each creation starts without an area.
    VQLSCNDeleteComMem(kPort);
  }
  rec.Report(state);
}

void SCNDeleteComMem(benchmark::State& state, DWORD platform) {
  World w(On(platform));
  Recorder rec;
  for (auto _ : state) {
    // The mirror of SCNCreateComMem: here the creation is the untimed part, and each deletion has
    // an area to remove.
    VQLSCNCreateComMem(kPort, 65536);
    rec.Measure(state, w, [&] { VQLSCNDeleteComMem(kPort); });
  }
  rec.Report(state);
}

// A status request that meets a scanner transfer of three small blocks.
void GetStatusScan(benchmark::State& state) {
  World w(On(kPlatform9x));
  w.Warm();
  // Without this area the transfer would have no place to go; 4096 bytes are ample for the 95 that
  // arrive.
  VQLSCNCreateComMem(kPort, 4096);
  Recorder rec;
  using M = sim::PrinterModel;
  for (auto _ : state) {
    w.Port().WithPrinter([](M& p) {
      // The flag says whether another block follows, so only the last one has false.
      p.StartScan({M::CountedBlock(0x01, true, Payload(16)), M::CountedBlock(0x01, true, Payload(32)),
                   M::CountedBlock(0x01, false, Payload(32))});
    });
    int r = 0;
    rec.Measure(state, w, [&] { r = VQLGetStatus(kPort, 0, w.Record()); });
    Expect(state, r, 0, "VQLGetStatus");
    unsigned char* address = nullptr;
    unsigned int count = 0;
    VQLGetScnMemAddr(kPort, &address, &count);
    // Each block is stored with 5 bytes around its data: 21 + 37 + 37 = 95. The figure is the same
    // in every iteration, so a transfer has to replace the data of the one before and not add to
    // it.
    Expect(state, static_cast<int>(count), 5 + 16 + 5 + 32 + 5 + 32, "the scanner data length");
  }
  rec.Report(state);
}

// Manual time takes what Recorder::Measure reports, so the untimed steps inside a loop do not
// count. The iteration count is fixed, which keeps the library from choosing one itself.
#define KAV_BENCH(name, iters) BENCHMARK(name)->Iterations(iters)->UseManualTime()->Unit(benchmark::kMillisecond)
// For benches that take a platform: the label ends up in the name, as in Create/inproc, and the
// platform is passed as the argument.
#define KAV_BENCH_PATH(fn, label, platform, iters)                                       \
  BENCHMARK_CAPTURE(fn, label, platform)->Iterations(iters)->UseManualTime()->Unit(benchmark::kMillisecond)

// In-process path.
KAV_BENCH_PATH(Create, inproc, kPlatform9x, 200);
KAV_BENCH_PATH(Delete, inproc, kPlatform9x, 10);
// GetStatusFirst and GetStatusScan take no platform, because they set the in-process one
// themselves.
KAV_BENCH(GetStatusFirst, 10);
KAV_BENCH_PATH(GetStatusQuiet, inproc, kPlatform9x, 20);
KAV_BENCH_PATH(GetStatusChange, inproc, kPlatform9x, 20);
KAV_BENCH(GetStatusScan, 5);
KAV_BENCH_PATH(GetRTSOffline, inproc, kPlatform9x, 8);
KAV_BENCH_PATH(DirectIO16, inproc, kPlatform9x, 10);
// The variants take two more arguments than KAV_BENCH_PATH passes, so they are registered in full.
BENCHMARK_CAPTURE(DirectIOExVariant, inproc_prelude, kPlatform9x, true, true)
    ->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(DirectIOExVariant, inproc_no_prelude, kPlatform9x, false, true)
    ->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(DirectIOExVariant, inproc_send_only, kPlatform9x, false, false)
    ->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
KAV_BENCH_PATH(ResetPrinter, inproc, kPlatform9x, 20);
KAV_BENCH_PATH(CancelError, inproc, kPlatform9x, 20);
// Calls without a protocol wait can afford 2000 iterations; those that wait for the line stay at
// 20 or fewer.
KAV_BENCH_PATH(ReqEnableASB, inproc, kPlatform9x, 2000);
KAV_BENCH_PATH(SetPrnMonInterval, inproc, kPlatform9x, 2000);
KAV_BENCH_PATH(SetReadWaitTimeOut, inproc, kPlatform9x, 2000);
KAV_BENCH_PATH(GetScnMemAddr, inproc, kPlatform9x, 2000);
KAV_BENCH_PATH(SCNCreateComMem, inproc, kPlatform9x, 200);
KAV_BENCH_PATH(SCNDeleteComMem, inproc, kPlatform9x, 200);

// Windows NT path.
KAV_BENCH_PATH(Create, nt, kPlatformNt, 200);
KAV_BENCH_PATH(Delete, nt, kPlatformNt, 10);
KAV_BENCH(GetStatusArm, 10);
// Here a request copies what is in the block and uses no serial line, so it runs 2000 times
// against 20 in-process.
KAV_BENCH_PATH(GetStatusQuiet, nt, kPlatformNt, 2000);
KAV_BENCH_PATH(GetStatusChange, nt, kPlatformNt, 2000);
KAV_BENCH_PATH(GetRTSOffline, nt, kPlatformNt, 10);
KAV_BENCH_PATH(DirectIO16, nt, kPlatformNt, 10);
// Only the full exchange is run on NT: with prelude and with a reply.
BENCHMARK_CAPTURE(DirectIOExVariant, nt, kPlatformNt, true, true)
    ->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
KAV_BENCH_PATH(ResetPrinter, nt, kPlatformNt, 3);
KAV_BENCH_PATH(CancelError, nt, kPlatformNt, 10);
KAV_BENCH_PATH(ReqEnableASB, nt, kPlatformNt, 2000);
KAV_BENCH_PATH(SetPrnMonInterval, nt, kPlatformNt, 2000);
KAV_BENCH_PATH(SetReadWaitTimeOut, nt, kPlatformNt, 2000);
KAV_BENCH_PATH(GetScnMemAddr, nt, kPlatformNt, 2000);
KAV_BENCH_PATH(SCNCreateComMem, nt, kPlatformNt, 200);
KAV_BENCH_PATH(SCNDeleteComMem, nt, kPlatformNt, 200);

}  // namespace
