// kavstat: the printer's status and a few commands, for a person at the
// printer, over the library's fourteen exports.
//
//   kavstat [--json] [--profile NAME|FILE] [--wait MS] PORT [COMMAND [ARGS...]]
//
// It creates the port's communication block with the profile's scripts (the
// stock profile model-printer by default), runs one command and deletes the
// block again. On Windows NT a status monitor (KavStmMon) must serve the
// port; kavstat waits for it to take the block up and says so when none does.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "KavLoif.h"
#include "KavLoifProfile.h"
#include "commem/object_namespace.h"
#include "platform/win32.h"
#include "trace/hex_text.h"

namespace {

constexpr int kExitOk = 0, kExitFailed = 1, kExitUsage = 2, kExitNoMonitor = 3;

volatile LONG g_stop = 0;

BOOL WINAPI OnConsoleControl(DWORD) {
  InterlockedExchange(&g_stop, 1);
  return TRUE;
}
bool Stopped() { return InterlockedCompareExchange(&g_stop, 0, 0) != 0; }

struct Args {
  bool json = false;
  std::string profile = "model-printer";
  DWORD waitMs = 3000;
  std::string port;
  std::string command = "status";
  std::vector<std::string> rest;
};

void Usage() {
  std::fprintf(stderr,
               "usage: kavstat [--json] [--profile NAME|FILE] [--wait MS] PORT [COMMAND [ARGS...]]\n"
               "commands:\n"
               "  status                  the printer's status in words (the default)\n"
               "  watch [SECONDS]         every change of the status, until Ctrl+C or SECONDS\n"
               "  rts                     the real-time status: the printer is asked now\n"
               "  send HEX... [--read N] [--until-nul] [--timeout MS] [--no-prelude]\n"
               "                          sends the bytes, prints the reply in hex\n"
               "  reset                   resets the printer\n"
               "  cancel                  cancels the printer's error\n"
               "  arm                     arms the printer's automatic status again, then shows the status\n"
               "  scan FILE [--size N] [--wait SECONDS]\n"
               "                          waits for scanner data and writes it to FILE\n"
               "options:\n"
               "  --json                  one JSON object per answer (per line with watch)\n"
               "  --profile NAME|FILE     the block's scripts: a stock profile or a profile file\n"
               "  --wait MS               how long to wait for the monitor to take the block up (3000)\n");
}

std::string Hex(const std::uint8_t* p, std::size_t n) { return kav::HexText(p, n, kav::HexGap::Space); }

std::string Quote(const std::string& text) {
  std::string s = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') s += '\\';
    if (static_cast<unsigned char>(c) < 0x20) {
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04x", c);
      s += b;
      continue;
    }
    s += c;
  }
  return s + "\"";
}

bool IsNt() {
  OSVERSIONINFOA v{};
  v.dwOSVersionInfoSize = sizeof v;
  return GetVersionExA(&v) && v.dwPlatformId == 2;
}

// ---- result codes in words ------------------------------------------------------------------

enum class Call { Create, Status, RealTime, Direct, Reset, Cancel, Scan };

