// kavstat: the printer's status and a few commands, for a person at the
// printer, over the library's fourteen exports.
//
//   kavstat [--json] [--profile NAME|FILE] [--wait MS] PORT [COMMAND [ARGS...]]
//
// It creates the port's communication block with the profile's scripts (the
// stock profile model-printer by default), runs one command and deletes the
// block again. On Windows NT a status monitor (KavStmMon) must serve the
// port; kavstat waits for it to take the block up and says so when none does.
// The whole command line is checked before the block is made, so that a bad
// argument never costs a wait for the monitor. --json answers follow the
// versioned schema of docs/json.md.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "KavLoif.h"
#include "KavLoifProfile.h"
#include "KavLoifStatus.h"
#include "commem/named_mapping.h"
#include "cli/command_line.h"
#include "commem/object_namespace.h"
#include "platform/win32.h"
#include "port/port_names.h"
#include "tools/common/json_out.h"
#include "base/hex_text.h"

namespace {

using json = nlohmann::ordered_json;

// The usage code is the one shared with the other command-line code, because the parser returns it
// too; 3 is kept apart so that a script can tell a missing monitor from a failed request.
constexpr int kExitOk = 0, kExitFailed = 1, kExitUsage = kav::cli::kExitUsage, kExitNoMonitor = 3;
// Upper bounds for --read and --size: 1,048,576 and 16,777,216 bytes. Both fit an unsigned int, to
// which DoSend and DoScan cast them.
constexpr unsigned long kMaxRead = 1u << 20, kMaxScanSize = 16u << 20;
// Display limits. The first one also decides what DoWatch compares, so a change behind the
// record's 16th byte makes no new line.
constexpr std::size_t kRecordShown = 16, kScanShown = 32;

// Windows runs the console handler on a thread of its own, so the flag is written and read with
// interlocked calls. It is not set back to 0.
volatile LONG g_stop = 0;

// TRUE keeps the default handler from ending the process at Ctrl+C. The loops see the flag at
// their next round, main returns, and the Session destructor can still delete the block.
BOOL WINAPI OnConsoleControl(DWORD) {
  InterlockedExchange(&g_stop, 1);
  return TRUE;
}
// Exchanging 0 for 0 changes nothing and gives back the current value: an atomic read.
bool Stopped() { return InterlockedCompareExchange(&g_stop, 0, 0) != 0; }

// Filled by ParseArgs and only read afterwards. Session keeps a reference to it, so the object
// must outlive the session. The defaults are what a command line with just a port runs with.
struct Args {
  bool json = false;
  std::string profile = "model-printer";
  // Used on Windows NT alone, for the monitor to take up the block; the scan command's own wait is
  // scanWaitS, in seconds.
  DWORD waitMs = 3000;
  std::string port;
  std::string command = "status";
  unsigned long watchSeconds = 0;  // watch: 0 until Ctrl+C
  std::vector<std::uint8_t> data;  // send
  unsigned long want = 0, timeout = 1000;
  bool untilNul = false, noPrelude = false;
  std::string file;  // scan
  unsigned long size = 4096, scanWaitS = 30;
};

std::string Hex(const std::uint8_t* p, std::size_t n) { return kav::HexText(p, n, kav::HexGap::Space); }

// What VQLGetPortInfo knows of the port's monitor, as the "monitor" object of
// docs/json.md; null when the port has no block in this process.
json MonitorFacts(const std::string& port) {
  // The structure carries its own size, set before the call, so the library can tell which layout
  // the caller has.
  VQL_PORT_INFO info{};
  info.size = sizeof info;
  // The port is empty in a usage failure, where no port can be relied on; the library is then not
  // asked at all.
  if (port.empty() || VQLGetPortInfo(port.c_str(), &info) != VQL_OK) return nullptr;
  // Indexed by the monitor value, so the names must stand in the order of the VQL_MONITOR_
  // constants.
  static const char* const kStates[] = {"none", "serves", "silent", "gone"};
  // Indexed by request kind. If VQL_REQUEST_KINDS grows, add the name here: the array would
  // otherwise end in a null pointer, which the loop below would use as a key.
  static const char* const kKinds[VQL_REQUEST_KINDS] = {"arm", "realTime", "directIo", "directIoLarge", "reset",
                                                        "cancelError"};
  // The marker for an unknown age becomes null, so that a reader of the JSON does not take it for
  // a very long time.
  auto age = [](unsigned int ms) { return ms == VQL_AGE_UNKNOWN ? json(nullptr) : json(ms); };
  json results = json::object();
  for (int k = 0; k < VQL_REQUEST_KINDS; ++k)
    results[kKinds[k]] = info.lastResult[k] == VQL_RESULT_NONE ? json(nullptr) : json(info.lastResult[k]);
  // The reason is the monitor's text: bounded by its field whether or not it is terminated.
  const std::string reason(info.openReason, strnlen(info.openReason, sizeof info.openReason));
  // The range is tested before the value indexes kStates; a state outside it is given as null
  // instead of reading past the four names.
  const bool known = info.monitor >= VQL_MONITOR_NONE && info.monitor <= VQL_MONITOR_GONE;
  // nlohmann::json makes an object of a list of pairs that start with a string. Unknown values are
  // null and not 0 or false: printerAnswers -1 gives null, 0 false and 1 true.
  return {{"state", known ? json(kStates[info.monitor]) : json(nullptr)},
          {"processId", info.monitorProcessId ? json(info.monitorProcessId) : json(nullptr)},
          {"lifeSignAgeMs", age(info.lifeSignAgeMs)},
          {"printerAnswers", info.printerAnswers < 0 ? json(nullptr) : json(info.printerAnswers == 1)},
          {"statusAgeMs", age(info.statusAgeMs)},
          {"lastResult", results},
          {"openError", info.openError},
          {"openReason", kav::cli::AnsiToUtf8(reason)}};
}

// The fields every JSON answer starts with (docs/json.md), and what is known
// of the monitor once the port has its block.
json Answer(const std::string& port, const std::string& command, const json& result, const std::string& message) {
  // The ordered json type keeps the fields in the order written here. The result is a json value,
  // so a failure before any library call can pass null where others pass a number.
  json j = {{"version", kav::cli::kJsonVersion},
            {"time", kav::cli::IsoTimeNow()},
            {"port", port.empty() ? json(nullptr) : json(kav::cli::AnsiToUtf8(port))},
            {"command", command.empty() ? json(nullptr) : json(command)},
            {"result", result},
            {"message", kav::cli::AnsiToUtf8(message)}};
  // The key is left out, not set to null, while the port has no block in this process, for example
  // when the profile does not compile.
  json facts = MonitorFacts(port);
  if (!facts.is_null()) j["monitor"] = std::move(facts);
  return j;
}

// A failure: the answer's fields, what kind of failure and the exit code.
json Failure(const std::string& port, const std::string& command, const json& result, const std::string& message,
             const char* kind, int exitCode) {
  // In these answers "error" is an object; PrintStatus uses the same key for the printer's error
  // as true or false. A reader has to look at the value's type.
  json j = Answer(port, command, result, message);
  j["error"] = {{"kind", kind}, {"exitCode", exitCode}};
  return j;
}

// An answer that ends the program with a failing export's result carries
// the failure too, as every answer with an exit code other than 0 does.
void AddLibraryFailure(json& j, int r) {
  if (r != 0) j["error"] = {{"kind", "library"}, {"exitCode", kExitFailed}};
}

// Platform id 2 is the value Windows gives for the NT family. Should the version call fail, the
// answer is false, and Open then does not wait for a monitor.
bool IsNt() {
  OSVERSIONINFOA v{};
  v.dwOSVersionInfoSize = sizeof v;
  return GetVersionExA(&v) && v.dwPlatformId == 2;
}

// ---- result codes in words ------------------------------------------------------------------

enum class Call { Create, Status, RealTime, Direct, Reset, Cancel, Scan };

// served: a monitor serves the block; noStatus: it has no status from the printer.
std::string Meaning(Call call, int r, bool nt, bool served = true, bool noStatus = false) {
  // Creation has its own set of result codes, so it is settled first; the switch below is for the
  // codes of the requests.
  if (call == Call::Create) {
    switch (r) {
      case VQL_OK: return "block created";
      case VQL_CREATE_FAILED: return "the block could not be made: the profile breaks a limit, or the name is taken";
      case VQL_CREATE_EXISTS: return "this process already has a block for the port";
      case VQL_CREATE_NO_MEMORY: return "out of memory for the block's entry or its locks";
      default: return "unexpected result " + std::to_string(r);
    }
  }
  // For a failed status request the order of the tests matters: a block that is not served is told
  // as such even when its no-status bit is set. With served false and noStatus true the text names
  // the monitor, not the printer.
  switch (r) {
    case VQL_OK: return "done";
    case VQL_ERR_FAILED:
      if (call == Call::Status && nt && !served) return "no status: no monitor serves the port any more";
      if (call == Call::Status && nt && noStatus)
        return "no status: the monitor has none from the printer (switched off line, switched off, not "
               "answering, or its port does not open)";
      if (call == Call::Status) return "no status: the printer is off line, or it did not answer";
      return nt ? "not done: the printer is off line or did not answer, or the monitor did not serve the request "
                  "within 6 s"
                : "not done: the printer is off line, or it did not answer a command";
    case VQL_ERR_UNAVAILABLE:
      return call == Call::Direct && nt ? "the port is busy (a scanner transfer holds it) or does not open"
                                        : "the port is not available: it does not open, or the exchange failed";
    case VQL_ERR_PAPER_OUT: return "a command could not be written: the port reports paper out";
    case VQL_ERR_BUSY:
      return call == Call::Direct ? "the printer's reply did not arrive in full in time (or the send timed out)"
                                  : "the port is held by another party";
    case VQL_ERR_NO_BUFFER: return "a transfer buffer for a large exchange could not be made";
    default: return "unexpected result " + std::to_string(r);
  }
}

// ---- the block --------------------------------------------------------------------------------

class Session {
 public:
  // Only stores and derives the names; the block is made in Open, so a failure there can be told
  // with an exit code. The Args object is held by reference.
  Session(const Args& a) : a_(a), nt_(IsNt()), block_(std::string(VQL_BLOCK_PREFIX) + a.port) {}
  // Runs on each way out of main once the session exists, also after a failed Open. The flags make
  // sure that only what this session made is deleted, the scanner buffer before the block.
  ~Session() {
    if (scanner_) VQLSCNDeleteComMem(a_.port.c_str());
    if (created_) VQLDeleteComMemory(block_.c_str());
  }

