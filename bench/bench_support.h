// What every bench shares: one simulated machine with the library loaded as
// the DLL loads it, a printer on a line-rate serial port, a monitor thread
// for the Windows NT path, and the bookkeeping that turns a run into times,
// floors and costs.
#pragma once

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/line_port.h"
#include "commem/entry.h"
#include "platform/win32.h"

namespace kavbench {

inline constexpr char kPort[] = "COM7";
inline constexpr char kBlock[] = VQL_BLOCK_PREFIX "COM7";
inline constexpr DWORD kPlatformNt = 2;
inline constexpr DWORD kPlatform9x = 1;

// Bytes that are none of the printer's commands: letters from `first` on.
inline std::vector<std::uint8_t> Payload(std::size_t n, std::uint8_t first = 0x41) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(first + i % 26);
  return v;
}

// ---- allocations ---------------------------------------------------------------
// The benches replace the global operator new (alloc_count.cpp). While a
// thread counts, every allocation it makes is put down either to the
// simulation (made while the thread holds the simulation's lock, or inside a
// line port or the bench's own helpers) or to the library (everything else;
// the blocks that GlobalAlloc and LocalAlloc hand out are counted apart by
// the simulation and taken off again).
struct NewCounts {
  std::uint64_t library = 0;
  std::uint64_t simulation = 0;
};
void CountNewOnThisThread(bool on);
NewCounts ThisThreadNews();
// Allocations inside such a scope belong to the bench, not the library.
class NotTheLibrary {
 public:
  NotTheLibrary();
  ~NotTheLibrary();
  NotTheLibrary(const NotTheLibrary&) = delete;
  NotTheLibrary& operator=(const NotTheLibrary&) = delete;
};

// ---- CPU ------------------------------------------------------------------------
double ThreadCpuUs();  // CLOCK_THREAD_CPUTIME_ID of the calling thread

// ---- the machine -------------------------------------------------------------------
// The NT path's other side: a thread that maps the block as another process
// would and serves its requests, looking every 200 microseconds. It answers
// direct I/O with each byte sent plus one (through the large buffers too),
// arming with the four-byte status 14 00 00 00 posted in the status reply
// area, the real-time request with the status byte 0x16, and acknowledges
// reset, cancel and detach. It never calls the simulation's Sleep, so the
// library's sleeps are the only ones the simulation counts.
class Monitor {
 public:
  Monitor(const std::string& block, const std::string& port, std::uint32_t viewSize);
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;
  void SetAnswering(bool on) { answering_ = on; }
  // Posts a status as the monitor does after an automatic status arrived.
  void Post(std::uint8_t byte4);
  std::uint64_t Served() const { return served_; }

 private:
  void Run();
  void Serve(std::uint16_t requests);
  std::string port_;
  HANDLE mapping_ = nullptr;
  std::uint8_t* view_ = nullptr;
  std::uint32_t size_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> answering_{true};
  std::atomic<std::uint64_t> served_{0};
  std::thread thread_;
};

struct WorldOptions {
  DWORD platform = kPlatform9x;
  DWORD baud = 9600;
  bool trace = false;        // port tracing on (LogLevel 0x10) into C:\Logs
  std::uint32_t maxLogKb = 5120;
  bool monitor = true;       // NT: start the monitor thread
};

// A fresh simulation (real clock) with the library initialised as the DLL
// initialises it, the printer on kPort and the block of kPort created with
// the printer model's scripts.
class World {
 public:
  explicit World(const WorldOptions& o = {});
  ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  kav::ComMemEntry& Entry() const;
  std::uint8_t* Record() { return record_.data(); }
  LinePort& Port() { return *port_; }
  Monitor* Mon() { return monitor_.get(); }
  const WorldOptions& Options() const { return o_; }

  // Opens the port and arms automatic status (in-process), or arms it (NT),
  // and reads away what the printer has sent: the state of a running monitor.
  void Warm();
  // Closes the in-process driver, so that the next request opens the port.
  void ClosePort();

 private:
  WorldOptions o_;
  std::shared_ptr<LinePort> port_;
  std::unique_ptr<Monitor> monitor_;
  std::vector<std::uint8_t> record_;
};

// ---- measuring -------------------------------------------------------------------
// Everything a floor and a cost are made of, at one moment.
struct Snapshot {
  double us = 0;
  double cpuUs = 0;
  std::uint64_t sleptMs = 0;
  std::uint64_t sleeps = 0;
  LineAccount line;
  std::uint64_t heap = 0;  // GlobalAlloc and LocalAlloc calls
  NewCounts news;
};
// Before a call the clock is read last, after it first, so that taking the
// snapshot costs the call nothing.
Snapshot TakeBefore(World& w);
Snapshot TakeAfter(World& w);

struct Call {
  double ms = 0;
  double floorMs = 0;
  double cpuMs = 0;
  double heap = 0;
  double news = 0;  // the library's C++ allocations
  double sleeps = 0;
  double bytes = 0;  // bytes on the line, both ways
};
Call Between(const Snapshot& a, const Snapshot& b);

// Collects the calls of one benchmark and reports them as counters:
// median_ms, worst_ms, floor_ms (the median of the calls' floors), ratio (the
// median of measured / floor) and worst_ratio, over_us (the median of
// measured - floor), cpu_pct (the caller's CPU time as a share of one core),
// heap and cxx_new (allocations per call), sleeps (per call).
class Recorder {
 public:
  void Add(const Call& c) { calls_.push_back(c); }
  // Times `f` between two snapshots, tells the benchmark the time, and keeps the call.
  template <class F>
  void Measure(benchmark::State& state, World& w, F&& f) {
    CountNewOnThisThread(true);
    const Snapshot a = TakeBefore(w);
    f();
    const Snapshot b = TakeAfter(w);
    CountNewOnThisThread(false);
    const Call c = Between(a, b);
    state.SetIterationTime(c.ms / 1000.0);
    Add(c);
  }
  void Report(benchmark::State& state) const;
  const std::vector<Call>& Calls() const { return calls_; }

 private:
  std::vector<Call> calls_;
};

double Median(std::vector<double> v);

}  // namespace kavbench
