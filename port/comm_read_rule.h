// How long a ReadFile on a serial port may wait, as the COMMTIMEOUTS say:
// one pure function, for the network driver (which keeps a serial line's
// time-outs over TCP), the simulated devices and the benches' line port.
//
// As documented for the structure: MAXDWORD as the interval with both total
// values 0 returns at once with what has arrived; MAXDWORD as the interval
// and the multiplier with a constant between 0 and MAXDWORD returns at once
// with whatever has arrived, else waits up to the constant for one byte and
// returns as soon as there is one. Otherwise the total time-out is
// multiplier x bytes asked + constant (not used when both are 0), and the
// interval time-out is the longest gap after a byte (not used when 0 or
// MAXDWORD). The total is kept exactly, however large: a clock that cannot
// reach so far ahead limits it where it compares times.
//
// Header-only, so that the simulation, which the library links against in
// the native build, uses it without linking the library itself.
#pragma once

#include <cstdint>

#include "platform/win32.h"

namespace kav {

struct ReadRule {
  bool immediate = false;      // return at once with what has arrived
  bool firstByteOnly = false;  // wait up to `first` ms for one byte, then return with what has arrived
  DWORD first = 0;
  bool hasTotal = false;
  std::uint64_t total = 0;  // ms from the start of the read
  DWORD interval = 0;       // ms after a byte for the next one; 0: none
};

constexpr ReadRule CommReadRule(const COMMTIMEOUTS& t, DWORD count) {
  constexpr DWORD kMaxDword = 0xFFFFFFFFu;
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
    r.total = static_cast<std::uint64_t>(t.ReadTotalTimeoutMultiplier) * count + t.ReadTotalTimeoutConstant;
  }
  if (t.ReadIntervalTimeout != kMaxDword) r.interval = t.ReadIntervalTimeout;
  return r;
}

}  // namespace kav
