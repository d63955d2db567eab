// The soak's driver (kavsoak drive, see kavsoak.cpp): starts the
// applications and the status monitor, disturbs the printer simulator's ports
// for the run's length, kills the monitor now and then (no clean stop) and
// starts a new one while the applications work, samples every child's handle
// count, and writes RUNDIR\driver.txt and RUNDIR\phases.txt.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "KavLoif.h"
#include "platform/win32.h"
#include "tests/soak/soak_shared.h"
#include "tests/system/prnsim_client.h"
#include "tests/system/process_util.h"
#include "tests/system/wine_settings.h"

namespace soak {
namespace {

using systest::ReadText;

constexpr char kNetPort[] = "NET1";  // the network printer of the in-process application A3

// The printer simulator's control file and log for one port (tests/prnsim),
// read from where the last look ended: the log grows by megabytes.
class Sim {
 public:
  explicit Sim(std::string port) : port_(std::move(port)) { base_ = systest::SimBase(port_); }
  bool Present() const { return !base_.empty(); }

  // Appends the lines and waits until the simulator has applied them.
  bool Command(const std::string& lines, DWORD timeoutMs = 10000) {
    char tag[64];
    std::snprintf(tag, sizeof tag, "soak-%s-%u", port_.c_str(), ++marks_);
    if (!systest::WriteCommands(base_, lines, tag)) return false;
    const std::string want = std::string(" mark ") + tag + "\n";
    const DWORD start = GetTickCount();
    while (GetTickCount() - start < timeoutMs) {
      ReadMore();
      const std::size_t at = tail_.find(want);
      if (at != std::string::npos) {
        tail_.erase(0, at + want.size());
        return true;
      }
      // Keep only what could still hold the start of the mark.
      if (tail_.size() > 4096) tail_.erase(0, tail_.size() - 256);
      Sleep(5);
    }
    return false;
  }

 private:
  void ReadMore() {
    HANDLE h = CreateFileA((base_ + ".log").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return;
    LARGE_INTEGER at;
    at.QuadPart = offset_;
    SetFilePointerEx(h, at, nullptr, FILE_BEGIN);
    char buf[65536];
    DWORD n = 0;
    while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) {
      offset_ += n;
      tail_.append(buf, n);
      if (tail_.size() > (1u << 20)) tail_.erase(0, tail_.size() - 4096);
    }
    CloseHandle(h);
  }

  std::string port_, base_, tail_;
  long long offset_ = 0;
  unsigned marks_ = 0;
};

struct Child {
  std::string name, program, args, outPath;
  HANDLE process = nullptr;
  std::vector<std::pair<DWORD, DWORD>> handles;  // (ms since the start signal, count)
  std::vector<std::string> firstList, lastList;   // what those handles are, first and last sample
  DWORD exitCode = 0xFFFFFFFF;
  bool killed = false;      // still running at the end: killed then
  bool terminated = false;  // killed on purpose during the run (a monitor)

