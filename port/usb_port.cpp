#include "port/usb_port.h"

#include "port/device_path.h"

namespace kav {

namespace {

// The errors after which the handle is worth renewing: the device was
// re-enumerated (unplugged, reset, powered off and on) behind our back, or
// pulled out (its handle then says the device is not connected).
bool Recoverable(DWORD error) {
  return error == ERROR_ACCESS_DENIED || error == ERROR_INVALID_HANDLE || error == ERROR_CRC ||
         error == ERROR_INVALID_PARAMETER || error == ERROR_DEVICE_NOT_CONNECTED;
}

}  // namespace

OpenResult CUsbPort::Open() {
  DevicePath_.clear();
  LookupDevicePath(PortName_.c_str(), &DevicePath_);
  if (DevicePath_.empty()) {
    // No device of that name is present: the path is missing, as for a
    // device that is being re-enumerated.
    Handle_ = INVALID_HANDLE_VALUE;
    LastOpenError_ = ERROR_PATH_NOT_FOUND;
    SetLastError(ERROR_PATH_NOT_FOUND);
    return OpenResult::Failed;
  }
  Handle_ = CreateFileA(DevicePath_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (Handle_ == INVALID_HANDLE_VALUE) {
    LastOpenError_ = GetLastError();
    return OpenResult::Failed;
  }
  LastOpenError_ = 0;
  return OpenResult::Opened;
}

int CUsbPort::Close() {
  const BOOL r = CloseHandle(Handle_);
  Handle_ = INVALID_HANDLE_VALUE;
  return r;
}

int CUsbPort::IsOnline() {
  if (Handle_ == nullptr || Handle_ == INVALID_HANDLE_VALUE) Open();

  WORD status = 0;
  DWORD returned = 0;
  const BOOL ok = DeviceIoControl(Handle_, kUsbStatusQuery, nullptr, 0, &status, sizeof status, &returned, nullptr);
  if (ok && status != kUsbStatusOffline) return 1;

  // The request failed, or the device says off line: the thread's last error
  // tells whether the handle has gone stale.
  if (!Recoverable(GetLastError())) return 0;
  Close();
  Open();
  if (Handle_ != INVALID_HANDLE_VALUE) return 0;  // the next request uses the new handle
  for (int retries = 0; retries < kUsbReopenRetries && LastOpenError_ == ERROR_PATH_NOT_FOUND; ++retries) {
    Sleep(kUsbReopenPauseMs);
    if (Open() == OpenResult::Opened) break;
  }
  return 0;
}

bool CUsbPort::GoneAfter(DWORD error) const { return Recoverable(error); }

ResetResult CUsbPort::Reset() {
  DWORD returned = 0;
  DeviceIoControl(Handle_, kUsbReset, nullptr, 0, nullptr, 0, &returned, nullptr);
  return ResetResult::Done;
}

}  // namespace kav
