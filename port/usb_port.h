// CUsbPort: a printer on USB. Its port name (ZURID...) stands for a device
// path that LookupDevicePath finds; the on-line state comes from the device
// through a control request, and a handle that the device no longer knows is
// renewed by closing and opening the device again.
#pragma once

#include <string>

#include "port/port.h"

namespace kav {

// Device I/O control codes of the USB printer driver.
inline constexpr DWORD kUsbStatusQuery = 0x2220C4;  // CTL_CODE(FILE_DEVICE_UNKNOWN, 0x831, METHOD_BUFFERED, FILE_ANY_ACCESS)
inline constexpr DWORD kUsbReset = 0x2221FC;        // CTL_CODE(FILE_DEVICE_UNKNOWN, 0x87F, METHOD_BUFFERED, FILE_ANY_ACCESS)
inline constexpr WORD kUsbStatusOffline = 2;        // the status word that counts as off line
inline constexpr int kUsbReopenRetries = 100;       // re-opens while the device path is missing
inline constexpr DWORD kUsbReopenPauseMs = 10;

class CUsbPort : public CPort {
 public:
  explicit CUsbPort(const char* portName) : CPort(portName, PortKind::Usb) {}

  OpenResult Open() override;
  int Close() override;          // CloseHandle's result
  int IsOnline() override;       // 1 on line; 0 off line, also while the handle is being renewed
  ResetResult Reset() override;  // always Done

  const std::string& DevicePath() const { return DevicePath_; }

 protected:
  // A transfer that failed with one of the errors of a stale handle lost the
  // device: the next request opens it afresh, as a status request would renew it.
  bool GoneAfter(DWORD error) const override;

 private:
  std::string DevicePath_;
  DWORD LastOpenError_ = 0;  // the last error of the last failed Open
};

}  // namespace kav
