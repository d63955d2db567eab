// The soak under Wine: one program in two roles.
//
//   kavsoak drive RUNDIR SECONDS LOGKB [--no-monitor]
//       Starts the applications and the status monitor, disturbs the printer
//       simulator's ports for SECONDS seconds, samples every child's handle
//       count, and writes RUNDIR\driver.txt and RUNDIR\phases.txt.
//   kavsoak work NAME PORT RUNDIR PLATFORM      (as kavsoak.exe or kavsoak98.exe)
//       One application: loads the DLL, creates the port's block and scanner
//       buffer, and runs five threads on it until the driver says stop. Writes
//       every operation to RUNDIR\NAME-T<n>.ops and its handle counts to
//       stdout. PLATFORM is the platform id it must see (kavsoak98.exe is
//       the copy that Wine is told to show Windows 98: the in-process path).
//
// The applications on the in-process path (A1 on COM5, A2 on COM6, A3 on the
// network printer NET1) each trace into a log directory of their own; the two on Windows NT (B1, B2) share
// COM7, which KavStmMon.exe serves and traces. The trace settings are read
// once, when a process loads the library, so the driver writes the fixed key
// for each process just before it starts it and waits until it has loaded.
//
// Every direct exchange starts with a tag, "<NAME>T<thread>#<sequence>:", so
// that tests/soak/soak.py can find each one in the trace log that recorded it.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "KavLoif.h"
#include "KavLoifProfile.h"
#include "platform/win32.h"
#include "tests/system/prnsim_client.h"
#include "tests/system/process_util.h"
#include "tests/system/wine_settings.h"

namespace {

using systest::HereDir;
using systest::ReadText;

// ---- what both roles share -----------------------------------------------------------------

enum Kind { kStatus, kIo, kIoEx, kRts, kReset, kCancel, kArm, kScan, kKinds };
const char* const kKindNames[kKinds] = {"status", "io", "ioex", "rts", "reset", "cancel", "arm", "scan"};

// The counters a worker keeps in shared memory for the driver's recovery check.
struct Stats {
  volatile LONG total[kKinds];
  volatile LONG ok[kKinds];
};

constexpr char kGoEvent[] = "KavSoak.Go";
constexpr char kStopEvent[] = "KavSoak.Stop";
std::string StatsName(const std::string& worker) { return "KavSoak.Stats." + worker; }

// The process's handle count. Wine answers GetProcessHandleCount with 0, so
// there the handles are counted one by one: a handle value is valid when it
// can be looked at (this process) or duplicated (another one). Wine gives
// out the lowest free values first, so a long run of invalid ones is the end.
DWORD Handles(HANDLE process = GetCurrentProcess()) {
  DWORD n = 0;
  if (GetProcessHandleCount(process, &n) && n != 0) return n;
  const bool self = process == GetCurrentProcess();
  DWORD gap = 0;
  for (ULONG_PTR v = 4; gap < 4096; v += 4) {
    HANDLE h = reinterpret_cast<HANDLE>(v);
    bool valid = false;
    if (self) {
      DWORD flags = 0;
      valid = GetHandleInformation(h, &flags) != FALSE;
    } else {
      HANDLE copy = nullptr;
      valid = DuplicateHandle(process, h, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS) != FALSE;
      if (valid) CloseHandle(copy);
    }
    if (valid) {
      ++n;
      gap = 0;
    } else {
      ++gap;
    }
  }
  return n;
}

// What each handle of a process is, "value type name", to tell a leak's
// handles apart from those that Wine keeps for itself once a facility has
// been used. Through ntdll's NtQueryObject, on a copy for another process.
struct ObjectText {
  USHORT length, maximum;
  WCHAR* buffer;
};
using QueryObject = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);

std::string ObjectInfo(QueryObject query, HANDLE h, int what) {
  alignas(8) unsigned char buf[2048] = {};
  ULONG n = 0;
  if (!query || query(h, what, buf, sizeof buf - 2, &n) < 0) return "?";
  const auto* t = reinterpret_cast<const ObjectText*>(buf);
  std::string text;
  for (USHORT i = 0; t->buffer && i < t->length / 2; ++i) text += t->buffer[i] < 128 ? static_cast<char>(t->buffer[i]) : '?';
  return text.empty() ? "-" : text;
}

