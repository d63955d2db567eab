#include "port/port.h"

namespace kav {

std::atomic<std::uint32_t> AdaptiveReadConstant{1};

CPort::CPort(const char* portName) : PortName_(portName ? portName : "") {}

int CPort::BaseOpen() {
  Handle_ = CreateFileA(PortName_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
  if (Handle_ == INVALID_HANDLE_VALUE) return 0;
  PurgeComm(Handle_, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR);
  SetTimeouts(1, 0, AdaptiveReadConstant.load(std::memory_order_relaxed), 1, 2000);
  ApplyTimeouts();
  return 1;
}

int CPort::Open() { return BaseOpen(); }

int CPort::Close() {
  PurgeComm(Handle_, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR);
  const BOOL r = CloseHandle(Handle_);
  Handle_ = INVALID_HANDLE_VALUE;
  return r;
}

int CPort::IsOnline() { return 1; }
int CPort::Reset() { return -3; }

void CPort::SetTimeouts(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d, std::uint32_t e) {
  ReadIntervalTimeout = a;
  ReadTotalTimeoutMultiplier = b;
  ReadTotalTimeoutConstant = c;
  WriteTotalTimeoutMultiplier = d;
  WriteTotalTimeoutConstant = e;
}

int CPort::ApplyTimeouts() {
  COMMTIMEOUTS t{ReadIntervalTimeout, ReadTotalTimeoutMultiplier, ReadTotalTimeoutConstant,
                 WriteTotalTimeoutMultiplier, WriteTotalTimeoutConstant};
  return SetCommTimeouts(Handle_, &t);
}

void CPort::SetReadAllTimeout(std::int32_t seconds) { ReadAllTimeout = static_cast<std::uint32_t>(seconds) * 1000u; }

int CPort::Read(void*, std::uint32_t, std::uint32_t*) { return 0; }
int CPort::ReadAll(void*, std::uint32_t, std::uint32_t*) { return 0; }
int CPort::Write(const void*, std::uint32_t, std::uint32_t*, std::uint32_t*) { return 0; }

}  // namespace kav
