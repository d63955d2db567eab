// The benches' global operator new: counts, on the threads that ask for it,
// who made each allocation. See NewCounts in bench_support.h.
#include <execinfo.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <new>

#include "bench/bench_support.h"
#include "sim/sim_streams.h"

namespace kavbench {
namespace {

thread_local bool t_counting = false;
thread_local int t_notLibrary = 0;
thread_local NewCounts t_counts;

// The simulation's lock is a recursive mutex; glibc records its owner's
// thread id in the mutex itself.
bool SimulationLockHeld() {
  pthread_mutex_t* m = sim::Mutex().native_handle();
  return m->__data.__owner == static_cast<int>(gettid());
}

// KAV_BENCH_NEW_SITES=1 prints the call stack of every allocation put down
// to the library, to find where it comes from.
bool ShowSites() {
  static const bool show = std::getenv("KAV_BENCH_NEW_SITES") != nullptr;
  return show;
}

void Count() {
  if (!t_counting) return;
  if (t_notLibrary > 0 || SimulationLockHeld()) {
    ++t_counts.simulation;
    return;
  }
  ++t_counts.library;
  if (ShowSites()) {
    t_counting = false;  // backtrace itself may allocate
    void* frames[24];
    const int n = backtrace(frames, 24);
    static const char kLine[] = "---- allocation put down to the library:\n";
    if (write(2, kLine, sizeof kLine - 1) < 0) return;
    backtrace_symbols_fd(frames, n, 2);
    t_counting = true;
  }
}

void* Allocate(std::size_t n) { return std::malloc(n ? n : 1); }

}  // namespace

void CountNewOnThisThread(bool on) { t_counting = on; }
NewCounts ThisThreadNews() { return t_counts; }
NotTheLibrary::NotTheLibrary() { ++t_notLibrary; }
NotTheLibrary::~NotTheLibrary() { --t_notLibrary; }

}  // namespace kavbench

void* operator new(std::size_t n) {
  kavbench::Count();
  if (void* p = kavbench::Allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  kavbench::Count();
  if (void* p = kavbench::Allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  kavbench::Count();
  return kavbench::Allocate(n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  kavbench::Count();
  return kavbench::Allocate(n);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
