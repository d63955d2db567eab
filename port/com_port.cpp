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

CComPort::~CComPort() {
  SettleWait();  // its OVERLAPPED and byte are this object's
  CloseEvents();
}

bool CComPort::MakeEvents() {
  transfer_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  arrival_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (transfer_ && arrival_) return true;
  CloseEvents();
  return false;
}

void CComPort::CloseEvents() {
  if (transfer_) CloseHandle(transfer_);
  if (arrival_) CloseHandle(arrival_);
  transfer_ = arrival_ = nullptr;
}

OpenResult CComPort::Open() {
  inForceKnown_ = false;
  // Without its events the port is opened as always, and polled.
  const bool overlapped = OpenForAwaiting && MakeEvents();
  if (BaseOpen(overlapped ? FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED : FILE_ATTRIBUTE_NORMAL) != OpenResult::Opened) {
    CloseEvents();
    return OpenResult::Failed;
  }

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
    return OpenResult::Failed;
  }
  SetupComm(Handle_, kQueueBytes, kQueueBytes);
  return OpenResult::Opened;
}

int CComPort::Close() {
  inForceKnown_ = false;
  const int r = CPort::Close();  // ends the waiting read first
  CloseEvents();
  return r;
}

// A transfer on the overlapped handle: started, then waited for to its end,
// which the port's time-outs bound as for any read or write.
BOOL CComPort::Complete(BOOL started, OVERLAPPED& ov, DWORD* transferred) {
  *transferred = 0;
  if (!started && GetLastError() != ERROR_IO_PENDING) return FALSE;
  return Finish(ov, transferred, false);
}

// The system writes into a transfer's buffer and OVERLAPPED until it ends:
// none is left behind under way. `cancel` ends one that would wait on (it
// completes with what it took). A transfer that neither ends nor can be
// cancelled belongs to a port that went away: its handle is closed, which
// ends it, and the port is lost.
BOOL CComPort::Finish(OVERLAPPED& ov, DWORD* transferred, bool cancel) {
  *transferred = 0;
  if (cancel && !HasOverlappedIoCompleted(&ov) && !CancelIoEx(Handle_, &ov) && GetLastError() != ERROR_NOT_FOUND) {
    Abandon();
    return FALSE;
  }
  const BOOL ok = GetOverlappedResult(Handle_, &ov, transferred, TRUE);
  if (ok || HasOverlappedIoCompleted(&ov)) return ok;
  Abandon();
  return FALSE;
}

void CComPort::Abandon() {
  waiting_ = false;
  inForceKnown_ = false;
  CloseHandle(Handle_);
  Handle_ = INVALID_HANDLE_VALUE;
  Lost_ = true;
}

// On the overlapped handle, a short read takes what the line has already
// brought in one transfer and holds what the caller did not ask for, for the
// next reads (which take it first, in order): a report's bytes then cost one
// transfer, not one each, where a driver gives every read on an overlapped
// handle with an interval time-out the full round of a pending transfer
// (Wine's does). Bytes already queued come at once whatever the time-outs
// say, so what a read returns does not change.
BOOL CComPort::ReadSome(void* buffer, DWORD count, DWORD* got) {
  if (!transfer_) return CPort::ReadSome(buffer, count, got);
  BeforeTransfer();
  OVERLAPPED ov{};
  ov.hEvent = transfer_;
  DWORD errors = 0;
  COMSTAT stat{};
  const DWORD room = HoldRoom();
  const bool looked = count != 0 && count < room && ClearCommError(Handle_, &errors, &stat);
  if (errors) CommErrors = errors;  // kept, as a failed read keeps them
  if (!looked || stat.cbInQue <= count) return Complete(ReadFile(Handle_, buffer, count, nullptr, &ov), ov, got);
  std::uint8_t ahead[kHeldBytes];
  const DWORD take = std::min<DWORD>(stat.cbInQue, room);
  DWORD all = 0;
  const BOOL ok = Complete(ReadFile(Handle_, ahead, take, nullptr, &ov), ov, &all);
  all = std::min(all, take);  // never trust a count past the buffer
  *got = std::min(all, count);
  std::memcpy(buffer, ahead, *got);
  for (DWORD i = *got; i < all; ++i) Hold(ahead[i]);
  return ok;
}

BOOL CComPort::WriteSome(const void* data, DWORD count, DWORD* put) {
  if (!transfer_) return CPort::WriteSome(data, count, put);
  BeforeTransfer();
  OVERLAPPED ov{};
  ov.hEvent = transfer_;
  return Complete(WriteFile(Handle_, data, count, nullptr, &ov), ov, put);
}

// The waiting read has no time-outs at all: it ends when its byte comes.
// The port's own time-outs are back in force for every other transfer (set
// ahead of the next one).
// False when no read is under way afterwards: its byte came at once (held),
// or it failed (the next read meets the fault).
bool CComPort::StartWait() {
  COMMTIMEOUTS untimed{0, 0, 0, WriteTotalTimeoutMultiplier, WriteTotalTimeoutConstant};
  inForceKnown_ = false;
  applyPending_ = true;  // the applied time-outs come back ahead of the next transfer
  if (!SetCommTimeouts(Handle_, &untimed)) return false;
  waitIo_ = OVERLAPPED{};
  waitIo_.hEvent = arrival_;
  const BOOL done = ReadFile(Handle_, &waitByte_, 1, nullptr, &waitIo_);
  const DWORD error = done ? ERROR_SUCCESS : GetLastError();
  if (!done && error != ERROR_IO_PENDING) return false;
  waiting_ = true;
  if (!done) return true;
  SettleWait();
  return false;
}

// A cancelled read completes with what it had taken: its byte is held for
// the next read.
void CComPort::SettleWait() {
  if (!waiting_) return;
  waiting_ = false;
  DWORD got = 0;
  Finish(waitIo_, &got, true);
  if (got == 1) Hold(waitByte_);
}

CPort::LineWait CComPort::AwaitInput(const HANDLE* wakes, DWORD count, DWORD ms) {
  if (!arrival_ || count > kMaxWakes) return PollInput(wakes, count, ms);
  if (Holding() || (!waiting_ && !StartWait())) return LineWait::Input;
  HANDLE all[1 + kMaxWakes] = {arrival_};
  for (DWORD i = 0; i < count; ++i) all[1 + i] = wakes[i];
  const DWORD r = WaitForMultipleObjects(1 + count, all, FALSE, ms);
  if (r == WAIT_TIMEOUT) return LineWait::Quiet;
  if (r > WAIT_OBJECT_0 && r <= WAIT_OBJECT_0 + count) return LineWait::Woken;
  SettleWait();  // the byte came (or the wait failed: the next read tells)
  return LineWait::Input;
}

// Opened for awaiting, the driver sets what was applied last just ahead of
// its next transfer: a step's resting time-outs followed by the next step's
// own then cost one setting, or none.
int CComPort::ApplyTimeouts() {
  applied_ = TimeoutsWanted();
  applyPending_ = true;
  return transfer_ ? 1 : SetApplied();
}

int CComPort::SetApplied() {
  applyPending_ = false;
  if (inForceKnown_ && std::memcmp(&applied_, &inForce_, sizeof applied_) == 0) return 1;
  COMMTIMEOUTS t = applied_;
  const BOOL ok = SetCommTimeouts(Handle_, &t);
  inForceKnown_ = ok != 0;
  inForce_ = applied_;
  return ok;
}

void CComPort::BeforeTransfer() {
  if (applyPending_) SetApplied();
}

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

ResetResult CComPort::Reset() {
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
  return ResetResult::Done;
}

}  // namespace kav
