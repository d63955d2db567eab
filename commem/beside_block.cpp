#include "commem/beside_block.h"

#include "KavLoif.h"
#include "commem/block_events.h"
#include "commem/companion.h"

namespace kav {

namespace {

bool HasNamespacePrefix(const std::string& name) {
  return name.rfind("Global\\", 0) == 0 || name.rfind("Local\\", 0) == 0;
}

const char* BufferPrefix(BesideObject what) {
  switch (what) {
    case BesideObject::ReadBuffer: return VQL_READ_BUFFER_PREFIX;
    case BesideObject::WriteBuffer: return VQL_WRITE_BUFFER_PREFIX;
    case BesideObject::ScannerBuffer: return VQL_SCN_BUFFER_PREFIX;
    default: return nullptr;
  }
}

// Where the monitor makes the companion record and its events: another
// session's namespace has no Win32 name, so the global one stands in.
ObjectNamespace CompanionNamespace(const BlockPlace& b) {
  if (b.side == BlockSide::Library) return b.block.ns;
  return b.block.ns.kind == ObjectNamespace::Kind::Session ? GlobalNamespace() : b.block.ns;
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
    case BesideObject::RaisedEvent: return {ObjectPlace{ObjectNamespace{}, name + kRaisedEventSuffix}};
    case BesideObject::ServedEvent: return {ObjectPlace{ObjectNamespace{}, name + kServedEventSuffix}};
    case BesideObject::Companion:
    case BesideObject::PostingEvent: {
      const std::string object = what == BesideObject::Companion ? CompanionName(name) : PostingEventName(name, seq);
      std::vector<ObjectPlace> places{ObjectPlace{CompanionNamespace(b), object}};
      // The library cannot tell where a monitor made the record: a service
      // that serves another session's block made it in the global namespace.
      if (b.side == BlockSide::Library && !HasNamespacePrefix(name))
        places.push_back(ObjectPlace{GlobalNamespace(), object});
      return places;
    }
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