  // Starts it with its output going to its own file in the run directory.
  bool Start(const std::string& runDir) {
    outPath = runDir + "\\" + name + ".out";
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE out = CreateFileA(outPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE) return false;
    process = systest::Spawn(program, args, out);
    CloseHandle(out);
    return process != nullptr;
  }
  bool Said(const std::string& text) const { return ReadText(outPath).find(text) != std::string::npos; }
  bool WaitFor(const std::string& text, DWORD ms) const {
    const DWORD start = GetTickCount();
    do {
      if (Said(text)) return true;
      if (WaitForSingleObject(process, 20) == WAIT_OBJECT_0) return Said(text);
    } while (GetTickCount() - start < ms);
    return false;
  }
  bool Running() const { return process && WaitForSingleObject(process, 0) == WAIT_TIMEOUT; }
  void Kill() {
    TerminateProcess(process, kKilledExit);
    WaitForSingleObject(process, 5000);
  }
  void Finish(DWORD ms) {
    if (!process) return;
    if (WaitForSingleObject(process, ms) != WAIT_OBJECT_0) {
      Kill();
      killed = true;
    }
    GetExitCodeProcess(process, &exitCode);
  }
  static constexpr UINT kKilledExit = 99;
};

// The applications on Windows NT and their ports, all served by one monitor.
struct NtApplication {
  const char* name;
  const char* port;
};
const NtApplication kNtApplications[] = {{"B1", "COM7"}, {"B2", "COM7"}, {"B3", "COM8"}};
constexpr char kMonitorPrefix[] = "MON";  // MON1, then MON2 after the first kill, ...
bool IsMonitor(const Child& c) { return c.name.compare(0, std::size(kMonitorPrefix) - 1, kMonitorPrefix) == 0; }

// The monitor is killed first this long after the start, then every
// kKillEveryMs while kKillMarginMs of the run are left.
constexpr DWORD kFirstKillMs = 9000, kKillEveryMs = 14000, kKillMarginMs = 6000;
constexpr DWORD kSampleEveryMs = 10000;  // the handle counts of every child
constexpr DWORD kMonitorGraceS = 30;     // a monitor ends by itself this long after the applications

// One port's disturbances, over and over: a quiet stretch with scanner
// transfers in it (after which every application on the port must have
// succeeded at a status request and a direct exchange), then one fault.
struct Fault {
  const char* name;
  const char* on;
  const char* off;
  DWORD ms;
};
const Fault kFaults[] = {
    {"replug", "replug 2000", "", 3000},  // the device pulled out for 2 s and plugged in again
    {"line-drop", "dsr 0", "dsr auto", 2500},
    {"silent", "silent 1", "silent 0", 2500},
    {"off-line", "offline 1", "offline 0", 2500},
    {"late", "delay 1500", "delay 1", 3000},
    {"paper-out", "paper-out 1", "paper-out 0", 2500},
    {"cover-open", "cover 1", "cover 0", 2000},
    {"error", "error 1", "error 0", 2500},
    {"slow-bytes", "gap 4", "gap 0", 2500},
};
// A network printer's own: its connection reset, every reply cut by a
// reset, the packets lost both ways, closed, half-open, the printer gone
// from the network and back, and the faults of any printer.
const Fault kNetFaults[] = {
    {"conn-reset", "reset-conn", "", 1000},
    {"reset-mid-reply", "reset-mid-reply 1", "reset-mid-reply 0", 2500},
    {"silent", "silent 1", "silent 0", 2500},
    {"packets-lost", "drop 1", "drop 0", 2500},
    {"half-open", "half-open 1", "half-open 0", 2500},
    {"late", "delay 1500", "delay 1", 3000},
    {"vanished", "refuse 1\nreset-conn", "refuse 0", 2500},
    {"cover-open", "cover 1", "cover 0", 2000},
    {"conn-closed", "close-conn", "", 1000},
    {"slow-bytes", "gap 4", "gap 0", 2500},
};
constexpr DWORD kQuietMs = 6000;
const DWORD kScansAtMs[] = {1000, 2500, 4000};  // scanner transfers in each quiet stretch

struct PortPlan {
  std::string port;
  std::vector<std::string> workers;
  int firstFault = 0;
  const Fault* faults = kFaults;
  std::size_t faultKinds = std::size(kFaults);
  // Results, for driver.txt.
  unsigned scans = 0, quietStretches = 0, commandFailures = 0;
  std::vector<std::string> stalls;  // quiet stretches after which a worker had made no progress
  std::vector<unsigned> faultCounts;
  bool secondApplication = false;  // after each fault, another application builds the block anew
  unsigned secondApplications = 0;
};

class Driver {
 public:
  Driver(std::string runDir, DWORD seconds, DWORD logKb, bool monitor)
      : runDir_(std::move(runDir)), seconds_(seconds), logKb_(logKb), monitor_(monitor) {}
  int Run();

 private:
  void Phase(const std::string& port, const std::string& what) {
    char line[160];
    std::snprintf(line, sizeof line, "%lu %s %s\n", static_cast<unsigned long>(GetTickCount() - goAt_), port.c_str(),
                  what.c_str());
    EnterCriticalSection(&phaseLock_);
    if (phases_) {
      std::fputs(line, phases_);
      std::fflush(phases_);
    }
    LeaveCriticalSection(&phaseLock_);
  }
  const Stats* StatsOf(const std::string& worker) {
    for (std::size_t i = 0; i < statsNames_.size(); ++i)
      if (statsNames_[i] == worker) return stats_[i];
    return nullptr;
  }
  void Disturb(PortPlan& plan);
  void SecondApplication(PortPlan& plan);
  bool StartTraced(Child& c, const std::string& logDir, const std::string& readyText);
  bool StartMonitor(std::vector<Child>& children);
  bool RestartMonitor(std::vector<Child>& children);
  std::string MonitorPorts() const;

