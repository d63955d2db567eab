// Placeholders until the monitor hand-off is built: every request reports
// that it was not served.
#include "commem/handoff.h"

namespace kav {

std::int32_t RequestAndWait(ComMemEntry&, std::uint16_t) { return -1; }
int CopyPostedStatus(ComMemEntry&, std::uint8_t*) { return 0; }
int HandOffGetStatus(ComMemEntry&, std::uint8_t*) { return -1; }
int HandOffGetRtsOffline(ComMemEntry&, std::uint8_t*) { return -1; }
int HandOffDirectIO(ComMemEntry&, std::uint8_t, const std::uint8_t*, std::uint8_t*, std::uint8_t*, std::uint32_t,
                    int) {
  return -1;
}
int HandOffDirectIOEx(ComMemEntry&, const char*, std::uint32_t, const std::uint8_t*, std::uint32_t*, std::uint8_t*,
                      std::uint32_t, int, std::uint8_t) {
  return -1;
}
int HandOffReset(ComMemEntry&) { return 0; }
int HandOffCancel(ComMemEntry&) { return 0; }

}  // namespace kav
