// This process's list of the blocks it created.
#pragma once

#include <cstddef>

#include "commem/entry.h"

namespace kav {

// Head of the singly linked list; new entries go to the tail. A process
// creates and deletes its blocks while none of its threads is inside an
// export on that block, so the list itself takes no lock.
extern ComMemEntry* EntryList;

// The first entry whose name equals `name` byte for byte, or null.
ComMemEntry* FindEntry(const char* name);
void AppendEntry(ComMemEntry* e);
void UnlinkEntry(ComMemEntry* e);

inline constexpr std::size_t kLookupNameSize = 128;

// VQL_BLOCK_PREFIX + port in a zero-filled 128-byte buffer. False for a null
// port or one too long for the buffer (more than 116 characters).
bool MakeLookupName(const char* port, char (&out)[kLookupNameSize]);

// FindEntry of the lookup name of `port`.
ComMemEntry* FindPortEntry(const char* port);

}  // namespace kav