  std::string runDir_;
  DWORD seconds_, logKb_;
  bool monitor_;
  DWORD goAt_ = 0;
  std::atomic<DWORD> endAt_{0};  // the main thread ends the run early when a monitor does not start
  bool going_ = false;          // the start signal was given
  FILE* phases_ = nullptr;
  CRITICAL_SECTION phaseLock_;
  // Held from writing the fixed key to its deletion: no process but the one
  // being started may load the library meanwhile.
  CRITICAL_SECTION keyLock_;
  unsigned monitors_ = 0, monitorStartFailures_ = 0;
  std::vector<std::string> statsNames_;
  std::vector<const Stats*> stats_;
};

// Another application on the port while the soak's own work on (kavstat:
// it builds the port's block anew in the section they share, asks for the
// status and deletes its block), as a careless user's tool does. Whatever it
// reports, the applications' requests must never end with a false success.
void Driver::SecondApplication(PortPlan& plan) {
  // Under the key's lock: while a monitor starts, the fixed key is written,
  // and its output handle, inheritable, must not go to that monitor either.
  EnterCriticalSection(&keyLock_);
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE out = CreateFileA((runDir_ + "\\second-application.out").c_str(), FILE_APPEND_DATA,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  HANDLE process = out == INVALID_HANDLE_VALUE ? nullptr : systest::Spawn("kavstat.exe", plan.port + " status", out);
  if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
  LeaveCriticalSection(&keyLock_);
  if (!process) return;
  Phase(plan.port, "fault second-application");
  if (WaitForSingleObject(process, 30000) != WAIT_OBJECT_0) TerminateProcess(process, 99);
  CloseHandle(process);
  ++plan.secondApplications;
}

void Driver::Disturb(PortPlan& plan) {
  Sim sim(plan.port);
  unsigned counter = 0;
  std::size_t fault = static_cast<std::size_t>(plan.firstFault);
  auto command = [&](const std::string& c) {
    if (!sim.Command(c)) ++plan.commandFailures;
  };
  auto until = [&](DWORD t) {
    while (static_cast<LONG>(t - GetTickCount()) > 0 && static_cast<LONG>(endAt_ - GetTickCount()) > 0) Sleep(20);
  };
  while (static_cast<LONG>(endAt_ - GetTickCount()) > 0) {
    // Quiet: the applications must get through.
    const DWORD quietAt = GetTickCount();
    std::vector<Stats> before;
    for (const auto& w : plan.workers) before.push_back(*StatsOf(w));
    Phase(plan.port, "quiet");
    for (DWORD at : kScansAtMs) {
      until(quietAt + at);
      if (static_cast<LONG>(endAt_ - GetTickCount()) <= 0) break;
      const unsigned scan = ++counter;
      command(ScanCommand(scan));
      ++plan.scans;
      Phase(plan.port, "scan " + std::to_string(scan));
    }
    until(quietAt + kQuietMs);
    if (static_cast<LONG>(endAt_ - GetTickCount()) <= 0) break;
    ++plan.quietStretches;
    for (std::size_t i = 0; i < plan.workers.size(); ++i) {
      const Stats& now = *StatsOf(plan.workers[i]);
      const bool status = now.ok[kStatus] > before[i].ok[kStatus];
      const bool io = now.ok[kIo] + now.ok[kIoEx] > before[i].ok[kIo] + before[i].ok[kIoEx];
      if (!status || !io) {
        const std::string what = plan.workers[i] + " at " + std::to_string(GetTickCount() - goAt_) + " ms:" +
                                 (status ? "" : " no status") + (io ? "" : " no direct exchange");
        plan.stalls.push_back(what);
        Phase(plan.port, "stall " + what);
      }
    }
    // One fault, then the printer as it was.
    const Fault& f = plan.faults[fault % plan.faultKinds];
    ++plan.faultCounts[fault % plan.faultKinds];
    ++fault;
    command(f.on);
    Phase(plan.port, std::string("fault ") + f.name);
    until(GetTickCount() + f.ms);
    command(f.off);
    if (plan.secondApplication && static_cast<LONG>(endAt_ - GetTickCount()) > 0) SecondApplication(plan);
  }
  command("offline 0\ncover 0\npaper-out 0\nnear-end 0\nerror 0\nsilent 0\ndelay 1\ngap 0\ndsr auto");
  Phase(plan.port, "end");
}

bool Driver::StartTraced(Child& c, const std::string& logDir, const std::string& readyText) {
  CreateDirectoryA(logDir.c_str(), nullptr);
  if (!systest::SetTraceKey(logDir, 0x110, logKb_)) {
    std::printf("error: the trace key\n");
    return false;
  }
  if (!c.Start(runDir_)) {
    std::printf("error: %s did not start\n", c.name.c_str());
    return false;
  }
  if (!c.WaitFor(readyText, 60000)) {
    std::printf("error: %s did not say \"%s\":\n%s\n", c.name.c_str(), readyText.c_str(), ReadText(c.outPath).c_str());
    return false;
  }
  return true;
}

std::string Driver::MonitorPorts() const {
  std::string ports;
  for (const auto& a : kNtApplications)
    if (ports.find(a.port) == std::string::npos) ports += std::string(ports.empty() ? "" : " ") + a.port;
  return ports;
}

// A monitor of every NT port, MON<n>, tracing into a log directory of its
// own (a killed monitor's log may end inside a line). It ends by itself a
// little after the applications.
bool Driver::StartMonitor(std::vector<Child>& children) {
  Child c;
  c.name = kMonitorPrefix + std::to_string(++monitors_);
  c.program = "KavStmMon.exe";
  const DWORD left = going_ && static_cast<LONG>(endAt_ - GetTickCount()) > 0 ? (endAt_ - GetTickCount()) / 1000 : 0;
  c.args = MonitorPorts() + " --seconds " + std::to_string((going_ ? left : seconds_) + kMonitorGraceS);
  EnterCriticalSection(&keyLock_);
  const bool started = StartTraced(c, runDir_ + "\\log-" + c.name, "KavStmMon serving");
  // Before the start signal Run deletes the key once all are up; later the
  // network printer's address beneath it stays.
  if (started && going_) systest::ClearTraceKey();
  LeaveCriticalSection(&keyLock_);
  if (c.process) {
    c.handles.push_back({going_ ? GetTickCount() - goAt_ : 0, Handles(c.process)});
    c.firstList = HandleList(c.process);
  }
  children.push_back(std::move(c));
  if (!started) ++monitorStartFailures_;
  return started;
}

// The monitor killed while the applications work (no clean stop: its
// requests in flight, its port and its log as they are), and a new one.
bool Driver::RestartMonitor(std::vector<Child>& children) {
  for (auto& c : children) {
    if (!IsMonitor(c) || !c.Running()) continue;
    c.handles.push_back({GetTickCount() - goAt_, Handles(c.process)});
    c.Kill();
    GetExitCodeProcess(c.process, &c.exitCode);
    c.terminated = true;
    Phase(c.name, "killed");
  }
  const bool started = StartMonitor(children);
  Phase(children.back().name, started ? "serving" : "did not start");
  return started;
}

int Driver::Run() {
  InitializeCriticalSection(&phaseLock_);
  InitializeCriticalSection(&keyLock_);
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  // The ports as the tests leave them, and the in-process copy of this program.
  std::vector<std::string> ports{"COM5", "COM6", kNetPort};
  if (monitor_)
    for (const auto& a : kNtApplications)
      if (std::find(ports.begin(), ports.end(), a.port) == ports.end()) ports.push_back(a.port);
  RegDeleteKeyA(HKEY_LOCAL_MACHINE, VQL_NETWORK_KEY);  // left by a run that was killed: the fixed key must go at once
  for (const auto& port : ports) {
    Sim sim(port);
    if (!sim.Present()) {
      std::printf("error: the printer simulator does not serve %s\n", port.c_str());
      return 3;
    }
    if ((port.compare(0, 3, "COM") == 0 && !systest::SetRtsOnConfig(port.c_str())) ||
        !sim.Command("offline 0\ncover 0\npaper-out 0\nnear-end 0\nerror 0\nsilent 0\ndelay 1\ngap 0\nclear-replies\n"
                     "dsr auto\ndcd 0\ncts 1\nri 0")) {
      std::printf("error: %s could not be prepared\n", port.c_str());
      return 3;
    }
  }
  if (!systest::ShowWindows98("kavsoak98.exe")) return 3;
  HANDLE go = CreateEventA(nullptr, TRUE, FALSE, kGoEvent);
  HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, kStopEvent);
  std::vector<std::string> names{"A1", "A2", "A3"};
  if (monitor_)
    for (const auto& a : kNtApplications) names.push_back(a.name);
  std::vector<HANDLE> mappings;
  for (const auto& n : names) {
    HANDLE m = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(Stats), StatsName(n).c_str());
    void* v = m ? MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(Stats)) : nullptr;
    if (!v) return 3;
    mappings.push_back(m);
    statsNames_.push_back(n);
    stats_.push_back(static_cast<const Stats*>(v));
  }
  if (!go || !stop) return 3;
  phases_ = std::fopen((runDir_ + "\\phases.txt").c_str(), "w");

