// KavStmMon: the status monitor. It serves the communication blocks of the
// configured ports, so that applications on Windows NT (platform id 2, every
// Windows in use today) get their printers' status through the library.
//
//   KavStmMon [options] [PORT...]
//
// Ports come from the command line (PORT... or --ports LIST) or, without
// any, from the registry value Ports under HKLM\Software\KAVRO\ZU ORB.
// docs/monitor.md describes the options, the service and the formats.
// The command line is read in one place, ParseArgs (CLI11), into Options.
// The service reports its events to the Application log (a console run
// prints them): monitor/event_log.h, with the message table messages.mc.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "KavLoifProfile.h"
#include "base/platform_id.h"
#include "cli/command_line.h"
#include "messages.h"  // generated from monitor/messages.mc
#include "monitor/event_log.h"
#include "monitor/http_server.h"
#include "monitor/monitor.h"
#include "monitor/service_setup.h"
#include "monitor/status_page.h"
#include "platform/win32.h"
#include "trace/trace_config.h"

namespace {

using kav::mon::EventKind;
using kav::mon::EventMessageId;
using kav::mon::kServiceName;

// The message table and the events are one list.
static_assert(EventMessageId(EventKind::Started) == KAV_MSG_STARTED);
static_assert(EventMessageId(EventKind::Stopped) == KAV_MSG_STOPPED);
static_assert(EventMessageId(EventKind::PrinterLost) == KAV_MSG_PRINTER_LOST);
static_assert(EventMessageId(EventKind::PrinterBack) == KAV_MSG_PRINTER_BACK);
static_assert(EventMessageId(EventKind::PaperOut) == KAV_MSG_PAPER_OUT);
static_assert(EventMessageId(EventKind::PaperLoaded) == KAV_MSG_PAPER_LOADED);
static_assert(EventMessageId(EventKind::CoverOpen) == KAV_MSG_COVER_OPEN);
static_assert(EventMessageId(EventKind::CoverClosed) == KAV_MSG_COVER_CLOSED);
static_assert(EventMessageId(EventKind::ConfigurationError) == KAV_MSG_CONFIGURATION_ERROR);
static_assert(EventMessageId(EventKind::BlockRefused) == KAV_MSG_BLOCK_REFUSED);
static_assert(std::size(kav::mon::kEventKinds) == 10, "a new event needs its message and its check here");

struct Options {
  std::vector<std::string> ports;
  bool service = false;
  bool install = false;
  bool uninstall = false;
  bool start = false;          // with install: start the service at once
  bool quiet = false;
  unsigned long seconds = 0;  // 0: until stopped
  std::string createProfile;  // stock name or profile file: build missing blocks from it
  std::string metrics;        // the metrics endpoint's address; empty: the registry's, else none
  bool sessionZero = false;   // look for blocks as a session-0 service does (for tests)
  bool eventLog = false;      // a console run reports to the event log too, and says how each report went (for tests)
};

constexpr int kExitFailed = 1;
constexpr int kExitUsage = kav::cli::kExitUsage;

std::atomic<bool> g_stop{false};
void (*g_onServing)() = nullptr;  // the service reports running once the workers run
HANDLE g_stopEvent = nullptr;
std::mutex g_printMutex;
bool g_quiet = false;
kav::mon::EventSink* g_events = nullptr;  // the service's event log; none on a console

void LogEvent(EventKind kind, const std::string& where = "", const std::string& detail = "") {
  if (g_events) g_events->Report(kind, where, detail);
}

void Print(const std::string& line) {
  if (g_quiet) return;
  SYSTEMTIME t{};
  GetLocalTime(&t);
  std::lock_guard<std::mutex> g(g_printMutex);
  std::printf("%02u:%02u:%02u.%03u %s\n", t.wHour, t.wMinute, t.wSecond, t.wMilliseconds, line.c_str());
  std::fflush(stdout);
}

// A system error number in words: "error 5 (Access is denied)".
std::string ErrorText(DWORD code) {
  char text[512] = {};
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                           sizeof text, nullptr);
  while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == ' ' || text[n - 1] == '.')) --n;
  std::string s = "error " + std::to_string(code);
  if (n > 0) s += " (" + std::string(text, n) + ")";
  return s;
}