  // Creates the block and, on Windows NT, waits for the monitor. The exit code on failure.
  int Open() {
    std::vector<kav::profile::Diagnostic> errors;
    std::string text;
    // The "stock:" prefix is optional here. A stock name wins over a file of the same name; if no
    // stock profile matches, the whole argument, prefix included, is tried as a path.
    const std::string name = a_.profile.rfind("stock:", 0) == 0 ? a_.profile.substr(6) : a_.profile;
    if (const auto* stock = kav::profile::FindStockProfile(name)) {
      text = std::string(stock->text);
    } else if (!ReadFile(a_.profile, text)) {
      return Fail("the profile " + a_.profile + " is neither a stock profile nor a readable file", "profile",
                  kExitUsage);
    }
    if (!kav::profile::CompileText(text, c_, errors)) {
      // Without --json each diagnostic becomes a line on the standard error. With it one object is
      // printed, whose message carries the first diagnostic alone.
      std::string first;
      for (const auto& d : errors) {
        const std::string line = kav::profile::FormatDiagnostic(a_.profile, d);
        if (first.empty()) first = line;
        if (!a_.json) std::fprintf(stderr, "%s\n", line.c_str());
      }
      if (a_.json)
        kav::cli::PrintJson(Failure(a_.port, a_.command, nullptr, "the profile does not compile: " + first, "profile",
                                    kExitUsage));
      return kExitUsage;
    }
    // The scripts are handed over as plain pointers into c_, in the order the library expects. The
    // tag falls back to "kavstat" when the profile names none.
    const int r = VQLCreateComMemory(block_.c_str(), c_.tag.empty() ? "kavstat" : c_.tag.c_str(),
                                     c_.monitorInterval, c_.realTimeStatus.data(), c_.status.data(),
                                     c_.prelude.data(), c_.bitMap.data(), c_.CancelOrNull(), c_.extAreaLength);
    if (r != VQL_OK) return Fail(Meaning(Call::Create, r, nt_), "library", kExitFailed, r);
    // Set only after success: with VQL_CREATE_EXISTS, for one, the block belongs to someone else,
    // and the destructor must leave it alone.
    created_ = true;
    VQLSetReadWaitTimeOut(block_.c_str(), c_.readWaitTimeout);
    // VQLGetStatus gets a pointer without a length, so the buffer must have the record size of the
    // profile, or the library's standard size when the profile gives 0.
    record_.assign(c_.recordSize ? c_.recordSize : VQL_STATUS_RECORD_SIZE, 0);
    // The block has to exist before this wait, since the monitor can mark only what it finds. On
    // failure the cause is sorted out by the port's mutex: a running monitor needs other advice
    // than a missing one.
    if (nt_ && !WaitForMonitor()) {
      const std::string why = MonitorRuns() ? "a monitor runs for " + a_.port +
                                                  " but serves another block of this port (another session's, or its "
                                                  "own): one block per port is served, the first one found"
                                            : NoMonitor(a_.port);
      return Fail(why, "no-monitor", kExitNoMonitor);
    }
    return kExitOk;
  }

