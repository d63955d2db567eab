#include "engine/port_session.h"

#include "commem/block_layout.h"
#include "port/port.h"

namespace kav {

PortSession::~PortSession() { delete Port; }

void PortSession::LetGo(const BlockView& v) {
  if (Port) {
    Port->Close();
    delete Port;
  }
  Port = nullptr;
  PortOpen = 0;
  v.ClearState(ST_PORT_OPEN);
}

// Only a USB driver is renewed: its device may come back under another path.
bool PortSession::PauseForReopen() {
  if (!PortOpen || !Port || !Port->IsUsb()) return false;
  Port->Close();
  return true;
}

void PortSession::ResumeAfterReopen() {
  if (Port) Port->Open();
}

void ClosePortDriver(ComMemEntry& e) { SessionOf(e).LetGo(e.View()); }

}  // namespace kav
