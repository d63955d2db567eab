// The library's record of one communication block that this process created
// (and the monitor's record of the block it serves).
//
// The entry owns what it holds: the block's mapping, the entry's Lock, the
// requesters' mutex, the wake-up events and the transfer and scanner buffers
// close when the entry is destroyed or when a member is let go of. It is never
// copied, so no two records close one handle.
//
// The port driver that serves the block in this process is not the block
// layer's: it lives in the engine (engine/port_session.h), a layer up, which
// implements PortHolder. The block layer reaches it only through that
// interface (the busy check lets go of it, a reopen request renews it), so
// nothing here knows a driver.
#pragma once

#include <cstdint>

#include "base/owned_handle.h"
#include "commem/block_view.h"
#include "commem/named_mapping.h"
#include "platform/win32.h"

namespace kav {

// What the block layer asks of this process's port driver for a block.
class PortHolder {
 public:
  virtual bool DriverOpen() const = 0;
  // Closes and deletes the driver, where there is one, and clears
  // ST_PORT_OPEN in `v`.
  virtual void LetGo(const BlockView& v) = 0;
  // Around a reopen request on the in-process path: a USB driver is closed
  // (true) and opened again once the other party has answered; any other
  // driver stays as it is (false).
  virtual bool PauseForReopen() = 0;
  virtual void ResumeAfterReopen() = 0;

 protected:
  ~PortHolder() = default;
};

struct ComMemEntry {
  ComMemEntry() = default;
  ComMemEntry(const ComMemEntry&) = delete;
  ComMemEntry& operator=(const ComMemEntry&) = delete;
  ComMemEntry(ComMemEntry&&) = default;
  ComMemEntry& operator=(ComMemEntry&&) = default;

  const char* Name = nullptr;  // the block's mapping name

  // The block's file mapping and this process's view of it, where this
  // entry made the block (the monitor holds the block it serves itself).
  NamedMapping Mapping;
  // The view that every access goes through: the mapping's view, or another
  // copy of the block (the monitor decodes status in a private one).
  std::uint8_t* Block = nullptr;

  // Automatic status armed: by this process's driver on the in-process path,
  // by the monitor at this process's request on Windows NT. VQLReqEnableASB
  // clears it for either path.
  std::int32_t AsbArmed = 0;

  // The engine's port session for this block (null: no driver side).
  PortHolder* Holder = nullptr;

  OwnedHandle Lock;       // semaphore (1, 1): one in-process operation on the port at a time
  NamedMapping ReadBuf;   // large-read buffer of one VQLDirectIOEx call
  NamedMapping WriteBuf;  // large-write buffer of one VQLDirectIOEx call
  NamedMapping ScnBuf;    // scanner buffer, from VQLSCNCreateComMem to VQLSCNDeleteComMem
  ComMemEntry* Next = nullptr;

  // What this process mapped and what its callers' status records hold, fixed
  // at creation so that another process's writes to the header cannot widen them.
  std::uint32_t ViewSize = 0;
  std::uint32_t RecordSize = 0;

  // The named mutex "<Name>.Requests" that every requester of the block holds
  // for one whole request (commem/request_lock.h).
  OwnedHandle RequestMutex;

  // The wake-up events "<Name>.Raised" and "<Name>.Served"
  // (commem/block_events.h); null when they could not be made: the requests
  // are then polled.
  OwnedHandle RaisedEvent;
  OwnedHandle ServedEvent;

  // The monitor's companion record once this process has seen it, and when
  // it last looked for it; the cancel of the waits for a posting and how
  // many threads are in one (commem/monitor_watch.h). Threads of the process
  // take these up and let go of them atomically, so they stay plain slots
  // that EndWatches empties.
  std::uint8_t* Companion = nullptr;
  HANDLE CompanionSection = nullptr;  // held too: a section's name lasts only while a handle does
  DWORD CompanionLookTick = 0;
  DWORD ServedSeenTick = 0;  // when this process first saw the block served without a record; 0: not
  HANDLE WaitCancel = nullptr;
  LONG Waiters = 0;
  LONG Deleting = 0;

  BlockView View() const { return BlockView(Block, ViewSize); }
};

}  // namespace kav
