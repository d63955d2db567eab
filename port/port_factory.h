// Making an open driver of the right kind from a port name, and discarding
// whatever input a port still holds.
#pragma once

#include <string>

#include "port/port.h"

namespace kav {

// An open driver for the name, chosen by its prefix (ZURID: USB, COM:
// serial, LPT: parallel, NET: network, compared case-sensitively), or null
// when no prefix matches or the port does not open. The caller closes and
// deletes it.
CPort* CreatePort(const char* portName);

// Why the last CreatePort of this thread gave null, as far as its driver
// could tell (a network port's missing address, a refused connection...);
// empty when it said nothing or the port opened.
const std::string& LastOpenFailure();

// Reads and drops single bytes until the port has been silent for 51 ms,
// then leaves the port's time-outs at (1, 0, 1, 1, 2000).
void DrainInput(CPort* port);

}  // namespace kav
