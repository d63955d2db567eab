/*
 * Finds blocks by full name in a list linked through the entries themselves; a port lookup first
 * joins prefix and port into that name.
 */
#include "interface/entry_list.h"

#include <cstring>

#include "KavLoif.h"
#include "commem/name_length.h"

namespace kav {

ComMemEntry* EntryList = nullptr;

ComMemEntry* FindEntry(const char* name) {
  if (!name || BoundedLength(name, VQL_MAX_BLOCK_NAME) > VQL_MAX_BLOCK_NAME) return nullptr;
  for (ComMemEntry* e = EntryList; e; e = e->Next)
    if (std::strcmp(e->Name, name) == 0) return e;
  return nullptr;
}

void AppendEntry(ComMemEntry* e) {
  e->Next = nullptr;
  ComMemEntry** link = &EntryList;
  while (*link) link = &(*link)->Next;
  *link = e;
}

void UnlinkEntry(ComMemEntry* e) {
  // link addresses the pointer leading to the entry, so the head needs no special case; an entry
  // not listed changes nothing.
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
  // sizeof kPrefix counts its terminator: 128 - 12 leaves 116 port characters and a final zero.
  const std::size_t len = BoundedLength(port, sizeof out - sizeof kPrefix);
  if (len > sizeof out - sizeof kPrefix) return false;
  std::memcpy(out, kPrefix, sizeof kPrefix);
  // Overwrites the prefix's terminator; the earlier zero fill ends the joined name.
  std::memcpy(out + sizeof kPrefix - 1, port, len);
  return true;
}

ComMemEntry* FindPortEntry(const char* port) {
  char name[kLookupNameSize];
  if (!MakeLookupName(port, name)) return nullptr;
  return FindEntry(name);
}

}  // namespace kav