// served: a monitor serves the block; noStatus: it has no status from the printer.
std::string Meaning(Call call, int r, bool nt, bool served = true, bool noStatus = false) {
  if (call == Call::Create) {
    switch (r) {
      case VQL_OK: return "block created";
      case VQL_CREATE_FAILED: return "the block could not be made: the profile breaks a limit, or the name is taken";
      case VQL_CREATE_EXISTS: return "this process already has a block for the port";
      case VQL_CREATE_NO_MEMORY: return "out of memory for the block's entry or its locks";
      default: return "unexpected result " + std::to_string(r);
    }
  }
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
  Session(const Args& a) : a_(a), nt_(IsNt()), block_(std::string(VQL_BLOCK_PREFIX) + a.port) {}
  ~Session() {
    if (scanner_) VQLSCNDeleteComMem(a_.port.c_str());
    if (created_) VQLDeleteComMemory(block_.c_str());
  }

  // Creates the block and, on Windows NT, waits for the monitor. The exit code on failure.
  int Open() {
    std::vector<kav::profile::Diagnostic> errors;
    std::string text;
    const std::string name = a_.profile.rfind("stock:", 0) == 0 ? a_.profile.substr(6) : a_.profile;
    if (const auto* stock = kav::profile::FindStockProfile(name)) {
      text = std::string(stock->text);
    } else if (!ReadFile(a_.profile, text)) {
      Fail("the profile " + a_.profile + " is neither a stock profile nor a readable file");
      return kExitUsage;
    }
    if (!kav::profile::CompileText(text, c_, errors)) {
      for (const auto& d : errors) std::fprintf(stderr, "%s\n", kav::profile::FormatDiagnostic(a_.profile, d).c_str());
      return kExitUsage;
    }
    const int r = VQLCreateComMemory(block_.c_str(), c_.tag.empty() ? "kavstat" : c_.tag.c_str(),
                                     c_.monitorInterval, c_.realTimeStatus.data(), c_.status.data(),
                                     c_.prelude.data(), c_.bitMap.data(), c_.CancelOrNull(), c_.extAreaLength);
    if (r != VQL_OK) {
      Fail(Meaning(Call::Create, r, nt_));
      return kExitFailed;
    }
    created_ = true;
    VQLSetReadWaitTimeOut(block_.c_str(), c_.readWaitTimeout);
    record_.assign(c_.recordSize ? c_.recordSize : VQL_STATUS_RECORD_SIZE, 0);
    if (nt_ && !WaitForMonitor()) {
      Fail(MonitorRuns() ? "a monitor runs for " + a_.port +
                               " but serves another block of this port (another session's, or its own): one block "
                               "per port is served, the first one found"
                         : "no monitor serves " + a_.port + ": start \"KavStmMon " + a_.port +
                               "\" (or install its service)");
      return kExitNoMonitor;
    }
    return kExitOk;
  }

  // A monitor of the port holds its global mutex, whichever session it runs
  // in; a service's may be closed to this user, which tells as much.
  bool MonitorRuns() const {
    HANDLE h = OpenMutexA(SYNCHRONIZE, FALSE, (kav::kMonitorMutexPrefix + a_.port).c_str());
    const bool denied = !h && GetLastError() == ERROR_ACCESS_DENIED;
    if (h) CloseHandle(h);
    return h || denied;
  }

  bool Nt() const { return nt_; }
  // The block's state word as the monitor left it (0 when it cannot be read).
  std::uint16_t StateFlags() const {
    HANDLE h = OpenFileMappingA(FILE_MAP_READ, FALSE, block_.c_str());
    if (!h) return 0;
    const auto* v = static_cast<const std::uint8_t*>(MapViewOfFile(h, FILE_MAP_READ, 0, 0, VQL_HEADER_SIZE));
    std::uint16_t state = 0;
    if (v) {
      state = __atomic_load_n(reinterpret_cast<const std::uint16_t*>(v + VQL_OFS_STATE_FLAGS), __ATOMIC_ACQUIRE);
      UnmapViewOfFile(v);
    }
    CloseHandle(h);
    return state;
  }
  const kav::profile::Compiled& Scripts() const { return c_; }
  std::vector<std::uint8_t>& Record() { return record_; }
  const Args& A() const { return a_; }
  void NoteScanner() { scanner_ = true; }

  void Fail(const std::string& message) const {
    if (a_.json)
      std::printf("{\"port\":%s,\"command\":%s,\"result\":null,\"message\":%s}\n", Quote(a_.port).c_str(),
                  Quote(a_.command).c_str(), Quote(message).c_str());
    else
      std::fprintf(stderr, "kavstat: %s\n", message.c_str());
  }

 private:
  static bool ReadFile(const std::string& path, std::string& out) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && out.size() < (1u << 20)) out.append(buf, n);
    std::fclose(f);
    return true;
  }

  // The monitor marks a block that it serves (VQL_ST_SERVED in its state word).
  bool WaitForMonitor() const {
    HANDLE h = OpenFileMappingA(FILE_MAP_READ, FALSE, block_.c_str());
    if (!h) return false;
    const auto* v = static_cast<const std::uint8_t*>(MapViewOfFile(h, FILE_MAP_READ, 0, 0, VQL_HEADER_SIZE));
    bool served = false;
    if (v) {
      const DWORD start = GetTickCount();
      for (;;) {
        const std::uint16_t state = __atomic_load_n(reinterpret_cast<const std::uint16_t*>(v + VQL_OFS_STATE_FLAGS),
                                                    __ATOMIC_ACQUIRE);
        served = (state & VQL_ST_SERVED) != 0;
        if (served || GetTickCount() - start > a_.waitMs || Stopped()) break;
        Sleep(10);
      }
      UnmapViewOfFile(v);
    }
    CloseHandle(h);
    return served;
  }

  const Args& a_;
  bool nt_;
  std::string block_;
  kav::profile::Compiled c_;
  std::vector<std::uint8_t> record_;
  bool created_ = false;
  bool scanner_ = false;
};

