// Placeholders until the in-process path is built: the port counts as unavailable.
#include "engine/direct.h"

namespace kav {

int DirectGetStatus(const char*, ComMemEntry&, std::uint8_t*) { return -2; }
int DirectGetRTSOffline(const char*, ComMemEntry&, std::uint8_t*) { return -2; }
int DirectIO(ComMemEntry&, const char*, std::uint8_t, const std::uint8_t*, std::uint8_t*, std::uint8_t*,
             std::uint32_t, int) {
  return -2;
}
int DirectIOEx(ComMemEntry&, const char*, std::uint32_t, const std::uint8_t*, std::uint32_t*, std::uint8_t*,
               std::uint32_t, int, std::uint8_t) {
  return -2;
}
int DirectReset(ComMemEntry&, const char*) { return -2; }
int DirectCancelError(ComMemEntry&, const char*) { return -2; }

}  // namespace kav
