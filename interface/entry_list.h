// This process's list of the blocks it created.
#pragma once

#include <cstddef>

#include "commem/entry.h"

namespace kav {

// Head of the singly linked list; new entries go to the tail. Every walk and
// change of the list takes the list's own lock (a short one: it is held only
// for the walk or the change, never across a call into the system).
extern ComMemEntry* EntryList;

// The first entry whose name equals `name` byte for byte, or null. The
// pointer is not held: exports take an EntryHold instead.
ComMemEntry* FindEntry(const char* name);
void AppendEntry(ComMemEntry* e);
void UnlinkEntry(ComMemEntry* e);

inline constexpr std::size_t kLookupNameSize = 128;

// VQL_BLOCK_PREFIX + port in a zero-filled 128-byte buffer. False for a null
// port or one too long for the buffer (more than 116 characters).
bool MakeLookupName(const char* port, char (&out)[kLookupNameSize]);

// FindEntry of the lookup name of `port`.
ComMemEntry* FindPortEntry(const char* port);

// Keeps an entry alive for the length of one export. It is taken under the
// list's lock and counted in the entry's Waiters; VQLDeleteComMemory marks
// the entry first (BeginDelete, under the same lock), so no hold is taken
// after that, and then waits until the count is 0 (EndWatches) before it
// unmaps or frees anything. A thread in any export on a block that another
// thread deletes therefore finishes on memory that is still there, and a call
// that comes after the delete began finds no block.
class EntryHold {
 public:
  EntryHold(const EntryHold&) = delete;
  EntryHold& operator=(const EntryHold&) = delete;
  ~EntryHold();

  ComMemEntry* get() const { return e_; }
  ComMemEntry* operator->() const { return e_; }
  ComMemEntry& operator*() const { return *e_; }
  explicit operator bool() const { return e_ != nullptr; }

 private:
  friend EntryHold HoldEntry(const char* name);
  explicit EntryHold(ComMemEntry* counted) : e_(counted) {}
  ComMemEntry* e_;
};

// A hold on the entry of `name` (the block's name) or of `port` (through its
// lookup name); empty when there is none or its delete has begun.
EntryHold HoldEntry(const char* name);
EntryHold HoldPortEntry(const char* port);

// The entry of `name`, marked so that no new hold is taken on it; null when
// there is none or another thread's delete of it has begun already.
ComMemEntry* BeginDelete(const char* name);

}  // namespace kav
