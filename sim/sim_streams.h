// Test doubles of devices, for the native tests and the benches: what a
// double needs to stand behind CreateFileA as a simulated handle.
//
// A double derives from Stream and overrides the calls its device supports
// (the rest fail as on a handle of the wrong kind); an Opener offered to
// CreateFileA turns a name into a handle of it. A double whose state another
// thread touches guards it with the simulation's lock (Guard g(Mutex())).
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "platform/win32.h"

namespace sim {

// One lock guards every table of the simulation. It is recursive so that a
// component may call another simulated function while it holds it.
std::recursive_mutex& Mutex();
using Guard = std::lock_guard<std::recursive_mutex>;

// A kernel object behind one or more handles.
struct Object {
  virtual ~Object() = default;
  virtual const char* Kind() const = 0;
  // Called when one handle to the object is closed (the object may live on
  // through other handles or views).
  virtual void OnHandleClosed() {}
};

// A new handle to `object`, counted among the live handles until closed.
HANDLE AddHandle(std::shared_ptr<Object> object);

// Anything CreateFileA can open: a file, a serial or parallel port, a USB
// printer. Every operation fails by default as a real handle of the wrong
// kind would; each kind overrides what it supports. The calls run under the
// simulation's lock except Read and Write, which may block and take it
// themselves.
struct Stream : Object {
  const char* Kind() const override { return "stream"; }
  virtual BOOL Read(void* buffer, DWORD count, DWORD* got);
  // A read with an OVERLAPPED: by default a plain Read whose completion is
  // written into `ov` at once (as on a handle opened without
  // FILE_FLAG_OVERLAPPED); `self` is the handle it came through.
  virtual BOOL ReadOverlapped(HANDLE self, void* buffer, DWORD count, OVERLAPPED* ov);
  virtual BOOL Write(const void* data, DWORD count, DWORD* put);
  virtual BOOL Control(DWORD code, void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned);
  // serial communications
  virtual BOOL Purge(DWORD flags);
  virtual BOOL SetTimeouts(const COMMTIMEOUTS& t);
  virtual BOOL GetTimeouts(COMMTIMEOUTS* t);
  virtual BOOL ClearError(DWORD* errors, COMSTAT* stat);
  virtual BOOL GetState(DCB* dcb);
  virtual BOOL SetState(const DCB& dcb);
  virtual BOOL Setup(DWORD inQueue, DWORD outQueue);
  virtual BOOL ModemStatus(DWORD* status);
  virtual BOOL Escape(DWORD function);
  // files
  virtual DWORD Size(DWORD* high);
  virtual DWORD Seek(LONG distance, LONG* high, DWORD method);
  virtual BOOL SetEnd();
};

// CreateFileA offers the name to each opener in turn (in the order they were
// added); the first that returns true decides: *out is the new handle, or
// INVALID_HANDLE_VALUE with the last error set. Openers outlive sim::Reset:
// a double forgets its own names there (sim::OnReset).
using Opener = std::function<bool(LPCSTR name, DWORD access, DWORD share, DWORD disposition, DWORD flags,
                                  HANDLE* out)>;
void AddOpener(Opener opener);

}  // namespace sim
