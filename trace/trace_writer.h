// The trace writer: one text line per traced event in the rotating log.
#pragma once

#include <cstdint>

namespace kav {

// Line codes.
enum TraceCode : std::uint8_t {
  TRACE_FUI = 1, TRACE_FUO = 2, TRACE_CBI = 3, TRACE_CBO = 4, TRACE_WDI = 5, TRACE_WDO = 6,
  TRACE_WPI = 7, TRACE_WPO = 8, TRACE_RDI = 9, TRACE_RDO = 10, TRACE_STD = 11, TRACE_EDD = 12,
  TRACE_RPN = 13,
};

inline constexpr std::uint32_t kTracePortMask = 0x110;  // port traffic and resets

std::uint32_t TraceEnabled(std::uint32_t mask);
// form 2: bytes separated by one blank; any other value: packed digits.
void TraceHexDump(const std::uint8_t* bytes, std::uint32_t count, char* output, std::uint32_t* capacity,
                  std::uint8_t form);
void TraceWriteLine(std::uint8_t code, const char* data, std::uint32_t length, const char* timeText);

// Internal steps, visible for the tests.
void FormatLineHeader(std::uint8_t code, char* line, const char* timeText);
void AppendToLog(const char* line);
// The 18-character local time text "%4d%.2d%.2d%.2d%.2d%.2d.%.3d" into buf (19 bytes).
void FormatTimeText(char* buf);

}  // namespace kav
