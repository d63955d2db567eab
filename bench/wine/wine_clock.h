// The clock of the Wine benches: QueryPerformanceCounter in milliseconds
// (CLOCK_MONOTONIC_RAW under Wine).
#pragma once

#include "platform/win32.h"

namespace kavbench {

inline double NowMs() {
  static LARGE_INTEGER freq = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f;
  }();
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  return 1000.0 * static_cast<double>(t.QuadPart) / static_cast<double>(freq.QuadPart);
}

}  // namespace kavbench
