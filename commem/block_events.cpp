#include "commem/block_events.h"

#include <cstring>
#include <string>

#include "commem/name_length.h"

namespace kav {

namespace {
constexpr std::size_t kNameBytes = 160;
}

bool BesideBlockName(const char* blockName, const char* suffix, char* out, std::size_t outSize) {
  if (!out || outSize == 0) return false;
  out[0] = 0;
  if (!blockName || !suffix) return false;
  // The block's name comes from a caller: read no further than would fit.
  const std::size_t len = BoundedLength(blockName, outSize), tail = std::strlen(suffix);
  if (len + tail + 1 > outSize) return false;
  std::memcpy(out, blockName, len);
  std::memcpy(out + len, suffix, tail + 1);
  return true;
}

HANDLE CreateBlockEvent(const char* blockName, const char* suffix) {
  char name[kNameBytes];
  if (!BesideBlockName(blockName, suffix, name, sizeof name)) return nullptr;
  return CreateEventA(nullptr, FALSE, FALSE, name);
}

HANDLE CreateBlockEvent(const ObjectPlace& place) {
  const std::string name = Win32Name(place);
  return name.empty() ? nullptr : CreateEventA(nullptr, FALSE, FALSE, name.c_str());
}

void Signal(HANDLE event) {
  if (event) SetEvent(event);
}

bool AwaitSignal(HANDLE event, DWORD ms) {
  if (!event) {
    Sleep(ms);
    return false;
  }
  const DWORD r = WaitForSingleObject(event, ms);
  if (r == WAIT_FAILED) Sleep(ms);  // the wait still lasts its length: the caller's loop keeps its pace
  return r == WAIT_OBJECT_0;
}

void ForgetSignal(HANDLE event) {
  if (event) WaitForSingleObject(event, 0);
}

}  // namespace kav
