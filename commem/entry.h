// The library's record of one communication block that this process created.
#pragma once

#include <cstdint>

#include "commem/block_view.h"
#include "platform/win32.h"

namespace kav {

class CPort;

// One zero-filled global-heap allocation holds the record and, behind it, the
// block's name with its terminator.
struct ComMemEntry {
  const char* Name;        // the block's mapping name
  HANDLE Mapping;          // the block's file mapping
  std::int32_t RtsDone;    // in-process path: real-time status read since the port opened
  std::int32_t AsbArmed;   // automatic status armed
  std::int32_t PortOpen;   // Port holds an open driver
  CPort* Port;
  std::uint8_t* Block;     // this process's view of the block
  HANDLE Lock;             // semaphore (1, 1): one in-process operation on the port at a time
  HANDLE ReadBufMapping;   // large-read buffer of one VQLDirectIOEx call
  std::uint8_t* ReadBuf;
  std::uint32_t ReadBufSize;
  HANDLE WriteBufMapping;  // large-write buffer of one VQLDirectIOEx call
  std::uint8_t* WriteBuf;
  std::uint32_t WriteBufSize;
  HANDLE ScnBufMapping;    // scanner buffer, from VQLSCNCreateComMem to VQLSCNDeleteComMem
  std::uint8_t* ScnBuf;
  std::uint32_t ScnBufSize;
  ComMemEntry* Next;

  // What this process mapped and what its callers' status records hold, fixed
  // at creation so that another process's writes to the header cannot widen them.
  std::uint32_t ViewSize;
  std::uint32_t RecordSize;

  // The named mutex "<Name>.Requests" that every requester of the block holds
  // for one whole request (commem/request_lock.h).
  HANDLE RequestMutex;

  // The wake-up events "<Name>.Raised" and "<Name>.Served"
  // (commem/block_events.h); null when they could not be made: the requests
  // are then polled.
  HANDLE RaisedEvent;
  HANDLE ServedEvent;

  // The monitor's companion record once this process has seen it, and when
  // it last looked for it; the cancel of the waits for a posting and how
  // many threads are in one (commem/monitor_watch.h).
  std::uint8_t* Companion;
  HANDLE CompanionSection;  // held too: a section's name lasts only while a handle does
  DWORD CompanionLookTick;
  DWORD ServedSeenTick;  // when this process first saw the block served without a record; 0: not
  HANDLE WaitCancel;
  LONG Waiters;
  LONG Deleting;

  BlockView View() const { return BlockView(Block, ViewSize); }
};

}  // namespace kav
