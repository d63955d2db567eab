// How long a ReadFile on a serial port may wait, as the COMMTIMEOUTS say:
// one pure function, for the simulated devices and for every test double or
// bench port that reads like a serial port.
//
// As documented for the structure: MAXDWORD as the interval with both total
// values 0 returns at once with what has arrived; MAXDWORD as the interval
// and the multiplier with a constant between 0 and MAXDWORD waits up to the
// constant for one byte and returns as soon as there is one. Otherwise the
// total time-out is multiplier x bytes asked + constant (not used when both
// are 0), and the interval time-out is the longest gap after a byte (not used
// when 0). The total is kept exactly, however large: a clock that cannot
// reach so far ahead limits it where it compares times.
#pragma once

#include <cstdint>

#include "platform/win32.h"

namespace sim {

struct ReadRule {
  bool immediate = false;      // return at once with what has arrived
  bool firstByteOnly = false;  // wait up to `first` ms for one byte, then return with what has arrived
  DWORD first = 0;
  bool hasTotal = false;
  std::uint64_t total = 0;  // ms from the start of the read
  DWORD interval = 0;       // ms after a byte for the next one; 0: none
};

ReadRule CommReadRule(const COMMTIMEOUTS& t, DWORD count);

}  // namespace sim
