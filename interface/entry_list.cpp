/*
 * Keeps this process's blocks in a singly linked list and hands out counted holds on them. Every
 * walk or change takes one spin lock that is not reentrant, so code already holding it calls
 * FindLocked, since FindEntry would spin forever. A delete marks the entry with BeginDelete, waits
 * for the holds to drain, and calls UnlinkEntry before freeing it.
 */
#include "interface/entry_list.h"

#include <atomic>
#include <cstring>

#include "KavLoif.h"
#include "commem/name_length.h"
#include "platform/win32.h"

namespace kav {

ComMemEntry* EntryList = nullptr;

namespace {

// The list's lock: a flag that a thread spins on while another walks or
// changes the list (a few comparisons at most). It gives up its time slice,
// and after a few tries sleeps, so that a holder of a lower priority runs.
std::atomic<bool> listBusy{false};

class ListLock {
 public:
  ListLock() {
    for (unsigned tries = 0; listBusy.exchange(true, std::memory_order_acquire); ++tries) Sleep(tries < 16 ? 0 : 1);
  }
  ~ListLock() { listBusy.store(false, std::memory_order_release); }
  ListLock(const ListLock&) = delete;
  ListLock& operator=(const ListLock&) = delete;
};

template <class T>
std::atomic_ref<T> Shared(T& field) {
  return std::atomic_ref<T>(field);
}

// The list's lock is held.
ComMemEntry* FindLocked(const char* name) {
  if (!name || BoundedLength(name, VQL_MAX_BLOCK_NAME) > VQL_MAX_BLOCK_NAME) return nullptr;
  for (ComMemEntry* e = EntryList; e; e = e->Next)
    if (std::strcmp(e->Name, name) == 0) return e;
  return nullptr;
}

}  // namespace

ComMemEntry* FindEntry(const char* name) {
  ListLock lock;
  return FindLocked(name);
}

void AppendEntry(ComMemEntry* e) {
  ListLock lock;
  e->Next = nullptr;
  ComMemEntry** link = &EntryList;
  while (*link) link = &(*link)->Next;
  *link = e;
}

void UnlinkEntry(ComMemEntry* e) {
  ListLock lock;
  for (ComMemEntry** link = &EntryList; *link; link = &(*link)->Next) {
    if (*link == e) {
      *link = e->Next;
      e->Next = nullptr;
      return;
    }
  }
}

bool MakeLookupName(const char* port, char (&out)[kLookupNameSize]) {
  static constexpr char kPrefix[] = VQL_BLOCK_PREFIX;
  std::memset(out, 0, sizeof out);
  if (!port) return false;
  // kPrefix takes 12 bytes with its terminator, so 116 characters fit: 11 + 116 = 127, and the
  // cleared last byte ends the string.
  const std::size_t len = BoundedLength(port, sizeof out - sizeof kPrefix);
  if (len > sizeof out - sizeof kPrefix) return false;
  std::memcpy(out, kPrefix, sizeof kPrefix);
  std::memcpy(out + sizeof kPrefix - 1, port, len);
  return true;
}

ComMemEntry* FindPortEntry(const char* port) {
  char name[kLookupNameSize];
  if (!MakeLookupName(port, name)) return nullptr;
  return FindEntry(name);
}

EntryHold::~EntryHold() {
  // The entry must not be touched after this, since a waiting delete may free it at once.
  if (e_) Shared(e_->Waiters).fetch_sub(1);
}

EntryHold HoldEntry(const char* name) {
  ListLock lock;
  ComMemEntry* e = FindLocked(name);
  // Mark and count share the list lock: a hold is either counted before BeginDelete sets the mark,
  // or sees the mark and comes back empty.
  if (e && Shared(e->Deleting).load() != 0) e = nullptr;
  if (e) Shared(e->Waiters).fetch_add(1);
  return EntryHold(e);
}

EntryHold HoldPortEntry(const char* port) {
  char name[kLookupNameSize];
  if (!MakeLookupName(port, name)) return HoldEntry(nullptr);
  return HoldEntry(name);
}

ComMemEntry* BeginDelete(const char* name) {
  ListLock lock;
  ComMemEntry* e = FindLocked(name);
  // The exchange returns the old mark, so of two threads deleting one name only the first, reading
  // 0, gets the entry.
  if (!e || Shared(e->Deleting).exchange(1) != 0) return nullptr;
  return e;
}

}  // namespace kav
