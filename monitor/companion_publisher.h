// The monitor's side of the companion record "<block>.Monitor"
// (commem/companion.h): made beside the block that a worker takes up, in
// the block's namespace, and kept up to date while the worker serves it.
// The record and its events are the monitor's alone to write: the users of
// the block read the record and wait on the events (commem/beside_block.h
// says where, kCompanionSddl what each may do).
//
// The worker's thread writes the facts; the life sign is renewed by the
// worker at every pass and, through Beat(), by the monitor's life-sign
// thread, so that a pass that talks to the printer for seconds does not look
// like a dead monitor. Every call takes the publisher's lock. A record that
// cannot be made is no failure of the service: the block is served all the
// same, and the library treats it as a monitor that publishes nothing.
// Where the record and its events live is commem/beside_block.h's to say.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "commem/beside_block.h"
#include "commem/companion.h"
#include "commem/named_mapping.h"
#include "commem/object_namespace.h"
#include "base/owned_handle.h"
#include "platform/win32.h"

namespace kav::mon {

class CompanionPublisher {
 public:
  CompanionPublisher() = default;
  ~CompanionPublisher() { Close(); }
  CompanionPublisher(const CompanionPublisher&) = delete;
  CompanionPublisher& operator=(const CompanionPublisher&) = delete;

  // Makes (or takes over, continuing its posting count) the record beside
  // `block` and says "serving"; the record already open for that block is
  // renewed instead. False when it cannot be made.
  bool Open(const BlockPlace& block);
  // The same for the block named `blockName` that the monitor found in `ns`.
  bool Open(const ObjectNamespace& ns, const std::string& blockName) {
    return Open(BlockPlace{BlockSide::Monitor, ObjectPlace{ns, blockName}, {}});
  }
  // Says "not serving" and lets go of the record and the posting event.
  void Close();

  void Beat();
  // A status posting, or a loss of status: the count moves on and every
  // waiter of the old count wakes.
  void Posted();
  void PrinterAnswered(bool answers);
  void StatusGiven();
  void Result(std::size_t kind, std::int32_t result);
  // The port does not open (error, reason), or opened (0, "").
  void OpenResult(std::uint32_t error, const std::string& reason);

 private:
  HANDLE MakePostingEvent(std::uint32_t seq) const;
  bool Renew(const BlockPlace& block);
  CompanionView View() const { return CompanionView(section_.View(), sizeof(CompanionRecord)); }

  ObjectNamespaces ns_;  // reaches another session's namespace, where a service makes the record by path
  mutable std::mutex lock_;
  BlockPlace block_;              // the block served, which places the record and its events
  NamedMapping section_;          // the record; empty while none is published
  OwnedHandle posting_;           // the event of the current count
  std::uint32_t seq_ = 0;
};

}  // namespace kav::mon