// ---- the status in words ----------------------------------------------------------------------

// The record as the stock model-printer profile lays it out: bytes 0..1 the
// bits that the bit-map table copies from the real-time status (read when
// the port was opened), 4..7 the printer's last automatic status, 12..15 the
// real-time status in its "5" form.
struct Status {
  bool known = false;  // the layout is the model printer's
  bool online = true, coverOpen = false, paperOut = false, nearEnd = false, error = false;
  bool notice = false;
  std::string from;  // "automatic status" or "real-time status"
};

bool ModelLayout(const kav::profile::Compiled& c) {
  kav::profile::Compiled model;
  return kav::profile::ModelPrinter(model) && model.realTimeStatus == c.realTimeStatus && model.status == c.status &&
         model.bitMap == c.bitMap;
}

Status FromAutoStatus(const std::uint8_t* r) {
  Status s;
  s.known = true;
  s.from = "automatic status";
  s.online = (r[4] & 0x08) == 0;
  s.coverOpen = (r[4] & 0x20) != 0;
  s.error = (r[5] & 0x40) != 0;
  s.paperOut = (r[5] & 0x20) != 0 || (r[6] & 0x0C) != 0;
  s.nearEnd = !s.paperOut && (r[6] & 0x03) != 0;
  return s;
}

Status FromBitMap(const std::uint8_t* r) {
  Status s;
  s.known = true;
  s.from = "real-time status";
  s.online = (r[0] & 0x08) == 0;
  s.coverOpen = (r[0] & 0x20) != 0;
  s.error = (r[0] & 0x40) != 0;
  s.paperOut = (r[1] & 0x02) != 0;
  s.nearEnd = !s.paperOut && (r[1] & 0x01) != 0;
  return s;
}

Status Decode(const Session& s, const std::vector<std::uint8_t>& r, bool realTime) {
  Status st;
  if (ModelLayout(s.Scripts()) && r.size() >= 16) {
    // The automatic status has the fixed bit 0x10 in its first byte once the printer sent one.
    st = (!realTime && (r[4] & 0x10)) ? FromAutoStatus(r.data()) : FromBitMap(r.data());
  }
  st.notice = (r[0] & VQL_STATUS_NOTICE_BIT) != 0;
  return st;
}

std::string Paper(const Status& st) { return st.paperOut ? "out" : st.nearEnd ? "near end" : "ok"; }

std::string Words(const Status& st) {
  if (!st.known) return "no decoding for this profile: see the record's bytes";
  std::string w = st.online ? "on line" : "OFF LINE";
  w += st.coverOpen ? ", cover OPEN" : ", cover closed";
  w += ", paper " + std::string(st.paperOut ? "OUT" : st.nearEnd ? "near end" : "ok");
  w += st.error ? ", ERROR (recoverable)" : ", no error";
  return w;
}

