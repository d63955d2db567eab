/*
 * Builds the simulated machine a bench runs on and turns what happens there into figures. World
 * sets up the simulation, the library, the port and, on the NT path, a Monitor whose thread polls
 * the shared block and answers requests in it. A measured call lies between two Snapshots; Between
 * subtracts them into a Call with its time, floor and costs, and Recorder condenses the calls into
 * counters. World has to outlive its measurements, since snapshots read the port's account and the
 * simulation's counters, which World resets when it begins and ends.
 */
#include "bench/bench_support.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "KavLoif.h"
#include "base/platform_id.h"
#include "base/product_key.h"
#include "commem/block_view.h"
#include "commem/handoff.h"
#include "commem/status_record.h"
#include "engine/port_session.h"
#include "interface/entry_list.h"
#include "interface/module.h"
#include "port/port.h"
#include "sim/model_scripts.h"
#include "sim/sim.h"
#include "sim/sim_files.h"
#include "sim/sim_registry.h"

namespace kavbench {

double ThreadCpuUs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

// Sorts its own copy, so the caller's order stays. An even count averages the middle two: 1, 2, 4,
// 10 gives 3. An empty list gives 0.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// ---- the monitor thread ------------------------------------------------------------
Monitor::Monitor(const std::string& block, const std::string& port, std::uint32_t viewSize) : port_(port) {
  mapping_ = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, block.c_str());
  if (mapping_) view_ = static_cast<std::uint8_t*>(MapViewOfFile(mapping_, FILE_MAP_ALL_ACCESS, 0, 0, viewSize));
  size_ = viewSize;
  if (!view_) {
    std::fprintf(stderr, "monitor: no block %s\n", block.c_str());
    std::abort();
  }
  // Started last, because Run reads view_ and size_ at once.
  thread_ = std::thread([this] { Run(); });
}

// The thread is joined before the view goes: Run and Serve read and write through it until they
// return.
Monitor::~Monitor() {
  stop_ = true;
  thread_.join();
  UnmapViewOfFile(view_);
  CloseHandle(mapping_);
}

// The status bytes go in before the state, so that a reader who sees ST_DATA_READY finds the new
// status. Index 7 is the last one written, hence the size test.
void Monitor::Post(std::uint8_t byte4) {
  const kav::BlockView v(view_, size_);
  const kav::Area reply = kav::StatusReplyArea(v);
  if (reply.size > 7) {
    reply.data[4] = byte4;
    reply.data[5] = reply.data[6] = reply.data[7] = 0;
  }
  v.SetState(kav::ST_DATA_READY);
}

void Monitor::Run() {
  const kav::BlockView v(view_, size_);
  while (!stop_) {
    const std::uint16_t r = v.RequestFlags();
    // While answering is off, a request stays in the block untouched and is served on the first
    // look after it is switched on again.
    if (r != 0 && answering_) Serve(r);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

namespace {

// An auxiliary buffer as the monitor maps it.
struct Aux {
  HANDLE h = nullptr;
  std::uint8_t* p = nullptr;
  Aux(const char* prefix, const std::string& port, std::uint32_t size) {
    // Without a length nothing is opened and p stays null, which keeps Serve on the block's own
    // areas.
    if (size == 0) return;
    const std::string name = prefix + port;
    h = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name.c_str());
    if (h) p = static_cast<std::uint8_t*>(MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, size));
  }
  ~Aux() {
    if (p) UnmapViewOfFile(p);
    if (h) CloseHandle(h);
  }
};

}  // namespace