  const DWORD soakMs = seconds_ * 1000;
  std::vector<Child> children;
  auto child = [&](const char* name, const char* program, const std::string& args) {
    Child c;
    c.name = name;
    c.program = program;
    c.args = args;
    children.push_back(std::move(c));
  };
  child("A1", "kavsoak98.exe", "work A1 COM5 \"" + runDir_ + "\" 1");
  child("A2", "kavsoak98.exe", "work A2 COM6 \"" + runDir_ + "\" 1");
  child("A3", "kavsoak98.exe", std::string("work A3 ") + kNetPort + " \"" + runDir_ + "\" 1");
  if (monitor_ && !StartMonitor(children)) return 4;
  if (monitor_)
    for (const auto& a : kNtApplications)
      child(a.name, "kavsoak.exe", std::string("work ") + a.name + " " + a.port + " \"" + runDir_ + "\" 2");
  for (auto& c : children) {
    if (IsMonitor(c)) continue;
    const std::string logDir = runDir_ + "\\log-" + (c.name[0] == 'B' ? std::string("B") : c.name);
    if (!StartTraced(c, logDir, "loaded")) return 4;
    if (!c.WaitFor("ready", 60000)) {
      std::printf("error: %s is not ready:\n%s\n", c.name.c_str(), ReadText(c.outPath).c_str());
      return 4;
    }
    c.handles.push_back({0, Handles(c.process)});
  }
  systest::DeleteFixedKey();
  // The network printer's address, read at each opening (the first comes after "go").
  if (!systest::UseSimAddress(kNetPort)) {
    std::printf("error: no address for %s\n", kNetPort);
    return 4;
  }

