#include "monitor/block_finder.h"

#include <algorithm>
#include <cstring>

#include "KavLoif.h"
#include "commem/block_build.h"
#include "commem/block_view.h"

namespace kav::mon {

bool IsBlock(const NamedMapping& m) {
  const BlockView probe(m.View(), m.Size());
  return probe && std::memcmp(probe.Base() + ofs::Version, kBlockVersion, sizeof ComMemHeader::Version) == 0 &&
         probe.U16(ofs::BlockSize) >= kHeaderSize;
}

BlockFinder::BlockFinder(const std::string& port, SayFn say)
    : blockName_(VQL_BLOCK_PREFIX + port), say_(std::move(say)) {}

void BlockFinder::CreateBlocksFrom(BlockRecipe recipe) {
  recipe_ = std::move(recipe);
  create_ = true;
}

// Where the block is looked for, in this order. With --create the namespace
// of the monitor's own block comes last, so that an application's block in
// any session is served before it.
std::vector<ObjectNamespace> BlockFinder::Order() const {
  std::vector<ObjectNamespace> order = ns_.LookupOrder();
  if (create_) std::rotate(order.begin(), order.begin() + 1, order.end());
  return order;
}

bool BlockFinder::Find(NamedMapping& block, ObjectNamespace& where) {
  const std::vector<ObjectNamespace> order = Order();
  for (const ObjectNamespace& ns : order) {
    if (ns_.OpenMapping(ns, blockName_, block)) {
      where = ns;
      servingOwn_ = create_ && ns == order.back();
      return true;
    }
  }
  if (!create_ || !BuildOwnBlock(order.back()) || !ns_.OpenMapping(order.back(), blockName_, block)) return false;
  where = order.back();
  servingOwn_ = true;
  return true;
}

// A block whose session ended, or that a new block replaced under its name,
// has nobody left to serve; the monitor's own
// block gives way to an application's. A block of this port in another
// namespace is named once: one block per port is served.
const char* BlockFinder::WhyLetGo(const ObjectNamespace& where) {
  std::vector<DWORD> ids;
  if (where.kind == ObjectNamespace::Kind::Session && ns_.Sessions(ids) &&
      !std::binary_search(ids.begin(), ids.end(), where.session))
    return "the block's session ended";
  // The block served shows ST_SERVED to all who map it. A block under its
  // name without it is another section: the session ended and the next
  // logon took its id, or the block was deleted and made again meanwhile.
  {
    NamedMapping named;
    if (ns_.OpenMapping(where, blockName_, named) && IsBlock(named) &&
        !BlockView(named.View(), named.Size()).HasState(ST_SERVED))
      return "the block's name holds a new block (its session ended, or it was made again)";
  }
  for (const ObjectNamespace& ns : Order()) {
    NamedMapping other;
    if (ns == where || !ns_.OpenMapping(ns, blockName_, other) || !IsBlock(other)) continue;
    if (servingOwn_) return "an application's block comes before the monitor's own";
    if (!(unserved_ == ns) && say_)
      say_("a block of this port in " + Describe(ns) + " is not served: one block per port is, the one in " +
           Describe(where));
    unserved_ = ns;
    return nullptr;
  }
  unserved_ = where;
  return nullptr;
}

bool BlockFinder::BuildOwnBlock(const ObjectNamespace& where) {
  const std::string name = CreationName(where, blockName_);
  auto whole = [](const std::vector<std::uint8_t>& v) { return v.size() >= 2 && v[0] != 0 && v[0] <= v.size(); };
  if (!whole(recipe_.Rts) || !whole(recipe_.Status) || !whole(recipe_.Prelude) || recipe_.BitMap.empty() ||
      recipe_.BitMap[0] == 0 || recipe_.BitMap[0] > recipe_.BitMap.size() ||
      (!recipe_.Cancel.empty() && !whole(recipe_.Cancel)))
    return false;
  BlockScripts s{recipe_.Rts.data(), recipe_.Status.data(), recipe_.Prelude.data(), recipe_.BitMap.data(),
                 recipe_.Cancel.empty() ? nullptr : recipe_.Cancel.data(), recipe_.ExtAreaLength};
  BlockLayout layout;
  if (!PlanBlock(s, layout)) return false;
  // The section gets the largest size a block can have, so that an
  // application's VQLCreateComMemory (of the same session), which opens this
  // section and builds its own block in it, always finds room.
  // In the global namespace the users of every session reach it: read and
  // write, nothing more. In the monitor's own session it keeps the default
  // security of the monitor's user, which the applications of that session
  // need to build their blocks into it (that opening asks for more rights).
  SecurityAttributes security(kSharedBlockSddl);
  const bool shared = where.kind == ObjectNamespace::Kind::Global;
  if (name.empty() || (shared && !security.Get())) return false;
  OwnedHandle section(CreateFileMappingA(INVALID_HANDLE_VALUE, shared ? security.Get() : nullptr, PAGE_READWRITE,
                                         0, kMaxBlockSize + 1, name.c_str()));
  if (!section) return false;
  if (GetLastError() == ERROR_ALREADY_EXISTS) return false;  // somebody made it just now: take that one up instead
  MappedBlock built;
  // The name was free: no requester has a request in it to wait for.
  if (!BuildBlock(name.c_str(), recipe_.MonitorInterval, s, layout, nullptr, built)) return false;
  BlockView(built.View, layout.Total).SetU16(ofs::ReadWaitTimeout, recipe_.ReadWaitTimeout);
  UnmapViewOfFile(built.View);
  CloseHandle(built.Mapping);
  ownBlock_ = std::move(section);
  if (say_) say_("built the block from the monitor's profile in " + Describe(where));
  return true;
}

}  // namespace kav::mon
