// ScopedHold: a mutex or a semaphore held for one scope, waited for within a
// bound. The library's locks (an entry's Lock, a block's requesters' mutex,
// the trace mutex) are held through it, so that each keeps the one rule: a
// wait that fails holds nothing, and gives nothing back.
// Giving back a count or an ownership that was never taken would let a second
// holder in beside the one that really holds the object.
//
// A mutex that its owner left behind when its thread ended is held all the
// same (the wait took it over); a semaphore has no owner to leave it.
#pragma once

#include "platform/win32.h"

namespace kav {

enum class HoldKind { Mutex, Semaphore };

class ScopedHold {
 public:
  // A null object is never waited for and never held.
  ScopedHold(HANDLE object, HoldKind kind, DWORD boundMs = INFINITE) : object_(object), kind_(kind) {
    if (!object_) return;
    const DWORD w = WaitForSingleObject(object_, boundMs);
    tookOver_ = kind_ == HoldKind::Mutex && w == WAIT_ABANDONED;
    held_ = w == WAIT_OBJECT_0 || tookOver_;
  }
  ~ScopedHold() { Release(); }
  ScopedHold(const ScopedHold&) = delete;
  ScopedHold& operator=(const ScopedHold&) = delete;

  // False when the wait failed or its bound passed first.
  bool Held() const { return held_; }
  // True when the mutex was taken over from an owner that ended holding it:
  // whatever that owner was doing under it may be left half done.
  bool TookOver() const { return tookOver_; }

  // Gives the object back before the end of the scope (once; later calls do nothing).
  void Release() {
    if (!held_) return;
    held_ = false;
    if (kind_ == HoldKind::Mutex)
      ReleaseMutex(object_);
    else
      ReleaseSemaphore(object_, 1, nullptr);
  }

 private:
  HANDLE object_;
  HoldKind kind_;
  bool held_ = false;
  bool tookOver_ = false;
};

}  // namespace kav