  // A monitor of the port holds its global mutex, whichever session it runs
  // in; a service's may be closed to this user, which tells as much.
  bool MonitorRuns() const {
    // The mutex is opened and not created, so the question itself cannot make it look as if a
    // monitor ran.
    HANDLE h = OpenMutexA(SYNCHRONIZE, FALSE, (kav::kMonitorMutexPrefix + a_.port).c_str());
    // Access denied is given for an object that exists, so it counts as a yes. The error code is
    // read at once, before another call can change it.
    const bool denied = !h && GetLastError() == ERROR_ACCESS_DENIED;
    if (h) CloseHandle(h);
    return h || denied;
  }

  bool Nt() const { return nt_; }
  // The block's state word as the monitor left it (0 when it cannot be read).
  std::uint16_t StateFlags() const {
    const kav::NamedMapping block(block_, kav::MapAccess::Read);
    return HasHeader(block) ? State(block) : 0;
  }
  const kav::profile::Compiled& Scripts() const { return c_; }
  std::vector<std::uint8_t>& Record() { return record_; }
  const Args& A() const { return a_; }
  void NoteScanner() { scanner_ = true; }

  // Tells a failure (a JSON object with --json) and gives the exit code.
  int Fail(const std::string& message, const char* kind, int exitCode, const json& result = nullptr) const {
    // With --json the object takes the place of the line on the standard error. The exit code is
    // passed through, so callers can return this call directly.
    if (a_.json)
      kav::cli::PrintJson(Failure(a_.port, a_.command, result, message, kind, exitCode));
    else
      std::fprintf(stderr, "kavstat: %s\n", message.c_str());
    return exitCode;
  }