// ---- the command line: every option in this one place ---------------------------------------

// -1: go on; otherwise the exit code (0 after --help or --version).
int ParseArgs(int argc, char** argv, Options& o) {
  namespace cli = kav::cli;
  CLI::App app{"The status monitor: serves the communication blocks of the configured printer ports.",
               kServiceName};
  cli::Setup(app);
  std::vector<std::string> words, lists;
  app.add_option("PORT", words, "ports to serve: COMn, LPTn, ZURIDnnn, NETname (default: the registry value Ports under "
                                "HKLM\\Software\\KAVRO\\ZU ORB)");
  app.add_option("--ports", lists, "the same, as one list: COM5,COM6")->type_name("LIST");
  app.add_option("--metrics", o.metrics,
                 "serve /metrics (Prometheus), /status (JSON) and a status page at / over HTTP; a bare port listens "
                 "on 127.0.0.1 only "
                 "(default: the registry value MetricsAddress)")
      ->type_name("[ADDRESS:]PORT");
  app.add_option("--create", o.createProfile,
                 "build a port's block from this profile (a stock profile's name, such as model-printer, or a "
                 "profile file) while no application has one")
      ->type_name("PROFILE");
  CLI::Option* seconds = cli::AddNumber(app, "--seconds", o.seconds, 0ul, cli::kMaxSeconds,
                                        "end after N seconds (0: until stopped)");
  app.add_flag("--quiet", o.quiet, "print nothing but errors and warnings");
  // Not in the usage: a test's setting (look for blocks as a session-0 service does).
  app.add_flag("--as-session-0", o.sessionZero)->group("");
  app.add_flag("--event-log", o.eventLog)->group("");
  CLI::Option* service = app.add_flag("--service", o.service, "run as the Windows service (the service control "
                                                              "manager starts it so)");
  CLI::Option* install = app.add_flag("--install", o.install, "install the service, with the ports and --create given "
                                                              "here (without ports it reads the registry)");
  app.add_flag("--start", o.start, "with --install: start the service at once")->needs(install);
  CLI::Option* uninstall = app.add_flag("--uninstall", o.uninstall, "stop and remove the service");
  service->excludes(install)->excludes(uninstall);
  install->excludes(uninstall)->excludes(seconds);
  uninstall->excludes(seconds);
  app.footer("Exit codes: 0 after a stop, 1 the service manager or dispatcher refused, 2 usage or configuration.");
  if (const int rc = cli::Parse(app, argc, argv); rc >= 0) return rc;

  std::string list;
  for (const auto& l : lists) list += l + ",";
  for (const auto& w : words) list += w + ",";
  if (!list.empty()) {
    std::string error;
    if (!kav::mon::ParsePortList(list, o.ports, error)) {
      std::fprintf(stderr, "KavStmMon: %s\n", error.c_str());
      return kExitUsage;
    }
  }
  return -1;
}

// A port the drivers cannot reach is still served (its block gets status
// "no status"), but the person who named it is told why.
void WarnUnreachable(const std::vector<std::string>& ports) {
  for (const auto& p : ports)
    if (kav::UnreachableDosNumber(p))
      std::fprintf(stderr,
                   "KavStmMon: warning: %s: Windows reaches ports numbered 10 and up only as \\\\.\\%s, and the "
                   "port driver opens the plain name, so this port will not open\n",
                   p.c_str(), p.c_str());
}

// A configuration that the monitor cannot use: said on the standard error
// and, for the service, in the event log.
void ConfigurationError(const std::string& text) {
  std::fprintf(stderr, "KavStmMon: %s\n", text.c_str());
  LogEvent(EventKind::ConfigurationError, "", text);
}

