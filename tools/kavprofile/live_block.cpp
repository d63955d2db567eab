#include "live_block.h"

#include "platform/win32.h"

namespace kav::profile {

bool ReadLiveBlock(const std::string& name, std::vector<std::uint8_t>& bytes, std::string& error) {
  bytes.clear();
  HANDLE h = OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str());
  if (!h) {
    error = name + ": no such block (error " + std::to_string(GetLastError()) + ")";
    return false;
  }
  const void* view = MapViewOfFile(h, FILE_MAP_READ, 0, 0, 0);
  if (!view) {
    error = name + ": the block cannot be mapped (error " + std::to_string(GetLastError()) + ")";
    CloseHandle(h);
    return false;
  }
  // The header's own size field belongs to whoever wrote it last; only the
  // size of what was mapped here bounds the copy.
  MEMORY_BASIC_INFORMATION info{};
  const bool sized = VirtualQuery(view, &info, sizeof info) == sizeof info;
  if (sized) {
    const auto* b = static_cast<const std::uint8_t*>(view);
    bytes.assign(b, b + info.RegionSize);
  } else {
    error = name + ": the size of the mapped block cannot be found (error " + std::to_string(GetLastError()) + ")";
  }
  UnmapViewOfFile(view);
  CloseHandle(h);
  return sized;
}

}  // namespace kav::profile