 private:
  // Appends to out, which the caller passes empty. The size is tested after each read: 256 full
  // chunks of 4096 bytes make 1,048,576, and a chunk read after that is no longer appended.
  static bool ReadFile(const std::string& path, std::string& out) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && out.size() < (1u << 20)) out.append(buf, n);
    std::fclose(f);
    return true;
  }

  // What to start when no monitor came: the monitor's command line only for
  // a name that the monitor takes.
  static std::string NoMonitor(const std::string& port) {
    if (kav::ValidPortName(port))
      return "no monitor serves " + port + ": start \"KavStmMon " + port + "\" (or install its service)";
    return "no monitor serves " + port + ", and KavStmMon cannot serve a port of this name: it takes " +
           std::string(kav::kPortNameForms) + ", the prefix in capitals, then letters and digits only";
  }

  // The monitor marks a block that it serves (VQL_ST_SERVED in its state word).
  bool WaitForMonitor() const {
    const kav::NamedMapping block(block_, kav::MapAccess::Read);
    if (!HasHeader(block)) return false;
    const DWORD start = GetTickCount();
    for (;;) {
      const bool served = (State(block) & VQL_ST_SERVED) != 0;
      if (served || GetTickCount() - start > a_.waitMs || Stopped()) return served;
      Sleep(10);
    }
  }

  // A block's header lies inside the view; the state word is read as the monitor writes it.
  static bool HasHeader(const kav::NamedMapping& block) { return block && block.Size() >= VQL_HEADER_SIZE; }
  static std::uint16_t State(const kav::NamedMapping& block) {
    return __atomic_load_n(reinterpret_cast<const std::uint16_t*>(block.View() + VQL_OFS_STATE_FLAGS),
                           __ATOMIC_ACQUIRE);
  }

  // A reference, not a copy: main declares the Args before the session, so they are destroyed
  // after it.
  const Args& a_;
  bool nt_;
  std::string block_;
  // Filled by Open. Besides the scripts it holds the meanings with which Decode reads each record
  // later, so it stays for the session's life.
  kav::profile::Compiled c_;
  std::vector<std::uint8_t> record_;
  bool created_ = false;
  bool scanner_ = false;
};

// ---- the status in words ----------------------------------------------------------------------

// The record in named fields, by the meanings of the profile that the block
// was made from (KavLoifStatus.h); a profile without them decodes as unknown.
struct Status {
  bool known = false;  // the profile's meanings found a report in the record
  bool online = true, coverOpen = false, paperOut = false, nearEnd = false, error = false;
  // Kept apart from known: PrintStatus gives it in JSON even when the other fields are left out.
  bool notice = false;
  std::string from;  // "automatic status" or "real-time status"
};