// The ports to serve: the command line's, else the registry's. False, with
// why in `error`.
bool ResolvePorts(Options& o, std::string& error) {
  if (!o.ports.empty()) return true;
  if (kav::mon::ReadRegistryPorts(o.ports, error)) return true;
  if (error.empty())
    error = "no ports: name them on the command line or in the registry value Ports under HKLM\\Software\\KAVRO\\ZU ORB";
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
      ConfigurationError(name + " is neither a stock profile nor a readable file");
      return false;
    }
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && text.size() < (1u << 20)) text.append(buf, n);
    std::fclose(f);
  }
  if (!kav::profile::CompileText(text, c, errors)) {
    std::string all;
    for (const auto& d : errors) {
      std::fprintf(stderr, "%s\n", kav::profile::FormatDiagnostic(name, d).c_str());
      all += "\n" + kav::profile::FormatDiagnostic(name, d);
    }
    LogEvent(EventKind::ConfigurationError, "", "the profile " + name + " does not compile:" + all);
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
  r.Meanings = c.meanings;
  return true;
}

// Where the metrics endpoint listens: the command line's address, else the
// registry's; none when neither names one. False for an address that is
// not one, or a registry value that is no text.
bool ResolveMetrics(const Options& o, bool& wanted, kav::mon::ListenAddress& at) {
  std::string text = o.metrics, error;
  if (text.empty()) kav::mon::ReadRegistryMetricsAddress(text, error);
  wanted = !text.empty();  // an empty value leaves the endpoint off, as no value does
  if (!error.empty() || (wanted && !kav::mon::ParseListenAddress(text, at, error))) {
    ConfigurationError("metrics address: " + error);
    return false;
  }
  return true;
}

double SecondsSince1970() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The endpoint's pages, from the workers' last snapshots. The clocks are read
// after the snapshots: a tick from before a snapshot would make its ages
// negative, and a 32-bit tick's negative age is 49 days.
kav::mon::Pages PagesOf(const kav::mon::Monitor& monitor, const kav::mon::MonitorFacts& facts) {
  auto snapshots = [&monitor] {
    std::vector<kav::mon::PortSnapshot> s;
    for (std::size_t i = 0; i < monitor.Size(); ++i) s.push_back(monitor.Worker(i).Snapshot());
    return s;
  };
  return {[=] {
            const auto s = snapshots();
            return kav::mon::PrometheusText(facts, s, GetTickCount());
          },
          [=] {
            const auto s = snapshots();
            return kav::mon::StatusJson(facts, s, GetTickCount(), SecondsSince1970());
          },
          [=] {
            const auto s = snapshots();
            return kav::mon::StatusPage(facts, s, GetTickCount(), SecondsSince1970());
          }};
}

// The monitor that Serve runs, for the service's control handler.
std::atomic<kav::mon::Monitor*> g_monitor{nullptr};
constexpr DWORD kSessionListFallbackMs = 30000;

