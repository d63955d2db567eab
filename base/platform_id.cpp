/*
 * Stores the platform id Windows reports; a failed query leaves the earlier value, initially 0.
 */
#include "base/platform_id.h"

#include "platform/win32.h"

namespace kav {

std::uint32_t PlatformId = 0;

void RecordPlatformId() {
  OSVERSIONINFOA info{};
  info.dwOSVersionInfoSize = sizeof info;  // 148
  if (GetVersionExA(&info)) PlatformId = info.dwPlatformId;
}

}  // namespace kav
