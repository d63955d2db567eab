#include "trace/trace_config.h"

namespace kav {

TraceSettings Trace{};

int TraceInit(std::uint8_t) { return 0; }
void TraceClose() {}
void TraceLock() {}
void TraceUnlock() {}

}  // namespace kav
