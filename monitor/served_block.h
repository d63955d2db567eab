// The block a worker serves, and everything it holds while it serves it:
// the mapping and its view, the entry the engine works on, the in-process
// lock, the wake-up events, and the token that makes this monitor the one
// of its port. All of it is owned here and let go of by Detach (or the end
// of the served block); nothing here is ever copied.
//
// Two entries stand over the block. The served entry is over the shared
// view: requests and the port driver go through it, and it owns the driver
// while the port is open. The status reader's entry is over this monitor's
// private copy of the block, where replies are decoded without an
// application seeing them half made; it holds no handle of its own: it
// shares the served entry's port session (one driver, owned by the session),
// and the scanner relay hands it the scanner buffer for one transfer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "commem/beside_block.h"
#include "commem/block_view.h"
#include "commem/entry.h"
#include "commem/named_mapping.h"
#include "commem/object_namespace.h"
#include "base/owned_handle.h"
#include "engine/port_session.h"

namespace kav {
class CPort;
}

namespace kav::mon {

// What makes one monitor the one of its port: a second one would fight the
// first for the port.
//
// Every monitor takes the named mutex "Global\KavStmMon.<port>" while it
// serves a block of the port (the mutex is what other tools look at). A
// mutex in Global\ needs no privilege, so any user could make it first; a
// monitor that may make file mappings in Global\ (SeCreateGlobalPrivilege:
// the service, an elevated administrator) therefore first makes the port's
// claim, a small section "Global\KavStmMon.<port>.Claim" that only SYSTEM
// and Administrators may open, and keeps it for its life. The claim rules:
// its holder waits a while for a mutex held by someone else to be given
// back (a console monitor gives way to the claim) and then serves without
// it; a monitor without the claim never serves a port that has one.
class PortToken {
 public:
  enum class Taken { Yes, ByAnother, NotYet };  // NotYet: try again at the next pass
  PortToken() = default;
  PortToken(const PortToken&) = delete;
  PortToken& operator=(const PortToken&) = delete;

  // `giveWayMs`: how long the claim's holder waits for the mutex.
  Taken Take(const std::string& port, DWORD giveWayMs);
  void Give();  // gives the mutex back (a token not held: nothing); the claim stays
  // Who serves the port, in words, when Take answered ByAnother.
  const std::string& Holder() const { return holder_; }
  // Lines for the monitor's output since the last call: who serves the port
  // when that changes, a claim or a mutex that somebody else made.
  std::vector<std::string> TakeNews();
  // A monitor without the claim: another monitor has claimed the port since
  // it took the mutex, and it gives way (Holder() says to whom).
  bool Outranked(const std::string& port);
  bool Claimed() const { return claim_ != Claim::None; }

 private:
  enum class Claim { None, Ours, Squatted };  // Squatted: the name is another kind of object
  Taken TakeClaim(const std::string& port);
  bool ClaimedByAnother(const std::string& port);
  void SetHolder(std::string words);

  Claim claim_ = Claim::None;
  OwnedHandle claimSection_;
  OwnedHandle mutex_;
  bool held_ = false;
  bool waiting_ = false;  // the claim's holder waits for the mutex since waitSince_
  DWORD waitSince_ = 0;
  std::string holder_, said_;
  std::vector<std::string> news_;
};

// What the claim's section holds: who made it, for the words of a monitor
// that may read it (another privileged one).
struct PortClaim {
  char Magic[8];
  std::uint32_t ProcessId;
  std::uint32_t Session;
  std::uint32_t Service;  // 1: made by a session-0 process (the service)
};
static_assert(sizeof(PortClaim) == 20, "the claim's layout");
inline constexpr char kPortClaimMagic[8] = {'K', 'A', 'V', 'C', 'L', 'A', 'I', 'M'};

class ServedBlock {
 public:
  ServedBlock() = default;
  ~ServedBlock() { Detach(); }
  ServedBlock(const ServedBlock&) = delete;
  ServedBlock& operator=(const ServedBlock&) = delete;

  // Where the finder maps the block it found, before TakeUp.
  NamedMapping& Mapping() { return mapping_; }
  // The block found is not taken up: its mapping is let go of.
  void Pass() { mapping_.Adopt(nullptr); }
  // Held from before TakeUp until Detach, which gives it back.
  PortToken& Token() { return token_; }

  enum class Attach { Done, NoLock };
  // Takes up the block in Mapping(), of `port` and found in `where` (which
  // `ns` reaches): makes the lock, makes or opens the wake-up events, and
  // sets up both entries. NoLock: the lock could not be made, and the
  // mapping is let go of.
  Attach TakeUp(const std::string& port, const ObjectNamespace& where, const ObjectNamespaces& ns);
  // Lets go of the port driver, the events, the lock and the mapping, and gives the token back.
  void Detach();

  bool Attached() const { return entry_.Block != nullptr; }
  BlockView View() const { return entry_.View(); }
  const BlockPlace& Place() const { return place_; }
  const std::string& Name() const { return name_; }
  std::uint32_t RecordSize() const { return entry_.RecordSize; }

  ComMemEntry& Entry() { return entry_; }
  ComMemEntry& Reader() { return reader_; }
  const ComMemEntry& Reader() const { return reader_; }
  // The status reader, over the served entry's port session.
  ComMemEntry& ReaderOverPort() { return reader_; }
  // Hands the application's scanner buffer, opened in `buffer`, to the
  // status reader for one transfer, bounded by the size the block declares.
  void LendScannerBuffer(NamedMapping& buffer, std::uint32_t declared);
  // The status reader lets go of the scanner buffer.
  void EndScannerLoan() { reader_.ScnBuf.Close(); }
  std::uint8_t* LentScannerBuffer() const { return reader_.ScnBuf.View(); }
  std::uint32_t LentScannerSize() const { return reader_.ScnBuf.Size(); }

  HANDLE Raised() const { return raised_.Get(); }  // null: requests are polled
  HANDLE Served() const { return served_.Get(); }
  // Raised stays set whatever is taken from it (a manual-reset event that
  // somebody else made first): it is let go of, and requests are polled.
  // True when that was so.
  bool DropRaisedLeftSet();

  // Opens the buffer `which` beside the block, in the block's namespace.
  bool OpenBuffer(const ObjectNamespaces& ns, BesideObject which, NamedMapping& out) const;

  // The port driver, owned by the served entry while it is open.
  bool PortOpen() const { return session_.portOpen != 0; }
  CPort* Port() const { return session_.port; }
  // Takes ownership of a driver just opened: the real-time status is read anew.
  void PortOpened(CPort* port);
  void ClosePort();
  // The automatic status is to be armed again before the next read.
  void Disarm() { entry_.AsbArmed = 0; }

 private:
  PortToken token_;
  NamedMapping mapping_;
  OwnedHandle raised_;  // "<block>.Raised": a requester raised bits
  OwnedHandle served_;  // "<block>.Served": set after a request's bits are cleared
  std::string name_;
  BlockPlace place_;
  PortSession session_;  // the port driver of both entries
  ComMemEntry entry_{};  // owns the lock, a semaphore (1, 1): one operation on the port at a time
  std::vector<std::uint8_t> private_;  // the status reader's copy of the block
  ComMemEntry reader_{};
};

}  // namespace kav::mon
