/*
 * Builds the mutex name in a fixed buffer, and ties ownership of the entry's mutex to a scope,
 * which must end on the thread that began it.
 */
#include "commem/request_lock.h"

#include <cstring>

#include "commem/name_length.h"

namespace kav {

HANDLE CreateRequestMutex(const char* blockName) {
  if (!blockName) return nullptr;
  char name[160] = {};
  const std::size_t len = BoundedLength(blockName, sizeof name - sizeof kRequestMutexSuffix);
  // The suffix size includes its terminator, so 10 of the 160 bytes are taken and names up to 150
  // characters fit.
  if (len + sizeof kRequestMutexSuffix > sizeof name) return nullptr;
  std::memcpy(name, blockName, len);
  std::memcpy(name + len, kRequestMutexSuffix, sizeof kRequestMutexSuffix);
  return CreateMutexA(nullptr, FALSE, name);
}

RequestLock::RequestLock(const ComMemEntry& e) : mutex_(e.RequestMutex) {
  if (!mutex_) return;
  const DWORD r = WaitForSingleObject(mutex_, INFINITE);
  held_ = r == WAIT_OBJECT_0 || r == WAIT_ABANDONED;
}

RequestLock::~RequestLock() {
  if (held_) ReleaseMutex(mutex_);
}

}  // namespace kav