  std::vector<PortPlan> plans;
  auto plan = [&](const char* port, std::vector<std::string> workers, int firstFault, const Fault* faults = kFaults,
                  std::size_t kinds = std::size(kFaults)) {
    PortPlan p;
    p.port = port;
    p.workers = std::move(workers);
    p.firstFault = firstFault;
    p.faults = faults;
    p.faultKinds = kinds;
    p.faultCounts.assign(kinds, 0);
    plans.push_back(std::move(p));
  };
  plan("COM5", {"A1"}, 0);
  plan("COM6", {"A2"}, 3);
  plan(kNetPort, {"A3"}, 0, kNetFaults, std::size(kNetFaults));
  if (monitor_) {
    plan("COM7", {"B1", "B2"}, 6);
    plans.back().secondApplication = true;
    plan("COM8", {"B3"}, 0);  // the same monitor; the device pulled out first
  }
  goAt_ = GetTickCount();
  endAt_ = goAt_ + soakMs;
  going_ = true;
  SetEvent(go);
  std::printf("soak started for %lu s\n", static_cast<unsigned long>(seconds_));
  std::vector<std::thread> disturbers;
  for (auto& plan : plans) disturbers.emplace_back([this, &plan] { Disturb(plan); });
  DWORD sampleAt = goAt_ + kSampleEveryMs, killAt = goAt_ + kFirstKillMs;
  bool restarted = true;
  auto due = [](DWORD at) { return static_cast<LONG>(GetTickCount() - at) >= 0; };
  while (restarted && !due(endAt_)) {
    Sleep(std::min<DWORD>(50, endAt_ - GetTickCount()));
    if (due(sampleAt) || due(endAt_)) {
      for (auto& c : children)
        if (c.Running()) c.handles.push_back({GetTickCount() - goAt_, Handles(c.process)});
      sampleAt += kSampleEveryMs;
    }
    if (monitor_ && due(killAt) && static_cast<LONG>(endAt_ - GetTickCount()) > static_cast<LONG>(kKillMarginMs)) {
      restarted = RestartMonitor(children);
      killAt += kKillEveryMs;
    }
  }
  if (!restarted) endAt_ = GetTickCount();  // the disturbers end; driver.txt counts it
  for (auto& t : disturbers) t.join();
  Sleep(2000);  // the printers back to normal for a moment: the last calls end as usual
  SetEvent(stop);
  const DWORD stopAt = GetTickCount();
  for (auto& c : children)
    if (!IsMonitor(c)) c.Finish(120000);
  const DWORD workersMs = GetTickCount() - stopAt;
  for (auto& c : children)
    if (IsMonitor(c) && !c.terminated) {
      // Every application has let go of its block: what the monitor holds now.
      Sleep(1000);
      if (c.Running()) {
        c.handles.push_back({GetTickCount() - goAt_, Handles(c.process)});
        c.lastList = HandleList(c.process);
      }
      c.Finish(90000);
    }

