// EntryLock: holds an entry's Lock, the semaphore that lets one in-process
// operation at a time use the entry's port driver, for one scope.
//
// The rule that every holder keeps: a wait that fails takes nothing, so the
// holder gives nothing back. Giving back a count that was never taken would
// let a second operation in beside the one that really holds the Lock.
#pragma once

#include "commem/entry.h"
#include "platform/win32.h"

namespace kav {

class EntryLock {
 public:
  explicit EntryLock(const ComMemEntry& e)
      : lock_(e.Lock.Get()), held_(lock_ && WaitForSingleObject(lock_, INFINITE) == WAIT_OBJECT_0) {}
  ~EntryLock() { Release(); }
  EntryLock(const EntryLock&) = delete;
  EntryLock& operator=(const EntryLock&) = delete;

  bool Held() const { return held_; }

  // Gives the Lock back before the end of the scope (once; later calls do nothing).
  void Release() {
    if (held_) ReleaseSemaphore(lock_, 1, nullptr);
    held_ = false;
  }

 private:
  HANDLE lock_;
  bool held_;
};

}  // namespace kav