// Collects in `done` the bits it has dealt with. Detach goes along with any other request, but the
// rest form one chain: if direct I/O and reset are both set, reset stays pending until the next
// look.
void Monitor::Serve(std::uint16_t r) {
  using namespace kav;
  const BlockView v(view_, size_);
  std::uint16_t done = 0;
  if (r & REQ_DETACH) done |= REQ_DETACH;
  if (r & (REQ_DIRECT_IO | REQ_DIRECT_IO_EX)) {
    const bool ex = (r & REQ_DIRECT_IO_EX) != 0;
    std::uint32_t sendLen = v.U8(ofs::SendLength), want = v.U8(ofs::RecvLength);
    // 255 is the most that a one-byte length can ask for.
    const std::uint8_t* send = v.At(ofs::SendData, 255).data;
    std::uint8_t* recv = v.At(ofs::RecvData, 255).data;
    const std::uint32_t largeSend = ex ? v.U32(ofs::LargeSendLength) : 0;
    const std::uint32_t largeRecv = ex ? v.U32(ofs::LargeRecvLength) : 0;
    Aux wbuf(VQL_WRITE_BUFFER_PREFIX, port_, largeSend), rbuf(VQL_READ_BUFFER_PREFIX, port_, largeRecv);
    // The large length counts only if its buffer could be mapped; otherwise the one-byte length
    // and the block's area remain in use.
    if (largeSend && wbuf.p) {
      sendLen = largeSend;
      send = wbuf.p;
    }
    if (largeRecv && rbuf.p) {
      want = largeRecv;
      recv = rbuf.p;
    }
    // Bounded by both sides: 16 bytes sent with room for 10 give 10 back. Each is one higher, 0x41
    // becoming 0x42, and 0xFF wraps to 0.
    const std::uint32_t n = std::min(sendLen, want);
    for (std::uint32_t i = 0; i < n; ++i) recv[i] = static_cast<std::uint8_t>(send[i] + 1);
    if (largeRecv && rbuf.p)
      v.SetU32(ofs::LargeRecvLength, n);
    else
      v.SetU8(ofs::RecvLength, static_cast<std::uint8_t>(n));
    // Both direct I/O bits and their modifiers are cleared together, whichever were set, so that
    // no modifier is left over for a later request.
    done |= REQ_DIRECT_IO | REQ_DIRECT_IO_EX | REQ_UNTIL_NUL | REQ_NO_PRELUDE;
  } else if (r & REQ_ENABLE_ASB) {
    const Area reply = StatusReplyArea(v);
    if (reply.size > 7) {
      reply.data[4] = 0x14;
      reply.data[5] = reply.data[6] = reply.data[7] = 0;
    }
    v.SetState(ST_DATA_READY);
    done |= REQ_ENABLE_ASB;
  } else if (r & REQ_RTS_OFFLINE) {
    const Area reply = RtsReplyArea(v);
    if (reply.size > 4) reply.data[4] = 0x16;
    done |= REQ_RTS_OFFLINE;
  } else if (r & REQ_RESET) {
    done |= REQ_RESET;
  } else if (r & REQ_CANCEL_ERROR) {
    done |= REQ_CANCEL_ERROR;
  }
  // The result is written before the request bits are cleared, so whoever waits for the clearing
  // finds it in place. A detach alone leaves the result code as it was.
  if (done & ~REQ_DETACH) v.SetI32(ofs::ResultCode, 0);
  if (done) {
    v.ClearRequest(done);
    ++served_;
  }
}

// ---- the machine ------------------------------------------------------------------------
namespace {
const std::string kFixedKey = std::string("HKEY_LOCAL_MACHINE\\") + kav::kProductKey;
}

// The order matters: the platform id is set in the simulation before RecordPlatformId asks for it,
// and the monitor starts last because it aborts when the block does not exist yet.
World::World(const WorldOptions& o) : o_(o) {
  sim::Reset();
  sim::UseRealClock();
  sim::SetPlatformId(o.platform);
  kav::RecordPlatformId();
  kav::AdaptiveReadConstant.store(1);  // as in a freshly loaded library
  if (o.trace) {
    sim::MakeDirectory("C:\\Logs");
    sim::SetRegString(kFixedKey, "LogPath", "C:\\Logs");
    sim::SetRegDword(kFixedKey, "LogLevel", 0x10);
    sim::SetRegDword(kFixedKey, "MaxLogSize", o.maxLogKb);
  }
  kav::TheApp().InitInstance();  // what DllMain does at process attach
  port_ = LinePort::Add(kPort, o.baud);
  if (kavtest::ModelProfile{}.Create(kPort) != VQL_OK) {
    std::fprintf(stderr, "cannot create the block\n");
    std::abort();
  }
  record_.assign(Entry().RecordSize + 16, 0);
  if (o.platform == kPlatformNt && o.monitor) monitor_ = std::make_unique<Monitor>(kBlock, kPort, Entry().ViewSize);
}

// A bench may have silenced the monitor, so it answers again and lives until both delete calls are
// through; a request they post can then still be served.
World::~World() {
  if (monitor_) monitor_->SetAnswering(true);
  VQLSCNDeleteComMem(kPort);
  VQLDeleteComMemory(kBlock);
  monitor_.reset();
  kav::TheApp().ExitInstance();
  sim::Reset();
}

