// Simulated event objects: manual- and auto-reset events, named or not, and
// the wait for any of several of them. A waiting thread sleeps on the
// simulation's lock (WaitUntil), so a virtual clock moves only by the time
// the wait gives up; SetEvent wakes every waiter.
#include <vector>

#include "sim/internal.h"

namespace sim {
namespace {

struct EventObject : Object {
  const char* Kind() const override { return "event"; }
  bool manual = true;
  bool set = false;
};

BOOL SetState(HANDLE h, bool set) {
  Guard g(Mutex());
  auto ev = FindHandleAs<EventObject>(h);
  if (!ev) return Fail(ERROR_INVALID_HANDLE);
  ev->set = set;
  if (set) NotifyAll();
  return TRUE;
}

}  // namespace
}  // namespace sim

using namespace sim;

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCSTR name) {
  if (Fault("CreateEventA")) return nullptr;
  Guard g(Mutex());
  if (name && *name) {
    if (auto existing = FindNamed(name)) {
      auto ev = std::dynamic_pointer_cast<EventObject>(existing);
      if (!ev) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
      }
      HANDLE h = AddHandle(ev);
      SetLastError(ERROR_ALREADY_EXISTS);
      return h;
    }
  }
  auto ev = std::make_shared<EventObject>();
  ev->manual = manualReset != FALSE;
  ev->set = initialState != FALSE;
  if (name && *name) AddNamed(name, ev);
  HANDLE h = AddHandle(ev);
  SetLastError(ERROR_SUCCESS);
  return h;
}

HANDLE OpenEventA(DWORD, BOOL, LPCSTR name) {
  if (Fault("OpenEventA")) return nullptr;
  Guard g(Mutex());
  auto ev = name ? std::dynamic_pointer_cast<EventObject>(FindNamed(name)) : nullptr;
  if (!ev) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  return AddHandle(ev);
}

BOOL SetEvent(HANDLE h) {
  if (Fault("SetEvent")) return FALSE;
  return SetState(h, true);
}

BOOL ResetEvent(HANDLE h) {
  if (Fault("ResetEvent")) return FALSE;
  return SetState(h, false);
}

// Events only, and "any of them" only: what the library waits for.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD ms) {
  if (Fault("WaitForMultipleObjects")) return WAIT_FAILED;
  std::unique_lock<std::recursive_mutex> lock(Mutex());
  std::vector<std::shared_ptr<EventObject>> events;
  for (DWORD i = 0; handles && i < count; ++i) {
    auto ev = FindHandleAs<EventObject>(handles[i]);
    if (!ev) break;
    events.push_back(std::move(ev));
  }
  if (count == 0 || waitAll || events.size() != count) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  DWORD which = 0;
  const bool ready = WaitUntil(lock, ms, [&] {
    for (DWORD i = 0; i < count; ++i)
      if (events[i]->set) {
        which = i;
        return true;
      }
    return false;
  });
  if (!ready) return WAIT_TIMEOUT;
  if (!events[which]->manual) events[which]->set = false;
  return WAIT_OBJECT_0 + which;
}
