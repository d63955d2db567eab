// The file and device functions: each finds its handle's stream and hands the
// call on. What a stream does is up to its kind (files, ports, USB devices).
#include <vector>

#include "sim/internal.h"
#include "sim/sim.h"

namespace sim {
namespace {

// Turns Win32 file, serial and device calls into virtual calls on a Stream. CreateFileA offers a
// name to the registered openers until one claims it; later calls find the handle's stream through
// StreamOf and pass their arguments on, and the Stream base fails the plain operations a kind
// doesn't override. The fault point comes before the stream lookup, so an injected failure leaves
// the stream untouched. Overlapped calls report through the caller's OVERLAPPED, with the status
// in Internal and the byte count in InternalHigh, which GetOverlappedResult reads back.
constexpr DWORD kInvalidFunction = 1;  // ERROR_INVALID_FUNCTION

BOOL Unsupported() {
  SetLastError(kInvalidFunction);
  return FALSE;
}

struct IoState {
  std::vector<Opener> openers;
  DefaultConfigSource defaults;
};
// Built on first use and not deleted, so it is there for registrations during static
// initialisation and for calls during process exit.
IoState& S() {
  static auto* s = new IoState;
  return *s;
}

}  // namespace

BOOL Stream::Read(void*, DWORD, DWORD*) { return Unsupported(); }
BOOL Stream::Write(const void*, DWORD, DWORD*) { return Unsupported(); }

namespace {

// Writes a completion into `ov` and sets its event, as the system does when
// an overlapped call is done.
void Complete(OVERLAPPED* ov, ULONG_PTR status, DWORD bytes) {
  // Status and count go in before the event is set, since a thread woken by the event reads them
  // at once.
  ov->Internal = status;
  ov->InternalHigh = bytes;
  Guard g(Mutex());
  if (ov->hEvent) SignalEventObject(ov->hEvent);
}

}  // namespace

// The fallback for streams whose reads need not stay pending: it runs the plain Read and completes
// `ov` before returning. A failed Read is stored as STATUS_CANCELLED, so GetOverlappedResult
// reports ERROR_OPERATION_ABORTED whatever error Read had set.
BOOL Stream::ReadOverlapped(HANDLE, void* buffer, DWORD count, OVERLAPPED* ov) {
  DWORD got = 0;
  const BOOL ok = Read(buffer, count, &got);
  Complete(ov, ok ? 0u : STATUS_CANCELLED, got);
  return ok;
}
BOOL Stream::Control(DWORD, void*, DWORD, void*, DWORD, DWORD*) { return Unsupported(); }
BOOL Stream::Purge(DWORD) { return Unsupported(); }
BOOL Stream::SetTimeouts(const COMMTIMEOUTS&) { return Unsupported(); }
BOOL Stream::GetTimeouts(COMMTIMEOUTS*) { return Unsupported(); }
BOOL Stream::ClearError(DWORD*, COMSTAT*) { return Unsupported(); }
BOOL Stream::GetState(DCB*) { return Unsupported(); }
BOOL Stream::SetState(const DCB&) { return Unsupported(); }
BOOL Stream::Setup(DWORD, DWORD) { return Unsupported(); }
BOOL Stream::ModemStatus(DWORD*) { return Unsupported(); }
BOOL Stream::Escape(DWORD) { return Unsupported(); }
// Fails with the size call's own marker, because FALSE would read as a size of 0 bytes.
DWORD Stream::Size(DWORD*) {
  SetLastError(kInvalidFunction);
  return INVALID_FILE_SIZE;
}
DWORD Stream::Seek(LONG, LONG*, DWORD) {
  SetLastError(kInvalidFunction);
  return INVALID_SET_FILE_POINTER;
}
BOOL Stream::SetEnd() { return Unsupported(); }

void AddOpener(Opener opener) {
  Guard g(Mutex());
  S().openers.push_back(std::move(opener));
}

void SetDefaultConfigSource(DefaultConfigSource source) {
  Guard g(Mutex());
  S().defaults = std::move(source);
}

// Null means an unknown handle or one of another kind, such as a mutex; the last error is set
// here, so callers just return their failure value. The shared pointer keeps the stream alive if
// another thread closes the handle during the call.
std::shared_ptr<Stream> StreamOf(HANDLE h) {
  auto s = FindHandleAs<Stream>(h);
  if (!s) SetLastError(ERROR_INVALID_HANDLE);
  return s;
}

}  // namespace sim

