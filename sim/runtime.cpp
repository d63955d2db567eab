// The simulation's runtime: its lock, faults, clock, version, threads, last
// error, heaps, counts and reset.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "sim/internal.h"
#include "sim/sim.h"

namespace sim {
namespace {

// Every fault point of the simulation, by the function that passes it. A
// name outside this list is refused wherever a test gives one, and a fault
// point that is missing here stops the first test that reaches it.
const std::set<std::string, std::less<>>& FaultPoints() {
  // Allocated once and never destroyed, so threads that outlive static destruction can still look
  // names up. The std::less<> comparator allows a search by string_view without building a
  // std::string.
  static const auto* points = new std::set<std::string, std::less<>>{
      // kernel objects, views, modules
      "CloseHandle", "CreateFileMappingA", "OpenFileMappingA", "MapViewOfFile", "UnmapViewOfFile",
      "FlushViewOfFile", "CreateSemaphoreA", "ReleaseSemaphore", "CreateMutexA", "OpenMutexA", "ReleaseMutex",
      "WaitForSingleObject", "CreateEventA", "OpenEventA", "SetEvent", "ResetEvent", "WaitForMultipleObjects",
      "LoadLibraryA", "GetProcAddress", "FreeLibrary", "GetModuleHandleExA",
      // heaps, version
      "GlobalAlloc", "LocalAlloc", "GetVersionExA",
      // files, ports and their settings
      "CreateFileA", "ReadFile", "WriteFile", "GetOverlappedResult", "CancelIoEx", "DeviceIoControl", "PurgeComm", "SetCommTimeouts", "GetCommTimeouts",
      "ClearCommError", "GetCommState", "SetCommState", "SetupComm", "GetCommModemStatus", "EscapeCommFunction",
      "SetEndOfFile", "GetFileSize", "SetFilePointer", "GetDefaultCommConfigA",
      // the file system
      "GetFileAttributesA", "DeleteFileA", "MoveFileA", "CreateDirectoryA", "RemoveDirectoryA",
      // the registry
      "RegOpenKeyExA", "RegCreateKeyExA", "RegQueryValueExA", "RegSetValueExA", "RegDeleteValueA", "RegDeleteKeyA",
      // the event log
      "RegisterEventSourceA", "ReportEventA",
      // setupapi.dll
      "SetupDiGetClassDevsA", "SetupDiEnumDeviceInterfaces", "SetupDiGetDeviceInterfaceDetailA",
      "SetupDiCreateDeviceInterfaceRegKeyA",
      // sessions, object paths, security descriptors
      "ProcessIdToSessionId", "WTSEnumerateSessionsA", "NtOpenSection", "NtOpenMutant", "NtOpenEvent", "NtCreateSection",
      "NtCreateEvent", "DuplicateHandle",
      "ConvertStringSecurityDescriptorToSecurityDescriptorA",
      // Winsock (the network port)
      "WSAStartup", "WSACleanup", "WSAIoctl", "WSAPoll", "WSAEventSelect", "WSAEnumNetworkEvents", "closesocket", "connect", "getaddrinfo", "getsockopt",
      "ioctlsocket", "recv", "send", "setsockopt", "shutdown", "socket"};
  return *points;
}

// A test that names no fault point would test nothing, and a fault point
// outside the list could not be chosen: both end the process at once, named.
void RequireFaultPoint(std::string_view function, const char* who) {
  if (FaultPoints().count(function)) return;
  std::fprintf(stderr, "sim::%s: no fault point is named \"%.*s\"\n", who, static_cast<int>(function.size()),
               function.data());
  std::fflush(stderr);
  std::abort();
}

// One rule belongs to one function name. The third-call rule starts with remaining 2: two calls
// count it down to 0 and the next one fails. A Once rule is then erased, any other stays and keeps
// failing.
struct FaultRule {
  int remaining;  // calls to let through before the first failing one
  FaultMode mode;
  DWORD error;
};

// All of this is read and written under Mutex(). The last error and the thread id are per thread
// and live outside it.
struct Runtime {
  // faults
  std::map<std::string, FaultRule> rules;
  std::map<std::string, std::uint64_t> calls;
  std::uint64_t faultCalls = 0;
  // An absolute number on the faultCalls scale, not a distance from the current call.
  std::uint64_t failAt = 0;  // 0: none
  FaultMode failAtMode = FaultMode::Once;
  DWORD failAtError = 0;
  std::function<void(const char*, std::uint64_t)> faultHook;
  // clock
  bool virtualClock = false;
  DWORD virtualTick = 1000;
  std::int64_t realOffset = 0;  // added to the steady clock's milliseconds
  std::function<void(DWORD)> sleepHook;
  std::function<void(const std::string&)> signalHook;
  // Only Sleep adds to this; the time that WaitUntil skips on the virtual clock is not counted.
  std::uint64_t slept = 0;
  std::uint64_t sleepCalls = 0;
  bool haveLocalTime = false;
  SYSTEMTIME localBase{};
  std::uint64_t localTimeCalls = 0;
  DWORD localBaseTick = 0;
  // platform
  DWORD platformId = VER_PLATFORM_WIN32_NT;
  // heaps
  std::map<void*, std::size_t> blocks;
  // Reset runs these but keeps them, so a hook registered once runs at every later reset too.
  std::vector<std::function<void()>> resetHooks;
};

Runtime& R() {
  static Runtime* r = new Runtime;  // never destroyed: threads may outlive static destruction
  return *r;
}

// The _any variant is needed because the simulation's lock is a recursive_mutex, which
// std::condition_variable does not accept.
std::condition_variable_any& Cv() {
  static auto* cv = new std::condition_variable_any;
  return *cv;
}

thread_local DWORD t_lastError = 0;
std::atomic<DWORD> g_nextThreadId{0x1F4};
thread_local DWORD t_threadId = 0;

// The cast keeps the low 32 bits, so the value wraps after about 49.7 days, as a tick count does.
DWORD SteadyMs() {
  using namespace std::chrono;
  return static_cast<DWORD>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// The caller must hold Mutex(), since the clock mode and its value have to be read together.
DWORD TickLocked() {
  Runtime& r = R();
  if (r.virtualClock) return r.virtualTick;
  return static_cast<DWORD>(SteadyMs() + static_cast<DWORD>(r.realOffset));
}

}  // namespace

std::recursive_mutex& Mutex() {
  static auto* m = new std::recursive_mutex;
  return *m;
}

// Waiters with different conditions share one condition variable, so all are woken and each tests
// its own condition again.
void NotifyAll() { Cv().notify_all(); }

// The caller passes the lock held, and ready() runs under it. A wait gives up one level of the
// recursive lock, so a caller that holds it twice keeps other threads out while it waits. The
// result tells whether the condition held; a condition that is true at once costs no time.
bool WaitUntil(std::unique_lock<std::recursive_mutex>& lock, DWORD ms, const std::function<bool()>& ready) {
  if (ready()) return true;
  Runtime& r = R();
  if (r.virtualClock) {
    if (ms == INFINITE) {
      // Nothing else runs in a virtual-clock test: an endless wait would hang.
      // Let other threads (if any) work, bounded, then report the deadlock.
      for (int i = 0; i < 2000 && !ready(); ++i) Cv().wait_for(lock, std::chrono::milliseconds(1));
      // Unlike on the real clock, an INFINITE wait can return false here, once the bounded rounds
      // are used up.
      return ready();
    }
    // A finite virtual wait takes its whole time in one jump without releasing the lock: from tick
    // 1000, a wait of 250 ms goes to 1250 and tests the condition once more.
    r.virtualTick += ms;
    return ready();
  }
  if (ms == INFINITE) {
    Cv().wait(lock, ready);
    return true;
  }
  // The predicate form goes back to waiting after a spurious wake-up and returns the condition's
  // last value at the timeout.
  return Cv().wait_for(lock, std::chrono::milliseconds(ms), ready);
}

// Counts the call, runs the hook, then decides. True means that the caller must fail, with the
// last error already set. Because the rules are looked up after the hook, a hook that calls
// FailCall with nth 1 can make this very call fail.
bool Fault(const char* function) {
  RequireFaultPoint(function, "Fault");
  std::function<void(const char*, std::uint64_t)> hook;
  std::uint64_t k = 0;
  {
    Guard g(Mutex());
    Runtime& r = R();
    ++r.calls[function];
    // Kept in a local because other threads may raise the shared count while the lock is released
    // for the hook.
    k = ++r.faultCalls;
    hook = r.faultHook;
  }
  if (hook) hook(function, k);
  Guard g(Mutex());
  Runtime& r = R();
  bool fail = false;
  DWORD error = 0;
  // With failAt 7, Once fails call 7 alone, while Persistent fails call 7 and those after it.
  if (r.failAt != 0 && (k == r.failAt || (k > r.failAt && r.failAtMode == FaultMode::Persistent))) {
    fail = true;
    error = r.failAtError;
  }
  auto it = r.rules.find(function);
  // When the global fault already fails this call, the function's own rule is neither counted down
  // nor used up.
  if (!fail && it != r.rules.end()) {
    if (it->second.remaining > 0) {
      --it->second.remaining;
    } else {
      fail = true;
      // Read before the erase below, which invalidates the iterator.
      error = it->second.error;
      if (it->second.mode == FaultMode::Once) r.rules.erase(it);
    }
  }
  // A call that passes leaves the thread's last error untouched.
  if (fail) t_lastError = error;
  return fail;
}

bool IsFaultPoint(const std::string& function) { return FaultPoints().count(function) != 0; }

// nth counts from now, not from the first call ever made; 0 or less acts like 1. A new rule
// replaces the function's earlier one.
void FailCall(const std::string& function, int nth, DWORD error, FaultMode mode) {
  RequireFaultPoint(function, "FailCall");
  Guard g(Mutex());
  R().rules[function] = FaultRule{nth > 0 ? nth - 1 : 0, mode, error};
}
void FailAlways(const std::string& function, DWORD error) {
  // Checked here as well so that the abort message names FailAlways rather than FailCall.
  RequireFaultPoint(function, "FailAlways");
  FailCall(function, 1, error, FaultMode::Persistent);
}
void FailAtGlobalCall(std::uint64_t k, DWORD error, FaultMode mode) {
  Guard g(Mutex());
  // Turns the distance into an absolute number: after 40 calls, k = 3 gives 43. Zero switches the
  // global fault off.
  R().failAt = k == 0 ? 0 : R().faultCalls + k;
  R().failAtMode = mode;
  R().failAtError = error;
}
// Restarts the call numbering along with the rules, but leaves the hook set by OnFaultPoint in
// place.
void ClearFaults() {
  Guard g(Mutex());
  R().rules.clear();
  R().failAt = 0;
  R().faultCalls = 0;
  R().calls.clear();
}
std::uint64_t FaultPointCalls() {
  Guard g(Mutex());
  return R().faultCalls;
}
void OnFaultPoint(std::function<void(const char* function, std::uint64_t k)> hook) {
  Guard g(Mutex());
  R().faultHook = std::move(hook);
}
std::uint64_t CallsOf(const std::string& function) {
  RequireFaultPoint(function, "CallsOf");
  Guard g(Mutex());
  auto it = R().calls.find(function);
  return it == R().calls.end() ? 0 : it->second;
}

// ---- heaps -----------------------------------------------------------------------
void* TrackedAlloc(const char* function, std::size_t bytes, bool zero) {
  // Asked before anything is allocated, so an injected failure leaves no block behind.
  if (Fault(function)) return nullptr;
  // One byte more for zero-sized requests, so every block has its own address.
  auto* p = static_cast<unsigned char*>(::operator new(bytes ? bytes : 1));
  if (zero) std::memset(p, 0, bytes);
  Guard g(Mutex());
  R().blocks[p] = bytes;
  return p;
}

// Null counts as freed. A pointer that is not registered, such as one already freed, gives false
// and is not touched.
bool TrackedFree(void* p) {
  if (!p) return true;
  {
    Guard g(Mutex());
    auto it = R().blocks.find(p);
    if (it == R().blocks.end()) return false;
    // Unregistered before the memory is released: in the other order, another thread could be
    // given the same address and register it, only to have its new entry erased here.
    R().blocks.erase(it);
  }
  ::operator delete(p);
  return true;
}

// ---- reset and counts ---------------------------------------------------------------
void OnReset(std::function<void()> hook) {
  Guard g(Mutex());
  R().resetHooks.push_back(std::move(hook));
}

void ResetKernelObjects();  // kernel.cpp

// Hooks and kernel objects go first, while fault rules, fault hook and clock are still as the test
// left them, so a fault point passed during this clean-up can still fail. The runtime's own state
// is put back last.
void Reset() {
  std::vector<std::function<void()>> hooks;
  {
    Guard g(Mutex());
    // Copied so that a hook may itself call OnReset without disturbing the loop, and so that the
    // hooks run without this function's lock.
    hooks = R().resetHooks;
  }
  for (auto& h : hooks) h();
  ResetKernelObjects();
  Guard g(Mutex());
  Runtime& r = R();
  // Blocks not yet freed are released here, so pointers to them must not be used after a reset.
  for (auto& [p, n] : r.blocks) ::operator delete(p);
  r.blocks.clear();
  r.rules.clear();
  r.calls.clear();
  r.faultCalls = 0;
  r.failAt = 0;
  r.faultHook = nullptr;
  r.virtualClock = false;
  r.virtualTick = 1000;
  r.realOffset = 0;
  r.sleepHook = nullptr;
  r.signalHook = nullptr;
  r.slept = 0;
  r.sleepCalls = 0;
  r.haveLocalTime = false;
  r.localTimeCalls = 0;
  r.platformId = VER_PLATFORM_WIN32_NT;
}

std::size_t LiveHandleCount();  // kernel.cpp
std::size_t LiveViewCount();    // kernel.cpp

Live Counts() {
  Guard g(Mutex());
  Live l;
  l.handles = LiveHandleCount();
  l.views = LiveViewCount();
  l.allocations = R().blocks.size();
  return l;
}

std::string Describe(const Live& l) {
  std::ostringstream s;
  s << "handles=" << l.handles << " views=" << l.views << " allocations=" << l.allocations;
  return s.str();
}

// ---- clock -----------------------------------------------------------------------------
void UseVirtualClock(DWORD startTick) {
  Guard g(Mutex());
  R().virtualClock = true;
  R().virtualTick = startTick;
}
void UseRealClock() {
  Guard g(Mutex());
  // The virtual tick is not carried over: the count jumps to the steady clock plus whatever offset
  // was set before.
  R().virtualClock = false;
}
bool VirtualClock() {
  Guard g(Mutex());
  return R().virtualClock;
}
void SetTick(DWORD tick) {
  Guard g(Mutex());
  Runtime& r = R();
  // On the real clock the offset is a difference modulo 2^32. With the steady clock at 5000 and
  // tick 1000 it is 4294963296, and adding 5000 wraps round to 1000.
  if (r.virtualClock)
    r.virtualTick = tick;
  else
    r.realOffset = static_cast<std::int64_t>(static_cast<DWORD>(tick - SteadyMs()));
}
void AdvanceClock(DWORD ms) {
  Guard g(Mutex());
  Runtime& r = R();
  if (r.virtualClock)
    r.virtualTick += ms;
  else
    r.realOffset += ms;
  // Wakes waiting threads so that conditions that depend on the clock are tested again.
  NotifyAll();
}
void OnSleep(std::function<void(DWORD)> hook) {
  Guard g(Mutex());
  R().sleepHook = std::move(hook);
}
void OnSignal(std::function<void(const std::string& name)> hook) {
  Guard g(Mutex());
  R().signalHook = std::move(hook);
}
// Only runs the hook; neither the clock nor the sleep counts change. The hook is called on a copy,
// so it may replace itself while running.
void RunSleepHook(DWORD ms) {
  std::function<void(DWORD)> hook;
  {
    Guard g(Mutex());
    hook = R().sleepHook;
  }
  if (hook) hook(ms);
}
void RunSignalHook(const std::string& name) {
  std::function<void(const std::string&)> hook;
  {
    Guard g(Mutex());
    hook = R().signalHook;
  }
  if (hook) hook(name);
}
std::uint64_t SleptMs() {
  Guard g(Mutex());
  return R().slept;
}
std::uint64_t SleepCalls() {
  Guard g(Mutex());
  return R().sleepCalls;
}
void SetLocalTime(const SYSTEMTIME& st) {
  Guard g(Mutex());
  R().haveLocalTime = true;
  R().localBase = st;
  // Taken under the same lock as the base time, so GetLocalTime can measure the elapsed ticks from
  // exactly this moment.
  R().localBaseTick = TickLocked();
}

std::uint64_t LocalTimeCalls() {
  Guard g(Mutex());
  return R().localTimeCalls;
}

void SetPlatformId(DWORD id) {
  Guard g(Mutex());
  R().platformId = id;
}

}  // namespace sim

// ---- the Win32 functions ------------------------------------------------------------------
using namespace sim;

DWORD GetTickCount() {
  Guard g(Mutex());
  return TickLocked();
}

void Sleep(DWORD ms) {
  std::function<void(DWORD)> hook;
  bool isVirtual;
  {
    Guard g(Mutex());
    Runtime& r = R();
    r.slept += ms;
    ++r.sleepCalls;
    isVirtual = r.virtualClock;
    // Moved before the hook runs, so the hook already sees the time after the sleep.
    if (isVirtual) r.virtualTick += ms;
    hook = r.sleepHook;
  }
  // Slept outside the lock, so other threads can go on using the simulation meanwhile.
  if (!isVirtual) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  if (hook) hook(ms);
}

void GetLocalTime(LPSYSTEMTIME st) {
  if (!st) return;
  Guard g(Mutex());
  Runtime& r = R();
  ++r.localTimeCalls;
  if (r.haveLocalTime) {
    // Base time plus the ticks since it was set, carried through the fields.
    DWORD elapsed = TickLocked() - r.localBaseTick;
    // timegm and gmtime_r treat the fields as UTC, so no time zone or daylight saving shifts them,
    // and timegm carries the surplus seconds. 23:59:59.900 plus 250 ms makes 1150 ms: one second
    // is added, giving 00:00:00.150 on the next day.
    std::tm tm{};
    tm.tm_year = r.localBase.wYear - 1900;
    tm.tm_mon = r.localBase.wMonth - 1;
    tm.tm_mday = r.localBase.wDay;
    tm.tm_hour = r.localBase.wHour;
    tm.tm_min = r.localBase.wMinute;
    tm.tm_sec = r.localBase.wSecond;
    // Widened to 64 bits so that adding the base milliseconds to a large tick difference cannot
    // overflow.
    std::uint64_t ms = r.localBase.wMilliseconds + static_cast<std::uint64_t>(elapsed);
    tm.tm_sec += static_cast<int>(ms / 1000);
    time_t t = timegm(&tm);
    std::tm out{};
    gmtime_r(&t, &out);
    st->wYear = static_cast<WORD>(out.tm_year + 1900);
    st->wMonth = static_cast<WORD>(out.tm_mon + 1);
    // Worked out from the date; the weekday in the base time is ignored.
    st->wDayOfWeek = static_cast<WORD>(out.tm_wday);
    st->wDay = static_cast<WORD>(out.tm_mday);
    st->wHour = static_cast<WORD>(out.tm_hour);
    st->wMinute = static_cast<WORD>(out.tm_min);
    st->wSecond = static_cast<WORD>(out.tm_sec);
    st->wMilliseconds = static_cast<WORD>(ms % 1000);
    return;
  }
  using namespace std::chrono;
  // Read once, so that the seconds and the milliseconds below come from the same instant.
  auto now = system_clock::now();
  time_t t = system_clock::to_time_t(now);
  std::tm out{};
  localtime_r(&t, &out);
  st->wYear = static_cast<WORD>(out.tm_year + 1900);
  st->wMonth = static_cast<WORD>(out.tm_mon + 1);
  st->wDayOfWeek = static_cast<WORD>(out.tm_wday);
  st->wDay = static_cast<WORD>(out.tm_mday);
  st->wHour = static_cast<WORD>(out.tm_hour);
  st->wMinute = static_cast<WORD>(out.tm_min);
  st->wSecond = static_cast<WORD>(out.tm_sec);
  st->wMilliseconds = static_cast<WORD>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
}

BOOL GetVersionExA(LPOSVERSIONINFOA info) {
  // Passed before the arguments are checked, so a call with a bad structure is counted as well.
  if (Fault("GetVersionExA")) return FALSE;
  if (!info || info->dwOSVersionInfoSize < sizeof(OSVERSIONINFOA)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  Guard g(Mutex());
  // The version follows the platform id: 6.1 for NT, 4.10 for any other.
  info->dwMajorVersion = R().platformId == VER_PLATFORM_WIN32_NT ? 6 : 4;
  info->dwMinorVersion = R().platformId == VER_PLATFORM_WIN32_NT ? 1 : 10;
  info->dwBuildNumber = 7601;
  info->dwPlatformId = R().platformId;
  info->szCSDVersion[0] = 0;
  return TRUE;
}

DWORD GetCurrentThreadId() {
  // Zero means that no id was given yet. Ids are handed out on first use in steps of 4 (500, 504,
  // ...) and stay with the thread, even across a reset.
  if (t_threadId == 0) t_threadId = g_nextThreadId.fetch_add(4);
  return t_threadId;
}
DWORD GetCurrentProcessId() { return 0x100; }
DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD error) { t_lastError = error; }

HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes) {
  // Only the zero-fill flag has an effect; the handle is the block's address itself.
  void* p = TrackedAlloc("GlobalAlloc", bytes, (flags & GMEM_ZEROINIT) != 0);
  if (!p) return nullptr;
  return p;
}
HGLOBAL GlobalFree(HGLOBAL mem) {
  // Success is reported as null and failure as the handle itself, as in Win32.
  if (TrackedFree(mem)) return nullptr;
  SetLastError(ERROR_INVALID_HANDLE);
  return mem;
}
HLOCAL LocalAlloc(UINT flags, SIZE_T bytes) {
  // Shares the block table with GlobalAlloc but has a fault point of its own, so a test can fail
  // either one separately.
  return TrackedAlloc("LocalAlloc", bytes, (flags & LMEM_ZEROINIT) != 0);
}
HLOCAL LocalFree(HLOCAL mem) {
  if (TrackedFree(mem)) return nullptr;
  SetLastError(ERROR_INVALID_HANDLE);
  return mem;
}
