#include "port/com_port.h"

#include <cstring>

namespace kav {

namespace {

constexpr DWORD kDcbLength = 28;
constexpr DWORD kQueueBytes = 4096;

// The first query only learns how large a configuration the provider needs.
DWORD DefaultConfigSize(const char* name) {
  COMMCONFIG probe{};
  probe.dwProviderSubType = PST_RS232;
  DWORD size = sizeof probe;
  GetDefaultCommConfigA(name, &probe, &size);
  return size;
}

}  // namespace

int GetDefaultDcb(const char* portName, DCB* dcb) {
  if (!portName || !dcb) return 0;
  const std::size_t length = std::strlen(portName);
  if (length >= MAX_PATH) return 0;  // would not fit the name buffer with its terminator
  char name[MAX_PATH] = {};
  std::memcpy(name, portName, length);
  if (length > 0 && name[length - 1] == ':') name[length - 1] = 0;

  // A provider that reports less than a configuration record still gets a
  // whole one, so that the sub-type and the DCB lie inside the block.
  DWORD size = DefaultConfigSize(name);
  if (size < sizeof(COMMCONFIG)) size = sizeof(COMMCONFIG);
  auto* config = static_cast<COMMCONFIG*>(LocalAlloc(LMEM_ZEROINIT, size));
  if (!config) return 0;
  config->dwProviderSubType = PST_RS232;
  int result = 0;
  if (GetDefaultCommConfigA(name, config, &size)) {
    std::memcpy(dcb, &config->dcb, sizeof(DCB));
    result = 1;
  }
  LocalFree(config);
  return result;
}

int CComPort::Open() {
  if (BaseOpen() != 1) return 0;

  DCB dcb{};
  dcb.DCBlength = kDcbLength;
  GetCommState(Handle_, &dcb);
  GetDefaultDcb(PortName_.c_str(), &dcb);

  // XON/XOFF both ways leaves DTR alone (low); any other flow control holds
  // DTR high for the printer.
  if (dcb.fOutX && dcb.fInX) {
    dcb.fDtrControl = DTR_CONTROL_DISABLE;
    HandshakeMode = 0;
  } else {
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    HandshakeMode = 1;
  }

  if (!SetCommState(Handle_, &dcb)) {
    Close();
    return 0;
  }
  SetupComm(Handle_, kQueueBytes, kQueueBytes);
  return 1;
}

int CComPort::Close() { return CPort::Close(); }

// A printer that is merely off line leaves the call working with DSR and
// carrier detect low; a device that went away fails it, and the error-word
// check tells the two apart.
int CComPort::IsOnline() {
  DWORD status = 0;
  const BOOL ok = GetCommModemStatus(Handle_, &status);
  if (ok && (status & (MS_RLSD_ON | MS_DSR_ON)) != 0) return 1;
  CheckHandleAnswers();
  return 0;
}

int CComPort::Reset() {
  // A 1 ms pulse against the level that Open left DTR at.
  if (HandshakeMode == 1) {
    EscapeCommFunction(Handle_, CLRDTR);
    Sleep(1);
    EscapeCommFunction(Handle_, SETDTR);
  } else {
    EscapeCommFunction(Handle_, SETDTR);
    Sleep(1);
    EscapeCommFunction(Handle_, CLRDTR);
  }
  return 0;
}

}  // namespace kav
