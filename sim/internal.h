// The object model shared by the parts of the simulation, beyond what test
// doubles see (sim/sim_streams.h). Not for tests.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/win32.h"
#include "sim/sim_streams.h"

namespace sim {

std::shared_ptr<Object> FindHandle(HANDLE h);
template <class T>
std::shared_ptr<T> FindHandleAs(HANDLE h) {
  return std::dynamic_pointer_cast<T>(FindHandle(h));
}
// A new handle that holds `access` (the specific rights granted at its open).
HANDLE AddHandle(std::shared_ptr<Object> object, ACCESS_MASK access);
// The object behind `h` when it is a T and the handle holds every right in
// `needed`; else null with the last error set (ERROR_INVALID_HANDLE or
// ERROR_ACCESS_DENIED).
std::shared_ptr<Object> FindHandleWith(HANDLE h, ACCESS_MASK needed, bool (*isT)(const Object&));
template <class T>
std::shared_ptr<T> FindHandleAsWith(HANDLE h, ACCESS_MASK needed) {
  return std::static_pointer_cast<T>(
      FindHandleWith(h, needed, [](const Object& o) { return dynamic_cast<const T*>(&o) != nullptr; }));
}
bool RemoveHandle(HANDLE h);

// The named-object namespace (mappings, mutexes, semaphores share it). A
// Win32 name resolves in the calling identity's namespace (sim/sessions.cpp);
// a path is an object path as ntdll's calls take it.
std::shared_ptr<Object> FindNamed(const std::string& name);
void AddNamed(const std::string& name, std::shared_ptr<Object> object);
std::shared_ptr<Object> FindPath(const std::string& path);
void DropNamesUnder(const std::string& directory);  // the caller holds the lock

// Sessions (sim/sessions.cpp); security descriptors are sim/security.h's.
std::string ObjectPathOf(const std::string& win32Name);
bool NamespaceExists(const std::string& path);     // the directory of this object path is there
bool MayCreateMappingAt(const std::string& path);  // the privilege check of a new global mapping
void ResetSessions();
NTSTATUS NTAPI SimNtOpenSection(PHANDLE handle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes);
NTSTATUS NTAPI SimNtOpenMutant(PHANDLE handle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes);
NTSTATUS NTAPI SimNtOpenEvent(PHANDLE handle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes);
NTSTATUS NTAPI SimNtCreateSection(PHANDLE handle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes,
                                  const long long* maximumSize, ULONG protect, ULONG allocation, HANDLE file);
NTSTATUS NTAPI SimNtCreateEvent(PHANDLE handle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes, int eventType,
                                unsigned char initialState);

// Fault point: true when this call must fail; the last error is then set.
bool Fault(const char* function);

// Heap bookkeeping for GlobalAlloc/LocalAlloc.
void* TrackedAlloc(const char* function, std::size_t bytes, bool zero);
bool TrackedFree(void* p);

// The wake-up for every blocking wait (mutexes, semaphores, device queues).
void NotifyAll();
void RunSignalHook(const std::string& name);  // OnSignal's hook, if any
void RunSleepHook(DWORD ms);                   // OnSleep's hook, if any
// Waits on the simulation's lock until `ready` holds or `ms` passes on the
// simulation's clock; true when ready. Virtual clock: when not ready, the
// clock jumps by `ms` at once.
bool WaitUntil(std::unique_lock<std::recursive_mutex>& lock, DWORD ms, const std::function<bool()>& ready);

// Sets or clears an event for the simulation's own parts (no fault point,
// no hook): an overlapped read's completion.
void SignalEventObject(HANDLE event);
void ClearEventObject(HANDLE event);

// Overlapped reads under way on the simulated devices (sim/devices.cpp). They
// advance on the simulation's clock whenever somebody waits or asks for a
// result; the caller holds the lock.
void AdvanceOverlappedReads();                // completes every read that can complete by now
bool NextOverlappedChange(DWORD* at);         // the earliest tick at which one may complete by itself
bool OverlappedReadOf(HANDLE h, const OVERLAPPED* ov);  // such a read of `h` (any, for a null `ov`) is under way
bool CancelOverlappedReads(HANDLE h, const OVERLAPPED* ov);  // false: none under way
// Sockets tied to an event by WSAEventSelect (sim/sockets.cpp), advanced with
// the overlapped reads: a network event that is due sets its event.
void AdvanceSocketEvents();
bool NextSocketEventChange(DWORD* at);
// An overlapped transfer that failed with a Win32 error: the status its
// OVERLAPPED holds, which GetOverlappedResult gives back as that error.
constexpr ULONG_PTR kFailedStatusTag = 0xE0000000u, kFailedStatusError = 0x0FFFFFFFu;
constexpr ULONG_PTR FailedStatus(DWORD error) { return kFailedStatusTag | (error & kFailedStatusError); }
constexpr bool FailedWith(ULONG_PTR status, DWORD* error) {
  if ((status & ~kFailedStatusError) != kFailedStatusTag) return false;
  *error = static_cast<DWORD>(status & kFailedStatusError);
  return true;
}

// Port names and device paths compare without regard to (ASCII) case.
bool EqualNoCase(const std::string& a, const std::string& b);
// Sets the last error and returns FALSE: the end of a failing simulated call.
BOOL Fail(DWORD error);

// Default configuration of a serial port as GetDefaultCommConfigA reports it.
using DefaultConfigSource = std::function<bool(const std::string& name, DCB* dcb)>;
void SetDefaultConfigSource(DefaultConfigSource source);

}  // namespace sim
