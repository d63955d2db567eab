#include "trace/trace_writer.h"

#include "trace/trace_config.h"

namespace kav {

std::uint32_t TraceEnabled(std::uint32_t mask) { return Trace.LogPath[0] ? Trace.LogLevel & mask : 0; }
void TraceHexDump(const std::uint8_t*, std::uint32_t, char*, std::uint32_t* capacity, std::uint8_t) {
  if (capacity) *capacity = 0;
}
void TraceWriteLine(std::uint8_t, const char*, std::uint32_t, const char*) {}
void FormatLineHeader(std::uint8_t, char* line, const char*) { line[0] = 0; }
void AppendToLog(const char*) {}
void FormatTimeText(char* buf) { buf[0] = 0; }

}  // namespace kav
