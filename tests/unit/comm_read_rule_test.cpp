// The COMMTIMEOUTS read rule that the network driver, the simulated devices
// and the benches' line port share: one table of time-out settings and what
// a read of `count` bytes may then wait.
#include <gtest/gtest.h>

#include "port/comm_read_rule.h"

namespace {

// The largest DWORD is a special value in COMMTIMEOUTS, not a time, when it stands in the interval
// or the multiplier.
constexpr DWORD kMax = 0xFFFFFFFFu;

kav::ReadRule Immediate() {
  kav::ReadRule r;
  r.immediate = true;
  return r;
}
kav::ReadRule FirstByte(DWORD ms) {
  kav::ReadRule r;
  r.firstByteOnly = true;
  r.first = ms;
  return r;
}
kav::ReadRule Total(std::uint64_t ms, DWORD interval = 0) {
  kav::ReadRule r;
  r.hasTotal = true;
  r.total = ms;
  r.interval = interval;
  return r;
}
kav::ReadRule IntervalOnly(DWORD ms) {
  kav::ReadRule r;
  r.interval = ms;
  return r;
}

struct Case {
  const char* name;
  COMMTIMEOUTS timeouts;
  DWORD count;
  kav::ReadRule want;
};

const Case kCases[] = {
    {"no time-outs: waits for every byte", {0, 0, 0, 0, 0}, 8, kav::ReadRule{}},
    {"the maximal interval alone returns at once", {kMax, 0, 0, 0, 0}, 8, Immediate()},
    {"the maximal interval and multiplier wait for the first byte", {kMax, kMax, 250, 0, 0}, 8, FirstByte(250)},
    // The total would be 4 x MAXDWORD + 200: the rule waits for one byte only.
    {"... whatever the count", {kMax, kMax, 200, 0, 0}, 4, FirstByte(200)},
    {"... and with a constant of 1", {kMax, kMax, 1, 0, 0}, 1, FirstByte(1)},
    {"... not with a constant of 0", {kMax, kMax, 0, 0, 0}, 2, Total(2ull * kMax)},
    {"... nor with the maximal constant", {kMax, kMax, kMax, 0, 0}, 1, Total(2ull * kMax)},
    {"the library's resting settings", {1, 0, 1, 1, 2000}, 1, Total(1, 1)},
    {"multiplier times the count plus the constant", {0, 10, 50, 0, 0}, 4, Total(90)},
    {"a constant alone, no interval", {0, 0, 5000, 0, 0}, 100, Total(5000)},
    {"an interval alone", {20, 0, 0, 0, 0}, 3, IntervalOnly(20)},
    {"the maximal interval with a total uses the total only", {kMax, 0, 300, 0, 0}, 3, Total(300)},
    {"the maximal interval with a multiplier alone", {kMax, 7, 0, 0, 0}, 3, Total(21)},
    {"the maximal multiplier without the maximal interval", {5, kMax, 200, 0, 0}, 1, Total(kMax + 200ull, 5)},
    // The documented total has no limit; only a clock's reach limits it.
    {"a total past 2^31 ms is kept exactly", {0, kMax, kMax, 0, 0}, 3, Total(4ull * kMax)},
    {"a total just past 2^31 ms", {0, 0, 0x80000000u, 0, 0}, 1, Total(0x80000000ull)},
};

TEST(CommReadRule, ReadsAsDocumented) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const kav::ReadRule got = kav::CommReadRule(c.timeouts, c.count);
    EXPECT_EQ(got.immediate, c.want.immediate);
    EXPECT_EQ(got.firstByteOnly, c.want.firstByteOnly);
    EXPECT_EQ(got.first, c.want.first);
    EXPECT_EQ(got.hasTotal, c.want.hasTotal);
    EXPECT_EQ(got.total, c.want.total);
    EXPECT_EQ(got.interval, c.want.interval);
  }
}

}  // namespace
