// Common ground of the native tests: a fresh simulation for every test and a
// check that the test left no handle, view or allocation behind.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "KavLoif.h"
#include "base/platform_id.h"
#include "sim/sim.h"

namespace kavtest {

class SimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::Reset();
    sim::UseVirtualClock();  // tests that run threads switch to the real clock
    kav::RecordPlatformId();
    start_ = sim::Counts();
  }
  void TearDown() override {
    if (checkLeaks_) {
      EXPECT_EQ(sim::Counts(), start_) << "left behind: " << sim::Describe(sim::Counts()) << " (start "
                                       << sim::Describe(start_) << ")";
    }
    sim::Reset();
  }
  // The platform the library sees from now on.
  void UsePlatform(DWORD id) {
    sim::SetPlatformId(id);
    kav::RecordPlatformId();
  }
  sim::Live start_;
  bool checkLeaks_ = true;
};

// The local time of the trace lines the tests expect: 2003-02-14 08:05:09.345.
inline void SetTraceTestTime() {
  SYSTEMTIME st{};
  st.wYear = 2003;
  st.wMonth = 2;
  st.wDay = 14;
  st.wHour = 8;
  st.wMinute = 5;
  st.wSecond = 9;
  st.wMilliseconds = 345;
  sim::SetLocalTime(st);
}

// A script of `total` bytes whose byte 1 is `reply` and which has no steps;
// the rest is filler so that the stored bytes can be recognised.
inline std::vector<std::uint8_t> Script(std::uint8_t total, std::uint8_t reply, std::uint8_t fill) {
  std::vector<std::uint8_t> s(total ? total : 1, fill);
  s[0] = total;
  if (total > 1) s[1] = reply;
  if (total > 2) s[2] = 0;
  return s;
}

// A block with every part: a real-time status script of 12 bytes with an
// 8-byte reply, a status script of 40 bytes with a 100-byte reply, a 10-byte
// prelude, a 21-byte bit-map table, a 9-byte cancel script and a 64-byte
// extended area. Behind the 568-byte header the parts lie at 568 (real-time
// reply), 576 (its script), 588 (status reply), 688 (status script), 728
// (prelude), 738 (bit map), 759 (cancel script) and 768 (extended area):
// 832 bytes in all, 823 without the cancel script.
struct ExampleScripts {
  std::vector<std::uint8_t> rts = Script(12, 8, 0xA1);
  std::vector<std::uint8_t> status = Script(40, 100, 0xA2);
  std::vector<std::uint8_t> prelude = Script(10, 0, 0xA3);
  std::vector<std::uint8_t> bitmap = Script(21, 0, 0xA4);
  std::vector<std::uint8_t> cancel = Script(9, 0, 0xA5);
  std::uint16_t ext = 64;

  int Create(const char* name, bool withCancel = true, std::uint16_t interval = 1000) const {
    return VQLCreateComMemory(name, "tag", interval, rts.data(), status.data(), prelude.data(), bitmap.data(),
                              withCancel ? cancel.data() : nullptr, ext);
  }
};

// True when another thread can take the mutex `m` at once: nobody holds it.
inline bool MutexIsFree(HANDLE m) {
  bool free = false;
  std::thread([&] {
    if (WaitForSingleObject(m, 0) == WAIT_OBJECT_0) {
      free = true;
      ReleaseMutex(m);
    }
  }).join();
  return free;
}

}  // namespace kavtest
