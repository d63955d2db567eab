// The soak's worker: one application on one port (kavsoak work, see
// kavsoak.cpp). It loads the DLL, creates the port's block and scanner
// buffer, and runs five threads on it until the driver says stop; every
// operation goes to RUNDIR\NAME-T<n>.ops, its handle counts to stdout.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "KavLoif.h"
#include "KavLoifProfile.h"
#include "platform/win32.h"
#include "tests/soak/soak_shared.h"
#include "tests/system/process_util.h"
#include "tests/system/wine_settings.h"

namespace soak {
namespace {

using systest::HereDir;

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

  // The worker's threads are the system's own, not the C++ runtime's: that
  // runtime makes an event for one of its static locks the first time two of
  // its threads end at once, and keeps it for the life of the process, which
  // the handle counts would take for one the library left behind.
  template <class F>
  static DWORD WINAPI RunThread(LPVOID p) {
    auto* f = static_cast<F*>(p);
    (*f)();
    delete f;
    return 0;
  }
  template <class F>
  static HANDLE Start(F body) {
    auto* run = new F(std::move(body));
    HANDLE t = CreateThread(nullptr, 0, &RunThread<F>, run, 0, nullptr);
    if (!t) {
      std::printf("error: a thread did not start\n");
      delete run;
    }
    return t;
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
  if (flag != 1) scans_.push_back(std::to_string(seq) + " " + kav::HexText(now));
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
  const std::vector<HANDLE> pool = {
      Start([this] { StatusThread(); }), Start([this] { IoThread(1); }), Start([this] { IoThread(2); }),
      Start([this] { IoExThread(); }), Start([this] { ControlThread(); })};
  WaitForSingleObject(stopEvent, INFINITE);
  stop_ = true;
  const DWORD stopAt = GetTickCount();
  for (HANDLE t : pool) {
    if (!t) continue;
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
  }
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

}  // namespace

int RunWorker(const std::string& name, const std::string& port, const std::string& runDir, bool nt) {
  Worker w(name, port, runDir, nt);
  return w.Run();
}

}  // namespace soak