void PrintStatus(const Session& s, const char* command, int r, const std::vector<std::uint8_t>& rec, bool realTime,
                 bool stamp) {
  const Status st = Decode(s, rec, realTime);
  const std::uint16_t state = r != 0 && s.Nt() ? s.StateFlags() : VQL_ST_SERVED;
  const std::string message = Meaning(realTime ? Call::RealTime : Call::Status, r, s.Nt(),
                                      (state & VQL_ST_SERVED) != 0, (state & VQL_ST_NO_STATUS) != 0);
  char when[32] = "";
  if (stamp) {
    SYSTEMTIME t{};
    GetLocalTime(&t);
    std::snprintf(when, sizeof when, "%02u:%02u:%02u.%03u ", t.wHour, t.wMinute, t.wSecond, t.wMilliseconds);
  }
  const std::string bytes = Hex(rec.data(), rec.size() < 16 ? rec.size() : 16);
  if (s.A().json) {
    std::string j = "{\"port\":" + Quote(s.A().port) + ",\"command\":" + Quote(command) +
                    ",\"result\":" + std::to_string(r) + ",\"message\":" + Quote(message);
    if (stamp) j += ",\"time\":" + Quote(std::string(when, std::strlen(when) ? std::strlen(when) - 1 : 0));
    if (r == 0 && st.known) {
      j += std::string(",\"online\":") + (st.online ? "true" : "false") + ",\"cover\":" +
           Quote(st.coverOpen ? "open" : "closed") + ",\"paper\":" + Quote(Paper(st)) +
           ",\"error\":" + (st.error ? "true" : "false") + ",\"from\":" + Quote(st.from);
    }
    j += std::string(",\"notice\":") + (st.notice ? "true" : "false") + ",\"record\":" + Quote(bytes) + "}";
    std::printf("%s\n", j.c_str());
  } else if (r != 0) {
    std::printf("%s%s: %s (result %d)\n", when, s.A().port.c_str(), message.c_str(), r);
  } else {
    std::printf("%s%s: %s%s\n", when, s.A().port.c_str(), Words(st).c_str(),
                st.notice ? " [notice: the monitor lost the printer and has it back]" : "");
    std::printf("%s  record %s (%s)\n", stamp ? "             " : "", bytes.c_str(),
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
  const DWORD seconds = s.A().rest.empty() ? 0 : std::strtoul(s.A().rest[0].c_str(), nullptr, 10);
  const DWORD start = GetTickCount();
  auto& rec = s.Record();
  int last = 1;
  std::vector<std::uint8_t> lastRec;
  while (!Stopped() && (seconds == 0 || GetTickCount() - start < seconds * 1000)) {
    const int r = VQLGetStatus(s.A().port.c_str(), 0, rec.data());
    std::vector<std::uint8_t> head(rec.begin(), rec.begin() + (rec.size() < 16 ? rec.size() : 16));
    if (r != last || head != lastRec) {
      PrintStatus(s, "watch", r, rec, false, true);
      last = r;
      lastRec = head;
      // A notice is told once; the record keeps the bit until it is cleared here.
      rec[0] &= static_cast<std::uint8_t>(~VQL_STATUS_NOTICE_BIT);
      lastRec[0] &= static_cast<std::uint8_t>(~VQL_STATUS_NOTICE_BIT);
    }
    Sleep(20);
  }
  return kExitOk;
}

int DoRealTime(Session& s) {
  std::vector<std::uint8_t> rec(s.Record().size(), 0);
  const int r = VQLGetRTSOffline(s.A().port.c_str(), 0, rec.data());
  PrintStatus(s, "rts", r, rec, true, false);
  return ExitOf(r);
}

int DoSend(Session& s) {
  std::vector<std::uint8_t> data;
  unsigned long want = 0, timeout = 1000;
  bool untilNul = false, noPrelude = false;
  const auto& rest = s.A().rest;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const std::string& a = rest[i];
    if (a == "--read" && i + 1 < rest.size()) want = std::strtoul(rest[++i].c_str(), nullptr, 10);
    else if (a == "--timeout" && i + 1 < rest.size()) timeout = std::strtoul(rest[++i].c_str(), nullptr, 10);
    else if (a == "--until-nul") untilNul = true;
    else if (a == "--no-prelude") noPrelude = true;
    else if (!kav::AppendHexBytes(a, data)) {
      s.Fail("not hex bytes: " + a);
      return kExitUsage;
    }
  }
  if (want > (1u << 20)) {
    s.Fail("--read: at most 1048576 bytes");
    return kExitUsage;
  }
  std::vector<std::uint8_t> reply(want ? want : 1, 0);
  int r;
  unsigned long got = 0;
  if (data.size() <= 255 && want <= 255 && !noPrelude) {
    unsigned char count = static_cast<unsigned char>(want);
    r = VQLDirectIO(s.A().port.c_str(), static_cast<unsigned char>(data.size()), data.data(), &count, reply.data(),
                    timeout, untilNul ? 1 : 0);
    got = count;
  } else {
    unsigned int count = static_cast<unsigned int>(want);
    r = VQLDirectIOEx(s.A().port.c_str(), static_cast<unsigned int>(data.size()), data.data(), &count,
                      want ? reply.data() : nullptr, timeout, untilNul ? 1 : 0, noPrelude ? 1 : 0);
    got = count;
  }
  if (got > want) got = want;
  const std::string message = Meaning(Call::Direct, r, s.Nt());
  const std::string hex = Hex(reply.data(), got);
  if (s.A().json) {
    std::printf("{\"port\":%s,\"command\":\"send\",\"result\":%d,\"message\":%s,\"sent\":%zu,\"received\":%lu,"
                "\"reply\":%s}\n",
                Quote(s.A().port).c_str(), r, Quote(message).c_str(), data.size(), got, Quote(hex).c_str());
  } else {
    std::printf("%s: sent %zu bytes: %s\n", s.A().port.c_str(), data.size(), Hex(data.data(), data.size()).c_str());
    std::printf("%s: reply %lu bytes: %s\n", s.A().port.c_str(), got, got ? hex.c_str() : "(none)");
    if (r != 0) std::printf("%s: %s (result %d)\n", s.A().port.c_str(), message.c_str(), r);
  }
  return ExitOf(r);
}

int Simple(Session& s, const char* command, Call call, int r) {
  const std::string message = Meaning(call, r, s.Nt());
  if (s.A().json)
    std::printf("{\"port\":%s,\"command\":%s,\"result\":%d,\"message\":%s}\n", Quote(s.A().port).c_str(),
                Quote(command).c_str(), r, Quote(message).c_str());
  else
    std::printf("%s: %s: %s%s\n", s.A().port.c_str(), command, message.c_str(),
                r ? (" (result " + std::to_string(r) + ")").c_str() : "");
  return ExitOf(r);
}

int DoScan(Session& s) {
  const auto& rest = s.A().rest;
  std::string file;
  unsigned long size = 4096, waitS = 30;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == "--size" && i + 1 < rest.size()) size = std::strtoul(rest[++i].c_str(), nullptr, 10);
    else if (rest[i] == "--wait" && i + 1 < rest.size()) waitS = std::strtoul(rest[++i].c_str(), nullptr, 10);
    else if (file.empty()) file = rest[i];
    else {
      s.Fail("scan: one file only");
      return kExitUsage;
    }
  }
  if (file.empty() || size == 0 || size > (16u << 20)) {
    s.Fail("scan: name a file; --size 1..16777216");
    return kExitUsage;
  }
  if (!VQLSCNCreateComMem(s.A().port.c_str(), static_cast<unsigned int>(size))) {
    s.Fail("the scanner buffer could not be made");
    return kExitFailed;
  }
  s.NoteScanner();
  if (!s.A().json) std::printf("%s: waiting up to %lu s for scanner data...\n", s.A().port.c_str(), waitS);
  std::fflush(stdout);
  const DWORD start = GetTickCount();
  unsigned char* address = nullptr;
  unsigned int count = 0;
  // The status requests keep the printer's reports read (on the in-process
  // path they are what takes the scanner data in).
  while (!Stopped() && GetTickCount() - start < waitS * 1000) {
    VQLGetStatus(s.A().port.c_str(), 0, s.Record().data());
    if (VQLGetScnMemAddr(s.A().port.c_str(), &address, &count) && count > 0 && address) break;
    count = 0;
    Sleep(20);
  }
  if (count == 0) {
    s.Fail("no scanner data came within " + std::to_string(waitS) + " s");
    return kExitFailed;
  }
  FILE* f = std::fopen(file.c_str(), "wb");
  const bool written = f && std::fwrite(address, 1, count, f) == count;
  if (f) std::fclose(f);
  if (!written) {
    s.Fail("could not write " + file);
    return kExitFailed;
  }
  const std::string head = Hex(address, count < 32 ? count : 32) + (count > 32 ? " ..." : "");
  if (s.A().json)
    std::printf("{\"port\":%s,\"command\":\"scan\",\"result\":0,\"message\":\"done\",\"bytes\":%u,\"file\":%s,"
                "\"data\":%s}\n",
                Quote(s.A().port).c_str(), count, Quote(file).c_str(), Quote(head).c_str());
  else
    std::printf("%s: %u bytes of scanner data written to %s: %s\n", s.A().port.c_str(), count, file.c_str(),
                head.c_str());
  return kExitOk;
}

