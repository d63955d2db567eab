// What the monitor tells a fleet's monitoring system about its ports. Each
// worker copies the facts of its port into a plain snapshot at the end of
// every pass and hands it over under a mutex that it takes only for that copy
// (never while it talks to the printer); the endpoint renders the snapshots
// as the Prometheus text exposition (format 0.0.4) or as JSON.
// docs/monitor.md lists every metric and every JSON field.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "KavLoifStatus.h"
#include "monitor/port_state.h"

namespace kav::mon {

// The kinds of request a worker serves, as metric labels.
enum class RequestKind : std::uint8_t { Reset, CancelError, Arm, RealTime, DirectIO, DirectIOLarge, ReleasePort };
inline constexpr std::size_t kRequestKinds = 7;

// A request's result (VQL_OK or a VQL_ERR_* code) as a metric label: "ok",
// "failed", "unavailable", "paper_out", "busy", "no_buffer", else "other".
// -4 of a direct exchange is its time-out (the send or the reply did not make
// it in time), not a busy port: "timed_out".
inline constexpr std::size_t kResultLabels = 8;
std::size_t ResultIndex(RequestKind kind, int result);

// Upper bounds of the request duration histogram, in milliseconds. The
// worker's clock moves in steps of about 16 ms on Windows, so the finest
// bucket is no finer than that.
inline constexpr std::array<std::uint32_t, 10> kDurationBucketsMs = {10, 25, 50, 100, 250, 500, 1000, 2500, 5000, 10000};

struct DurationHistogram {
  std::array<std::uint64_t, kDurationBucketsMs.size() + 1> counts{};  // per bucket; the last one is +Inf
  std::uint64_t sumMs = 0;
  void Add(std::uint32_t ms);
  std::uint64_t Count() const;
};

struct RequestStats {
  std::array<std::array<std::uint64_t, kResultLabels>, kRequestKinds> served{};
  std::array<DurationHistogram, kRequestKinds> duration{};
  void Add(RequestKind kind, int result, std::uint32_t ms);
};

// The printer's state in a status record by the meanings of the block's
// profile (KavLoifStatus.h), as kavstat decodes it. False, with every field
// unknown, without meanings (MeaningsOf in monitor/block_meanings.h decides which a block
// has) or when they find no report in the record.
bool DecodeRecord(const std::vector<std::uint8_t>& meanings, const std::vector<std::uint8_t>& record, KavStatus& out);
const char* PaperLabel(int paper);  // "ok", "near_end", "out"; nullptr while unknown

// One port, as its worker last published it.
struct PortSnapshot {
  std::string port;
  bool exclusive = true;         // false: another monitor serves the port
  bool served = false;           // a block is taken up
  bool portOpen = false;
  bool portFails = false;        // the port did not open at the last try (status: -2, VQL_ERR_UNAVAILABLE)
  bool offline = false;          // the port shows the printer not ready
  bool statusAvailable = false;  // a status is posted (ST_NO_STATUS down)
  std::vector<std::uint8_t> meanings;  // of the block's profile; empty: the record is not decoded
  std::vector<std::uint8_t> record;    // the last status posted (the status reply area's bytes)
  bool answered = false;         // the printer has answered since the block was taken up
  std::uint32_t lastAnswerTick = 0;
  std::uint64_t statusChanges = 0, losses = 0, recoveries = 0, scanTransfers = 0;
  RequestStats requests;
  bool lost = false;              // lost, and not heard since ("no status" until it answers)
  std::string lastLoss;           // why the printer was last lost ("the printer fell silent")
  std::uint32_t publishedTick = 0;  // when the worker published this snapshot
  PortHistory history;            // the slot's, not the worker's: filled by SnapshotSlot::Read
};

struct MonitorFacts {
  std::string version;
  double startTime = 0;  // seconds since 1970
};

// Prometheus text exposition of the monitor and its ports. `nowTick` is the
// workers' clock (GetTickCount) at the moment of the scrape.
std::string PrometheusText(const MonitorFacts& m, const std::vector<PortSnapshot>& ports, std::uint32_t nowTick);

// The same facts as one JSON document (version kStatusJsonVersion; 2: the
// tools' style, camelCase names and bytes as arrays of numbers).
inline constexpr int kStatusJsonVersion = 2;
std::string StatusJson(const MonitorFacts& m, const std::vector<PortSnapshot>& ports, std::uint32_t nowTick,
                       double nowTime);

// A worker's last snapshot, and the history of the port's state that the
// snapshots make. The worker publishes, any thread reads; both hold the
// mutex only for the copy (and the history's note of a change).
class SnapshotSlot {
 public:
  void Publish(PortSnapshot s) {
    const PortState state = PortStateOf(s);
    std::lock_guard<std::mutex> g(m_);
    history_.Note(state, s.publishedTick, s.losses, s.lastLoss);
    s_ = std::move(s);
  }
  PortSnapshot Read() const {
    std::lock_guard<std::mutex> g(m_);
    PortSnapshot s = s_;
    s.history = history_;
    return s;
  }

 private:
  mutable std::mutex m_;
  PortSnapshot s_;
  PortHistory history_;
};

}  // namespace kav::mon
