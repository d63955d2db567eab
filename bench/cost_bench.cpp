// What waiting, tracing and bulk transfers cost: the caller's CPU time while
// it waits, the trace writer's lines per second and what tracing adds to a
// read and a write, the rotation, 64 KiB each way through VQLDirectIOEx and
// a 64 KiB scanner transfer against the line rate, and how soon a status
// change reaches the caller. Calibrate_* show what the host adds to a sleep
// and to a timed wait, the part of every "over" figure that is not ours.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "KavLoif.h"
#include "bench/bench_support.h"
#include "port/com_port.h"
#include "port/port.h"
#include "sim/sim.h"
#include "sim/sim_files.h"
#include "sim/model_scripts.h"
#include "trace/trace_writer.h"

namespace {

using namespace kavbench;
using M = sim::PrinterModel;

constexpr DWORD kFastBaud = 115200;
constexpr std::size_t k64K = 65536;

void Expect(benchmark::State& state, long got, long want, const char* what) {
  if (got != want) {
    static char text[128];
    std::snprintf(text, sizeof text, "%s gave %ld, not %ld", what, got, want);
    state.SkipWithError(text);
  }
}

WorldOptions On(DWORD platform, DWORD baud = 9600, bool trace = false) {
  WorldOptions o;
  o.platform = platform;
  o.baud = baud;
  o.trace = trace;
  return o;
}

void SetBytesPerSecond(benchmark::State& state, const Recorder& rec, double bytes, double lineBytesPerSecond) {
  std::vector<double> ms;
  for (const Call& c : rec.Calls()) ms.push_back(c.ms);
  const double seconds = Median(ms) / 1000.0;
  if (seconds > 0) state.counters["eff_Bps"] = bytes / seconds;
  if (lineBytesPerSecond > 0) state.counters["line_Bps"] = lineBytesPerSecond;
}

// ---- CPU while waiting --------------------------------------------------------------------------
// NT: a request that no monitor serves, withdrawn after about 6.1 s.
void WaitUnanswered(benchmark::State& state) {
  World w(On(kPlatformNt));
  w.Mon()->SetAnswering(false);
  const auto send = Payload(16);
  Recorder rec;
  for (auto _ : state) {
    std::uint8_t got[255] = {};
    std::uint8_t count = 16;
    int r = 0;
    rec.Measure(state, w, [&] { r = VQLDirectIO(kPort, 16, send.data(), &count, got, 1000, 0); });
    Expect(state, r, -1, "VQLDirectIO");
  }
  rec.Report(state);
}

// In-process: a direct exchange whose reply never comes; ReadAll waits out
// the caller's 6000 ms.
void WaitReadAllExport(benchmark::State& state) {
  World w(On(kPlatform9x));
  w.Warm();
  w.Port().WithPrinter([](M& p) { p.SetSilent(true); });
  Recorder rec;
  for (auto _ : state) {
    std::vector<std::uint8_t> got(16);
    unsigned int count = 16;
    int r = 0;
    rec.Measure(state, w, [&] { r = VQLDirectIOEx(kPort, 0, nullptr, &count, got.data(), 6000, 0, 1); });
    Expect(state, r, -4, "VQLDirectIOEx");
  }
  rec.Report(state);
}

// The driver's ReadAll on a silent line with the time-outs that Open sets
// (a 1 ms read constant, lengthened every 12 passes) and its 3000 ms limit.
void WaitReadAllDriver(benchmark::State& state) {
  World w(On(kPlatform9x));
  w.Port().WithPrinter([](M& p) { p.SetSilent(true); });
  kav::CComPort port(kPort);
  if (!port.Open()) state.SkipWithError("the port did not open");
  Recorder rec;
  for (auto _ : state) {
    kav::AdaptiveReadConstant.store(1);
    port.ApplyRestingTimeouts();
    std::uint8_t b = 0;
    std::uint32_t got = 0;
    int r = 0;
    rec.Measure(state, w, [&] { r = port.ReadAll(&b, 1, &got); });
    Expect(state, r, 0, "ReadAll");
  }
  port.Close();
  rec.Report(state);
}

// ---- throughput -------------------------------------------------------------------------------------
void DirectIOEx64K(benchmark::State& state, DWORD platform) {
  World w(On(platform, kFastBaud));
  w.Warm();
  const auto send = Payload(k64K), reply = Payload(k64K, 0x61);
  w.Port().WithPrinter([&](M& p) { p.AddReply(send, reply); });
  Recorder rec;
  std::vector<std::uint8_t> got(k64K);
  for (auto _ : state) {
    unsigned int count = k64K;
    int r = 0;
    rec.Measure(state, w, [&] {
      r = VQLDirectIOEx(kPort, static_cast<unsigned>(k64K), send.data(), &count, got.data(), 20000, 0, 0);
    });
    Expect(state, r, 0, "VQLDirectIOEx");
    Expect(state, count, static_cast<long>(k64K), "the receive count");
  }
  rec.Report(state);
  SetBytesPerSecond(state, rec, 2.0 * k64K, platform == kPlatformNt ? 0 : kFastBaud / 10.0);
}

// Sixteen counted blocks of 4096 data bytes (65,616 bytes in the buffer), or
// a first block of 16 data bytes ahead of them (65,637 bytes): the first
// block is read one byte at a time, the later ones in pieces of 83 bytes.
void Scan64K(benchmark::State& state, bool smallFirst) {
  World w(On(kPlatform9x, kFastBaud));
  w.Warm();
  VQLSCNCreateComMem(kPort, 70000);
  std::vector<M::Bytes> blocks;
  if (smallFirst) blocks.push_back(M::CountedBlock(0x01, true, Payload(16)));
  for (int i = 0; i < 16; ++i) blocks.push_back(M::CountedBlock(0x01, i < 15, Payload(4096)));
  const long stored = 16 * 4101 + (smallFirst ? 21 : 0);
  Recorder rec;
  for (auto _ : state) {
    w.Port().WithPrinter([&](M& p) { p.StartScan(blocks); });
    int r = 0;
    rec.Measure(state, w, [&] { r = VQLGetStatus(kPort, 0, w.Record()); });
    Expect(state, r, 0, "VQLGetStatus");
    unsigned char* address = nullptr;
    unsigned int count = 0;
    VQLGetScnMemAddr(kPort, &address, &count);
    Expect(state, count, stored, "the scanner data length");
  }
  rec.Report(state);
  SetBytesPerSecond(state, rec, static_cast<double>(stored), kFastBaud / 10.0);
}

// ---- trace cost --------------------------------------------------------------------------------------
// Lines per second of the writer alone: a count line ("WDO") and a dump line
// of 64 bytes ("RDO"), each opened, appended and closed as the log demands.
void TraceLine(benchmark::State& state, bool dump) {
  World w(On(kPlatform9x, 9600, true));
  char text[256] = "00000003";
  std::uint32_t length = 8;
  if (dump) {
    std::snprintf(text, sizeof text, "%.8X,", 64u);
    const auto bytes = Payload(64);
    std::uint32_t cap = sizeof text - 9;
    kav::TraceHexDump(bytes.data(), 64, text + 9, &cap, 2);
    length = 9 + cap;
  }
  for (auto _ : state) kav::TraceWriteLine(dump ? kav::TRACE_RDO : kav::TRACE_WDO, text, length, nullptr);
  state.SetItemsProcessed(state.iterations());
}

// A driver's Write of three bytes and Read of one, on a line without byte
// times, with tracing off and on: what the trace steps cost a call.
void TracedIo(benchmark::State& state, bool trace, bool read) {
  World w(On(kPlatform9x, 0, trace));
  kav::CComPort port(kPort);
  if (!port.Open()) state.SkipWithError("the port did not open");
  const std::uint8_t cmd[3] = {0x10, 0x04, 0x01};
  Recorder rec;
  for (auto _ : state) {
    std::uint32_t n = 0, errors = 0;
    int r = 0;
    if (read) {
      w.Port().WithPrinter([](M& p) { p.SendUnasked({0x16}); });
      std::uint8_t b = 0;
      rec.Measure(state, w, [&] { r = port.Read(&b, 1, &n); });
    } else {
      rec.Measure(state, w, [&] { r = port.Write(cmd, 3, &n, &errors); });
      port.SetTimeouts(0xFFFFFFFFu, 0, 0, 1, 2000);  // read the answer away at once
      port.ApplyTimeouts();
      std::uint8_t b = 0;
      std::uint32_t m = 0;
      port.Read(&b, 1, &m);
    }
    Expect(state, r, 1, read ? "Read" : "Write");
  }
  port.Close();
  rec.Report(state);
}

// A line that finds the log at its limit rotates it first: close, delete the
// backup, move the log, open a new one. Against a line into a small log.
void TraceRotation(benchmark::State& state, bool rotate) {
  WorldOptions o = On(kPlatform9x, 9600, true);
  o.maxLogKb = 1;
  World w(o);
  const std::string log = "C:\\Logs\\KavStmMon.log";
  Recorder rec;
  for (auto _ : state) {
    sim::PutFile(log, std::string(rotate ? 1024 : 100, 'x'));
    rec.Measure(state, w, [&] { kav::TraceWriteLine(kav::TRACE_WDO, "00000003", 8, nullptr); });
  }
  rec.Report(state);
  if (rotate && !sim::FileExists("C:\\Logs\\KavStmMon_BAK.log")) state.SkipWithError("no rotation");
}

// The in-process requests with tracing on: what the trace adds to a floor.
void TracedGetStatusChange(benchmark::State& state) {
  World w(On(kPlatform9x, 9600, true));
  w.Warm();
  Recorder rec;
  bool nearEnd = false;
  for (auto _ : state) {
    nearEnd = !nearEnd;
    w.Port().WithPrinter([&](M& p) { p.SetPaperNearEnd(nearEnd); });
    int r = 0;
    rec.Measure(state, w, [&] { r = VQLGetStatus(kPort, 0, w.Record()); });
    Expect(state, r, 0, "VQLGetStatus");
  }
  rec.Report(state);
}

void TracedDirectIO16(benchmark::State& state) {
  World w(On(kPlatform9x, 9600, true));
  w.Warm();
  const auto send = Payload(16), reply = Payload(16, 0x61);
  w.Port().WithPrinter([&](M& p) { p.AddReply(send, reply); });
  Recorder rec;
  for (auto _ : state) {
    std::uint8_t got[255] = {};
    std::uint8_t count = 16;
    int r = 0;
    rec.Measure(state, w, [&] { r = VQLDirectIO(kPort, 16, send.data(), &count, got, 1000, 0); });
    Expect(state, r, 0, "VQLDirectIO");
  }
  rec.Report(state);
}

// ---- freshness ----------------------------------------------------------------------------------------
// A caller that asks for status again as soon as a request returns (NT: after
// a pause of 200 microseconds) while the printer changes state at random
// moments, each change after the caller saw the one before: the time from
// the change to the return of the call that reports it.
void Freshness(benchmark::State& state, DWORD platform) {
  World w(On(platform));
  w.Warm();
  constexpr int kChanges = 20;
  std::vector<double> latencyMs, callMs;
  for (auto _ : state) {
    std::atomic<int> changed{0}, seen{0};
    std::atomic<double> changedAt{0};
    std::thread printer([&] {
      std::mt19937 rng(7);
      std::uniform_int_distribution<int> pause(30, 90);
      for (int k = 1; k <= kChanges; ++k) {
        while (seen.load() != k - 1) std::this_thread::sleep_for(std::chrono::microseconds(100));
        std::this_thread::sleep_for(std::chrono::milliseconds(pause(rng)));
        changedAt = NowUs();
        if (platform == kPlatformNt)
          w.Mon()->Post(k % 2 ? 0x14 : 0x10);  // what the monitor posts once the printer reported it
        else
          w.Port().WithPrinter([&](M& p) { p.SetPaperNearEnd(k % 2 != 0); });
        changed = k;
      }
    });
    while (seen.load() < kChanges) {
      const double t0 = NowUs();
      VQLGetStatus(kPort, 0, w.Record());
      const double t1 = NowUs();
      const int k = changed.load();
      callMs.push_back((t1 - t0) / 1000.0);
      const std::uint8_t* rec = w.Record();
      const bool nearEnd = platform == kPlatformNt ? rec[4] == 0x14 : (rec[4 + 2] & 0x03) != 0;
      if (k > seen.load() && nearEnd == (k % 2 != 0)) {
        latencyMs.push_back((t1 - changedAt.load()) / 1000.0);
        seen = k;
      }
      if (platform == kPlatformNt) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    printer.join();
  }
  state.counters["median_ms"] = Median(latencyMs);
  double worst = 0;
  for (double v : latencyMs) worst = std::max(worst, v);
  state.counters["worst_ms"] = worst;
  state.counters["call_median_ms"] = Median(callMs);
  double callWorst = 0;
  for (double v : callMs) callWorst = std::max(callWorst, v);
  state.counters["call_worst_ms"] = callWorst;
  state.counters["changes"] = static_cast<double>(latencyMs.size());
}

// ---- what the host adds ---------------------------------------------------------------------------------
void CalibrateSleep(benchmark::State& state) {
  World w(On(kPlatform9x));
  const DWORD ms = static_cast<DWORD>(state.range(0));
  Recorder rec;
  for (auto _ : state) rec.Measure(state, w, [&] { Sleep(ms); });
  rec.Report(state);
}

// One read that times out after 51 ms on the line port.
void CalibrateSilentRead(benchmark::State& state) {
  World w(On(kPlatform9x));
  kav::CComPort port(kPort);
  if (!port.Open()) state.SkipWithError("the port did not open");
  port.ApplySilenceTimeouts();
  Recorder rec;
  for (auto _ : state) {
    std::uint8_t b = 0;
    std::uint32_t got = 0;
    rec.Measure(state, w, [&] { port.Read(&b, 1, &got); });
  }
  port.Close();
  rec.Report(state);
}

#define KAV_TIMED(b, iters) b->Iterations(iters)->UseManualTime()->Unit(benchmark::kMillisecond)

KAV_TIMED(BENCHMARK(WaitUnanswered), 2);
KAV_TIMED(BENCHMARK(WaitReadAllExport), 2);
KAV_TIMED(BENCHMARK(WaitReadAllDriver), 2);
KAV_TIMED(BENCHMARK_CAPTURE(DirectIOEx64K, inproc, kPlatform9x), 2);
KAV_TIMED(BENCHMARK_CAPTURE(DirectIOEx64K, nt, kPlatformNt), 5);
KAV_TIMED(BENCHMARK_CAPTURE(Scan64K, first_4k, false), 2);
KAV_TIMED(BENCHMARK_CAPTURE(Scan64K, first_16, true), 2);
BENCHMARK_CAPTURE(TraceLine, count, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(TraceLine, dump64, true)->Unit(benchmark::kMicrosecond);
KAV_TIMED(BENCHMARK_CAPTURE(TracedIo, write_off, false, false), 2000);
KAV_TIMED(BENCHMARK_CAPTURE(TracedIo, write_on, true, false), 2000);
KAV_TIMED(BENCHMARK_CAPTURE(TracedIo, read_off, false, true), 2000);
KAV_TIMED(BENCHMARK_CAPTURE(TracedIo, read_on, true, true), 2000);
KAV_TIMED(BENCHMARK_CAPTURE(TraceRotation, rotating, true), 300);
KAV_TIMED(BENCHMARK_CAPTURE(TraceRotation, plain, false), 300);
KAV_TIMED(BENCHMARK(TracedGetStatusChange), 20);
KAV_TIMED(BENCHMARK(TracedDirectIO16), 10);
BENCHMARK_CAPTURE(Freshness, inproc, kPlatform9x)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Freshness, nt, kPlatformNt)->Iterations(1)->Unit(benchmark::kMillisecond);
KAV_TIMED(BENCHMARK(CalibrateSleep)->Arg(1)->Arg(10)->Arg(100), 20);
KAV_TIMED(BENCHMARK(CalibrateSilentRead), 20);

}  // namespace
