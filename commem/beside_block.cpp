#include "commem/beside_block.h"

#include "KavLoif.h"
#include "commem/block_events.h"
#include "commem/companion.h"

namespace kav {

namespace {

const char* BufferPrefix(BesideObject what) {
  switch (what) {
    case BesideObject::ReadBuffer: return VQL_READ_BUFFER_PREFIX;
    case BesideObject::WriteBuffer: return VQL_WRITE_BUFFER_PREFIX;
    case BesideObject::ScannerBuffer: return VQL_SCN_BUFFER_PREFIX;
    default: return nullptr;
  }
}

}  // namespace

std::string Win32Name(const ObjectPlace& place) { return CreationName(place.ns, place.name); }

BlockPlace LibraryBlock(const std::string& name, const std::string& port) {
  return BlockPlace{BlockSide::Library, ObjectPlace{ObjectNamespace{}, name}, port};
}

BlockPlace MonitorBlock(const std::string& port, const ObjectNamespace& found) {
  return BlockPlace{BlockSide::Monitor, ObjectPlace{found, VQL_BLOCK_PREFIX + port}, port};
}

std::vector<ObjectPlace> PlacesBeside(const BlockPlace& b, BesideObject what, std::uint32_t seq) {
  const std::string& name = b.block.name;
  switch (what) {
    // The application makes its events beside its block; the monitor meets
    // them in the namespace in which it found the block.
    case BesideObject::RaisedEvent: return {ObjectPlace{b.block.ns, name + kRaisedEventSuffix}};
    case BesideObject::ServedEvent: return {ObjectPlace{b.block.ns, name + kServedEventSuffix}};
    // The companion record and its events live beside the block, in its
    // session: a record of one session's block says nothing of another's.
    case BesideObject::Companion: return {ObjectPlace{b.block.ns, CompanionName(name)}};
    case BesideObject::PostingEvent: return {ObjectPlace{b.block.ns, PostingEventName(name, seq)}};
    case BesideObject::ReadBuffer:
    case BesideObject::WriteBuffer:
    case BesideObject::ScannerBuffer: return {ObjectPlace{b.block.ns, BufferPrefix(what) + b.port}};
  }
  return {ObjectPlace{b.block.ns, name}};
}

ObjectPlace PlaceBeside(const BlockPlace& block, BesideObject what, std::uint32_t seq) {
  return PlacesBeside(block, what, seq).front();
}

}  // namespace kav
