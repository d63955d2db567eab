// CLptPort: a printer on a parallel port. It opens and closes the port as
// CPort does and asks the system's parallel port driver, through device I/O
// control, whether the printer is on line and to reset it.
#pragma once

#include "port/port.h"

namespace kav {

// Device I/O control codes of the parallel port driver.
inline constexpr DWORD kLptOnlineQuery = 17;  // answers with status bytes while the printer is on line
inline constexpr DWORD kLptReset = 7;

class CLptPort : public CPort {
 public:
  explicit CLptPort(const char* portName) : CPort(portName, PortKind::Parallel) {}

  int IsOnline() override;       // 1 when the on-line query returned any bytes
  ResetResult Reset() override;  // Done, or Failed when the request failed
};

}  // namespace kav