// Automatic and real-time records take the same way: the profile's meanings decide which report it
// is, and the last argument is not used.
Status Decode(const Session& s, const std::vector<std::uint8_t>& r, bool /*realTime*/) {
  const auto& m = s.Scripts().meanings;
  KavStatus k{};
  k.size = sizeof k;
  const int result = KavDecodeStatus(m.data(), static_cast<unsigned>(m.size()), r.data(),
                                     static_cast<unsigned>(r.size()), &k);
  Status st;
  // Both are needed: a report was found, and it tells whether the printer is on line. Otherwise
  // Words points to the raw bytes instead of naming a state.
  st.known = result == KAV_DECODED && k.online != KAV_UNKNOWN;
  st.online = k.online == KAV_YES;
  st.coverOpen = k.coverOpen == KAV_YES;
  st.paperOut = k.paper == KAV_PAPER_OUT;
  st.nearEnd = k.paper == KAV_PAPER_NEAR_END;
  // An unknown error field is not taken for an error; it needs a definite value other than none.
  st.error = k.error != KAV_ERROR_NONE && k.error != KAV_UNKNOWN;
  st.from = k.report == KAV_REPORT_AUTOMATIC ? "automatic status" : "real-time status";
  st.notice = k.notice == KAV_YES;
  return st;
}

std::string Paper(const Status& st) { return st.paperOut ? "out" : st.nearEnd ? "near end" : "ok"; }

// Capitals mark what needs a person at the printer. Paper out is tested before near end, and the
// two are not told together.
std::string Words(const Status& st) {
  if (!st.known) return "no decoding for this profile: see the record's bytes";
  std::string w = st.online ? "on line" : "OFF LINE";
  w += st.coverOpen ? ", cover OPEN" : ", cover closed";
  w += ", paper " + std::string(st.paperOut ? "OUT" : st.nearEnd ? "near end" : "ok");
  w += st.error ? ", ERROR (recoverable)" : ", no error";
  return w;
}

// Why status failed, as the monitor's companion record tells it (VQLGetPortInfo);
// empty when it tells nothing more than the block's bits do.
std::string WhyFromPortInfo(const std::string& port) {
  // Goes from the outer cause to the inner one: is there a monitor, can it open the port, does the
  // printer answer. An empty result makes PrintStatus fall back to Meaning and the block's bits.
  VQL_PORT_INFO info{};
  info.size = sizeof info;
  if (VQLGetPortInfo(port.c_str(), &info) != VQL_OK) return "";
  switch (info.monitor) {
    case VQL_MONITOR_NONE: return "no status: no monitor serves " + port;
    case VQL_MONITOR_GONE: return "no status: monitor gone (it stopped showing life)";
    case VQL_MONITOR_SERVES: break;
    default: return "";
  }
  if (info.openError) return "no status: the monitor cannot open " + port + ": " + info.openReason;
  // Only a definite 0 counts as no answer. A negative value means that it is not known, and then
  // nothing is claimed here.
  if (info.printerAnswers == 0) return "no status: the printer does not answer";
  return "";
}

void PrintStatus(const Session& s, const char* command, int r, const std::vector<std::uint8_t>& rec, bool realTime,
                 bool stamp) {
  const Status st = Decode(s, rec, realTime);
  const std::uint16_t state = r != 0 && s.Nt() ? s.StateFlags() : VQL_ST_SERVED;
  const std::string why = r == VQL_ERR_FAILED && s.Nt() && !realTime ? WhyFromPortInfo(s.A().port) : "";
  const std::string message = !why.empty() ? why
                                           : Meaning(realTime ? Call::RealTime : Call::Status, r, s.Nt(),
                                                     (state & VQL_ST_SERVED) != 0, (state & VQL_ST_NO_STATUS) != 0);
  const std::size_t shown = rec.size() < kRecordShown ? rec.size() : kRecordShown;
  if (s.A().json) {
    json j = Answer(s.A().port, command, r, message);
    if (r == 0 && st.known) {
      j["online"] = st.online;
      j["cover"] = st.coverOpen ? "open" : "closed";
      j["paper"] = Paper(st);
      j["error"] = st.error;
      j["from"] = st.from;
    }
    j["notice"] = st.notice;
    j["record"] = kav::cli::ByteArray(rec.data(), shown);
    if (!stamp) AddLibraryFailure(j, r);  // a watch goes on, and ends with 0
    kav::cli::PrintJson(j);
    return;
  }
  char when[32] = "";
  if (stamp) {
    SYSTEMTIME t{};
    GetLocalTime(&t);
    std::snprintf(when, sizeof when, "%02u:%02u:%02u.%03u ", t.wHour, t.wMinute, t.wSecond, t.wMilliseconds);
  }
  if (r != 0) {
    std::printf("%s%s: %s (result %d)\n", when, s.A().port.c_str(), message.c_str(), r);
  } else {
    std::printf("%s%s: %s%s\n", when, s.A().port.c_str(), Words(st).c_str(),
                st.notice ? " [notice: the monitor lost the printer and has it back]" : "");
    std::printf("%s  record %s (%s)\n", stamp ? "             " : "", Hex(rec.data(), shown).c_str(),
                st.known ? ("from the " + st.from).c_str() : "raw");
  }
  std::fflush(stdout);
}

