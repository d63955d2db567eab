// Requests through KavStmMon beside a program that owns its port, under
// Wine, in one run: the printer simulator serves COM9 (KavStmMon's port) and
// COM8 (the peer's), the same printer on both. Each kind of request is timed
// against the same bytes sent by the peer with plain CreateFile, WriteFile and
// ReadFile, the two alternated sample by sample, so that both see the same
// load of the machine. CPU per request: this process's and the monitor's
// and wineserver's, read from /proc through Z: (clock ticks of 10 ms: what a
// sample shows is a share of the total over all samples).
// Ends with an idle stretch: the monitor's and wineserver's CPU while nothing
// is asked of one port. One JSON object per line on standard output.
//   line_speed [samples]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "KavLoif.h"
#include "KavLoifProfile.h"
#include "bench/wine/wine_clock.h"
#include "platform/win32.h"
#include "tests/system/prnsim_client.h"
#include "tests/system/process_util.h"
#include "tests/system/wine_settings.h"

namespace {

constexpr char kPort[] = "COM9";
constexpr char kBlock[] = VQL_BLOCK_PREFIX "COM9";
constexpr char kPeerPort[] = "COM8";
using Bytes = std::vector<unsigned char>;

using kavbench::NowMs;

double ProcessCpuMs(HANDLE process) {
  FILETIME created, exited, kernel, user;
  if (!process || !GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  auto ms = [](const FILETIME& f) { return (static_cast<double>(f.dwHighDateTime) * 4294967296.0 + f.dwLowDateTime) / 10000.0; };
  return ms(kernel) + ms(user);
}

// The Linux process of this Wine prefix whose name starts with `comm` (the
// wineserver, a program of ours): its pid as text, empty when none is found.
std::string LinuxPid(const std::string& comm) {
  char prefix[1024] = {};
  if (!GetEnvironmentVariableA("WINEPREFIX", prefix, sizeof prefix - 1)) return {};
  const std::string mine = std::string("WINEPREFIX=") + prefix + '\0';
  WIN32_FIND_DATAA d;
  HANDLE f = FindFirstFileA("Z:\\proc\\*", &d);
  if (f == INVALID_HANDLE_VALUE) return {};
  std::string found;
  do {
    const std::string pid = d.cFileName;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string base = "Z:\\proc\\" + pid + "\\";
    if (systest::ReadText(base + "comm").rfind(comm, 0) != 0) continue;
    if (systest::ReadText(base + "environ").find(mine) == std::string::npos) continue;
    found = pid;
  } while (found.empty() && FindNextFileA(f, &d));
  FindClose(f);
  return found;
}

// utime + stime of a Linux process, in ms (clock ticks of 10 ms); 0 when unknown.
double LinuxCpuMs(const std::string& pid) {
  if (pid.empty()) return 0;
  const std::string stat = systest::ReadText("Z:\\proc\\" + pid + "\\stat");
  const std::size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return 0;
  // Fields after the name: state is field 3; utime 14, stime 15.
  std::vector<std::string> f;
  std::size_t at = paren + 2;
  while (at < stat.size() && f.size() < 13) {
    const std::size_t end = stat.find(' ', at);
    f.push_back(stat.substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  if (f.size() < 13) return 0;
  return 10.0 * (std::atof(f[11].c_str()) + std::atof(f[12].c_str()));
}

struct Series {
  explicit Series(std::string n) : name(std::move(n)) {}
  std::string name;
  std::vector<double> ms;
  double appCpu = 0, monitorCpu = 0, serverCpu = 0;
};

void Print(const Series& s) {
  std::vector<double> v = s.ms;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  const double median = n == 0 ? 0 : (n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2);
  std::printf(
      "{\"name\": \"%s\", \"samples\": %u, \"median_ms\": %.3f, \"worst_ms\": %.3f, \"app_cpu_ms\": %.3f, "
      "\"monitor_cpu_ms\": %.3f, \"wineserver_cpu_ms\": %.2f}\n",
      s.name.c_str(), static_cast<unsigned>(n), median, n ? v.back() : 0.0, n ? s.appCpu / n : 0.0,
      n ? s.monitorCpu / n : 0.0, n ? s.serverCpu / n : 0.0);
  std::fflush(stdout);
}

// The peer: the port opened by this process, the bytes written, the reply read.
class RawPeer {
 public:
  explicit RawPeer(const char* port) {
    h_ = CreateFileA(port, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h_ == INVALID_HANDLE_VALUE) return;
    COMMTIMEOUTS t{0, 0, 1000, 0, 1000};  // a read returns when its bytes are in, or after 1 s
    SetCommTimeouts(h_, &t);
    PurgeComm(h_, PURGE_RXCLEAR | PURGE_TXCLEAR);
  }
  ~RawPeer() {
    if (Ok()) CloseHandle(h_);
  }
  bool Ok() const { return h_ != INVALID_HANDLE_VALUE; }
  // Writes `send`, reads `replyBytes`: true when all came.
  bool Exchange(const Bytes& send, DWORD replyBytes) {
    DWORD n = 0;
    if (!WriteFile(h_, send.data(), static_cast<DWORD>(send.size()), &n, nullptr) || n != send.size()) return false;
    if (replyBytes == 0) return true;
    unsigned char got[64];
    return ReadFile(h_, got, replyBytes, &n, nullptr) && n == replyBytes;
  }
  void Pulse() {  // the reset: a 1 ms pulse on DTR
    EscapeCommFunction(h_, SETDTR);
    Sleep(1);
    EscapeCommFunction(h_, CLRDTR);
  }

 private:
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

struct Sampler {
  std::string monitorPid, serverPid;
  template <class F>
  void Sample(Series& s, F&& f) {
    const double a0 = ProcessCpuMs(GetCurrentProcess()), m0 = LinuxCpuMs(monitorPid), w0 = LinuxCpuMs(serverPid);
    const double t0 = NowMs();
    f();
    s.ms.push_back(NowMs() - t0);
    s.appCpu += ProcessCpuMs(GetCurrentProcess()) - a0;
    s.monitorCpu += LinuxCpuMs(monitorPid) - m0;
    s.serverCpu += LinuxCpuMs(serverPid) - w0;
  }
};

int Fail(const char* why) {
  std::printf("{\"error\": \"%s\"}\n", why);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int samples = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  systest::SimPrinter printer(kPort), peerPrinter(kPeerPort);
  if (!printer.Present() || !peerPrinter.Present()) return Fail("the printer simulator does not serve COM8 and COM9");
  const std::string reset = "offline 0\ncover 0\npaper-out 0\nnear-end 0\nerror 0\nsilent 0\ndelay 1\ngap 0\n"
                            "clear-replies\ndsr auto\ndcd 0\ncts 1\nri 0";
  if (!printer.Command(reset) || !peerPrinter.Command(reset)) return Fail("the simulator takes no commands");
  systest::SetRtsOnConfig(kPort);
  systest::SetRtsOnConfig(kPeerPort);

  kav::profile::Compiled c;
  if (!kav::profile::ModelPrinter(c)) return Fail("no stock profile");
  if (VQLCreateComMemory(kBlock, "bench", c.monitorInterval, c.realTimeStatus.data(), c.status.data(),
                         c.prelude.data(), c.bitMap.data(), c.CancelOrNull(), c.extAreaLength) != VQL_OK)
    return Fail("no block");
  HANDLE nul = CreateFileA("NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  SetHandleInformation(nul, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  HANDLE monitor = systest::Spawn("KavStmMon.exe", std::string(kPort) + " --seconds 600", nul);
  if (!monitor) return Fail("KavStmMon.exe did not start");
  Bytes record(c.recordSize + 64, 0);
  const DWORD start = GetTickCount();
  while (VQLGetStatus(kPort, 0, record.data()) != VQL_OK && GetTickCount() - start < 10000) Sleep(20);
  RawPeer peer(kPeerPort);
  if (!peer.Ok()) return Fail("COM8 does not open");
  Sleep(300);

  Sampler s{LinuxPid("KavStmMon"), LinuxPid("wineserver")};
  std::printf("{\"name\": \"processes\", \"monitor_pid\": \"%s\", \"wineserver_pid\": \"%s\"}\n", s.monitorPid.c_str(),
              s.serverPid.c_str());
  const Bytes rts4 = {0x10, 0x04, 0x04};
  Series raw{"raw peer: 10 04 04, 1-byte reply"}, noPrelude{"VQLDirectIOEx without prelude: 10 04 04, 1-byte reply"},
      withPrelude{"VQLDirectIO with prelude: 10 04 04, 1-byte reply"};
  Series rawRts{"raw peer: 10 04 01, 10 04 02, 10 04 04 (one byte each)"}, rts{"VQLGetRTSOffline"};
  Series rawCancel{"raw peer: 10 05 02"}, cancel{"VQLCancelError"};
  Series rawReset{"raw peer: DTR pulse"}, resetSeries{"VQLResetPrinter"};
  for (int k = 0; k < samples; ++k) {
    // Each pair starts in a silent stretch of the monitor's line.
    Sleep(60 + (k * 7) % 40);
    s.Sample(raw, [&] { peer.Exchange(rts4, 1); });
    s.Sample(noPrelude, [&] {
      unsigned char got[4];
      unsigned int n = 1;
      VQLDirectIOEx(kPort, 3, rts4.data(), &n, got, 1000, 0, 1);
    });
    Sleep(60 + (k * 5) % 40);
    s.Sample(raw, [&] { peer.Exchange(rts4, 1); });
    s.Sample(withPrelude, [&] {
      unsigned char got[4];
      unsigned char n = 1;
      VQLDirectIO(kPort, 3, rts4.data(), &n, got, 1000, 0);
    });
    Sleep(60);
    s.Sample(rawRts, [&] {
      for (unsigned char n : {1, 2, 4}) peer.Exchange({0x10, 0x04, n}, 1);
    });
    s.Sample(rts, [&] { VQLGetRTSOffline(kPort, 0, record.data()); });
    Sleep(60);
    s.Sample(rawCancel, [&] { peer.Exchange({0x10, 0x05, 0x02}, 0); });
    s.Sample(cancel, [&] { VQLCancelError(kPort); });
  }
  const int resets = std::max(3, samples / 6);  // each takes its 1.5 s pause
  for (int k = 0; k < resets; ++k) {
    Sleep(200);
    s.Sample(rawReset, [&] { peer.Pulse(); });
    s.Sample(resetSeries, [&] { VQLResetPrinter(kPort); });
  }
  for (const Series* x : {&raw, &noPrelude, &withPrelude, &rawRts, &rts, &rawCancel, &cancel, &rawReset, &resetSeries})
    Print(*x);

  // Idle: the automatic status armed, nothing asked, the printer silent.
  VQLGetStatus(kPort, 0, record.data());
  Sleep(2000);
  const double m0 = LinuxCpuMs(s.monitorPid), w0 = LinuxCpuMs(s.serverPid), t0 = NowMs();
  Sleep(10000);
  const double wall = NowMs() - t0;
  std::printf("{\"name\": \"idle port\", \"seconds\": %.1f, \"monitor_cpu_pct\": %.3f, \"wineserver_cpu_pct\": %.3f}\n",
              wall / 1000, 100.0 * (LinuxCpuMs(s.monitorPid) - m0) / wall, 100.0 * (LinuxCpuMs(s.serverPid) - w0) / wall);
  std::fflush(stdout);

  VQLDeleteComMemory(kBlock);
  TerminateProcess(monitor, 0);
  WaitForSingleObject(monitor, 5000);
  CloseHandle(monitor);
  if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
  return 0;
}