// Runs the monitor until the stop event (or the time limit).
int Serve(const Options& o) {
  kav::RecordPlatformId();
  kav::TraceInit(2);
  kav::mon::BlockRecipe recipe;
  bool metrics = false;
  kav::mon::ListenAddress metricsAt;
  if ((!o.createProfile.empty() && !LoadRecipe(o.createProfile, recipe)) || !ResolveMetrics(o, metrics, metricsAt)) {
    kav::TraceClose();
    return kExitUsage;
  }
  const kav::mon::MonitorFacts facts{KAV_PROJECT_VERSION, SecondsSince1970()};
  {
    kav::mon::Monitor monitor(o.ports, {}, Print);
    if (!o.createProfile.empty()) monitor.CreateBlocksFrom(recipe);
    if (o.sessionZero) monitor.LookAsSessionZero();
    // The service is told of logons and logoffs; the list of sessions is
    // still read now and then in case a notice is missed.
    if (o.service) monitor.TrustSessionNotices(kSessionListFallbackMs);
    g_monitor = &monitor;
    monitor.ReportTo(g_events);
    std::string list;
    for (const auto& p : o.ports) list += (list.empty() ? "" : ", ") + p;
    Print("KavStmMon serving " + list);
    monitor.Start();
    LogEvent(EventKind::Started, list);
    // At most kMaxSeconds: the milliseconds stay below INFINITE.
    // The printers come first: an endpoint that cannot listen is reported
    // and the ports are served all the same.
    const kav::mon::Pages pages = PagesOf(monitor, facts);
    kav::mon::HttpServer server([&pages](const kav::mon::RequestHead& h) { return kav::mon::Respond(h, pages); });
    // An address in use by another program is tried again in the background
    // until it is free: the endpoint comes up without a restart.
    const auto listening = [metricsAt] {
      Print("metrics on http://" + metricsAt.Text() + "/metrics");
      Print("status page on http://" + metricsAt.Text() + "/");
    };
    std::string error;
    if (metrics && server.Start(metricsAt, error, listening)) {
      listening();
    } else if (metrics && server.Running()) {
      std::fprintf(stderr, "KavStmMon: metrics: %s; trying again every %u s\n", error.c_str(),
                   static_cast<unsigned>(kav::mon::ServerLimits{}.ListenRetryMs / 1000));
    } else if (metrics) {
      std::fprintf(stderr, "KavStmMon: metrics: %s\n", error.c_str());
    }
    if (g_onServing) g_onServing();
    const DWORD limit = o.seconds ? static_cast<DWORD>(o.seconds * 1000) : INFINITE;
    WaitForSingleObject(g_stopEvent, limit);
    Print("stopping");
    server.Stop();
    g_monitor = nullptr;
    monitor.Stop();
  }
  kav::TraceClose();
  Print("stopped");
  LogEvent(EventKind::Stopped);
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

std::mutex g_reportMutex;

// Called from the control handler, the stop reporter and the service's
// thread; once stopped, a late report from the others is dropped.
void Report(DWORD state, DWORD exitCode = NO_ERROR, DWORD waitHint = 0) {
  std::lock_guard<std::mutex> g(g_reportMutex);
  if (g_status.dwCurrentState == SERVICE_STOPPED) return;
  g_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  g_status.dwCurrentState = state;
  g_status.dwControlsAccepted =
      state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_SESSIONCHANGE : 0;
  g_status.dwWin32ExitCode = exitCode;
  g_status.dwWaitHint = waitHint;
  if (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING) ++g_status.dwCheckPoint;
  else g_status.dwCheckPoint = 0;
  if (g_statusHandle) SetServiceStatus(g_statusHandle, &g_status);
}

// While the monitor stops, the service says so every second with a new check
// point: a worker ends after its current pass, and a direct exchange that is
// under way takes up to its caller's time-out, so one fixed wait hint could
// not hold; each check point promises the next within the hint.
constexpr DWORD kPendingHintMs = 3000;
HANDLE g_stoppedEvent = nullptr;
std::atomic<bool> g_stopping{false};

DWORD WINAPI KeepReportingStopPending(void*) {
  while (WaitForSingleObject(g_stoppedEvent, 1000) == WAIT_TIMEOUT) Report(SERVICE_STOP_PENDING, NO_ERROR, kPendingHintMs);
  return 0;
}

DWORD WINAPI OnServiceControl(DWORD control, DWORD, void*, void*) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      if (g_stopping.exchange(true)) return NO_ERROR;
      Report(SERVICE_STOP_PENDING, NO_ERROR, kPendingHintMs);
      if (HANDLE t = CreateThread(nullptr, 0, KeepReportingStopPending, nullptr, 0, nullptr)) CloseHandle(t);
      SetEvent(g_stopEvent);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE: return NO_ERROR;
    // A user logged on or off (or a session connected, locked...): the
    // workers look at the sessions' namespaces now instead of at their next
    // look. Any event type is taken as a hint: a look costs little.
    case SERVICE_CONTROL_SESSIONCHANGE:
      if (kav::mon::Monitor* m = g_monitor.load()) m->SessionsChanged();
      return NO_ERROR;
    default: return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

// A service that an installer created has none of --install's settings:
// it gives them itself (and its event source) at each start.
void ConfigureSelf() {
  SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE svc = scm ? OpenServiceA(scm, kServiceName, SERVICE_CHANGE_CONFIG | SERVICE_START) : nullptr;
  DWORD error = 0;
  if (svc) kav::mon::ConfigureService(svc, error);
  if (svc) CloseServiceHandle(svc);
  if (scm) CloseServiceHandle(scm);
}

void OnServing() { Report(SERVICE_RUNNING); }

void WINAPI ServiceMain(DWORD, LPSTR*) {
  g_statusHandle = RegisterServiceCtrlHandlerExA(kServiceName, OnServiceControl, nullptr);
  if (!g_statusHandle) return;
  g_stoppedEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  Report(SERVICE_START_PENDING, NO_ERROR, kPendingHintMs);
  g_quiet = true;  // a service has no console
  ConfigureSelf();
  Report(SERVICE_START_PENDING, NO_ERROR, kPendingHintMs);
  Options o = g_serviceOptions;
  kav::mon::EventLog log;
  g_events = &log;
  // Without a port list (a package installed without PORTS) the service
  // runs and looks for one every few seconds, so that an installer's start
  // succeeds and writing the Ports value is all that is left to do. The
  // event log hears of each new reason once.
  bool waited = false;
  std::string error, told;
  while (!ResolvePorts(o, error)) {
    if (error != told) ConfigurationError(error);
    told = error;
    if (!waited) Report(SERVICE_RUNNING);
    waited = true;
    if (WaitForSingleObject(g_stopEvent, 5000) != WAIT_TIMEOUT) {
      g_events = nullptr;
      SetEvent(g_stoppedEvent);
      Report(SERVICE_STOPPED);
      return;
    }
  }
  g_onServing = waited ? nullptr : OnServing;
  const int rc = Serve(o);
  g_events = nullptr;
  SetEvent(g_stoppedEvent);
  Report(SERVICE_STOPPED, rc == 0 ? NO_ERROR : ERROR_BAD_CONFIGURATION);
}

int RunService(const Options& o) {
  g_serviceOptions = o;
  char name[sizeof kServiceName];
  std::memcpy(name, kServiceName, sizeof kServiceName);
  SERVICE_TABLE_ENTRYA table[] = {{name, ServiceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherA(table)) {
    std::fprintf(stderr, "KavStmMon: --service is for the service control manager (%s); run without it on a console\n",
                 ErrorText(GetLastError()).c_str());
    return kExitFailed;
  }
  return 0;
}

// The --create value as the service will see it: a stock name as it is, a
// file by its full path (a service starts in the system folder). Empty when
// it cannot be put into the service's command line.
std::string ServiceProfileArgument(const std::string& profile) {
  const std::string stockName = profile.rfind("stock:", 0) == 0 ? profile.substr(6) : profile;
  if (kav::profile::FindStockProfile(stockName)) return profile;
  char full[MAX_PATH] = {};
  const DWORD n = GetFullPathNameA(profile.c_str(), MAX_PATH, full, nullptr);
  if (n == 0 || n >= MAX_PATH) return "";
  // Quoted on the command line; a quote inside would end the argument early.
  if (std::strchr(full, '"')) return "";
  return std::string("\"") + full + "\"";
}

// What a refusal of the service manager or of HKEY_LOCAL_MACHINE means at
// a prompt that is not elevated: the words say how to get one.
std::string RefusalText(DWORD error) {
  if (error != ERROR_ACCESS_DENIED) return ErrorText(error);
  return "only an administrator may: run from an elevated prompt (right-click the Command Prompt, Run as "
         "administrator) and try again";
}

int StartInstalled(SC_HANDLE svc) {
  if (!StartServiceA(svc, 0, nullptr)) {
    std::fprintf(stderr, "KavStmMon: the service is installed but did not start: %s\n",
                 ErrorText(GetLastError()).c_str());
    return kExitFailed;
  }
  std::printf("service %s started\n", kServiceName);
  return 0;
}

int Install(const Options& o) {
  char path[MAX_PATH] = {};
  const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) {
    std::fprintf(stderr, "KavStmMon: the path of this program is not known (%s)\n", ErrorText(GetLastError()).c_str());
    return kExitFailed;
  }
  // The path is quoted so that a folder with blanks cannot name another program.
  std::string command = std::string("\"") + path + "\" --service";
  if (!o.createProfile.empty()) {
    kav::mon::BlockRecipe recipe;
    if (!LoadRecipe(o.createProfile, recipe)) return kExitUsage;  // the service would stop at once
    const std::string argument = ServiceProfileArgument(o.createProfile);
    if (argument.empty()) {
      std::fprintf(stderr, "KavStmMon: the profile %s cannot be named on the service's command line\n",
                   o.createProfile.c_str());
      return kExitUsage;
    }
    command += " --create " + argument;
  }
  for (const auto& p : o.ports) command += " " + p;
  SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE);
  if (!scm) {
    std::fprintf(stderr, "KavStmMon: the service manager refused: %s\n", RefusalText(GetLastError()).c_str());
    return kExitFailed;
  }
  SC_HANDLE svc = CreateServiceA(scm, kServiceName, kav::mon::kServiceDisplayName, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                 SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr,
                                 nullptr, nullptr, nullptr);
  DWORD error = svc ? 0 : GetLastError();
  const char* what = "the service could not be installed";
  if (svc && !kav::mon::ConfigureService(svc, error)) what = "the service's description and recovery could not be set";
  if (!error && !kav::mon::RegisterEventLogSource(path, error)) what = "the event source could not be registered";
  if (error) {
    if (svc) CloseServiceHandle(svc);
    CloseServiceHandle(scm);
    std::fprintf(stderr, "KavStmMon: %s: %s\n", what, RefusalText(error).c_str());
    return kExitFailed;
  }
  std::printf("service %s installed: %s\n", kServiceName, command.c_str());
  int rc = 0;
  if (o.start)
    rc = StartInstalled(svc);
  else
    std::printf("it starts with Windows from now on; to start it now: sc start %s (or KavStmMon --install --start "
                "next time)\n",
                kServiceName);
  CloseServiceHandle(svc);
  CloseServiceHandle(scm);
  return rc;
}

