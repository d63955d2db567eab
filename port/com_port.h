// CComPort: a printer on a serial port. The line settings come from the
// port's default configuration as the system keeps it; the driver decides
// only how DTR is used, and resets the printer with a 1 ms pulse on it.
#pragma once

#include <cstdint>

#include "port/port.h"

namespace kav {

class CComPort : public CPort {
 public:
  explicit CComPort(const char* portName) : CPort(portName) {}

  int Open() override;
  int Close() override;
  int IsOnline() override;
  int Reset() override;

  // 0: XON/XOFF in both directions, DTR rests low; 1: DTR rests high.
  std::uint8_t HandshakeMode = 0;
};

// Replaces *dcb with the DCB of the port's default configuration (a trailing
// ':' of the name is not part of it): 1 done, 0 left as it was. Names of
// MAX_PATH characters or more are refused.
int GetDefaultDcb(const char* portName, DCB* dcb);

}  // namespace kav
