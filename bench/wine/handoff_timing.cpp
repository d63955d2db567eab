// Timing of the real DLL's hand-off to a monitor process, under Wine (or
// Windows): every Windows NT request served by a stand-in monitor
// (testmonitor.exe beside this program, which looks at the block every 5 ms),
// the status copy that needs no request, a request that nobody serves (with
// the CPU time the caller burns meanwhile), and what one Sleep(100) takes
// here. One JSON object per line on standard output:
//   {"name": ..., "calls": n, "median_ms": m, "worst_ms": w, "floor_ms": f,
//    "polls": p, "cpu_pct": c}
// where floor_ms is the time the library's own sleeps take when the monitor
// answers at once (one 100 ms poll per request), polls the number of 100 ms
// looks the slowest call needed, and cpu_pct the caller's CPU time as a
// share of the wall time (null for short calls: thread times move in ticks).
//   handoff_timing [calls]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "KavLoif.h"
#include "bench/wine/wine_clock.h"
#include "platform/win32.h"
#include "sim/model_scripts.h"

namespace {

constexpr char kPort[] = "COM9";
constexpr char kBlock[] = VQL_BLOCK_PREFIX "COM9";
constexpr char kQuietPort[] = "COM10";  // a block that no monitor serves

using kavbench::NowMs;

double ThreadCpuMs() {
  FILETIME created, exited, kernel, user;
  if (!GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user)) return 0;
  auto ms = [](const FILETIME& f) {
    return (static_cast<double>(f.dwHighDateTime) * 4294967296.0 + f.dwLowDateTime) / 10000.0;
  };
  return ms(kernel) + ms(user);
}

std::string HereDir() {
  char path[MAX_PATH] = {};
  const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string s(path, n);
  const std::size_t cut = s.find_last_of("\\/");
  return cut == std::string::npos ? std::string() : s.substr(0, cut + 1);
}

struct Result {
  const char* name;
  std::vector<double> ms;
  double floorMs;
  double cpuMs = 0;
};

void Print(const Result& r) {
  std::vector<double> v = r.ms;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  const double median = n == 0 ? 0 : (n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2);
  const double worst = n == 0 ? 0 : v.back();
  double total = 0;
  for (double x : v) total += x;
  // A served request returns right after the look that found it served.
  const int polls = r.floorMs >= 100 ? static_cast<int>(worst / 100.0 + 0.5) : 0;
  // The thread times move in scheduler ticks: a share means something only
  // over a long wait.
  char cpu[32] = "null";
  if (total >= 1000) std::snprintf(cpu, sizeof cpu, "%.3f", 100.0 * r.cpuMs / total);
  std::printf(
      "{\"name\": \"%s\", \"calls\": %u, \"median_ms\": %.4f, \"worst_ms\": %.4f, \"floor_ms\": %.1f, "
      "\"polls\": %d, \"cpu_pct\": %s}\n",
      r.name, static_cast<unsigned>(n), median, worst, r.floorMs, polls, cpu);
  std::fflush(stdout);
}

template <class F>
Result Time(const char* name, int calls, double floorMs, F&& f) {
  Result r{name, {}, floorMs};
  for (int i = 0; i < calls; ++i) {
    const double c0 = ThreadCpuMs(), t0 = NowMs();
    f(i);
    const double t1 = NowMs();
    r.cpuMs += ThreadCpuMs() - c0;
    r.ms.push_back(t1 - t0);
  }
  return r;
}

// The stand-in monitor, serving one block until it is ended.
struct MonitorProcess {
  PROCESS_INFORMATION pi{};
  bool ok = false;
  explicit MonitorProcess(const std::string& args) {
    std::string cmd = "\"" + HereDir() + "testmonitor.exe\" " + args;
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE nul = CreateFileA("NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = si.hStdError = nul;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    std::vector<char> line(cmd.begin(), cmd.end());
    line.push_back(0);
    ok = CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi) != 0;
    if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
  }
  ~MonitorProcess() {
    if (!ok) return;
    TerminateProcess(pi.hProcess, 0);
    WaitForSingleObject(pi.hProcess, 5000);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
  }
};

std::vector<unsigned char> Payload(std::size_t n) {
  std::vector<unsigned char> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(0x41 + i % 26);
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 10;
  OSVERSIONINFOA info{};
  info.dwOSVersionInfoSize = sizeof info;
  if (!GetVersionExA(&info) || info.dwPlatformId != VER_PLATFORM_WIN32_NT) {
    std::printf("{\"error\": \"not the Windows NT path\"}\n");
    return 1;
  }
  const kavtest::ModelProfile profile;
  if (profile.Create(kPort) != VQL_OK || profile.Create(kQuietPort) != VQL_OK) {
    std::printf("{\"error\": \"no block\"}\n");
    return 1;
  }
  MonitorProcess monitor(std::string(kBlock) + " " + kPort + " 600");
  if (!monitor.ok) {
    std::printf("{\"error\": \"testmonitor.exe did not start\"}\n");
    return 1;
  }
  std::vector<unsigned char> record(4096);
  // The first request waits until the monitor process is up and serving.
  VQLGetStatus(kPort, 0, record.data());

  Print(Time("Sleep(100)", calls, 100, [](int) { Sleep(100); }));
  Print(Time("VQLGetStatus arming", calls, 100, [&](int) {
    VQLReqEnableASB(kPort);
    VQLGetStatus(kPort, 0, record.data());
  }));
  Print(Time("VQLGetStatus posted copy", 1000, 0, [&](int) { VQLGetStatus(kPort, 0, record.data()); }));
  Print(Time("VQLGetRTSOffline", calls, 100, [&](int) { VQLGetRTSOffline(kPort, 0, record.data()); }));
  const auto small = Payload(16);
  Print(Time("VQLDirectIO 16/16", calls, 100, [&](int) {
    unsigned char got[255];
    unsigned char count = 16;
    VQLDirectIO(kPort, 16, small.data(), &count, got, 1000, 0);
  }));
  Print(Time("VQLDirectIOEx 16/16", calls, 100, [&](int) {
    unsigned char got[16];
    unsigned int count = 16;
    VQLDirectIOEx(kPort, 16, small.data(), &count, got, 1000, 0, 0);
  }));
  const auto big = Payload(65536);
  std::vector<unsigned char> in(65536);
  Print(Time("VQLDirectIOEx 64K/64K", calls, 100, [&](int) {
    unsigned int count = 65536;
    VQLDirectIOEx(kPort, 65536, big.data(), &count, in.data(), 1000, 0, 0);
  }));
  Print(Time("VQLCancelError", calls, 100, [&](int) { VQLCancelError(kPort); }));
  Print(Time("VQLResetPrinter", 2, 1700, [&](int) { VQLResetPrinter(kPort); }));
  // Withdrawn at the first look after more than 6000 ms: the 60th, since
  // every Sleep(100) takes a little longer than 100 ms.
  Print(Time("unanswered VQLDirectIO", 1, 6000, [&](int) {
    unsigned char got[255];
    unsigned char count = 16;
    VQLDirectIO(kQuietPort, 16, small.data(), &count, got, 1000, 0);
  }));
  Print(Time("VQLDeleteComMemory", 1, 110, [&](int) { VQLDeleteComMemory(kBlock); }));
  // No monitor clears the detach request of this one: its wait ends at 5 s.
  VQLDeleteComMemory((std::string(VQL_BLOCK_PREFIX) + kQuietPort).c_str());
  return 0;
}
