#include "commem/request_lock.h"

#include "commem/block_events.h"

namespace kav {

HANDLE CreateRequestMutex(const char* blockName) {
  char name[160];
  if (!BesideBlockName(blockName, kRequestMutexSuffix, name, sizeof name)) return nullptr;
  return CreateMutexA(nullptr, FALSE, name);
}

RequestLock::RequestLock(const ComMemEntry& e) : mutex_(e.RequestMutex) {
  if (!mutex_) return;
  const DWORD r = WaitForSingleObject(mutex_, INFINITE);
  held_ = r == WAIT_OBJECT_0 || r == WAIT_ABANDONED;
  tookOver_ = r == WAIT_ABANDONED;
}

RequestLock::~RequestLock() {
  if (held_) ReleaseMutex(mutex_);
}

}  // namespace kav