kav::ComMemEntry& World::Entry() const { return *kav::FindPortEntry(kPort); }

void World::Warm() {
  VQLGetStatus(kPort, 0, Record());
  if (o_.platform != kPlatformNt) VQLGetStatus(kPort, 0, Record());
}

void World::ClosePort() {
  if (kav::SessionOf(Entry()).portOpen) kav::ClosePortDriver(Entry());
}

// ---- measuring ---------------------------------------------------------------------------
namespace {
// The scope puts the allocations made while gathering the counts down to the bench, not the
// library.
void TakeCounts(World& w, Snapshot& s) {
  NotTheLibrary bench;
  s.news = ThisThreadNews();
  s.sleptMs = sim::SleptMs();
  s.sleeps = sim::SleepCalls();
  s.line = w.Port().Account();
  s.heap = sim::CallsOf("GlobalAlloc") + sim::CallsOf("LocalAlloc");
}
}  // namespace

Snapshot TakeBefore(World& w) {
  Snapshot s;
  TakeCounts(w, s);
  s.cpuUs = ThreadCpuUs();
  s.us = NowUs();
  return s;
}

// Mirrors TakeBefore, so the CPU interval slightly encloses the wall interval; a very short busy
// call can therefore show a little over 100 percent.
Snapshot TakeAfter(World& w) {
  Snapshot s;
  s.us = NowUs();
  s.cpuUs = ThreadCpuUs();
  TakeCounts(w, s);
  return s;
}

Call Between(const Snapshot& a, const Snapshot& b) {
  Call c;
  c.ms = (b.us - a.us) / 1000.0;
  const LineAccount line = b.line - a.line;
  // The floor is the time slept plus the line's own: 10 ms of sleep and 2000 us on the line make
  // 12 ms, so a call of 12.5 ms is 500 us over.
  c.floorMs = static_cast<double>(b.sleptMs - a.sleptMs) + line.FloorUs() / 1000.0;
  c.cpuMs = (b.cpuUs - a.cpuUs) / 1000.0;
  c.heap = static_cast<double>(b.heap - a.heap);
  // The blocks GlobalAlloc and LocalAlloc hand out are counted as heap above.
  c.news = static_cast<double>(b.news.library - a.news.library) - c.heap;
  c.sleeps = static_cast<double>(b.sleeps - a.sleeps);
  c.bytes = static_cast<double>(line.bytesIn + line.bytesOut);
  return c;
}

void Recorder::Report(benchmark::State& state) const {
  if (calls_.empty()) return;
  std::vector<double> ms, floor, ratio, over;
  double worst = 0, worstRatio = 0, cpu = 0, wall = 0, heap = 0, news = 0, sleeps = 0, bytes = 0;
  for (const Call& c : calls_) {
    ms.push_back(c.ms);
    floor.push_back(c.floorMs);
    over.push_back((c.ms - c.floorMs) * 1000.0);
    worst = std::max(worst, c.ms);
    // A call without sleep or line time has no floor to divide by; it is left out of the ratios,
    // and both ratio counters are absent if no call has one.
    if (c.floorMs > 0) {
      ratio.push_back(c.ms / c.floorMs);
      worstRatio = std::max(worstRatio, c.ms / c.floorMs);
    }
    cpu += c.cpuMs;
    wall += c.ms;
    heap += c.heap;
    news += c.news;
    sleeps += c.sleeps;
    bytes += c.bytes;
  }
  const double n = static_cast<double>(calls_.size());
  state.counters["median_ms"] = Median(ms);
  state.counters["worst_ms"] = worst;
  state.counters["floor_ms"] = Median(floor);
  state.counters["over_us"] = Median(over);
  if (!ratio.empty()) {
    state.counters["ratio"] = Median(ratio);
    state.counters["worst_ratio"] = worstRatio;
  }
  // Total CPU over total time, so long calls weigh more: 1 ms in 10 and 1 ms in 90 give 2 percent.
  state.counters["cpu_pct"] = wall > 0 ? 100.0 * cpu / wall : 0;
  state.counters["heap"] = heap / n;
  state.counters["cxx_new"] = news / n;
  state.counters["sleeps"] = sleeps / n;
  state.counters["bytes"] = bytes / n;
  state.counters["calls"] = n;
}

}  // namespace kavbench