int Uninstall() {
  SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE svc = scm ? OpenServiceA(scm, kServiceName, SERVICE_STOP | DELETE | SERVICE_QUERY_STATUS) : nullptr;
  DWORD error = svc ? 0 : GetLastError();
  if (svc) {
    // Stopped first, so that its exe can go once the service is removed.
    if (!kav::mon::StopService(svc, 30000)) std::fprintf(stderr, "KavStmMon: the service did not stop in 30 s\n");
    if (!DeleteService(svc)) error = GetLastError();
    CloseServiceHandle(svc);
  }
  if (scm) CloseServiceHandle(scm);
  DWORD sourceError = 0;
  if (!kav::mon::UnregisterEventLogSource(sourceError)) {
    std::fprintf(stderr, "KavStmMon: the event source could not be removed (error %lu)\n",
                 static_cast<unsigned long>(sourceError));
    if (!error) error = sourceError;
  }
  if (error) {
    std::fprintf(stderr, "KavStmMon: the service could not be removed: %s\n", RefusalText(error).c_str());
    return kExitFailed;
  }
  std::printf("service %s removed\n", kServiceName);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (const int rc = ParseArgs(argc, argv, o); rc >= 0) return rc;
  if (o.install) {
    WarnUnreachable(o.ports);
    return Install(o);
  }
  if (o.uninstall) return Uninstall();
  g_stopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!g_stopEvent) return kExitFailed;
  if (o.service) return RunService(o);
  g_quiet = o.quiet;
  // A console run prints its events; with --event-log (for tests) it also
  // reports them as the service does and says how each report went.
  std::unique_ptr<kav::mon::EventLog> log;
  if (o.eventLog) {
    log = std::make_unique<kav::mon::EventLog>([](EventKind kind, const std::string& where, DWORD error) {
      Print(std::string("event log: ") + kav::mon::EventName(kind) + (where.empty() ? "" : " (" + where + ")") +
            (error ? " not reported: " + ErrorText(error) : " reported"));
    });
    g_events = log.get();
  }
  std::string error;
  if (!ResolvePorts(o, error)) {
    ConfigurationError(error);
    return kExitUsage;
  }
  WarnUnreachable(o.ports);
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
  const int rc = Serve(o);
  g_events = nullptr;
  return rc;
}
