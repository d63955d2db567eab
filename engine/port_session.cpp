#include "engine/port_session.h"

#include "commem/block_layout.h"
#include "port/port.h"

namespace kav {

PortSession::~PortSession() { delete port; }

void PortSession::LetGo(const BlockView& v) {
  if (port) {
    port->Close();
    delete port;
  }
  port = nullptr;
  portOpen = 0;
  v.ClearState(ST_PORT_OPEN);
}

// A reopen request renews a USB driver only: it is closed across the
// handshake and opened again after it; any other driver stays open.
bool PortSession::PauseForReopen() {
  if (!portOpen || !port || !port->IsUsb()) return false;
  port->Close();
  return true;
}

void PortSession::ResumeAfterReopen() {
  if (port) port->Open();
}

void ClosePortDriver(ComMemEntry& e) { SessionOf(e).LetGo(e.View()); }

}  // namespace kav