int ExitOf(int r) { return r == 0 ? kExitOk : kExitFailed; }

// ---- commands ----------------------------------------------------------------------------------

int DoStatus(Session& s) {
  auto& rec = s.Record();
  const int r = VQLGetStatus(s.A().port.c_str(), 0, rec.data());
  PrintStatus(s, "status", r, rec, false, false);
  return ExitOf(r);
}

int DoWatch(Session& s) {
  const unsigned long seconds = s.A().watchSeconds;  // at most kMaxSeconds: the product fits a DWORD
  const DWORD start = GetTickCount();
  auto& rec = s.Record();
  // The starting values do not suppress the first answer: lastRec is empty and head is not, so the
  // first round prints whatever the result is.
  int last = 1;
  std::vector<std::uint8_t> lastRec;
  // The unsigned difference is free of trouble when the tick counter wraps. Seconds 0 leaves only
  // Ctrl+C to end the loop; 60 ends it after 60,000 ms.
  while (!Stopped() && (seconds == 0 || GetTickCount() - start < seconds * 1000)) {
    const int r = VQLGetStatus(s.A().port.c_str(), 0, rec.data());
    // Only the part that is shown is compared, so two equal lines in a row do not come from bytes
    // that nobody sees.
    std::vector<std::uint8_t> head(rec.begin(), rec.begin() + (rec.size() < kRecordShown ? rec.size() : kRecordShown));
    if (r != last || head != lastRec) {
      PrintStatus(s, "watch", r, rec, false, true);
      last = r;
      lastRec = head;
      // A notice is told once; the record keeps the bit until it is cleared here.
      rec[0] &= static_cast<std::uint8_t>(~VQL_STATUS_NOTICE_BIT);
      // The copy must lose the bit as well. With the bit cleared in rec alone, the next round
      // would find a difference and print the same status a second time.
      lastRec[0] &= static_cast<std::uint8_t>(~VQL_STATUS_NOTICE_BIT);
    }
    Sleep(20);
  }
  // The watch itself succeeded, so failed requests along the way, which were printed, do not
  // change the exit code.
  return kExitOk;
}

int DoRealTime(Session& s) {
  // A zeroed buffer of its own in the size of the session's record, which keeps the real-time
  // answer out of the shared one.
  std::vector<std::uint8_t> rec(s.Record().size(), 0);
  const int r = VQLGetRTSOffline(s.A().port.c_str(), 0, rec.data());
  PrintStatus(s, "rts", r, rec, true, false);
  return ExitOf(r);
}

int DoSend(Session& s) {
  const Args& a = s.A();
  std::vector<std::uint8_t> data = a.data;
  const unsigned long want = a.want;
  std::vector<std::uint8_t> reply(want ? want : 1, 0);
  int r;
  unsigned long got = 0;
  if (data.size() <= 255 && want <= 255 && !a.noPrelude) {
    unsigned char count = static_cast<unsigned char>(want);
    r = VQLDirectIO(a.port.c_str(), static_cast<unsigned char>(data.size()), data.data(), &count, reply.data(),
                    a.timeout, a.untilNul ? 1 : 0);
    got = count;
  } else {
    unsigned int count = static_cast<unsigned int>(want);
    r = VQLDirectIOEx(a.port.c_str(), static_cast<unsigned int>(data.size()), data.data(), &count,
                      want ? reply.data() : nullptr, a.timeout, a.untilNul ? 1 : 0, a.noPrelude ? 1 : 0);
    got = count;
  }
  if (got > want) got = want;
  const std::string message = Meaning(Call::Direct, r, s.Nt());
  if (a.json) {
    json j = Answer(a.port, "send", r, message);
    j["sent"] = kav::cli::ByteArray(data.data(), data.size());
    j["reply"] = kav::cli::ByteArray(reply.data(), got);
    AddLibraryFailure(j, r);
    kav::cli::PrintJson(j);
  } else {
    std::printf("%s: sent %zu bytes: %s\n", a.port.c_str(), data.size(), Hex(data.data(), data.size()).c_str());
    std::printf("%s: reply %lu bytes: %s\n", a.port.c_str(), got, got ? Hex(reply.data(), got).c_str() : "(none)");
    if (r != 0) std::printf("%s: %s (result %d)\n", a.port.c_str(), message.c_str(), r);
  }
  return ExitOf(r);
}

