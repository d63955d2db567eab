// Telling whether the requester of the bits up in a block still lives.
//
// Every requester of this library holds the block's requesters' mutex
// ("<block>.Requests", commem/request_lock.h) from before it raises its bits
// until it has seen them cleared or withdrawn them. So bits of those kinds
// that are up while the mutex is free, or was left by a thread that died
// holding it (abandoned), belong to a requester that is gone: nobody waits
// for their answer, and carrying them out would send a dead application's
// exchange to the printer. A detach and a port release are raised without the
// mutex and say nothing here.
#pragma once

#include <cstdint>

#include "commem/block_layout.h"
#include "platform/win32.h"

namespace kav {

// The request bits that a requester raises only while it holds the mutex.
inline constexpr std::uint16_t kRequesterBits = REQ_DIRECT_IO | REQ_ENABLE_ASB | REQ_UNTIL_NUL | REQ_RESET |
                                                REQ_CANCEL_ERROR | REQ_DIRECT_IO_EX | REQ_NO_PRELUDE |
                                                REQ_RTS_OFFLINE;

// Probes `requestMutex` with a wait of no time (and lets go at once of what
// it took): true when it is free or abandoned, that is when no requester
// holds it. False when a requester holds it, and when there is no mutex to
// probe (a peer that does not use one): its bits are then served.
bool NoRequesterHolds(HANDLE requestMutex);

}  // namespace kav
