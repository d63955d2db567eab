// The in-process path: status, real-time status, direct I/O, reset and cancel
// served in the caller's process over a port driver.
//
// Each operation holds the entry's Lock (commem/entry_lock.h) from its first
// step to its last. One that cannot take it gives VQL_ERR_UNAVAILABLE and
// leaves the port, the entry and the caller's buffers as they were.
#pragma once

#include <cstdint>

#include "commem/entry.h"

namespace kav {

struct AutoStatusEvents;

// How one status request runs. The defaults are the in-process path's.
struct StatusRequestOptions {
  // The entry whose block the scripts' replies are decoded in (the monitor
  // decodes in its own copy of the block); null: the entry's own block.
  ComMemEntry* Workspace = nullptr;
  std::uint32_t PatienceMs = 0;  // read-all limit for the real-time status reply; 0: the driver's as it stands
  bool HoldArming = false;       // leave the automatic status unarmed (the printer is restarting)
  AutoStatusEvents* Events = nullptr;  // passed to ReadAutoStatus
};

struct StatusRequestOutcome {
  int Result = 0;                  // 0, or the result of the step that failed
  bool PortClosed = false;         // the real-time status failed: the driver is closed
  bool RealTimeRead = false;       // the real-time status was read (the first request since the port opened)
  std::uint32_t RealTimeTick = 0;  // GetTickCount when it was read
};

// The status request over the entry's open driver, into `record`
// (e.RecordSize bytes): once per opening of the port, drains the input and
// reads the real-time status; arms the automatic status while the printer is
// on line and it is not armed; reads what the printer reported. The
// in-process status call (which holds the entry's Lock around it) and the
// monitor's status cycle both run it.
StatusRequestOutcome RunStatusRequest(ComMemEntry& e, std::uint8_t* record, const StatusRequestOptions& options = {});

// RunRtsScript with `patienceMs` as the driver's read-all limit while it runs
// (0: the limit as it stands).
int RunRtsScriptWithin(ComMemEntry& e, std::uint8_t* record, std::uint32_t patienceMs);

int DirectGetStatus(const char* port, ComMemEntry& e, std::uint8_t* record);
int DirectGetRTSOffline(const char* port, ComMemEntry& e, std::uint8_t* record);
int DirectIO(ComMemEntry& e, const char* port, std::uint8_t sendCount, const std::uint8_t* sendData,
             std::uint8_t* recvCount, std::uint8_t* recvBuffer, std::uint32_t timeoutMs, int untilZero);
int DirectIOEx(ComMemEntry& e, const char* port, std::uint32_t sendCount, const std::uint8_t* sendData,
               std::uint32_t* recvCount, std::uint8_t* recvBuffer, std::uint32_t timeoutMs, int untilZero,
               std::uint8_t skipPrelude);
int DirectReset(ComMemEntry& e, const char* port);
int DirectCancelError(ComMemEntry& e, const char* port);

}  // namespace kav