int Simple(Session& s, const char* command, Call call, int r) {
  const std::string message = Meaning(call, r, s.Nt());
  if (s.A().json) {
    json j = Answer(s.A().port, command, r, message);
    AddLibraryFailure(j, r);
    kav::cli::PrintJson(j);
  } else
    std::printf("%s: %s: %s%s\n", s.A().port.c_str(), command, message.c_str(),
                r ? (" (result " + std::to_string(r) + ")").c_str() : "");
  return ExitOf(r);
}

int DoScan(Session& s) {
  const Args& a = s.A();
  if (!VQLSCNCreateComMem(a.port.c_str(), static_cast<unsigned int>(a.size)))
    return s.Fail("the scanner buffer could not be made", "library", kExitFailed);
  // Noted at once, so that the returns below, including the one without data, still have the
  // buffer deleted.
  s.NoteScanner();
  if (!a.json) std::printf("%s: waiting up to %lu s for scanner data...\n", a.port.c_str(), a.scanWaitS);
  std::fflush(stdout);
  const DWORD start = GetTickCount();
  unsigned char* address = nullptr;
  unsigned int count = 0;
  // The status requests keep the printer's reports read (on the in-process
  // path they are what takes the scanner data in).
  while (!Stopped() && GetTickCount() - start < a.scanWaitS * 1000) {
    VQLGetStatus(a.port.c_str(), 0, s.Record().data());
    if (VQLGetScnMemAddr(a.port.c_str(), &address, &count) && count > 0 && address) break;
    // An answer without data or without an address is thrown away. After the loop a count of 0
    // therefore means that nothing came, whether by time-out or by Ctrl+C.
    count = 0;
    Sleep(20);
  }
  if (count == 0)
    return s.Fail("no scanner data came within " + std::to_string(a.scanWaitS) + " s", "no-data", kExitFailed);
  FILE* f = std::fopen(a.file.c_str(), "wb");
  // The data is written while the scanner buffer still exists; the session deletes it when main
  // returns. A file that did not open makes this false without a write.
  const bool written = f && std::fwrite(address, 1, count, f) == count;
  // Buffered bytes may reach the disk only in fclose, so a full disk can show here although fwrite
  // reported the whole count.
  if (f && std::fclose(f) != 0) return s.Fail("could not write " + a.file, "file", kExitFailed);
  if (!written) return s.Fail("could not write " + a.file, "file", kExitFailed);
  const std::size_t shown = count < kScanShown ? count : kScanShown;
  if (a.json) {
    json j = Answer(a.port, "scan", 0, "done");
    j["bytes"] = count;
    j["file"] = kav::cli::AnsiToUtf8(a.file);
    j["data"] = kav::cli::ByteArray(address, shown);
    kav::cli::PrintJson(j);
  } else {
    std::printf("%s: %u bytes of scanner data written to %s: %s%s\n", a.port.c_str(), count, a.file.c_str(),
                Hex(address, shown).c_str(), count > shown ? " ..." : "");
  }
  return kExitOk;
}

// ---- the command line ----------------------------------------------------------------------------

