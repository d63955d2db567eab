// KavStmMon: the status monitor. It serves the communication blocks of the
// configured ports, so that applications on Windows NT (platform id 2, every
// Windows in use today) get their printers' status through the library.
//
//   KavStmMon [options] [PORT...]
//
// Ports come from the command line (PORT... or --ports LIST) or, without
// any, from the registry value Ports under HKLM\Software\KAVRO\ZU ORB.
// docs/monitor.md describes the options, the service and the formats.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "KavLoifProfile.h"
#include "monitor/monitor.h"
#include "platform/win32.h"
#include "trace/platform_id.h"
#include "trace/trace_config.h"

namespace {

constexpr char kServiceName[] = "KavStmMon";
constexpr char kDisplayName[] = "KAVRO receipt printer status monitor";

struct Options {
  std::vector<std::string> ports;
  bool service = false;
  bool install = false;
  bool uninstall = false;
  bool quiet = false;
  unsigned long seconds = 0;  // 0: until stopped
  std::string createProfile;  // stock name or profile file: build missing blocks from it
};

std::atomic<bool> g_stop{false};
HANDLE g_stopEvent = nullptr;
std::mutex g_printMutex;
bool g_quiet = false;

void Usage() {
  std::fprintf(stderr,
               "usage: KavStmMon [--ports LIST] [--create PROFILE] [--seconds N] [--quiet] [PORT...]\n"
               "       KavStmMon --service | --install [--ports LIST] | --uninstall\n"
               "  PORT...          ports to serve: COMn, LPTn, ZURIDnnn, NETname (default: the registry value\n"
               "                   Ports under HKLM\\Software\\KAVRO\\ZU ORB)\n"
               "  --ports LIST     the same, as one list: COM5,COM6\n"
               "  --create PROFILE build a port's block from this profile (a stock profile's name,\n"
               "                   such as model-printer, or a profile file) while no application has one\n"
               "  --seconds N      end after N seconds\n"
               "  --quiet          print nothing but errors\n"
               "  --service        run as the Windows service (the service control manager starts it so)\n"
               "  --install        install the service (it reads its ports from the registry)\n"
               "  --uninstall      remove the service\n");
}

void Print(const std::string& line) {
  if (g_quiet) return;
  SYSTEMTIME t{};
  GetLocalTime(&t);
  std::lock_guard<std::mutex> g(g_printMutex);
  std::printf("%02u:%02u:%02u.%03u %s\n", t.wHour, t.wMinute, t.wSecond, t.wMilliseconds, line.c_str());
  std::fflush(stdout);
}

bool ParseArgs(int argc, char** argv, Options& o) {
  std::string list;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string value;
    if (a == "--service") o.service = true;
    else if (a == "--install") o.install = true;
    else if (a == "--uninstall") o.uninstall = true;
    else if (a == "--quiet") o.quiet = true;
    else if (a == "--ports" && next(value)) list += value + ",";
    else if (a == "--create" && next(value)) o.createProfile = value;
    else if (a == "--seconds" && next(value)) o.seconds = std::strtoul(value.c_str(), nullptr, 10);
    else if (a == "--help" || a == "-h") return false;
    else if (!a.empty() && a[0] != '-') list += a + ",";
    else {
      std::fprintf(stderr, "KavStmMon: unknown option %s\n", a.c_str());
      return false;
    }
  }
  if (!list.empty()) {
    std::string error;
    if (!kav::mon::ParsePortList(list, o.ports, error)) {
      std::fprintf(stderr, "KavStmMon: %s\n", error.c_str());
      return false;
    }
  }
  return true;
}

// The ports to serve: the command line's, else the registry's.
bool ResolvePorts(Options& o) {
  if (!o.ports.empty()) return true;
  std::string error;
  if (kav::mon::ReadRegistryPorts(o.ports, error)) return true;
  if (error.empty())
    error = "no ports: name them on the command line or in the registry value Ports under HKLM\\Software\\KAVRO\\ZU ORB";
  std::fprintf(stderr, "KavStmMon: %s\n", error.c_str());
  return false;
}

bool LoadRecipe(const std::string& name, kav::mon::BlockRecipe& r) {
  kav::profile::Compiled c;
  std::vector<kav::profile::Diagnostic> errors;
  std::string text;
  const std::string stockName = name.rfind("stock:", 0) == 0 ? name.substr(6) : name;
  if (const auto* stock = kav::profile::FindStockProfile(stockName)) {
    text = std::string(stock->text);
  } else {
    FILE* f = std::fopen(name.c_str(), "rb");
    if (!f) {
      std::fprintf(stderr, "KavStmMon: %s is neither a stock profile nor a readable file\n", name.c_str());
      return false;
    }
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && text.size() < (1u << 20)) text.append(buf, n);
    std::fclose(f);
  }
  if (!kav::profile::CompileText(text, c, errors)) {
    for (const auto& d : errors) std::fprintf(stderr, "%s\n", kav::profile::FormatDiagnostic(name, d).c_str());
    return false;
  }
  r.Rts = c.realTimeStatus;
  r.Status = c.status;
  r.Prelude = c.prelude;
  r.BitMap = c.bitMap;
  r.Cancel = c.cancel;
  r.ExtAreaLength = c.extAreaLength;
  r.MonitorInterval = c.monitorInterval;
  r.ReadWaitTimeout = c.readWaitTimeout;
  return true;
}

