// The object model shared by the parts of the simulation. Not for tests.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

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

HANDLE AddHandle(std::shared_ptr<Object> object);
std::shared_ptr<Object> FindHandle(HANDLE h);
template <class T>
std::shared_ptr<T> FindHandleAs(HANDLE h) {
  return std::dynamic_pointer_cast<T>(FindHandle(h));
}
bool RemoveHandle(HANDLE h);

// The named-object namespace (mappings, mutexes, semaphores share it).
std::shared_ptr<Object> FindNamed(const std::string& name);
void AddNamed(const std::string& name, std::shared_ptr<Object> object);

// Fault point: true when this call must fail; the last error is then set.
bool Fault(const char* function);

// Heap bookkeeping for GlobalAlloc/LocalAlloc.
void* TrackedAlloc(const char* function, std::size_t bytes, bool zero);
bool TrackedFree(void* p);

// The wake-up for every blocking wait (mutexes, semaphores, device queues).
void NotifyAll();
// Waits on the simulation's lock until `ready` holds or `ms` passes on the
// simulation's clock; true when ready. Virtual clock: when not ready, the
// clock jumps by `ms` at once.
bool WaitUntil(std::unique_lock<std::recursive_mutex>& lock, DWORD ms, const std::function<bool()>& ready);

}  // namespace sim

namespace sim {

// Anything CreateFileA can open: a file, a serial or parallel port, a USB
// printer. Every operation fails by default as a real handle of the wrong
// kind would; each kind overrides what it supports. The calls run under the
// simulation's lock except Read and Write, which may block and take it
// themselves.
struct Stream : Object {
  const char* Kind() const override { return "stream"; }
  virtual BOOL Read(void* buffer, DWORD count, DWORD* got);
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
// INVALID_HANDLE_VALUE with the last error set.
using Opener = std::function<bool(LPCSTR name, DWORD access, DWORD share, DWORD disposition, DWORD flags,
                                  HANDLE* out)>;
void AddOpener(Opener opener);

// Default configuration of a serial port as GetDefaultCommConfigA reports it.
using DefaultConfigSource = std::function<bool(const std::string& name, DCB* dcb)>;
void SetDefaultConfigSource(DefaultConfigSource source);

}  // namespace sim
