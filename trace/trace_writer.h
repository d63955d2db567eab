// The trace writer: one text line per traced event in the rotating log.
#pragma once

#include <cstdint>

#include "platform/scoped_hold.h"

namespace kav {

// Line codes.
enum TraceCode : std::uint8_t {
  TRACE_FUI = 1, TRACE_FUO = 2, TRACE_CBI = 3, TRACE_CBO = 4, TRACE_WDI = 5, TRACE_WDO = 6,
  TRACE_WPI = 7, TRACE_WPO = 8, TRACE_RDI = 9, TRACE_RDO = 10, TRACE_STD = 11, TRACE_EDD = 12,
  TRACE_RPN = 13,
};

inline constexpr std::uint32_t kTracePortMask = 0x110;  // port traffic and resets

// The calling protocol of a trace step, from any thread:
//   { TraceHold hold; if (TraceEnabled(kTracePortMask)) { format; TraceWriteLine(...); } }
// With tracing off nothing is formatted, allocated or opened. TraceStep
// below is that protocol for the product's steps.

// 0 when there is no log directory, else LogLevel & mask.
std::uint32_t TraceEnabled(std::uint32_t mask);

// One trace step: holds the trace mutex while the step writes. The settings
// are read once, when the process loads (before its other threads run), so
// a step whose kind is not traced takes no lock at all: a process that does
// not trace makes no call into the system for its steps (two per port read
// or write otherwise).
class TraceStep {
 public:
  explicit TraceStep(std::uint32_t mask);
  TraceStep(const TraceStep&) = delete;
  TraceStep& operator=(const TraceStep&) = delete;
  bool Enabled() const { return on_; }

 private:
  bool on_;
  ScopedHold hold_;  // nothing without a mutex, or when the wait fails
};
// form 2: bytes separated by one blank (needs *capacity >= 3 * count); any
// other value: packed digits (needs 2 * count + 1). Writes the zero-terminated
// dump and sets *capacity to its length, or writes nothing and sets 0.
void TraceHexDump(const std::uint8_t* bytes, std::uint32_t count, char* output, std::uint32_t* capacity,
                  std::uint8_t form);
// One line: header, "," and the data when length is not 0, "\r\n". timeText is
// an 18-character time text taken earlier, or nullptr for the local time now.
// Up to 989 data characters are built on the stack; longer data in a heap
// block, or cut to 989 when there is none. The data ends at a zero byte.
void TraceWriteLine(std::uint8_t code, const char* data, std::uint32_t length, const char* timeText);

// Internal steps, visible for the tests.
// The 31-character header "time,CODE,thread id" into line (at least 32 bytes).
void FormatLineHeader(std::uint8_t code, char* line, const char* timeText);
// Appends a zero-terminated line to LogFileName, rotating the log to
// BackupFileName first when it has reached MaxLogSize * 1024 bytes. A line
// that cannot be written is dropped without a word.
void AppendToLog(const char* line);
// The 18-character local time text "%4d%.2d%.2d%.2d%.2d%.2d.%.3d" into buf (19 bytes).
void FormatTimeText(char* buf);

}  // namespace kav
