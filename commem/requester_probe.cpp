#include "commem/requester_probe.h"

namespace kav {

bool NoRequesterHolds(HANDLE requestMutex) {
  if (!requestMutex) return false;
  const DWORD r = WaitForSingleObject(requestMutex, 0);
  if (r != WAIT_OBJECT_0 && r != WAIT_ABANDONED) return false;
  ReleaseMutex(requestMutex);
  return true;
}

}  // namespace kav
