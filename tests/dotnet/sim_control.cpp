// The test-only control of libkavloif_sim.so, the library's exports over the
// simulation as a Linux shared library, for the .NET suite under mono: a
// simulated serial port with the printer model behind it, the printer's
// state, and a status monitor (the monitor's own core, on threads of this
// process) that the suite starts, stops and starts again.
//
// Plain C functions, since the suite reaches them by P/Invoke. Every call
// takes the simulation's device lock where the printer is touched, as the
// monitor's threads talk to it meanwhile; the printer table and the monitor
// have their own lock, as the suite's threads and finalizers may call in.
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "KavLoif.h"
#include "commem/object_namespace.h"
#include "monitor/companion_publisher.h"
#include "monitor/monitor.h"
#include "sim/printer_model.h"
#include "sim/sim.h"
#include "sim/sim_devices.h"
#include "base/platform_id.h"

namespace {

struct State {
  std::mutex m;
  std::map<std::string, std::shared_ptr<sim::PrinterModel>> printers;
  std::unique_ptr<kav::mon::Monitor> monitor;
  // The records of a monitor that died: "serving", with a life sign that nobody renews.
  std::vector<std::unique_ptr<kav::mon::CompanionPublisher>> dead;
};

State& Here() {
  static State s;
  return s;
}

// The product's waits, but quick to attach and detach, so that a restart of
// the monitor takes a fraction of a second rather than seconds.
kav::mon::Timing QuickTiming() {
  kav::mon::Timing t;
  t.AttachPoll = 10;
  t.DetachGrace = 200;
  t.NamespaceLook = 200;
  t.ResetSettle = 1000;
  t.ScanTakeWait = 400;
  return t;
}

std::shared_ptr<sim::PrinterModel> Find(State& s, const char* port) {
  if (!port) return nullptr;
  const auto it = s.printers.find(port);
  return it == s.printers.end() ? nullptr : it->second;
}

}  // namespace

extern "C" {

// A fresh simulation on Windows NT (platform id 2) with the real clock (the
// monitor runs on threads of its own): no port, no printer, no monitor.
__attribute__((visibility("default"))) void KavSimReset() {
  State& s = Here();
  std::lock_guard<std::mutex> g(s.m);
  s.monitor.reset();
  s.dead.clear();
  s.printers.clear();
  sim::Reset();
  sim::UseRealClock();
  sim::SetPlatformId(2);
  kav::RecordPlatformId();
}

// A serial port `port` with the printer model behind it. 0, or -1 when the
// name is taken.
__attribute__((visibility("default"))) int KavSimAddPrinter(const char* port) {
  State& s = Here();
  std::lock_guard<std::mutex> g(s.m);
  if (!port || Find(s, port)) return -1;
  auto device = sim::AddSerialPort(port);
  auto printer = std::make_shared<sim::PrinterModel>();
  device->Attach(printer);
  s.printers[port] = printer;
  return 0;
}

// Sets one condition of the printer: "paper-out", "near-end", "cover-open",
// "offline" or "error". 0, or -1 for an unknown port or condition.
__attribute__((visibility("default"))) int KavSimSetPrinter(const char* port, const char* condition, int on) {
  State& s = Here();
  std::lock_guard<std::mutex> g(s.m);
  const auto printer = Find(s, port);
  if (!printer || !condition) return -1;
  const std::string c = condition;
  auto lock = sim::DeviceLock();
  if (c == "paper-out") printer->SetPaperOut(on != 0);
  else if (c == "near-end") printer->SetPaperNearEnd(on != 0);
  else if (c == "cover-open") printer->SetCoverOpen(on != 0);
  else if (c == "offline") printer->SetOffline(on != 0);
  else if (c == "error") printer->SetError(on != 0);
  else return -1;
  return 0;
}

// Starts a monitor serving `ports` (separated by commas). 0; -1 while one
// runs or for a bad list.
__attribute__((visibility("default"))) int KavSimStartMonitor(const char* ports) {
  State& s = Here();
  std::lock_guard<std::mutex> g(s.m);
  if (s.monitor || !ports) return -1;
  std::vector<std::string> list;
  std::string error;
  if (!kav::mon::ParsePortList(ports, list, error)) return -1;
  s.dead.clear();  // the new monitor takes the dead one's records over
  s.monitor = std::make_unique<kav::mon::Monitor>(std::move(list), QuickTiming());
  s.monitor->Start();
  return 0;
}

// Stops the monitor as a stopped service does: its workers end and let go of
// the ports; its companion record stops showing life. Nothing when none runs.
__attribute__((visibility("default"))) void KavSimStopMonitor() {
  State& s = Here();
  std::lock_guard<std::mutex> g(s.m);
  s.monitor.reset();
}

// The monitor dies, as a process that is killed: nobody serves the ports of
// `ports` any more, while their records still say "serving" and their life
// signs go stale, so that the library judges the monitor gone. 0, or -1 for
// a bad list or a record that could not be made.
__attribute__((visibility("default"))) int KavSimKillMonitor(const char* ports) {
  State& s = Here();
  std::lock_guard<std::mutex> g(s.m);
  std::vector<std::string> list;
  std::string error;
  if (!ports || !kav::mon::ParsePortList(ports, list, error)) return -1;
  s.monitor.reset();
  for (const std::string& port : list) {
    auto record = std::make_unique<kav::mon::CompanionPublisher>();
    if (!record->Open(kav::ObjectNamespace{}, VQL_BLOCK_PREFIX + port)) return -1;
    s.dead.push_back(std::move(record));
  }
  return 0;
}

}  // extern "C"
