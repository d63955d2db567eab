// Where a worker finds its port's block: the namespaces in their order, the
// reasons to let a served block go, and the monitor's own block (--create),
// which it builds when no application has made one and keeps in being.
//
// One block per port is served: an application's block in any namespace
// comes before the monitor's own, and a block of the port found in another
// namespace meanwhile is named once, not taken up.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "commem/block_layout.h"
#include "commem/named_mapping.h"
#include "commem/object_namespace.h"
#include "base/owned_handle.h"

namespace kav::mon {

// The scripts of a block that the monitor builds itself when no application
// has made one (KavStmMon --create): what VQLCreateComMemory would take.
struct BlockRecipe {
  std::vector<std::uint8_t> Rts, Status, Prelude, BitMap, Cancel;  // Cancel empty: none
  std::uint16_t ExtAreaLength = 0;
  std::uint16_t MonitorInterval = 0;
  std::uint16_t ReadWaitTimeout = kDefaultReadWaitTimeout;
  std::vector<std::uint8_t> Meanings{};  // what the record's bytes mean (KavLoifStatus.h); empty: not known
};

// A mapping that holds a block the monitor can take up (not yet built, or
// another kind of section, otherwise).
bool IsBlock(const NamedMapping& m);

class BlockFinder {
 public:
  using SayFn = std::function<void(const std::string& line)>;

  BlockFinder(const std::string& port, SayFn say);
  BlockFinder(const BlockFinder&) = delete;
  BlockFinder& operator=(const BlockFinder&) = delete;

  void LookAsSessionZero() { ns_.LookAsSessionZero(); }
  // Session changes are told (a service's SERVICE_CONTROL_SESSIONCHANGE):
  // the session list is read again when told, or every `fallbackMs`.
  void TrustSessionNotices(DWORD fallbackMs) { ns_.TrustSessionNotices(fallbackMs); }
  // A session began or ended: the next look comes at once (any thread).
  void SessionsChanged() {
    ns_.SessionsChanged();
    lookNow_ = true;
  }
  // True once after SessionsChanged.
  bool TakeLookNow() { return lookNow_.exchange(false); }
  void CreateBlocksFrom(BlockRecipe recipe);
  // The monitor's own recipe, or null without --create.
  const BlockRecipe* Recipe() const { return create_ ? &recipe_ : nullptr; }
  const ObjectNamespaces& Namespaces() const { return ns_; }

  // Maps the first block found in the order into `block`; with --create,
  // when there is none, the monitor's own, built now where applications of
  // every session reach it. `where` gets the namespace it is in.
  bool Find(NamedMapping& block, ObjectNamespace& where);

  // The block served (found in `where`) has been taken up: a block of the
  // port elsewhere is news from now on.
  void Serving(const ObjectNamespace& where) { unserved_ = where; }
  // Why to let go of the block served in `where`, or null.
  const char* WhyLetGo(const ObjectNamespace& where);
  // The block served is the monitor's own: it gives way to an application's soon.
  bool ServingOwn() const { return servingOwn_; }

 private:
  std::vector<ObjectNamespace> Order() const;
  bool BuildOwnBlock(const ObjectNamespace& where);

  std::string blockName_;
  SayFn say_;
  ObjectNamespaces ns_;
  bool create_ = false;
  BlockRecipe recipe_;
  OwnedHandle ownBlock_;     // the block this monitor built, kept in being
  bool servingOwn_ = false;  // the block found last is the one this monitor built
  ObjectNamespace unserved_;  // the last other block of this port named as not served
  std::atomic<bool> lookNow_{false};
};

}  // namespace kav::mon
