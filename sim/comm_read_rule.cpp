// The COMMTIMEOUTS read rule (sim/comm_read_rule.h).
#include "sim/comm_read_rule.h"

namespace sim {

namespace {
// Tests the two special time-out combinations first and returns early, so that the ordinary total
// and interval rules see only what is left.
constexpr DWORD kMaxDword = 0xFFFFFFFFu;
}

ReadRule CommReadRule(const COMMTIMEOUTS& t, DWORD count) {
  ReadRule r;
  if (t.ReadIntervalTimeout == kMaxDword && t.ReadTotalTimeoutMultiplier == 0 && t.ReadTotalTimeoutConstant == 0) {
    r.immediate = true;
    return r;
  }
  if (t.ReadIntervalTimeout == kMaxDword && t.ReadTotalTimeoutMultiplier == kMaxDword &&
      t.ReadTotalTimeoutConstant != 0 && t.ReadTotalTimeoutConstant != kMaxDword) {
    r.firstByteOnly = true;
    r.first = t.ReadTotalTimeoutConstant;
    return r;
  }
  if (t.ReadTotalTimeoutMultiplier != 0 || t.ReadTotalTimeoutConstant != 0) {
    r.hasTotal = true;
    // Widened before multiplying, since 0xFFFFFFFE x 2 would wrap in 32 bits. Multiplier 10,
    // constant 500 and 100 bytes give 1500 ms.
    r.total = static_cast<std::uint64_t>(t.ReadTotalTimeoutMultiplier) * count + t.ReadTotalTimeoutConstant;
  }
  if (t.ReadIntervalTimeout != kMaxDword) r.interval = t.ReadIntervalTimeout;
  return r;
}

}  // namespace sim