using namespace sim;

HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES, DWORD disposition, DWORD flags,
                   HANDLE) {
  if (Fault("CreateFileA")) return INVALID_HANDLE_VALUE;
  if (!name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::vector<Opener> openers;
  {
    Guard g(Mutex());
    // Copied so that the openers run outside this lock scope and may call AddOpener without
    // disturbing the loop.
    openers = S().openers;
  }
  for (auto& open : openers) {
    HANDLE h = INVALID_HANDLE_VALUE;
    // True means the name is claimed, even if `h` is still INVALID_HANDLE_VALUE: that failure is
    // then the result and no later opener is asked.
    if (open(name, access, share, disposition, flags, &h)) return h;
  }
  SetLastError(ERROR_FILE_NOT_FOUND);
  return INVALID_HANDLE_VALUE;
}

BOOL ReadFile(HANDLE h, LPVOID buffer, DWORD count, LPDWORD read, LPOVERLAPPED ov) {
  if (read) *read = 0;
  if (Fault("ReadFile")) return FALSE;
  auto s = StreamOf(h);
  if (!s) return FALSE;
  if (ov) {
    {
      Guard g(Mutex());
      if (ov->hEvent) ClearEventObject(ov->hEvent);  // as the system does when the read begins
    }
    // Set before the stream takes over, because ReadOverlapped may complete `ov` inside the call
    // and a later store would overwrite its result.
    ov->Internal = STATUS_PENDING;
    ov->InternalHigh = 0;
    const BOOL ok = s->ReadOverlapped(h, buffer, count, ov);
    if (ok && read) *read = static_cast<DWORD>(ov->InternalHigh);
    return ok;
  }
  DWORD got = 0;
  BOOL ok = s->Read(buffer, count, &got);
  if (read) *read = got;
  return ok;
}

// A simulated write never has to wait for the line: with an OVERLAPPED it
// completes at once.
BOOL WriteFile(HANDLE h, LPCVOID buffer, DWORD count, LPDWORD written, LPOVERLAPPED ov) {
  if (written) *written = 0;
  if (Fault("WriteFile")) return FALSE;
  auto s = StreamOf(h);
  if (!s) return FALSE;
  DWORD put = 0;
  BOOL ok = s->Write(buffer, count, &put);
  if (written) *written = put;
  if (ov) Complete(ov, ok ? 0u : STATUS_CANCELLED, put);
  return ok;
}

// Waits (when asked) on the simulation's clock until the read behind `ov`
// completes: it advances as bytes arrive or its time-outs pass.
BOOL GetOverlappedResult(HANDLE h, LPOVERLAPPED ov, LPDWORD transferred, BOOL wait) {
  if (transferred) *transferred = 0;
  if (Fault("GetOverlappedResult")) return FALSE;
  if (!ov) return Fail(ERROR_INVALID_PARAMETER);
  std::unique_lock<std::recursive_mutex> lock(Mutex());
  auto done = [&] {
    AdvanceOverlappedReads();
    return HasOverlappedIoCompleted(ov);
  };
  while (!done()) {
    if (!wait) return Fail(ERROR_IO_INCOMPLETE);
    if (!OverlappedReadOf(h, ov)) return Fail(ERROR_INVALID_PARAMETER);  // nothing of this handle is under way
    DWORD at = 0;
    const DWORD now = GetTickCount();
    const bool timed = NextOverlappedChange(&at);
    // The signed difference holds across the tick counter's wrap: with now = 0xFFFFFFF0 and at =
    // 0x10 the wait is 32 ms. A moment already past gives 1 ms rather than 0, so the loop waits
    // instead of spinning.
    const DWORD ms = !timed ? INFINITE : (static_cast<std::int32_t>(at - now) > 0 ? at - now : 1);
    if (!WaitUntil(lock, ms, done) && !timed && VirtualClock()) return Fail(ERROR_IO_INCOMPLETE);  // would hang
  }
  if (transferred) *transferred = static_cast<DWORD>(ov->InternalHigh);
  if (ov->Internal == STATUS_CANCELLED) return Fail(ERROR_OPERATION_ABORTED);
  if (DWORD error = 0; FailedWith(ov->Internal, &error)) return Fail(error);
  return TRUE;
}

BOOL CancelIoEx(HANDLE h, LPOVERLAPPED ov) {
  if (Fault("CancelIoEx")) return FALSE;
  Guard g(Mutex());
  if (!StreamOf(h)) return FALSE;
  return CancelOverlappedReads(h, ov) ? TRUE : Fail(ERROR_NOT_FOUND);
}

BOOL DeviceIoControl(HANDLE h, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize, LPDWORD returned,
                     LPOVERLAPPED) {
  if (returned) *returned = 0;
  if (Fault("DeviceIoControl")) return FALSE;
  auto s = StreamOf(h);
  if (!s) return FALSE;
  DWORD n = 0;
  BOOL ok = s->Control(code, in, inSize, out, outSize, &n);
  if (returned) *returned = n;
  return ok;
}

// The lock is held across the forwarded call; it is recursive, so StreamOf may take it again. The
// expansion ends in a return, so it must come last in a function whose handle parameter is named
// `h`.
#define KAV_SIM_FORWARD(fault, call) \
  if (Fault(fault)) return FALSE;    \
  Guard g(Mutex());                  \
  auto s = StreamOf(h);              \
  return s ? s->call : FALSE

BOOL PurgeComm(HANDLE h, DWORD flags) { KAV_SIM_FORWARD("PurgeComm", Purge(flags)); }
BOOL SetCommTimeouts(HANDLE h, LPCOMMTIMEOUTS t) {
  if (!t) return FALSE;
  KAV_SIM_FORWARD("SetCommTimeouts", SetTimeouts(*t));
}
BOOL GetCommTimeouts(HANDLE h, LPCOMMTIMEOUTS t) { KAV_SIM_FORWARD("GetCommTimeouts", GetTimeouts(t)); }
BOOL ClearCommError(HANDLE h, LPDWORD errors, LPCOMSTAT stat) {
  KAV_SIM_FORWARD("ClearCommError", ClearError(errors, stat));
}
BOOL GetCommState(HANDLE h, LPDCB dcb) { KAV_SIM_FORWARD("GetCommState", GetState(dcb)); }
BOOL SetCommState(HANDLE h, LPDCB dcb) {
  if (!dcb) return FALSE;
  KAV_SIM_FORWARD("SetCommState", SetState(*dcb));
}
BOOL SetupComm(HANDLE h, DWORD in, DWORD out) { KAV_SIM_FORWARD("SetupComm", Setup(in, out)); }
BOOL GetCommModemStatus(HANDLE h, LPDWORD status) { KAV_SIM_FORWARD("GetCommModemStatus", ModemStatus(status)); }
BOOL EscapeCommFunction(HANDLE h, DWORD func) { KAV_SIM_FORWARD("EscapeCommFunction", Escape(func)); }
BOOL SetEndOfFile(HANDLE h) { KAV_SIM_FORWARD("SetEndOfFile", SetEnd()); }

#undef KAV_SIM_FORWARD

DWORD GetFileSize(HANDLE h, LPDWORD high) {
  if (Fault("GetFileSize")) return INVALID_FILE_SIZE;
  Guard g(Mutex());
  auto s = StreamOf(h);
  return s ? s->Size(high) : INVALID_FILE_SIZE;
}

DWORD SetFilePointer(HANDLE h, LONG distance, LPLONG high, DWORD method) {
  if (Fault("SetFilePointer")) return INVALID_SET_FILE_POINTER;
  Guard g(Mutex());
  auto s = StreamOf(h);
  return s ? s->Seek(distance, high, method) : INVALID_SET_FILE_POINTER;
}

BOOL GetDefaultCommConfigA(LPCSTR name, LPCOMMCONFIG cc, LPDWORD size) {
  if (Fault("GetDefaultCommConfigA")) return FALSE;
  if (!name || !size) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (*size < sizeof(COMMCONFIG) || !cc) {
    *size = sizeof(COMMCONFIG);
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  DefaultConfigSource source;
  {
    Guard g(Mutex());
    source = S().defaults;
  }
  DCB dcb{};
  // Called outside the lock scope; having no source and having one that doesn't know the port look
  // the same to the caller.
  if (!source || !source(name, &dcb)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  cc->dwSize = sizeof(COMMCONFIG);
  cc->wVersion = 1;
  cc->dcb = dcb;
  // Set after the copy, so the length is right whatever the source left in its DCB.
  cc->dcb.DCBlength = sizeof(DCB);
  cc->dwProviderSubType = PST_RS232;
  *size = sizeof(COMMCONFIG);
  return TRUE;
}