std::vector<std::string> HandleList(HANDLE process = GetCurrentProcess()) {
  const auto query = reinterpret_cast<QueryObject>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryObject")));
  const bool self = process == GetCurrentProcess();
  std::vector<std::string> list;
  DWORD gap = 0;
  for (ULONG_PTR v = 4; gap < 4096; v += 4) {
    HANDLE h = reinterpret_cast<HANDLE>(v), copy = nullptr;
    DWORD flags = 0;
    const bool valid = self ? GetHandleInformation(h, &flags) != FALSE
                            : DuplicateHandle(process, h, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS) != FALSE;
    if (!valid) {
      ++gap;
      continue;
    }
    gap = 0;
    const HANDLE look = self ? h : copy;
    char value[16];
    std::snprintf(value, sizeof value, "%04lX", static_cast<unsigned long>(v));
    list.push_back(std::string(value) + " " + ObjectInfo(query, look, 2) + " " + ObjectInfo(query, look, 1));
    if (copy) CloseHandle(copy);
  }
  return list;
}

// Lines of `now` that `before` does not have, and the other way round.
void PrintHandleChanges(const char* what, const std::vector<std::string>& before, const std::vector<std::string>& now) {
  for (const auto& h : now)
    if (std::find(before.begin(), before.end(), h) == before.end()) std::printf("%s new %s\n", what, h.c_str());
  for (const auto& h : before)
    if (std::find(now.begin(), now.end(), h) == now.end()) std::printf("%s gone %s\n", what, h.c_str());
}

// The scanner data that the simulator sends for transfer `counter`: three
// terminated blocks whose data is the counter as six letters A..J (never a
// byte that the status reader could take for a status or a marker).
std::string ScanLetters(unsigned counter) {
  std::string s(6, 'A');
  for (int i = 5; i >= 0; --i, counter /= 10) s[static_cast<std::size_t>(i)] = static_cast<char>('A' + counter % 10);
  return s;
}

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string h;
  for (unsigned char c : bytes) {
    h += digits[c >> 4];
    h += digits[c & 15];
  }
  return h;
}

// What the application's scanner buffer holds after the whole transfer: the
// status reader takes the first block's byte 1, the transfer puts FF there.
std::string ScanExpected(unsigned counter) {
  const std::string d = ScanLetters(counter);
  return std::string("\x37\xFF\x01", 3) + d + '\0' + std::string("\x37\x02\x03", 3) + d + '\0' +
         std::string("\x37\x03\x02", 3) + d + '\0';
}

std::string ScanCommand(unsigned counter) {
  const std::string d = ScanLetters(counter);
  return "scan " + Hex(std::string("\x37\x01\x01", 3) + d + '\0') + " " + Hex(std::string("\x37\x02\x03", 3) + d + '\0') +
         " " + Hex(std::string("\x37\x03\x02", 3) + d + '\0');
}

// ---- the worker ----------------------------------------------------------------------------

struct Op {
  std::uint32_t seq;
  std::uint8_t kind;
  std::int32_t result;
  std::uint32_t atMs;  // since the start signal
  std::uint32_t ms;    // how long the call took
  std::uint32_t len;   // bytes sent (direct exchanges)
  std::uint32_t flag;  // direct exchanges: 1 the status byte came back, 2 another byte; scan: ClassifyScan
  std::uint32_t value; // scan: the transfer's counter
};

struct Api {
  decltype(&VQLCreateComMemory) create = nullptr;
  decltype(&VQLDeleteComMemory) remove = nullptr;
  decltype(&VQLGetStatus) status = nullptr;
  decltype(&VQLGetRTSOffline) rts = nullptr;
  decltype(&VQLDirectIO) io = nullptr;
  decltype(&VQLDirectIOEx) ioex = nullptr;
  decltype(&VQLResetPrinter) reset = nullptr;
  decltype(&VQLCancelError) cancel = nullptr;
  decltype(&VQLReqEnableASB) arm = nullptr;
  decltype(&VQLGetScnMemAddr) scnAddr = nullptr;
  decltype(&VQLSCNCreateComMem) scnCreate = nullptr;
  decltype(&VQLSCNDeleteComMem) scnDelete = nullptr;

