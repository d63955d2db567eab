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

namespace kav::mon {

// The registry key and value that list the ports to serve.
inline constexpr char kConfigKey[] = "Software\\KAVRO\\ZU ORB";
inline constexpr char kPortsValue[] = "Ports";

// A port name the monitor takes: a driver prefix (COM, LPT, ZURID or NET, as the
// port factory knows them) followed by letters and digits only, at most 109
// characters in all. The name becomes part of kernel object names and of the
// device path that the driver opens, so nothing else gets through.
bool ValidPortName(const std::string& name);

// Names separated by commas, semicolons, blanks or zero bytes (so that a
// REG_MULTI_SZ reads as well as a REG_SZ). False, with a message, for a bad
// or repeated name or an empty list.
bool ParsePortList(const std::string& text, std::vector<std::string>& ports, std::string& error);

// The Ports value under HKEY_LOCAL_MACHINE\Software\KAVRO\ZU ORB (REG_SZ,
// REG_EXPAND_SZ or REG_MULTI_SZ, at most 4096 bytes). False when the key or
// the value is missing (error empty) or the list is bad (error says why).
bool ReadRegistryPorts(std::vector<std::string>& ports, std::string& error);

class Monitor {
 public:
  explicit Monitor(std::vector<std::string> ports, Timing timing = {}, PortWorker::LogFn log = nullptr);
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Every worker builds its port's block from `recipe` while none exists
  // (before Start()).
  void CreateBlocksFrom(const BlockRecipe& recipe);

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
};

}  // namespace kav::mon
