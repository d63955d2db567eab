#include "port/port_factory.h"

#include <cstring>
#include <iterator>
#include <new>

#include "port/com_port.h"
#include "port/lpt_port.h"
#include "port/net_port.h"
#include "port/usb_port.h"

namespace kav {

namespace {

struct Prefix {
  const char* text;
  std::size_t length;
  PortKind kind;
};

// In the order in which they are tried.
constexpr Prefix kPrefixes[] = {
    {kUsbPrefix, sizeof kUsbPrefix - 1, PortKind::Usb},
    {kSerialPrefix, sizeof kSerialPrefix - 1, PortKind::Serial},
    {kParallelPrefix, sizeof kParallelPrefix - 1, PortKind::Parallel},
    {kNetworkPrefix, sizeof kNetworkPrefix - 1, PortKind::Network},
};
static_assert(std::size(kPrefixes) == std::size(kPortPrefixes));

CPort* Make(PortKind kind, const char* name) {
  switch (kind) {
    case PortKind::Usb: return new (std::nothrow) CUsbPort(name);
    case PortKind::Serial: return new (std::nothrow) CComPort(name);
    case PortKind::Parallel: return new (std::nothrow) CLptPort(name);
    case PortKind::Network: return new (std::nothrow) CNetPort(name);
  }
  return nullptr;
}

}  // namespace

std::optional<PortKind> PortKindOf(const char* portName) {
  if (!portName) return std::nullopt;
  for (const Prefix& p : kPrefixes)
    if (std::strncmp(portName, p.text, p.length) == 0) return p.kind;
  return std::nullopt;
}

CPort* CreatePort(const char* portName, std::string* whyNot, PortWaits waits) {
  if (whyNot) whyNot->clear();
  const std::optional<PortKind> kind = PortKindOf(portName);
  if (!kind) return nullptr;
  CPort* port = Make(*kind, portName);
  if (!port) return nullptr;
  port->OpenForAwaiting = waits == PortWaits::Awaited;
  if (port->Open() == OpenResult::Opened) return port;
  if (whyNot) *whyNot = port->OpenFailure();
  delete port;  // a failed Open holds no handle
  return nullptr;
}

namespace {

// What is left of the silence a drain waits for: 0 when the line has been
// silent for all of it (nothing read, nothing sent that a reply could follow)
// and nothing is queued. Without that knowledge (a
// port that drains on its own silence, or a driver that cannot tell what is
// queued) the whole silence.
std::uint32_t SilenceStillToWait(CPort& port) {
  if (!port.DrainCountsPastSilence || port.InputQueued() != 0) return kLineSilenceMs;
  const DWORD quiet = GetTickCount() - port.LastLineTick();
  return quiet >= kLineSilenceMs ? 0 : kLineSilenceMs - quiet;
}

}  // namespace

void DrainInput(CPort* port) {
  if (!port) return;
  std::uint32_t applied = 0;
  for (;;) {
    const std::uint32_t wait = SilenceStillToWait(*port);
    if (wait == 0) break;
    if (wait != applied) port->ApplySilenceTimeouts(wait);
    applied = wait;
    std::uint8_t byte = 0;
    std::uint32_t received = 0;
    if (port->Read(&byte, 1, &received) != 1) break;
  }
  port->ApplyRestingTimeouts();
}

}  // namespace kav