  FILE* f = std::fopen((runDir_ + "\\driver.txt").c_str(), "w");
  if (!f) return 5;
  std::fprintf(f, "seconds %lu\nlogkb %lu\nworkers_stop_ms %lu\nmonitor_start_failures %u\n",
               static_cast<unsigned long>(seconds_), static_cast<unsigned long>(logKb_),
               static_cast<unsigned long>(workersMs), monitorStartFailures_);
  for (const auto& c : children) {
    // killed: 1 still running at the end, 2 killed on purpose during the run
    std::fprintf(f, "child %s exit %lu killed %d handles", c.name.c_str(), static_cast<unsigned long>(c.exitCode),
                 c.killed ? 1 : c.terminated ? 2 : 0);
    for (const auto& h : c.handles)
      std::fprintf(f, " %lu:%lu", static_cast<unsigned long>(h.first), static_cast<unsigned long>(h.second));
    std::fprintf(f, "\n");
    if (!c.lastList.empty()) {
      for (const auto& h : c.lastList)
        if (std::find(c.firstList.begin(), c.firstList.end(), h) == c.firstList.end())
          std::fprintf(f, "handle %s new %s\n", c.name.c_str(), h.c_str());
      for (const auto& h : c.firstList)
        if (std::find(c.lastList.begin(), c.lastList.end(), h) == c.lastList.end())
          std::fprintf(f, "handle %s gone %s\n", c.name.c_str(), h.c_str());
    }
  }
  for (const auto& plan : plans) {
    std::fprintf(f, "port %s scans %u quiet %u command_failures %u faults", plan.port.c_str(), plan.scans,
                 plan.quietStretches, plan.commandFailures);
    for (std::size_t i = 0; i < plan.faultKinds; ++i) std::fprintf(f, " %s:%u", plan.faults[i].name, plan.faultCounts[i]);
    if (plan.secondApplication) std::fprintf(f, " second-application:%u", plan.secondApplications);
    std::fprintf(f, "\n");
    for (const auto& s : plan.stalls) std::fprintf(f, "stall %s %s\n", plan.port.c_str(), s.c_str());
  }
  std::fclose(f);
  if (phases_) std::fclose(phases_);
  RegDeleteKeyA(HKEY_LOCAL_MACHINE, VQL_NETWORK_KEY);
  std::printf("soak ended\n");
  for (HANDLE m : mappings) CloseHandle(m);
  CloseHandle(go);
  CloseHandle(stop);
  return 0;
}

}  // namespace

int RunDriver(const std::string& runDir, DWORD seconds, DWORD logKb, bool monitor) {
  Driver d(runDir, seconds, logKb, monitor);
  return d.Run();
}

}  // namespace soak
