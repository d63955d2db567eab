// Trace settings read from the registry once per process, and the trace mutex.
#pragma once

#include <cstdint>

#include "base/product_key.h"
#include "platform/scoped_hold.h"
#include "platform/win32.h"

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

// The fixed key under HKEY_LOCAL_MACHINE that holds the settings of the
// library and of the status monitor: the product's key.
inline constexpr const char* kFixedKey = kProductKey;

// Reads the settings from HKEY_LOCAL_MACHINE\Software\KAVRO\ZU ORB, the
// application key that its APRegKey names and the directory value that its
// APLogKey names, and creates the trace mutex. role 1: the API's log names;
// any other value: the monitor's. 0 when the fixed key cannot be opened
// (defaults stand, tracing off), else 1. Runs once per process, at load;
// called again (tests do), it first closes the previous mutex.
int TraceInit(std::uint8_t role);
// Closes the trace mutex; the settings stay.
void TraceClose();
// The trace mutex, null while there is none.
HANDLE TraceMutexHandle();
// Holds the trace mutex for one scope, from any thread; nothing without a
// mutex. TraceStep (trace/trace_writer.h) holds it so around a traced step.
class TraceHold : public ScopedHold {
 public:
  TraceHold() : ScopedHold(TraceMutexHandle(), HoldKind::Mutex) {}
};

}  // namespace kav