// Every argument is checked here, before any block is made. -1: go on;
// otherwise the exit code.
int ParseArgs(int argc, char** argv, Args& a) {
  namespace cli = kav::cli;
  CLI::App app{"The printer's status in words, and single requests, over the KavLoif exports.", "kavstat"};
  cli::Setup(app);
  app.fallthrough();  // --json and the others also after the command
  app.add_flag("--json", a.json, "one JSON object per answer, per line with watch (docs/json.md)");
  app.add_option("--profile", a.profile, "the block's scripts: a stock profile or a profile file (model-printer)")
      ->type_name("NAME|FILE");
  cli::AddNumber(app, "--wait", a.waitMs, DWORD{0}, DWORD{cli::kMaxMilliseconds},
                 "how long to wait for a monitor to take the block up, in ms (3000)");
  app.add_option("PORT", a.port, std::string("the port: ") + kav::kPortNameForms)->required();
  app.require_subcommand(0, 1);
  app.footer("Without a command: status.\nExit codes: 0 done, 1 the library reported a failure, 2 usage, "
             "3 no monitor serves the port.");

  app.add_subcommand("status", "the printer's status in words (the default)");
  CLI::App* watch = app.add_subcommand("watch", "every change of the status, until Ctrl+C or SECONDS");
  cli::AddNumber(*watch, "SECONDS", a.watchSeconds, 0ul, cli::kMaxSeconds, "how long (0: until Ctrl+C)");
  app.add_subcommand("rts", "the real-time status: the printer is asked now");
  CLI::App* send = app.add_subcommand("send", "sends the bytes, prints the reply in hex");
  send->add_option_function<std::vector<std::string>>(
          "HEX",
          [&a](const std::vector<std::string>& words) {
            for (const std::string& w : words)
              if (!kav::AppendHexBytes(w, a.data))
                throw CLI::ValidationError("HEX", "\"" + w + "\" is not hex bytes (two hex digits a byte: 1D 61 FF)");
          },
          "the bytes to send, in hex (none: only read)");
  cli::AddNumber(*send, "--read", a.want, 0ul, kMaxRead, "the reply's length in bytes (0)");
  send->add_flag("--until-nul", a.untilNul, "the reply ends at a zero byte");
  cli::AddNumber(*send, "--timeout", a.timeout, 0ul, cli::kMaxMilliseconds, "the exchange's time-out in ms (1000)");
  send->add_flag("--no-prelude", a.noPrelude, "without the block's prelude script");
  app.add_subcommand("reset", "resets the printer");
  app.add_subcommand("cancel", "cancels the printer's error");
  app.add_subcommand("arm", "arms the printer's automatic status again, then shows the status");
  CLI::App* scan = app.add_subcommand("scan", "waits for scanner data and writes it to FILE");
  scan->add_option("FILE", a.file, "the file for the data")->required();
  cli::AddNumber(*scan, "--size", a.size, 1ul, kMaxScanSize, "the scanner buffer's size in bytes (4096)");
  cli::AddNumber(*scan, "--wait", a.scanWaitS, 1ul, cli::kMaxSeconds, "how long to wait for data, in s (30)");

  bool jsonAsked = false;
  for (int i = 1; i < argc; ++i) jsonAsked = jsonAsked || std::strcmp(argv[i], "--json") == 0;
  const int rc = cli::Parse(app, argc, argv, [&](const std::string& message) {
    if (jsonAsked) cli::PrintJson(Failure("", "", nullptr, message, "usage", kExitUsage));
  });
  if (rc >= 0) return rc;
  if (const auto chosen = app.get_subcommands(); !chosen.empty()) a.command = chosen.front()->get_name();
  if (const std::string problem = kav::PortNameProblem(a.port); !problem.empty()) {
    std::fprintf(stderr, "kavstat: %s\n", problem.c_str());
    if (a.json) cli::PrintJson(Failure(a.port, a.command, nullptr, problem, "usage", kExitUsage));
    return kExitUsage;
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  if (const int rc = ParseArgs(argc, argv, a); rc >= 0) return rc;
  // Installed before Open, so that Ctrl+C during the wait for the monitor also ends in order, with
  // the block deleted.
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
  Session s(a);
  if (const int rc = s.Open(); rc != kExitOk) return rc;
  const char* port = a.port.c_str();
  // The strings are the subcommand names from ParseArgs. A name without a branch here falls
  // through to DoScan, so a new command needs both places.
  if (a.command == "status") return DoStatus(s);
  if (a.command == "watch") return DoWatch(s);
  if (a.command == "rts") return DoRealTime(s);
  if (a.command == "send") return DoSend(s);
  if (a.command == "reset") return Simple(s, "reset", Call::Reset, VQLResetPrinter(port));
  if (a.command == "cancel") return Simple(s, "cancel", Call::Cancel, VQLCancelError(port));
  if (a.command == "arm") {
    VQLGetStatus(port, 0, s.Record().data());  // the first request arms in any case
    // Its result is not looked at: the status request that follows decides what is printed and the
    // exit code.
    VQLReqEnableASB(port);
    return DoStatus(s);
  }
  return DoScan(s);
}
