// The status monitor: one worker thread for each configured port, and the
// configuration itself (a port list from the command line or the registry).
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "monitor/port_worker.h"
#include "port/port_names.h"
#include "trace/trace_config.h"

namespace kav::mon {

// The registry key and value that list the ports to serve.
inline constexpr const char* kConfigKey = kFixedKey;
inline constexpr char kPortsValue[] = "Ports";
// Beside it, the address of the metrics endpoint (KavStmMon --metrics).
inline constexpr char kMetricsAddressValue[] = "MetricsAddress";

// ValidPortName: port/port_names.h.

// Names separated by commas, semicolons, blanks or zero bytes (so that a
// REG_MULTI_SZ reads as well as a REG_SZ). False, with a message, for a bad
// or repeated name or an empty list.
bool ParsePortList(const std::string& text, std::vector<std::string>& ports, std::string& error);

// The Ports value under HKEY_LOCAL_MACHINE\Software\KAVRO\ZU ORB (REG_SZ,
// REG_EXPAND_SZ or REG_MULTI_SZ, at most 4096 bytes). False when the key or
// the value is missing (error empty) or the list is bad (error says why).
bool ReadRegistryPorts(std::vector<std::string>& ports, std::string& error);

// The MetricsAddress value under the same key (REG_SZ), as written. False
// when it is missing (error empty) or not a short text (error says why).
bool ReadRegistryMetricsAddress(std::string& text, std::string& error);

class Monitor {
 public:
  explicit Monitor(std::vector<std::string> ports, Timing timing = {}, PortWorker::LogFn log = nullptr);
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Every worker builds its port's block from `recipe` while none exists
  // (before Start()).
  void CreateBlocksFrom(const BlockRecipe& recipe);

  // Every worker looks for blocks as a session-0 service does (before Start()).
  void LookAsSessionZero();
  // Session changes are told (SessionsChanged): the workers read the list
  // of sessions again only then, or every `fallbackMs` (before Start()).
  void TrustSessionNotices(DWORD fallbackMs);
  // A session began or ended: every worker looks at the namespaces at its
  // next pass (any thread, while the monitor runs).
  void SessionsChanged();

  // Every worker reports its events to `sink` (before Start(); the sink
  // outlives the monitor). The monitor's own start and stop are the caller's.
  void ReportTo(EventSink* sink);

  // One thread per port, each running its worker's Step() until Stop().
  void Start();
  // Asks every worker to end after its current pass, waits for them, and
  // lets go of every port and block.
  void Stop();

  std::size_t Size() const { return workers_.size(); }
  const PortWorker& Worker(std::size_t i) const { return *workers_[i]; }

 private:
  std::vector<std::unique_ptr<PortWorker>> workers_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  HANDLE stopEvent_ = nullptr;  // set by Stop: ends the workers' waits for the line
};

}  // namespace kav::mon
