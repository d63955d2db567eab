// EntryLock: holds an entry's Lock, the semaphore that lets one in-process
// operation at a time use the entry's port driver, for one scope, with no
// bound on the wait. A wait that fails holds nothing (platform/scoped_hold.h).
#pragma once

#include "commem/entry.h"
#include "platform/scoped_hold.h"

namespace kav {

class EntryLock : public ScopedHold {
 public:
  explicit EntryLock(const ComMemEntry& e) : ScopedHold(e.Lock.Get(), HoldKind::Semaphore) {}
};

}  // namespace kav
