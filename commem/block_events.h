// The two wake-up events beside a block, so that neither side of a request
// has to poll for the other.
//
// "<block name>.Raised" is set by a requester after it raised request bits,
// "<block name>.Served" by the monitor after it cleared a request's bits.
// Both are auto-reset and made by whichever side comes first. They only
// wake: the request word alone says what is up and what is done, so a signal
// left over from an earlier request, or one that comes twice, costs one look
// and decides nothing. A side that cannot make them (or a peer that knows
// nothing of them) polls the request word. Where each side makes them is
// decided in commem/beside_block.h.
#pragma once

#include <cstddef>

#include "commem/beside_block.h"
#include "platform/win32.h"

namespace kav {

inline constexpr char kRaisedEventSuffix[] = ".Raised";
inline constexpr char kServedEventSuffix[] = ".Served";

// "<blockName><suffix>" into `out`: false (and `out` empty) when it does not fit.
bool BesideBlockName(const char* blockName, const char* suffix, char* out, std::size_t outSize);

// Creates (or opens, when the other side made it first) the auto-reset event
// `suffix` beside the block `blockName`: null on failure.
HANDLE CreateBlockEvent(const char* blockName, const char* suffix);

// Creates (or opens) the auto-reset event at `place`: null on failure, or
// where the place has no Win32 name.
HANDLE CreateBlockEvent(const ObjectPlace& place);

// Sets `event` when there is one.
void Signal(HANDLE event);

// Waits up to `ms` for `event` (a plain sleep without one): true when it was signalled.
bool AwaitSignal(HANDLE event, DWORD ms);

// Takes a signal that is already up, so that the next wait sees only a new one.
void ForgetSignal(HANDLE event);

}  // namespace kav
