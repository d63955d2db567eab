// This process's port driver for one block, and the state that goes with an
// opening of it: the session that the in-process path and the monitor's
// worker run their requests over.
//
// The block layer (commem/) must not know a driver, yet its busy check lets
// go of the driver and follows a reopen request: it does so through the
// PortHolder interface of the entry (commem/entry.h), which this session
// implements. The entry points at its session (ComMemEntry::Holder); the
// library places both in one allocation (interface/exports.cpp), the monitor
// keeps its session beside the entry of the block it serves. The session
// never owns the entry, and an entry that borrows another's session (the
// monitor's status workspace) shares its one driver.
//
// The driver and the flags are touched only while the entry's Lock is held
// (commem/entry_lock.h), or on the monitor's one worker thread.
#pragma once

#include <cstdint>

#include "commem/entry.h"

namespace kav {

class CPort;

class PortSession final : public PortHolder {
 public:
  PortSession() = default;
  ~PortSession();
  PortSession(const PortSession&) = delete;
  PortSession& operator=(const PortSession&) = delete;

  CPort* port = nullptr;       // the open driver, owned; null while none is open
  std::int32_t portOpen = 0;   // port holds an open driver
  std::int32_t rtsDone = 0;    // the real-time status was read since the port opened

  bool DriverOpen() const override { return portOpen != 0; }
  void LetGo(const BlockView& v) override;
  bool PauseForReopen() override;
  void ResumeAfterReopen() override;
};

// The session of an entry that has one (every entry that the engine is given).
inline PortSession& SessionOf(ComMemEntry& e) { return static_cast<PortSession&>(*e.Holder); }

// The entry's open driver, or null: none open, or no session.
inline CPort* DriverOf(ComMemEntry& e) { return e.Holder ? SessionOf(e).port : nullptr; }

// Closes and deletes the entry's driver and clears ST_PORT_OPEN.
void ClosePortDriver(ComMemEntry& e);

}  // namespace kav
