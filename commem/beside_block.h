// Where each named object beside a block lives, for the library that made
// the block and for the monitor that serves it: the one place that decides.
//
// The library names its objects after the block's name as its caller gave
// it, in its own namespace, so a "Global\" or "Local\" prefix carries over.
// The monitor knows the block by VQL_BLOCK_PREFIX + port and by the
// namespace in which it found it (commem/object_namespace.h):
//  - the large buffers and the scanner buffer are opened in that namespace;
//  - the wake-up events, which the library makes, are met there (made
//    there by a monitor that comes first where it can make them by name);
//  - the companion record and its posting events, which only the monitor
//    writes, are made there (another session's namespace by object path).
// Every object beside a block is thus in the block's own session: nothing
// of one session's block is named in another's, or in the global namespace.
// A move of an object is a change here alone: both sides take its place
// from these functions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "commem/object_namespace.h"

namespace kav {

// The object `name` in `ns`.
struct ObjectPlace {
  ObjectNamespace ns;
  std::string name;
  bool operator==(const ObjectPlace&) const = default;
};

// The Win32 name that reaches `place` from this process (empty for another
// session's namespace, where only the object path does).
std::string Win32Name(const ObjectPlace& place);

enum class BlockSide { Library, Monitor };

enum class BesideObject {
  RaisedEvent,    // "<block>.Raised"
  ServedEvent,    // "<block>.Served"
  Companion,      // "<block>.Monitor"
  PostingEvent,   // "<block>.Monitor.<seq>"
  ReadBuffer,     // VQL_READ_BUFFER_PREFIX + port
  WriteBuffer,    // VQL_WRITE_BUFFER_PREFIX + port
  ScannerBuffer,  // VQL_SCN_BUFFER_PREFIX + port
};

// The block as one side knows it: its name and the namespace it is in.
struct BlockPlace {
  BlockSide side = BlockSide::Library;
  ObjectPlace block;
  std::string port;  // the buffers are named after the port, not the block
};

// The library's block `name` of `port`, in its own namespace.
BlockPlace LibraryBlock(const std::string& name, const std::string& port = {});
// The monitor's block of `port`, found in `found`.
BlockPlace MonitorBlock(const std::string& port, const ObjectNamespace& found);

// Where `what` beside `block` is, in the order in which that side tries
// them: the first is where that side makes it; opening tries each in turn.
// `seq` is the posting count of a PostingEvent. Never empty.
std::vector<ObjectPlace> PlacesBeside(const BlockPlace& block, BesideObject what, std::uint32_t seq = 0);

// The first of PlacesBeside: where that side makes `what`, or the one place it opens.
ObjectPlace PlaceBeside(const BlockPlace& block, BesideObject what, std::uint32_t seq = 0);

}  // namespace kav
