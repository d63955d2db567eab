#include <benchmark/benchmark.h>
#include <sys/prctl.h>

int main(int argc, char** argv) {
  // Timed waits on Linux end up to 50 microseconds late by default (timer
  // slack); with 1 ns they end when they should, so that what stands above a
  // floor is work, not the host's timer policy.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
