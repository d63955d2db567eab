// Making an open driver of the right kind from a port name, and discarding
// whatever input a port still holds.
#pragma once

#include "port/port.h"

namespace kav {

// An open driver for the name, chosen by its prefix (ZURID: USB, COM:
// serial, LPT: parallel, compared case-sensitively), or null when no prefix
// matches or the port does not open. The caller closes and deletes it.
CPort* CreatePort(const char* portName);

// Reads and drops single bytes until the port has been silent for 51 ms,
// then leaves the port at its resting time-outs (CPort::ApplyRestingTimeouts).
// A driver with DrainCountsPastSilence counts the silence since its last
// byte read or written when nothing is queued: after a silent line the drain
// reads nothing.
void DrainInput(CPort* port);

}  // namespace kav