  bool Load(HMODULE m) {
    int found = 0;
    auto get = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(reinterpret_cast<void*>(GetProcAddress(m, name)));
      found += fn != nullptr;
    };
    get(create, "VQLCreateComMemory");
    get(remove, "VQLDeleteComMemory");
    get(status, "VQLGetStatus");
    get(rts, "VQLGetRTSOffline");
    get(io, "VQLDirectIO");
    get(ioex, "VQLDirectIOEx");
    get(reset, "VQLResetPrinter");
    get(cancel, "VQLCancelError");
    get(arm, "VQLReqEnableASB");
    get(scnAddr, "VQLGetScnMemAddr");
    get(scnCreate, "VQLSCNCreateComMem");
    get(scnDelete, "VQLSCNDeleteComMem");
    return found == 12;
  }
};

class Worker {
 public:
  Worker(std::string name, std::string port, std::string runDir, bool nt)
      : name_(std::move(name)), port_(std::move(port)), runDir_(std::move(runDir)), nt_(nt) {}

  int Run();

 private:
  std::uint32_t Now() const { return GetTickCount() - start_; }

  // Runs one call, records it and counts it for the driver.
  template <class F>
  int Call(int thread, Kind kind, std::uint32_t seq, F&& f, std::uint32_t len = 0, std::uint32_t* flag = nullptr) {
    const std::uint32_t at = Now();
    const int r = f();
    const std::uint32_t ms = Now() - at;
    InterlockedIncrement(&stats_->total[kind]);
    if (r == 0) InterlockedIncrement(&stats_->ok[kind]);
    ops_[static_cast<std::size_t>(thread)].push_back(Op{seq, static_cast<std::uint8_t>(kind), r, at, ms, len, flag ? *flag : 0, 0});
    return r;
  }

  // The tagged bytes of one exchange: the tag, filler, and a real-time status
  // request (10 04 01) whose one-byte answer is the reply.
  std::string Payload(int thread, std::uint32_t seq, std::uint32_t fill) const {
    char tag[48];
    std::snprintf(tag, sizeof tag, "%sT%d#%08lu:", name_.c_str(), thread, static_cast<unsigned long>(seq));
    std::string p = tag;
    for (std::uint32_t k = 0; k < fill; ++k) p += static_cast<char>('a' + (seq + k) % 26);
    p += std::string("\x10\x04\x01", 3);
    return p;
  }

  void StatusThread();
  void IoThread(int thread);
  void IoExThread();
  void ControlThread();
  void CheckScanner(std::string& last, std::uint32_t& seq);
  bool WriteOps() const;

  std::string name_, port_, runDir_;
  bool nt_;
  Api api_;
  kav::profile::Compiled profile_;
  Stats* stats_ = nullptr;
  DWORD start_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<Op> ops_[5];
  std::vector<std::string> scans_;  // the buffers of the transfers that were not whole
};

// What a scanner buffer holds. The simulator's transfers are three blocks of
// the terminated form (37, number, flags, six letters, 00; the first one of a
// transfer has FF in place of its number); any byte but 37 and 53 where a
// block begins is a block of the single-byte form.
//   1 the three blocks of one transfer;
//   2 terminated blocks ending with the last one, but not all three (the
//     transfer began after an earlier one had taken the first);
//   4 terminated blocks without the last one (cut short);
//   5 single-byte blocks among them: bytes of another reply (automatic
//     status) that came where the transfer expected a block;
//   3 ending inside a block: a length that does not belong to these bytes;
//   6 a terminated block with wrong bytes.
std::uint32_t ClassifyScan(const std::string& data, std::uint32_t& counter) {
  static const char kFlags[4] = {0, 0x01, 0x03, 0x02};  // byte 2 of blocks 1..3
  counter = 0;
  bool single = false;
  int last = 0;
  for (std::size_t at = 0; at < data.size();) {
    if (data[at] != '\x37' && data[at] != '\x53') {
      single = true;
      ++at;
      continue;
    }
    if (data[at] != '\x37') return 6;  // the simulator sends no counted blocks
    if (data.size() - at < 10) return 3;
    const std::string b = data.substr(at, 10);
    int number = 0;
    for (int k = 1; k <= 3; ++k)
      if (b[2] == kFlags[k]) number = k;
    const bool numbered = at == 0 ? b[1] == '\xFF' : b[1] == static_cast<char>(number);
    bool letters = true;
    std::uint32_t c = 0;
    for (std::size_t i = 3; i < 9; ++i) {
      letters = letters && b[i] >= 'A' && b[i] <= 'J';
      c = c * 10 + static_cast<std::uint32_t>(b[i] - 'A');
    }
    if (number == 0 || !numbered || !letters || b[9] != 0) return 6;
    if (at == 0) counter = c;
    last = number;
    at += 10;
  }
  if (data == ScanExpected(counter)) return 1;
  if (single) return 5;
  return last == 3 ? 2 : 4;
}

