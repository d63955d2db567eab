// Trace settings read from the registry once per process, and the trace mutex.
#pragma once

#include <cstdint>

namespace kav {

struct TraceSettings {
  char LogPath[261];         // log directory without a trailing backslash; empty: tracing off
  std::uint32_t LogLevel;    // bit mask of the kinds of line written
  std::uint32_t MaxLogSize;  // kilobytes; the log rotates at MaxLogSize * 1024 bytes
  std::uint32_t MaxBinFile;
  char APRegKey[278];
  char APLogKey[534];
  char LogFileName[261];
  char BackupFileName[261];
};

extern TraceSettings Trace;

// role 1: the API's log names; any other value: the monitor's. 0 when the fixed
// key cannot be opened (defaults stand, tracing off), else 1.
int TraceInit(std::uint8_t role);
void TraceClose();
void TraceLock();
void TraceUnlock();

}  // namespace kav
