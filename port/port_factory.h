// Making an open driver of the right kind from a port name, and discarding
// whatever input a port still holds.
#pragma once

#include <optional>
#include <string>

#include "port/port.h"
#include "port/port_names.h"

namespace kav {

// An open driver for the name, chosen by its prefix (ZURID: USB, COM:
// serial, LPT: parallel, NET: network, compared case-sensitively), or null
// when no prefix matches or the port does not open. The caller closes and
// deletes it.
// `whyNot`, when given, receives why the port did not open as far as its
// driver could tell (a network port's missing address, a refused
// connection...), and is emptied otherwise.
// PortWaits::Awaited opens a driver that can wait for the printer's byte and an
// event at once for that (CPort::AwaitInput); the others open as always.
// The kind of driver the name's prefix chooses, or none.
std::optional<PortKind> PortKindOf(const char* portName);

enum class PortWaits { Polled, Awaited };
CPort* CreatePort(const char* portName, std::string* whyNot = nullptr, PortWaits waits = PortWaits::Polled);

// Reads and drops single bytes until the port has been silent for 51 ms,
// then leaves the port at its resting time-outs (CPort::ApplyRestingTimeouts).
// A driver with DrainCountsPastSilence counts the silence since its last
// byte read or written when nothing is queued: after a silent line the drain
// reads nothing.
void DrainInput(CPort* port);

}  // namespace kav