void Worker::CheckScanner(std::string& last, std::uint32_t& seq) {
  unsigned char* data = nullptr;
  unsigned int count = 0;
  if (api_.scnAddr(port_.c_str(), &data, &count) != 1 || !data || count == 0) return;
  const std::string now(reinterpret_cast<const char*>(data), std::min<unsigned>(count, 1024));
  // In-process the data stays until the next transfer; on NT a count is
  // given once per transfer (ST_SCN_READY).
  if (!nt_ && now == last) return;
  last = now;
  std::uint32_t counter = 0;
  const std::uint32_t flag = ClassifyScan(now, counter);
  InterlockedIncrement(&stats_->total[kScan]);
  if (flag == 1) InterlockedIncrement(&stats_->ok[kScan]);
  if (flag != 1) scans_.push_back(std::to_string(seq) + " " + Hex(now));
  ops_[0].push_back(Op{seq++, kScan, static_cast<std::int32_t>(flag == 1 ? 0 : flag), Now(), 0,
                       static_cast<std::uint32_t>(now.size()), flag, counter});
}

void Worker::StatusThread() {
  std::vector<unsigned char> record(profile_.recordSize, 0);
  std::string lastScan;
  std::uint32_t scanSeq = 0;
  for (std::uint32_t seq = 0; !stop_; ++seq) {
    Call(0, kStatus, seq, [&] { return api_.status(port_.c_str(), 0, record.data()); });
    // Only this thread asks for the status, so only this thread's requests
    // run a transfer in this process: the buffer is whole when it looks.
    CheckScanner(lastScan, scanSeq);
    Sleep(10);
  }
}

void Worker::IoThread(int thread) {
  for (std::uint32_t seq = 0; !stop_; ++seq) {
    const std::string p = Payload(thread, seq, 2 + (seq * 37) % 200);
    unsigned char reply[4] = {};
    unsigned char n = 1;
    std::uint32_t flag = 0;
    Call(thread, kIo, seq,
         [&] {
           const int r = api_.io(port_.c_str(), static_cast<unsigned char>(p.size()),
                                 reinterpret_cast<const unsigned char*>(p.data()), &n, reply, 1000, 0);
           if (r == 0 && n == 1) flag = (reply[0] & 0x93) == 0x12 ? 1 : 2;
           return r;
         },
         static_cast<std::uint32_t>(p.size()), &flag);
    Sleep(5 + seq % 7);
  }
}

void Worker::IoExThread() {
  // Above 255 bytes on Windows NT the bytes travel through the large buffers.
  for (std::uint32_t seq = 0; !stop_; ++seq) {
    const std::string p = Payload(3, seq, 180 + (seq * 53) % 500);
    unsigned char reply[4] = {};
    unsigned int n = 1;
    std::uint32_t flag = 0;
    Call(3, kIoEx, seq,
         [&] {
           const int r = api_.ioex(port_.c_str(), static_cast<unsigned int>(p.size()),
                                   reinterpret_cast<const unsigned char*>(p.data()), &n, reply, 1500, 0,
                                   static_cast<unsigned char>(seq % 3 == 0));
           if (r == 0 && n == 1) flag = (reply[0] & 0x93) == 0x12 ? 1 : 2;
           return r;
         },
         static_cast<std::uint32_t>(p.size()), &flag);
    Sleep(10 + seq % 11);
  }
}

