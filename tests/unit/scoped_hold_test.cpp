// ScopedHold (platform/scoped_hold.h), the one holder behind every lock: it
// holds what its wait took, within the bound, and gives back exactly that.
// A wait that fails or runs out must give nothing back, or a second holder
// would get in beside the one that really holds the object.
#include <atomic>
#include <chrono>
#include <thread>

#include "fixture.h"
#include "platform/scoped_hold.h"

namespace {

using kavtest::SimTest;
using namespace std::chrono_literals;

class ScopedHoldTest : public SimTest {
 protected:
  // Another thread holds `object` until `stop` (a mutex is owned by a thread).
  void HoldElsewhere(HANDLE object, kav::HoldKind kind) {
    other_ = std::thread([this, object, kind] {
      const kav::ScopedHold hold(object, kind);
      taken_ = true;
      while (!stop_) std::this_thread::sleep_for(1ms);
    });
    while (!taken_) std::this_thread::sleep_for(1ms);
  }
  void TearDown() override {
    stop_ = true;
    if (other_.joinable()) other_.join();
    SimTest::TearDown();
  }
  std::thread other_;
  std::atomic<bool> taken_{false}, stop_{false};
};

TEST_F(ScopedHoldTest, HoldsWhatTheWaitTookAndGivesBackOnlyThat) {
  struct Case {
    const char* name;
    kav::HoldKind kind;
    bool heldElsewhere;       // another thread holds the object throughout
    const char* failing;      // the simulated call made to fail, or null
    DWORD boundMs;
    bool held;
    DWORD waitedMs;           // on the virtual clock
  };
  const Case cases[] = {
      {"free mutex", kav::HoldKind::Mutex, false, nullptr, INFINITE, true, 0},
      {"free semaphore", kav::HoldKind::Semaphore, false, nullptr, INFINITE, true, 0},
      {"mutex held past the bound", kav::HoldKind::Mutex, true, nullptr, 10000, false, 10000},
      {"semaphore held past the bound", kav::HoldKind::Semaphore, true, nullptr, 500, false, 500},
      {"mutex wait fails", kav::HoldKind::Mutex, false, "WaitForSingleObject", INFINITE, false, 0},
      {"semaphore wait fails", kav::HoldKind::Semaphore, false, "WaitForSingleObject", INFINITE, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HANDLE object = c.kind == kav::HoldKind::Mutex ? CreateMutexA(nullptr, FALSE, nullptr)
                                                   : CreateSemaphoreA(nullptr, 1, 1, nullptr);
    ASSERT_NE(object, nullptr);
    taken_ = false;
    stop_ = false;
    if (c.heldElsewhere) HoldElsewhere(object, c.kind);
    if (c.failing) sim::FailCall(c.failing, 1, ERROR_INVALID_HANDLE);
    const std::uint64_t releasesBefore = sim::CallsOf("ReleaseMutex") + sim::CallsOf("ReleaseSemaphore");
    const DWORD t0 = GetTickCount();
    {
      const kav::ScopedHold hold(object, c.kind, c.boundMs);
      EXPECT_EQ(hold.Held(), c.held);
      EXPECT_EQ(GetTickCount() - t0, c.waitedMs);
    }
    EXPECT_EQ(sim::CallsOf("ReleaseMutex") + sim::CallsOf("ReleaseSemaphore") - releasesBefore, c.held ? 1u : 0u);
    sim::ClearFaults();
    stop_ = true;
    if (other_.joinable()) other_.join();
    // What was held is free again: this thread takes it at once, with no bound to wait out.
    const kav::ScopedHold again(object, c.kind, 0);
    EXPECT_TRUE(again.Held());
    if (c.kind == kav::HoldKind::Semaphore) {
      EXPECT_FALSE(kav::ScopedHold(object, c.kind, 0).Held()) << "a count was given back that was never taken";
    }
    CloseHandle(object);
  }
}

TEST_F(ScopedHoldTest, ANullObjectIsNeverWaitedForAndAnEarlyReleaseGivesBackOnce) {
  {
    const kav::ScopedHold none(nullptr, kav::HoldKind::Mutex);
    EXPECT_FALSE(none.Held());
  }
  EXPECT_EQ(sim::CallsOf("WaitForSingleObject") + sim::CallsOf("ReleaseMutex"), 0u);

  HANDLE lock = CreateSemaphoreA(nullptr, 1, 1, nullptr);
  {
    kav::ScopedHold hold(lock, kav::HoldKind::Semaphore);
    ASSERT_TRUE(hold.Held());
    hold.Release();
    EXPECT_FALSE(hold.Held());
    hold.Release();
  }
  EXPECT_EQ(sim::CallsOf("ReleaseSemaphore"), 1u);
  CloseHandle(lock);
}

}  // namespace
