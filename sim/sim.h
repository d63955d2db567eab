// Control surface of the simulated Win32 layer, for the native tests.
//
// The simulation is in-process and deterministic: every object lives in this
// process, every call can be made to fail on purpose, and time can be virtual.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/win32.h"

namespace sim {

// ---- Whole-simulation state ---------------------------------------------------
// Forgets every object, view, allocation, fault and hook, and puts the clock,
// the platform id and every other setting back to its default. Components
// (registry, files, devices) add their own parts through OnReset.
void Reset();
void OnReset(std::function<void()> hook);

struct Live {
  std::size_t handles = 0;      // open kernel handles of every kind
  std::size_t views = 0;        // mapped views
  std::size_t allocations = 0;  // GlobalAlloc and LocalAlloc blocks not freed
  bool operator==(const Live&) const = default;
};
Live Counts();
std::string Describe(const Live& live);

// ---- Time -----------------------------------------------------------------------
// Real by default. Virtual: GetTickCount only moves through Sleep, timed waits
// and AdvanceClock, so a six-second time-out costs nothing.
void UseVirtualClock(DWORD startTick = 1000);
void UseRealClock();
bool VirtualClock();
void SetTick(DWORD tick);  // the next GetTickCount reads this (both modes)
void AdvanceClock(DWORD ms);
// Called on every Sleep (virtual and real clock) after the time has moved, on
// the sleeping thread, outside the simulation's lock: lets a single-threaded
// test play the other party while the library waits.
void OnSleep(std::function<void(DWORD ms)> hook);
// Called after SetEvent signalled a named event, with its name, on the
// signalling thread and outside the simulation's lock: the other party wakes.
// A timed wait for an event that nothing signals runs the sleep hook at its
// end and looks once more; on the virtual clock it is a Sleep of its length.
void OnSignal(std::function<void(const std::string& name)> hook);
std::uint64_t SleptMs();  // total of all Sleep arguments since Reset
std::uint64_t SleepCalls();
void SetLocalTime(const SYSTEMTIME& st);  // local time at the current tick
std::uint64_t LocalTimeCalls();           // GetLocalTime calls since Reset

// ---- Kernel objects ---------------------------------------------------------------------
// Ends the ownership of a held mutex as the death of its owning thread or
// process does: the next wait that takes it returns WAIT_ABANDONED. False
// when `mutex` is no mutex or nobody holds it.
bool AbandonMutex(HANDLE mutex);

// ---- Platform -------------------------------------------------------------------------
void SetPlatformId(DWORD id);  // what GetVersionExA reports; 2 by default

// ---- Faults -------------------------------------------------------------------------------
// Every simulated API call that can fail is a fault point, named by its
// function. A failing call returns its documented failure value and sets the
// last error to `error`. A name that no fault point carries is a mistake in
// the test (it would test nothing): the calls that take one end the process
// with a message naming it.
enum class FaultMode {
  Once,        // the chosen call fails, the ones after it succeed again
  Persistent,  // the chosen call and every one after it fail (a resource that stays gone)
};
bool IsFaultPoint(const std::string& function);
void FailCall(const std::string& function, int nth, DWORD error,  // nth call from now (1-based)
              FaultMode mode = FaultMode::Once);
void FailAlways(const std::string& function, DWORD error);  // from the next call on
void FailAtGlobalCall(std::uint64_t k, DWORD error,  // the kth fault point reached from now (1-based)
                      FaultMode mode = FaultMode::Once);
void ClearFaults();
std::uint64_t FaultPointCalls();  // fault points reached since Reset or ClearFaults
std::uint64_t CallsOf(const std::string& function);
// Called at every fault point, with the function's name and the point's
// number since Reset or ClearFaults (what FailAtGlobalCall counts), on the
// calling thread and outside the simulation's lock, before the call decides
// whether it fails. Lets a test arm a device's own fault (a write that fails
// with a chosen error word, a short read) for exactly the kth point.
void OnFaultPoint(std::function<void(const char* function, std::uint64_t k)> hook);

// ---- Modules --------------------------------------------------------------------------------
// LoadLibraryA finds only modules registered here; GetProcAddress their entries.
void RegisterModule(const std::string& name,
                    std::initializer_list<std::pair<const char*, FARPROC>> entries);
void UnregisterModule(const std::string& name);
std::size_t LoadedModules();  // references not yet freed
bool ModulePinned(const std::string& name);

}  // namespace sim
