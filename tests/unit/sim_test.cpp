// The simulation itself: the behaviours the library's tests lean on.
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"

namespace {

using kavtest::SimTest;

// Checks the simulated kernel objects, the clocks, the fault injection and the version query.
// Tests that let a second thread wait switch to the real clock first, while those about time use
// the virtual one, where Sleep and timed-out waits move the tick count. The fault tests arm a
// failure, make calls and compare which of them failed; ClearFaults stands between two armings, so
// that neither faults nor their counting carry over. The names of fault points are tested apart
// from the fixture, because there the process is expected to die.
TEST_F(SimTest, NamedMappingIsSharedAndReportsAlreadyExists) {
  HANDLE a = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 100, "M1");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  // The name exists, so this opens the first section and the 50 is not applied. The handle is
  // valid all the same; only the last error tells the caller that it did not create the section.
  HANDLE b = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 50, "M1");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  auto* va = static_cast<unsigned char*>(MapViewOfFile(a, FILE_MAP_ALL_ACCESS, 0, 0, 100));
  // A length of 0 maps everything from the offset to the end of the section. The write through va
  // at index 7 then shows up here, because both views lie on the same memory.
  auto* vb = static_cast<unsigned char*>(MapViewOfFile(b, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  ASSERT_TRUE(va && vb);
  va[7] = 42;
  EXPECT_EQ(vb[7], 42);
  // A view larger than the section cannot be made.
  EXPECT_EQ(MapViewOfFile(b, FILE_MAP_ALL_ACCESS, 0, 0, 101), nullptr);
  EXPECT_TRUE(UnmapViewOfFile(va));
  EXPECT_TRUE(UnmapViewOfFile(vb));
  EXPECT_TRUE(CloseHandle(a));
  EXPECT_TRUE(CloseHandle(b));
}

// A count released while another thread waits is that thread's: the thread
// that released it cannot take it straight back (two threads sharing a port,
// one of them in a tight loop, starved the other).
TEST_F(SimTest, ASemaphoreReleasedWhileAThreadWaitsGoesToThatThread) {
  sim::UseRealClock();
  // It starts at 0 with a maximum of 1, so the waiter has to block, and the one count released
  // below is the only one that either thread could get.
  HANDLE sem = CreateSemaphoreA(nullptr, 0, 1, nullptr);
  ASSERT_NE(sem, nullptr);
  std::atomic<bool> got{false};
  std::thread waiter([&] { got = WaitForSingleObject(sem, 5000) == WAIT_OBJECT_0; });
  Sleep(50);  // the waiter is in its wait by now
  ASSERT_TRUE(ReleaseSemaphore(sem, 1, nullptr));
  EXPECT_EQ(WaitForSingleObject(sem, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "taken back by the releasing thread";
  waiter.join();
  EXPECT_TRUE(got);
  // The waiter used up the first count, so this release does not exceed the maximum of 1.
  ASSERT_TRUE(ReleaseSemaphore(sem, 1, nullptr));
  EXPECT_EQ(WaitForSingleObject(sem, 0), static_cast<DWORD>(WAIT_OBJECT_0)) << "nobody waits: at once";
  CloseHandle(sem);
}

TEST_F(SimTest, NameHeldByAnotherKindOfObjectFails) {
  HANDLE m = CreateMutexA(nullptr, FALSE, "Shared");
  ASSERT_NE(m, nullptr);
  // Mutexes and mappings share one set of names. A clash of kinds yields null, unlike the clash of
  // two mappings, which yields a usable handle.
  EXPECT_EQ(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 10, "Shared"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  CloseHandle(m);
}

TEST_F(SimTest, MappingLivesOnWhileAViewHoldsIt) {
  HANDLE a = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 16, "M2");
  auto* v = static_cast<unsigned char*>(MapViewOfFile(a, FILE_MAP_ALL_ACCESS, 0, 0, 16));
  v[0] = 9;
  // This closes the only handle, but the view v keeps the section, its contents and its name, so
  // it can be opened again by name.
  CloseHandle(a);
  HANDLE b = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, "M2");
  ASSERT_NE(b, nullptr);
  auto* w = static_cast<unsigned char*>(MapViewOfFile(b, FILE_MAP_ALL_ACCESS, 0, 0, 16));
  EXPECT_EQ(w[0], 9);
  UnmapViewOfFile(w);
  UnmapViewOfFile(v);
  CloseHandle(b);
  // The last view and the last handle are gone by now, and the name went with them.
  EXPECT_EQ(OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, "M2"), nullptr);
}

TEST_F(SimTest, VirtualClockMovesOnlyBySleepAndWaits) {
  // The clock starts 256 ms before the 32-bit wrap, so after 6000 ms the counter reads 6000 - 256
  // = 5744. Unsigned subtraction of t0 still gives 6000, which is why elapsed time is always taken
  // as a difference here.
  sim::UseVirtualClock(0xFFFFFF00u);
  const DWORD t0 = GetTickCount();
  Sleep(6000);
  EXPECT_EQ(GetTickCount() - t0, 6000u);  // across the 32-bit wrap
  HANDLE s = CreateSemaphoreA(nullptr, 0, 1, nullptr);
  // A wait that times out moves the clock by its full timeout: 6000 + 250 = 6250.
  EXPECT_EQ(WaitForSingleObject(s, 250), WAIT_TIMEOUT);
  EXPECT_EQ(GetTickCount() - t0, 6250u);
  EXPECT_TRUE(ReleaseSemaphore(s, 1, nullptr));
  EXPECT_FALSE(ReleaseSemaphore(s, 1, nullptr));  // maximum 1
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
  CloseHandle(s);
}

TEST_F(SimTest, SleepHookPlaysTheOtherParty) {
  sim::UseVirtualClock();
  int calls = 0;
  // The hook runs within each Sleep and receives its length, so a test can let a device or another
  // process act at that point without a second thread.
  sim::OnSleep([&](DWORD ms) {
    EXPECT_EQ(ms, 100u);
    ++calls;
  });
  Sleep(100);
  Sleep(100);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(sim::SleptMs(), 200u);
}

TEST_F(SimTest, FaultsHitTheChosenCall) {
  sim::FailCall("GlobalAlloc", 2, ERROR_NOT_ENOUGH_MEMORY);
  void* a = GlobalAlloc(GMEM_ZEROINIT, 8);
  EXPECT_NE(a, nullptr);
  EXPECT_EQ(GlobalAlloc(GMEM_ZEROINIT, 8), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  void* c = GlobalAlloc(GMEM_ZEROINIT, 8);
  EXPECT_NE(c, nullptr);
  // The failed call is not counted as an allocation, so three calls leave two to free.
  EXPECT_EQ(sim::Counts().allocations, 2u);
  GlobalFree(a);
  GlobalFree(c);

  sim::ClearFaults();
  // This count runs over all fault points and not over one function's calls: CreateMutexA is the
  // first, CreateSemaphoreA the second and therefore the one that fails.
  sim::FailAtGlobalCall(2, ERROR_ACCESS_DENIED);
  HANDLE m = CreateMutexA(nullptr, FALSE, nullptr);
  EXPECT_NE(m, nullptr);
  EXPECT_EQ(CreateSemaphoreA(nullptr, 1, 1, nullptr), nullptr);
  CloseHandle(m);
}

// Each way of arming a fault, over five GlobalAlloc calls (each one fault
// point) and one LocalAlloc after them.
TEST_F(SimTest, FaultModesFailTheChosenCallsAndNoOthers) {
  using M = sim::FaultMode;
  // The LocalAlloc column tells the scopes apart. A fault armed by function name stays with
  // GlobalAlloc even when it is persistent, while a persistent fault by global count also reaches
  // LocalAlloc, the sixth fault point.
  struct Case {
    const char* what;
    std::function<void()> arm;
    std::vector<bool> fails;  // of the five GlobalAlloc calls
    bool localAllocFails;
  };
  const Case cases[] = {
      {"the 2nd call, once", [] { sim::FailCall("GlobalAlloc", 2, ERROR_NOT_ENOUGH_MEMORY); },
       {false, true, false, false, false}, false},
      {"the 2nd call on", [] { sim::FailCall("GlobalAlloc", 2, ERROR_NOT_ENOUGH_MEMORY, M::Persistent); },
       {false, true, true, true, true}, false},
      {"every call", [] { sim::FailAlways("GlobalAlloc", ERROR_NOT_ENOUGH_MEMORY); },
       {true, true, true, true, true}, false},
      {"the 3rd fault point, once", [] { sim::FailAtGlobalCall(3, ERROR_NOT_ENOUGH_MEMORY); },
       {false, false, true, false, false}, false},
      {"the 3rd fault point on", [] { sim::FailAtGlobalCall(3, ERROR_NOT_ENOUGH_MEMORY, M::Persistent); },
       {false, false, true, true, true}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim::ClearFaults();
    c.arm();
    std::vector<bool> fails;
    for (int i = 0; i < 5; ++i) {
      // Cleared before each call, so that a success can be shown to leave the last error alone and
      // an error from the call before is not taken for a new one.
      SetLastError(ERROR_SUCCESS);
      void* p = GlobalAlloc(GMEM_ZEROINIT, 8);
      fails.push_back(p == nullptr);
      EXPECT_EQ(GetLastError(), p ? static_cast<DWORD>(ERROR_SUCCESS) : static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
      // Freeing is no fault point. If it counted, the third point would be the second GlobalAlloc
      // and not the third, as the table expects.
      GlobalFree(p);
    }
    EXPECT_EQ(fails, c.fails);
    void* other = LocalAlloc(LMEM_ZEROINIT, 8);
    EXPECT_EQ(other == nullptr, c.localAllocFails);
    LocalFree(other);
    sim::ClearFaults();  // ends a persistent fault
    void* after = GlobalAlloc(GMEM_ZEROINIT, 8);
    EXPECT_NE(after, nullptr);
    GlobalFree(after);
  }
}

// A name that no fault point carries (a typo, a function the simulation does
// not fail) would make a test silently test nothing: it ends the test.
TEST(SimFaultNames, AnUnknownNameIsRefusedLoudly) {
  // In this style the child process runs the test afresh instead of going on from a fork, which
  // suits a program whose other tests start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* what;
    std::function<void()> call;
    const char* pattern;
  };
  const Case cases[] = {
      {"FailCall, a name without its A", [] { sim::FailCall("CreateFile", 1, ERROR_ACCESS_DENIED); },
       "sim::FailCall: no fault point is named \"CreateFile\""},
      {"FailAlways, a name in other case", [] { sim::FailAlways("globalalloc", ERROR_NOT_ENOUGH_MEMORY); },
       "sim::FailAlways: no fault point is named \"globalalloc\""},
      {"FailCall, a function that cannot fail here", [] { sim::FailCall("Sleep", 1, ERROR_ACCESS_DENIED); },
       "no fault point is named \"Sleep\""},
      {"CallsOf, a name without its A", [] { (void)sim::CallsOf("RegOpenKeyEx"); },
       "sim::CallsOf: no fault point is named \"RegOpenKeyEx\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The statement dies in a child process and the pattern is searched for in what that child
    // wrote to stderr, so the loop carries on with the next case here.
    EXPECT_DEATH(c.call(), c.pattern);
  }
  // Names must match exactly, case and the trailing A included. Sleep shows that a function can be
  // simulated and still be no fault point.
  for (const char* known : {"GlobalAlloc", "CreateFileA", "RegOpenKeyExA", "SetupDiGetClassDevsA", "GetVersionExA"})
    EXPECT_TRUE(sim::IsFaultPoint(known)) << known;
  for (const char* unknown : {"", "CreateFile", "globalalloc", "Sleep", "SetupDiDestroyDeviceInfoList"})
    EXPECT_FALSE(sim::IsFaultPoint(unknown)) << unknown;
}

TEST_F(SimTest, MutexExcludesOtherThreadsAndIsRecursive) {
  sim::UseRealClock();
  HANDLE m = CreateMutexA(nullptr, FALSE, nullptr);
  // The same thread takes the mutex twice without blocking and owes two releases for it; the third
  // release below fails because it no longer owns the mutex.
  ASSERT_EQ(WaitForSingleObject(m, INFINITE), WAIT_OBJECT_0);
  ASSERT_EQ(WaitForSingleObject(m, INFINITE), WAIT_OBJECT_0);
  DWORD other = 0;
  std::thread t([&] { other = WaitForSingleObject(m, 20); });
  t.join();
  EXPECT_EQ(other, WAIT_TIMEOUT);
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_FALSE(ReleaseMutex(m));
  std::thread u([&] {
    // The thread releases before it ends, since a mutex whose owner has exited counts as
    // abandoned. The join makes its write to other visible here.
    other = WaitForSingleObject(m, 20);
    ReleaseMutex(m);
  });
  u.join();
  EXPECT_EQ(other, WAIT_OBJECT_0);
  CloseHandle(m);
}

TEST_F(SimTest, PlatformIdIsWhatGetVersionReports) {
  OSVERSIONINFOA info{};
  // GetVersionExA tells the structure's version by this size, so it must be set before the call.
  info.dwOSVersionInfoSize = sizeof info;
  ASSERT_TRUE(GetVersionExA(&info));
  EXPECT_EQ(info.dwPlatformId, 2u);
  UsePlatform(1);
  EXPECT_EQ(kav::PlatformId, 1u);
  sim::FailAlways("GetVersionExA", ERROR_INVALID_PARAMETER);
  // 7 is neither of the platform values used above, so finding it unchanged shows that the failed
  // query wrote nothing at all.
  kav::PlatformId = 7;
  kav::RecordPlatformId();
  EXPECT_EQ(kav::PlatformId, 7u);  // a failed call changes nothing
}

}  // namespace
