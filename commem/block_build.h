// Building a communication block, and the auxiliary buffers beside it.
#pragma once

#include <cstdint>

#include "commem/entry.h"
#include "platform/win32.h"

namespace kav {

// The creator's scripts and settings for one block.
struct BlockScripts {
  const std::uint8_t* Rts = nullptr;      // real-time status script
  const std::uint8_t* Status = nullptr;   // status script
  const std::uint8_t* Prelude = nullptr;  // direct-I/O prelude script
  const std::uint8_t* BitMap = nullptr;   // bit-map table
  const std::uint8_t* Cancel = nullptr;   // cancel script, may be absent
  std::uint16_t ExtAreaLength = 0;
};

// Offsets of the variable areas and the total size.
struct BlockLayout {
  std::uint16_t RtsReply = 0, RtsScript = 0, StatusReply = 0, StatusScript = 0, Prelude = 0, BitMap = 0,
                Cancel = 0, ExtArea = 0;
  std::uint32_t Total = 0;
  std::uint32_t StatusReplyLength = 0;  // N
  std::uint32_t RecordSize = 0;         // the caller's status record: StatusRecordSize(N, X)
};

// Checks the limits that a block's creator must keep and works out the
// layout. False when a script is missing, a length byte is out of range, or
// the block would exceed 65535 bytes.
bool PlanBlock(const BlockScripts& s, BlockLayout& out);

struct MappedBlock {
  HANDLE Mapping = nullptr;
  std::uint8_t* View = nullptr;
};

// Creates (or takes over and clears) the named mapping and writes a fresh
// block into it. A block that exists is cleared only while `requesters`, its
// requesters' mutex (commem/request_lock.h; null: none), is held, waiting for
// it at most 10 s; a block cleared without it holds VQL_ERR_FAILED in
// ResultCode, so that a request it wiped out reads as not served. On failure
// nothing is left behind.
bool BuildBlock(const char* name, std::uint16_t monitorInterval, const BlockScripts& s,
                const BlockLayout& layout, HANDLE requesters, MappedBlock& out);

enum class AuxKind : int { Read = 0, Write = 1, Scanner = 2 };

// Makes the zero-filled auxiliary buffer "<prefix of kind><port>" of `size`
// bytes. False (and nothing left behind) when it cannot be made, the port
// name does not fit the 128-byte name buffer, or size is 0.
bool CreateAuxBuffer(const char* port, std::uint32_t size, AuxKind kind, HANDLE& mapping,
                     std::uint8_t*& view);

// Releases the large-read and large-write buffers of the entry, where present.
void ReleaseIoBuffers(ComMemEntry& e);

}  // namespace kav
