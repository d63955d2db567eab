// Keeping the requesters of one block apart.
//
// The block's mailbox holds one exchange, and the wait for a free request
// word and the raising of the bits are separate steps, so two requesters that
// both saw the word at 0 would fill the mailbox over each other. Every
// requester of this library therefore holds a named mutex, "<block name>.Requests",
// around the whole of one request: the wait for a free word, the filling of
// the mailbox, the poll, and the copy of the reply out of the block. A mutex
// belongs to a thread, so the one object keeps apart the threads of one
// process and the processes that share the block. The name keeps any
// "Global\" or "Local\" prefix of the block's name, so both land in the same
// namespace. The monitor serves the block by its request word alone and
// never needs to know of the mutex.
#pragma once

#include <cstddef>

#include "commem/entry.h"
#include "platform/scoped_hold.h"
#include "platform/win32.h"

namespace kav {

inline constexpr char kRequestMutexSuffix[] = ".Requests";

// Creates (or opens, when another process made it first) the requesters'
// mutex of the block `blockName`: null on failure.
HANDLE CreateRequestMutex(const char* blockName);

// Holds the entry's requesters' mutex for one request, with no bound on the
// wait. A mutex that a requester in a dead process left behind is taken over;
// TookOver() then tells the new holder to clear what that requester left in
// the block. Held() false: the request must not go out.
class RequestLock : public ScopedHold {
 public:
  explicit RequestLock(const ComMemEntry& e) : ScopedHold(e.RequestMutex.Get(), HoldKind::Mutex) {}
};

}  // namespace kav