void Worker::ControlThread() {
  std::vector<unsigned char> record(profile_.recordSize, 0);
  for (std::uint32_t seq = 0; !stop_; ++seq) {
    if (seq % 24 == 23) {
      // The printer restarts with its automatic status off: a real
      // application asks for it again once the printer is back.
      if (Call(4, kReset, seq, [&] { return api_.reset(port_.c_str()); }) == 0) Sleep(1500);
      Call(4, kArm, seq, [&] { api_.arm(port_.c_str()); return 0; });
    } else if (seq % 6 == 2) {
      Call(4, kCancel, seq, [&] { return api_.cancel(port_.c_str()); });
    } else if (seq % 9 == 4) {
      Call(4, kArm, seq, [&] { api_.arm(port_.c_str()); return 0; });
    } else {
      Call(4, kRts, seq, [&] { return api_.rts(port_.c_str(), 0, record.data()); });
    }
    Sleep(250);
  }
}

bool Worker::WriteOps() const {
  bool ok = true;
  for (int t = 0; t < 5; ++t) {
    const std::string path = runDir_ + "\\" + name_ + "-T" + std::to_string(t) + ".ops";
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) {
      ok = false;
      continue;
    }
    for (const Op& o : ops_[t])
      std::fprintf(f, "%s %lu %ld %lu %lu %lu %lu %lu\n", kKindNames[o.kind], static_cast<unsigned long>(o.seq),
                   static_cast<long>(o.result), static_cast<unsigned long>(o.atMs), static_cast<unsigned long>(o.ms),
                   static_cast<unsigned long>(o.len), static_cast<unsigned long>(o.flag),
                   static_cast<unsigned long>(o.value));
    ok = std::fclose(f) == 0 && ok;
  }
  FILE* f = std::fopen((runDir_ + "\\" + name_ + "-scans.txt").c_str(), "w");
  if (!f) return false;
  for (const auto& line : scans_) std::fprintf(f, "%s\n", line.c_str());
  return std::fclose(f) == 0 && ok;
}

