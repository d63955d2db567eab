#include "commem/handoff.h"

#include "platform/win32.h"
#include "port/port.h"
#include "trace/platform_id.h"

namespace kav {

void ClosePortDriver(ComMemEntry& e) {
  if (e.Port) {
    e.Port->Close();
    delete e.Port;
  }
  e.Port = nullptr;
  e.PortOpen = 0;
  e.View().ClearState(ST_PORT_OPEN);
}

namespace {

// Waits, looking every 10 ms and without a limit, for the other party's answer
// to a reopen request, and takes it.
void AwaitReopenAck(const BlockView& v) {
  while (!v.HasState(ST_REOPEN_ACK)) Sleep(10);
  v.ClearState(ST_REOPEN_ACK);
}

}  // namespace

// The driver is touched only while the entry's Lock is held, so that another
// thread of this process that is in the middle of an in-process operation on
// it finishes first. Callers never hold the Lock here.
int CheckBusy(ComMemEntry& e) {
  const BlockView v = e.View();
  if (v.HasState(ST_BUSY)) {
    if (e.PortOpen) {
      WaitForSingleObject(e.Lock, INFINITE);
      if (e.PortOpen) ClosePortDriver(e);
      ReleaseSemaphore(e.Lock, 1, nullptr);
    }
    return 2;
  }
  if (!IsWindowsNT() && v.HasState(ST_REOPEN)) {
    WaitForSingleObject(e.Lock, INFINITE);
    if (e.PortOpen && e.Port && e.Port->IsUsb()) {
      e.Port->Close();
      v.ClearState(ST_REOPEN);
      AwaitReopenAck(v);
      e.Port->Open();  // PortOpen stays 1 whatever the result
    } else {
      v.ClearState(ST_REOPEN);
      AwaitReopenAck(v);
    }
    ReleaseSemaphore(e.Lock, 1, nullptr);
  }
  return 0;
}

}  // namespace kav