bool ParseArgs(int argc, char** argv, Args& a) {
  int i = 1;
  for (; i < argc; ++i) {
    const std::string o = argv[i];
    if (o == "--json") a.json = true;
    else if (o == "--profile" && i + 1 < argc) a.profile = argv[++i];
    else if (o == "--wait" && i + 1 < argc) a.waitMs = std::strtoul(argv[++i], nullptr, 10);
    else if (o == "--help" || o == "-h") return false;
    else if (!o.empty() && o[0] == '-') return false;
    else break;
  }
  if (i >= argc) return false;
  a.port = argv[i++];
  if (a.port.empty() || a.port.size() > VQL_MAX_PORT_NAME) return false;
  if (i < argc) a.command = argv[i++];
  for (; i < argc; ++i) a.rest.push_back(argv[i]);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  if (!ParseArgs(argc, argv, a)) {
    Usage();
    return kExitUsage;
  }
  static const char* const kCommands[] = {"status", "watch", "rts", "send", "reset", "cancel", "arm", "scan"};
  bool known = false;
  for (const char* c : kCommands) known = known || a.command == c;
  if (!known) {
    std::fprintf(stderr, "kavstat: unknown command %s\n", a.command.c_str());
    Usage();
    return kExitUsage;
  }
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
  Session s(a);
  if (const int rc = s.Open(); rc != kExitOk) return rc;
  const char* port = a.port.c_str();
  if (a.command == "status") return DoStatus(s);
  if (a.command == "watch") return DoWatch(s);
  if (a.command == "rts") return DoRealTime(s);
  if (a.command == "send") return DoSend(s);
  if (a.command == "reset") return Simple(s, "reset", Call::Reset, VQLResetPrinter(port));
  if (a.command == "cancel") return Simple(s, "cancel", Call::Cancel, VQLCancelError(port));
  if (a.command == "arm") {
    VQLGetStatus(port, 0, s.Record().data());  // the first request arms in any case
    VQLReqEnableASB(port);
    return DoStatus(s);
  }
  return DoScan(s);
}