// Runs the monitor until the stop event (or the time limit).
int Serve(const Options& o) {
  kav::RecordPlatformId();
  kav::TraceInit(2);
  kav::mon::BlockRecipe recipe;
  if (!o.createProfile.empty() && !LoadRecipe(o.createProfile, recipe)) {
    kav::TraceClose();
    return 2;
  }
  {
    kav::mon::Monitor monitor(o.ports, {}, Print);
    if (!o.createProfile.empty()) monitor.CreateBlocksFrom(recipe);
    std::string list;
    for (const auto& p : o.ports) list += (list.empty() ? "" : ", ") + p;
    Print("KavStmMon serving " + list);
    monitor.Start();
    const DWORD limit = o.seconds ? static_cast<DWORD>(o.seconds * 1000) : INFINITE;
    WaitForSingleObject(g_stopEvent, limit);
    Print("stopping");
    monitor.Stop();
  }
  kav::TraceClose();
  Print("stopped");
  return 0;
}

BOOL WINAPI OnConsoleControl(DWORD) {
  g_stop = true;
  if (g_stopEvent) SetEvent(g_stopEvent);
  return TRUE;
}

// ---- the service ----------------------------------------------------------------------------

SERVICE_STATUS_HANDLE g_statusHandle = nullptr;
SERVICE_STATUS g_status{};
Options g_serviceOptions;

void Report(DWORD state, DWORD exitCode = NO_ERROR, DWORD waitHint = 0) {
  g_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  g_status.dwCurrentState = state;
  g_status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  g_status.dwWin32ExitCode = exitCode;
  g_status.dwWaitHint = waitHint;
  if (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING) ++g_status.dwCheckPoint;
  else g_status.dwCheckPoint = 0;
  if (g_statusHandle) SetServiceStatus(g_statusHandle, &g_status);
}

DWORD WINAPI OnServiceControl(DWORD control, DWORD, void*, void*) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      // A worker ends after its current pass; a direct exchange may take its
      // caller's whole time-out.
      Report(SERVICE_STOP_PENDING, NO_ERROR, 10000);
      SetEvent(g_stopEvent);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE: return NO_ERROR;
    default: return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI ServiceMain(DWORD, LPSTR*) {
  g_statusHandle = RegisterServiceCtrlHandlerExA(kServiceName, OnServiceControl, nullptr);
  if (!g_statusHandle) return;
  Report(SERVICE_START_PENDING, NO_ERROR, 3000);
  g_quiet = true;  // a service has no console
  Options o = g_serviceOptions;
  if (!ResolvePorts(o)) {
    Report(SERVICE_STOPPED, ERROR_BAD_CONFIGURATION);
    return;
  }
  Report(SERVICE_RUNNING);
  const int rc = Serve(o);
  Report(SERVICE_STOPPED, rc == 0 ? NO_ERROR : ERROR_BAD_CONFIGURATION);
}

int RunService(const Options& o) {
  g_serviceOptions = o;
  char name[sizeof kServiceName];
  std::memcpy(name, kServiceName, sizeof kServiceName);
  SERVICE_TABLE_ENTRYA table[] = {{name, ServiceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherA(table)) {
    std::fprintf(stderr, "KavStmMon: --service is for the service control manager (error %lu); "
                         "run without it on a console\n",
                 static_cast<unsigned long>(GetLastError()));
    return 1;
  }
  return 0;
}

int Install(const Options& o) {
  char path[MAX_PATH] = {};
  const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return 1;
  // The path is quoted so that a folder with blanks cannot name another program.
  std::string command = std::string("\"") + path + "\" --service";
  for (const auto& p : o.ports) command += " " + p;
  SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE);
  if (!scm) {
    std::fprintf(stderr, "KavStmMon: the service manager refused (error %lu)\n",
                 static_cast<unsigned long>(GetLastError()));
    return 1;
  }
  SC_HANDLE svc = CreateServiceA(scm, kServiceName, kDisplayName, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                 SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr,
                                 nullptr, nullptr, nullptr);
  const DWORD error = svc ? 0 : GetLastError();
  if (svc) CloseServiceHandle(svc);
  CloseServiceHandle(scm);
  if (error) {
    std::fprintf(stderr, "KavStmMon: the service could not be installed (error %lu)\n",
                 static_cast<unsigned long>(error));
    return 1;
  }
  std::printf("service %s installed: %s\n", kServiceName, command.c_str());
  return 0;
}

int Uninstall() {
  SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE svc = scm ? OpenServiceA(scm, kServiceName, SERVICE_STOP | DELETE | SERVICE_QUERY_STATUS) : nullptr;
  DWORD error = svc ? 0 : GetLastError();
  if (svc) {
    SERVICE_STATUS s{};
    ControlService(svc, SERVICE_CONTROL_STOP, &s);
    if (!DeleteService(svc)) error = GetLastError();
    CloseServiceHandle(svc);
  }
  if (scm) CloseServiceHandle(scm);
  if (error) {
    std::fprintf(stderr, "KavStmMon: the service could not be removed (error %lu)\n",
                 static_cast<unsigned long>(error));
    return 1;
  }
  std::printf("service %s removed\n", kServiceName);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseArgs(argc, argv, o)) {
    Usage();
    return 2;
  }
  if (o.install) return Install(o);
  if (o.uninstall) return Uninstall();
  g_stopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!g_stopEvent) return 1;
  if (o.service) return RunService(o);
  g_quiet = o.quiet;
  if (!ResolvePorts(o)) return 2;
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
  return Serve(o);
}