int Worker::Run() {
  OSVERSIONINFOA vi{};
  vi.dwOSVersionInfoSize = sizeof vi;
  GetVersionExA(&vi);
  if (vi.dwPlatformId != (nt_ ? 2u : 1u)) {
    std::printf("error: platform id %lu, expected %d\n", static_cast<unsigned long>(vi.dwPlatformId), nt_ ? 2 : 1);
    return 7;
  }
  if (!kav::profile::ModelPrinter(profile_)) return 6;
  HANDLE statsMapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(Stats),
                                           StatsName(name_).c_str());
  stats_ = statsMapping ? static_cast<Stats*>(MapViewOfFile(statsMapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(Stats)))
                        : nullptr;
  HANDLE go = OpenEventA(SYNCHRONIZE, FALSE, kGoEvent);
  HANDLE stopEvent = OpenEventA(SYNCHRONIZE, FALSE, kStopEvent);
  if (!stats_ || !go || !stopEvent) {
    std::printf("error: the driver's objects are missing\n");
    return 4;
  }

  // Wine's serial configuration loads user32 at the first port opened, which
  // opens a few keys and a mutex for good: let that happen before counting.
  if (!nt_) {
    COMMCONFIG cc{};
    DWORD size = sizeof cc;
    cc.dwSize = sizeof cc;
    GetDefaultCommConfigA(port_.c_str(), &cc, &size);
  }
  // Handle counts at each stage; the objects above stay until the end.
  const DWORD atStart = Handles();
  const auto startList = HandleList();
  HMODULE dll = LoadLibraryA((HereDir() + "KavLoif.dll").c_str());
  if (!dll || !api_.Load(dll)) {
    std::printf("error: KavLoif.dll or its exports\n");
    return 3;
  }
  const DWORD loaded = Handles();
  const auto loadedList = HandleList();
  std::printf("loaded\n");
  const std::string block = std::string(VQL_BLOCK_PREFIX) + port_;
  const auto& p = profile_;
  const int created = api_.create(block.c_str(), ("soak " + name_).c_str(), p.monitorInterval, p.realTimeStatus.data(),
                                  p.status.data(), p.prelude.data(), p.bitMap.data(), p.CancelOrNull(), p.extAreaLength);
  const int scanner = api_.scnCreate(port_.c_str(), 1024);
  if (created != 0 || scanner != 1) {
    std::printf("error: create=%d scanner=%d\n", created, scanner);
    return 5;
  }
  const DWORD made = Handles();
  std::printf("ready\n");
  if (WaitForSingleObject(go, 120000) != WAIT_OBJECT_0) {
    std::printf("error: no start signal\n");
    return 8;
  }
  start_ = GetTickCount();
  std::vector<std::thread> pool;
  pool.emplace_back([this] { StatusThread(); });
  pool.emplace_back([this] { IoThread(1); });
  pool.emplace_back([this] { IoThread(2); });
  pool.emplace_back([this] { IoExThread(); });
  pool.emplace_back([this] { ControlThread(); });
  WaitForSingleObject(stopEvent, INFINITE);
  stop_ = true;
  const DWORD stopAt = GetTickCount();
  for (auto& t : pool) t.join();
  const DWORD joinMs = GetTickCount() - stopAt;
  const DWORD joined = Handles();
  api_.scnDelete(port_.c_str());
  api_.remove(block.c_str());
  const DWORD deleted = Handles();
  PrintHandleChanges("deleted:", loadedList, HandleList());
  FreeLibrary(dll);
  const DWORD unloaded = Handles();
  PrintHandleChanges("unloaded:", startList, HandleList());
  const bool written = WriteOps();
  std::printf("handles start=%lu loaded=%lu created=%lu joined=%lu deleted=%lu unloaded=%lu\n",
              static_cast<unsigned long>(atStart), static_cast<unsigned long>(loaded),
              static_cast<unsigned long>(made), static_cast<unsigned long>(joined),
              static_cast<unsigned long>(deleted), static_cast<unsigned long>(unloaded));
  std::printf("stop took %lu ms\n", static_cast<unsigned long>(joinMs));
  for (int k = 0; k < kKinds; ++k)
    std::printf("count %s %ld ok %ld\n", kKindNames[k], static_cast<long>(stats_->total[k]),
                static_cast<long>(stats_->ok[k]));
  std::printf(written ? "done\n" : "error: the operation files\n");
  return written ? 0 : 9;
}

// ---- the driver ----------------------------------------------------------------------------

// The printer simulator's control file and log for one port (tools/prnsim),
// read from where the last look ended: the log grows by megabytes.
constexpr char kNetPort[] = "NET1";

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
  bool killed = false;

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
  void Finish(DWORD ms) {
    if (!process) return;
    if (WaitForSingleObject(process, ms) != WAIT_OBJECT_0) {
      TerminateProcess(process, 99);
      WaitForSingleObject(process, 5000);
      killed = true;
    }
    GetExitCodeProcess(process, &exitCode);
  }
};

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
    {"line-drop", "dsr 0", "dsr auto", 2500},
    {"silent", "silent 1", "silent 0", 2500},
    {"off-line", "offline 1", "offline 0", 2500},
    {"late", "delay 1500", "delay 1", 3000},
    {"paper-out", "paper-out 1", "paper-out 0", 2500},
    {"cover-open", "cover 1", "cover 0", 2000},
    {"error", "error 1", "error 0", 2500},
    {"slow-bytes", "gap 4", "gap 0", 2500},
};
// A network printer's own: its connection reset, closed, half-open, the
// printer gone from the network and back, and the faults of any printer.
const Fault kNetFaults[] = {
    {"conn-reset", "reset-conn", "", 1000},
    {"silent", "silent 1", "silent 0", 2500},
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
  bool StartTraced(Child& c, const std::string& logDir, const std::string& readyText);

  std::string runDir_;
  DWORD seconds_, logKb_;
  bool monitor_;
  DWORD goAt_ = 0, endAt_ = 0;
  FILE* phases_ = nullptr;
  CRITICAL_SECTION phaseLock_;
  std::vector<std::string> statsNames_;
  std::vector<const Stats*> stats_;
};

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

