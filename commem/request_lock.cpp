#include "commem/request_lock.h"

#include "commem/block_events.h"

namespace kav {

HANDLE CreateRequestMutex(const char* blockName) {
  char name[160];
  if (!BesideBlockName(blockName, kRequestMutexSuffix, name, sizeof name)) return nullptr;
  return CreateMutexA(nullptr, FALSE, name);
}

}  // namespace kav
