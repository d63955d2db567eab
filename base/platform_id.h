// The Windows platform id, recorded once when the library is loaded.
#pragma once

#include <cstdint>

namespace kav {

// 2 (VER_PLATFORM_WIN32_NT): requests go to the monitor through the block;
// any other value: the in-process path serves them over a port driver.
extern std::uint32_t PlatformId;

// GetVersionExA's platform id, or 0 when the call fails.
void RecordPlatformId();

inline bool IsWindowsNT() { return PlatformId == 2; }

}  // namespace kav