int Driver::Run() {
  InitializeCriticalSection(&phaseLock_);
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  // The ports as the tests leave them, and the in-process copy of this program.
  std::vector<std::string> ports{"COM5", "COM6", kNetPort};
  if (monitor_) ports.push_back("COM7");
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
  const char* names[] = {"A1", "A2", "A3", "B1", "B2"};
  std::vector<HANDLE> mappings;
  for (const char* n : names) {
    if (!monitor_ && n[0] == 'B') break;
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
  if (monitor_) {
    // The monitor ends by itself a little after the applications.
    child("MON", "KavStmMon.exe", "COM7 --seconds " + std::to_string(seconds_ + 30));
    child("B1", "kavsoak.exe", "work B1 COM7 \"" + runDir_ + "\" 2");
    child("B2", "kavsoak.exe", "work B2 COM7 \"" + runDir_ + "\" 2");
  }
  for (auto& c : children) {
    const bool isMonitor = c.name == "MON";
    const std::string logDir = runDir_ + "\\log-" + (c.name[0] == 'B' ? std::string("B") : c.name);
    if (!StartTraced(c, logDir, isMonitor ? "KavStmMon serving" : "loaded")) return 4;
    if (!isMonitor && !c.WaitFor("ready", 60000)) {
      std::printf("error: %s is not ready:\n%s\n", c.name.c_str(), ReadText(c.outPath).c_str());
      return 4;
    }
    c.handles.push_back({0, Handles(c.process)});
    if (isMonitor) c.firstList = HandleList(c.process);
  }
  RegDeleteKeyA(HKEY_LOCAL_MACHINE, systest::kFixedKey);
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
  if (monitor_) plan("COM7", {"B1", "B2"}, 5);
  goAt_ = GetTickCount();
  endAt_ = goAt_ + soakMs;
  SetEvent(go);
  std::printf("soak started for %lu s\n", static_cast<unsigned long>(seconds_));
  std::vector<std::thread> disturbers;
  for (auto& plan : plans) disturbers.emplace_back([this, &plan] { Disturb(plan); });
  while (static_cast<LONG>(endAt_ - GetTickCount()) > 0) {
    Sleep(std::min<DWORD>(10000, endAt_ - GetTickCount()));
    for (auto& c : children)
      if (c.Running()) c.handles.push_back({GetTickCount() - goAt_, Handles(c.process)});
  }
  for (auto& t : disturbers) t.join();
  Sleep(2000);  // the printers back to normal for a moment: the last calls end as usual
  SetEvent(stop);
  const DWORD stopAt = GetTickCount();
  for (auto& c : children)
    if (c.name != "MON") c.Finish(120000);
  const DWORD workersMs = GetTickCount() - stopAt;
  for (auto& c : children)
    if (c.name == "MON") {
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
  std::fprintf(f, "seconds %lu\nlogkb %lu\nworkers_stop_ms %lu\n", static_cast<unsigned long>(seconds_),
               static_cast<unsigned long>(logKb_), static_cast<unsigned long>(workersMs));
  for (const auto& c : children) {
    std::fprintf(f, "child %s exit %lu killed %d handles", c.name.c_str(), static_cast<unsigned long>(c.exitCode),
                 c.killed ? 1 : 0);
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

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  const std::string role = argc > 1 ? argv[1] : "";
  if (role == "work" && argc == 6) {
    Worker w(argv[2], argv[3], argv[4], std::atoi(argv[5]) == 2);
    return w.Run();
  }
  if (role == "drive" && (argc == 5 || argc == 6)) {
    const bool monitor = !(argc == 6 && std::strcmp(argv[5], "--no-monitor") == 0);
    Driver d(argv[2], static_cast<DWORD>(std::strtoul(argv[3], nullptr, 10)),
             static_cast<DWORD>(std::strtoul(argv[4], nullptr, 10)), monitor);
    return d.Run();
  }
  std::fprintf(stderr,
               "usage: kavsoak drive RUNDIR SECONDS LOGKB [--no-monitor]\n"
               "       kavsoak work NAME PORT RUNDIR PLATFORM\n");
  return 2;
}
