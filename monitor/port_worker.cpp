#include "monitor/port_worker.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "KavLoif.h"
#include "commem/block_events.h"
#include "commem/block_layout.h"
#include "commem/block_view.h"
#include "commem/handoff.h"
#include "commem/named_mapping.h"
#include "commem/request_lock.h"
#include "commem/requester_probe.h"
#include "commem/status_record.h"
#include "engine/direct.h"
#include "engine/script.h"
#include "port/port.h"
#include "port/port_factory.h"
#include "trace/hex_text.h"

namespace kav::mon {

namespace {

constexpr char kBlockPrefix[] = VQL_BLOCK_PREFIX;
constexpr char kReadBufPrefix[] = VQL_READ_BUFFER_PREFIX;
constexpr char kWriteBufPrefix[] = VQL_WRITE_BUFFER_PREFIX;
constexpr char kScnBufPrefix[] = VQL_SCN_BUFFER_PREFIX;

constexpr DWORD kPostGuardMs = 20;              // a posting this close to the last one...
constexpr DWORD kPostPauseMs = 2;               // ...waits this long for a copy under way
constexpr DWORD kScanPollMs = 5;                // looks this often whether the scanner data was taken
constexpr DWORD kScanCopyPauseMs = 5;           // scanner data taken just now: its copy gets this long
constexpr DWORD kReleaseMinMs = 1000;           // a port handed over is left alone at least this long
constexpr int kNotNow = 1;                      // the cycle did nothing this pass

constexpr std::uint16_t kKnownRequests = REQ_DIRECT_IO | REQ_ENABLE_ASB | REQ_UNTIL_NUL | REQ_DETACH | REQ_RESET |
                                         REQ_RELEASE_PORT | REQ_CANCEL_ERROR | REQ_DIRECT_IO_EX | REQ_NO_PRELUDE |
                                         REQ_RTS_OFFLINE;

bool Elapsed(DWORD now, DWORD since, DWORD ms) { return static_cast<DWORD>(now - since) >= ms; }
bool Reached(DWORD now, DWORD at) { return static_cast<std::int32_t>(now - at) >= 0; }

RequestKind KindOf(std::uint16_t bit) {
  switch (bit) {
    case REQ_DIRECT_IO: return RequestKind::DirectIO;
    case REQ_ENABLE_ASB: return RequestKind::Arm;
    case REQ_RESET: return RequestKind::Reset;
    case REQ_CANCEL_ERROR: return RequestKind::CancelError;
    case REQ_DIRECT_IO_EX: return RequestKind::DirectIOLarge;
    default: return RequestKind::RealTime;
  }
}

// The index of a request kind in the companion record, or VQL_REQUEST_KINDS for none.
std::size_t PublishedKind(RequestKind kind) {
  switch (kind) {
    case RequestKind::Arm: return VQL_KIND_ARM;
    case RequestKind::RealTime: return VQL_KIND_REAL_TIME;
    case RequestKind::DirectIO: return VQL_KIND_DIRECT_IO;
    case RequestKind::DirectIOLarge: return VQL_KIND_DIRECT_IO_LARGE;
    case RequestKind::Reset: return VQL_KIND_RESET;
    case RequestKind::CancelError: return VQL_KIND_CANCEL_ERROR;
    default: return VQL_REQUEST_KINDS;
  }
}

const char* RequestName(std::uint16_t bit) {
  switch (bit) {
    case REQ_DIRECT_IO: return "direct I/O";
    case REQ_ENABLE_ASB: return "arm automatic status";
    case REQ_RESET: return "reset";
    case REQ_CANCEL_ERROR: return "cancel error";
    case REQ_DIRECT_IO_EX: return "direct I/O (large)";
    case REQ_RTS_OFFLINE: return "real-time status";
    default: return "request";
  }
}

// A mapping that holds a block the monitor can take up (not yet built, or
// another kind of section, otherwise).
bool IsBlock(const NamedMapping& m) {
  const BlockView probe(m.View(), m.Size());
  return probe && std::memcmp(probe.Base() + ofs::Version, kBlockVersion, sizeof ComMemHeader::Version) == 0 &&
         probe.U16(ofs::BlockSize) >= kHeaderSize;
}

// The size of the caller's status record for a block, as its creator worked it out.
std::uint32_t RecordSizeOf(const BlockView& v) {
  return StatusRecordSize(StatusReplyLength(v), v.U16(ofs::ExtAreaLength));
}

}  // namespace

PortWorker::PortWorker(std::string port, Timing timing, LogFn log)
    : port_(std::move(port)), blockName_(kBlockPrefix + port_), t_(timing), log_(std::move(log)) {}

PortWorker::~PortWorker() {
  Shutdown();
  if (exclusiveMutex_) CloseHandle(exclusiveMutex_);
  if (ownedMapping_) CloseHandle(ownedMapping_);
}

void PortWorker::CreateBlocksFrom(BlockRecipe recipe) {
  recipe_ = std::move(recipe);
  create_ = true;
}

bool PortWorker::BuildOwnBlock(const ObjectNamespace& where) {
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
  HANDLE section = CreateFileMappingA(INVALID_HANDLE_VALUE, shared ? security.Get() : nullptr, PAGE_READWRITE, 0,
                                      kMaxBlockSize + 1, name.c_str());
  if (!section) return false;
  if (GetLastError() == ERROR_ALREADY_EXISTS) {  // somebody made it just now: take that one up instead
    CloseHandle(section);
    return false;
  }
  MappedBlock built;
  // The name was free: no requester has a request in it to wait for.
  if (!BuildBlock(name.c_str(), recipe_.MonitorInterval, s, layout, nullptr, built)) {
    CloseHandle(section);
    return false;
  }
  BlockView(built.View, layout.Total).SetU16(ofs::ReadWaitTimeout, recipe_.ReadWaitTimeout);
  UnmapViewOfFile(built.View);
  CloseHandle(built.Mapping);
  if (ownedMapping_) CloseHandle(ownedMapping_);
  ownedMapping_ = section;
  Say("built the block from the monitor's profile in " + Describe(where));
  return true;
}

void PortWorker::Say(const std::string& line) const {
  if (log_) log_(port_ + ": " + line);
}

std::uint32_t PortWorker::Interval() const {
  std::uint32_t ms = e_.Block ? e_.View().U16(ofs::MonitorInterval) : 0;
  if (ms == 0) ms = t_.DefaultInterval;
  return std::clamp(ms, t_.MinInterval, t_.MaxInterval);
}

std::uint32_t PortWorker::Patience() const {
  const std::uint32_t ms = e_.Block ? e_.View().U16(ofs::ReadWaitTimeout) : 0;
  return std::clamp(ms, t_.MinPatience, t_.MaxPatience);
}

// ---- the block --------------------------------------------------------------------------------

// Where the block is looked for, in this order. With --create the namespace
// of the monitor's own block comes last, so that an application's block in
// any session is served before it.
std::vector<ObjectNamespace> PortWorker::BlockOrder() const {
  std::vector<ObjectNamespace> order = ns_.LookupOrder();
  if (create_) std::rotate(order.begin(), order.begin() + 1, order.end());
  return order;
}

// The first block found in the order; with --create, when there is none,
// the monitor's own, built now where applications of every session reach it.
bool PortWorker::FindBlock(NamedMapping& block) {
  const std::vector<ObjectNamespace> order = BlockOrder();
  for (const ObjectNamespace& ns : order) {
    if (ns_.OpenMapping(ns, blockName_, block)) {
      where_ = ns;
      servingOwn_ = create_ && ns == order.back();
      return true;
    }
  }
  if (!create_ || !BuildOwnBlock(order.back()) || !ns_.OpenMapping(order.back(), blockName_, block)) return false;
  where_ = order.back();
  servingOwn_ = true;
  return true;
}

// Every object beside the block is opened in the block's namespace.
bool PortWorker::OpenBeside(const char* prefix, NamedMapping& out) const {
  return ns_.OpenMapping(where_, prefix + port_, out);
}

// Looked at every NextNamespaceLook while a block is served: why to let it go, or
// null. A block whose session ended has nobody left to serve; the monitor's
// own block gives way to an application's. A block of this port in another
// namespace is named once: one block per port is served.
const char* PortWorker::WhyLetGo() {
  std::vector<DWORD> ids;
  if (where_.kind == ObjectNamespace::Kind::Session && ns_.Sessions(ids) &&
      !std::binary_search(ids.begin(), ids.end(), where_.session))
    return "the block's session ended";
  const std::vector<ObjectNamespace> order = BlockOrder();
  for (const ObjectNamespace& ns : order) {
    NamedMapping other;
    if (ns == where_ || !ns_.OpenMapping(ns, blockName_, other) || !IsBlock(other)) continue;
    if (servingOwn_) return "an application's block comes before the monitor's own";
    if (!(unserved_ == ns))
      Say("a block of this port in " + Describe(ns) + " is not served: one block per port is, the one in " +
          Describe(where_));
    unserved_ = ns;
    return nullptr;
  }
  unserved_ = where_;
  return nullptr;
}

bool PortWorker::TryAttach() {
  const DWORD now = GetTickCount();
  NamedMapping block;
  if (!FindBlock(block)) return false;
  if (!IsBlock(block)) {
    nextAttachTick_ = now + t_.DetachGrace;  // not (yet) a block: look again later
    Refused();
    return false;
  }

  // One monitor per port: a second one would fight the first for the port.
  if (!exclusiveMutex_) exclusiveMutex_ = CreateMutexA(nullptr, FALSE, (kMonitorMutexPrefix + port_).c_str());
  const DWORD w = exclusiveMutex_ ? WaitForSingleObject(exclusiveMutex_, 0) : WAIT_FAILED;
  if (w == WAIT_TIMEOUT) {
    if (exclusive_) Say("another monitor serves this port");
    exclusive_ = false;
    nextAttachTick_ = now + t_.DetachGrace;
    return false;
  }
  if (w != WAIT_OBJECT_0 && w != WAIT_ABANDONED) return false;  // no mutex yet: the next pass tries again
  exclusive_ = true;

  HANDLE lock = CreateSemaphoreA(nullptr, 1, 1, nullptr);
  if (!lock) {
    ReleaseMutex(exclusiveMutex_);
    nextAttachTick_ = now + t_.DetachGrace;
    return false;
  }
  std::uint32_t size = 0;
  block.Take(mapping_, view_, size);
  OpenEvents();

  e_ = ComMemEntry{};
  e_.Name = blockName_.c_str();
  e_.Tag = "";
  e_.Mapping = mapping_;
  e_.Block = view_;
  e_.ViewSize = size;
  e_.Lock = lock;
  const BlockView v = e_.View();
  e_.RecordSize = RecordSizeOf(v);
  meanings_ = MeaningsOf(v);
  refusals_ = 0;

  private_.assign(view_, view_ + size);
  reader_ = e_;
  reader_.Block = private_.data();
  shadow_.assign(e_.RecordSize, 0);
  scratch_.assign(e_.RecordSize, 0);
  posted_ = false;
  postedReply_.clear();
  postedExt_.clear();
  lost_ = offline_ = holdArming_ = released_ = false;
  portRetryTick_ = now;
  lastAnswerTick_ = now;

  // Nobody gives status until the printer has answered; a hold that a monitor
  // before this one left behind has nobody to end it.
  v.SetState(ST_SERVED | ST_NO_STATUS);
  v.ClearState(ST_BUSY);
  if (v.HasState(ST_HOLD)) FailHeldRequests();
  if (RequesterGone()) FailHeldRequests("its requester is gone");
  ++counters_.Attaches;
  char line[96];
  std::snprintf(line, sizeof line, "serving %s (%u bytes, interval %u ms) in %s", blockName_.c_str(),
                static_cast<unsigned>(v.U16(ofs::BlockSize)), static_cast<unsigned>(Interval()),
                Describe(where_).c_str());
  Say(line);
  unserved_ = where_;
  nextWhereCheck_ = NextNamespaceLook(now);
  if (!companion_.Open(where_, blockName_)) Say("no companion record beside the block: served as before");
  return true;
}

// The block's wake-up events, in the block's own namespace: the one place
// that decides where the monitor looks for them. Either may be missing; the
// worker then polls the request word between its reads, as it always did.
void PortWorker::OpenEvents() {
  raised_ = CreateBlockEvent(blockName_.c_str(), kRaisedEventSuffix);
  served_ = CreateBlockEvent(blockName_.c_str(), kServedEventSuffix);
  leftUp_ = 0;
}

void PortWorker::CloseEvents() {
  if (raised_) CloseHandle(raised_);
  if (served_) CloseHandle(served_);
  raised_ = served_ = nullptr;
}

// A request under ST_HOLD was begun by a monitor that is gone: part of it may
// have reached the printer, and a cut, a drawer kick or a printed line must
// never happen twice. It is answered with -1 and nothing received, never sent.
// A detach and a port release carry nothing to the printer: they are served.
// A request found at take-up whose requester died is answered so too
// (RequesterGone).
void PortWorker::FailHeldRequests(const char* why) {
  constexpr std::uint16_t kKeep = REQ_DETACH | REQ_RELEASE_PORT;
  const BlockView v = e_.View();
  const std::uint16_t held = v.RequestFlags() & static_cast<std::uint16_t>(~kKeep);
  if (held) {
    requestStart_ = GetTickCount();
    v.SetI32(ofs::ResultCode, VQL_ERR_FAILED);
    v.SetU8(ofs::RecvLength, 0);
    v.SetU32(ofs::LargeRecvLength, 0);
  }
  v.ClearState(ST_HOLD);
  if (!held) return;
  v.ClearRequest(held);
  const auto request = static_cast<std::uint16_t>(held & ~(REQ_UNTIL_NUL | REQ_NO_PRELUDE));
  if (request) Count(KindOf(request), VQL_ERR_FAILED);
  char line[120];
  std::snprintf(line, sizeof line, "%s: %s, answered with -1 and not sent again", RequestName(request), why);
  Say(line);
}

// Bits found up at take-up that their requester raised under the requesters'
// mutex, while no requester holds it: that requester died while no monitor
// served the block (commem/requester_probe.h), and its request is answered
// with -1 and never carried out. Looked at only then: while a monitor
// serves, a request is taken up as soon as it is raised, and a peer that
// raises bits without the mutex is served as before.
bool PortWorker::RequesterGone() const {
  if (!(e_.View().RequestFlags() & kRequesterBits)) return false;
  HANDLE m = ns_.OpenMutant(where_, blockName_ + kRequestMutexSuffix);
  const bool gone = NoRequesterHolds(m);
  if (m) CloseHandle(m);
  return gone;
}

bool PortWorker::BlockRebuilt() const { return !e_.View().HasState(ST_SERVED); }

void PortWorker::Detach(bool acknowledged) {
  if (!view_) return;
  ClosePort();
  companion_.Close();
  const BlockView v = e_.View();
  v.ClearState(ST_SERVED | ST_BUSY | ST_HOLD);
  if (acknowledged) v.ClearRequest(REQ_DETACH);  // the last word: the application unmaps now
  UnmapViewOfFile(view_);
  CloseHandle(mapping_);
  CloseHandle(e_.Lock);
  CloseEvents();
  if (exclusiveMutex_) ReleaseMutex(exclusiveMutex_);
  view_ = nullptr;
  mapping_ = nullptr;
  e_ = ComMemEntry{};
  reader_ = ComMemEntry{};
  nextAttachTick_ = GetTickCount() + (acknowledged ? t_.DetachGrace : t_.AttachPoll);
  ++counters_.Detaches;
  Say(acknowledged ? "the application let go of the block" : "left the block");
}

void PortWorker::Shutdown() {
  if (!view_) return;
  e_.View().SetState(ST_NO_STATUS);
  Detach(false);
}

void PortWorker::Step() {
  companion_.Beat();
  if (!Attached()) {
    if (!Reached(GetTickCount(), nextAttachTick_) || !TryAttach()) {
      Sleep(t_.AttachPoll);
      return;
    }
  } else if (BlockRebuilt()) {
    Say("the block was built again");
    Detach(false);
    if (!TryAttach()) return;
  } else if (Reached(GetTickCount(), nextWhereCheck_)) {
    nextWhereCheck_ = NextNamespaceLook(GetTickCount());
    if (const char* why = WhyLetGo()) {
      Say(why);
      Detach(false);
      if (!TryAttach()) return;
    }
  }
  ServeRequests();
  if (!Attached()) return;

  const DWORD start = GetTickCount();
  const int r = StatusCycle(false);
  if (r == kNotNow) return;
  const BlockView v = e_.View();
  if (r == 0 && Post(lost_)) {
    if (offline_) Say("on line");
    offline_ = false;
    Recovered();
    CheckSilentPrinter();
  } else {
    v.SetState(ST_NO_STATUS);
    if (e_.PortOpen && !e_.Port->IsOnline() && !e_.Port->Lost()) {
      if (!offline_) Say("off line (the port shows the printer not ready)");
      offline_ = true;
    }
  }
  DropLostPort();
  // A pass that had nothing to wait for (a port that fails at once, a printer
  // off line) still takes a little time, so that the loop never spins.
  const DWORD spent = GetTickCount() - start;
  if (spent < t_.IdlePace) PauseForRequest(t_.IdlePace - spent);
}

// ---- requests -------------------------------------------------------------------------------------

void PortWorker::Serve(std::uint16_t bits, std::int32_t result) {
  const BlockView v = e_.View();
  // A block built anew meanwhile holds no request of ours: its ResultCode
  // keeps saying "not served" to the requester whose request it wiped.
  if (BlockRebuilt()) {
    Say(std::string(RequestName(static_cast<std::uint16_t>(bits & ~(REQ_UNTIL_NUL | REQ_NO_PRELUDE)))) +
        ": the block was built again meanwhile, the answer is dropped");
    return;
  }
  v.SetI32(ofs::ResultCode, result);
  if ((v.RequestFlags() & bits) == 0)
    v.ClearState(ST_HOLD);  // the requester withdrew: nobody else ends the hold
  else
    v.ClearRequest(bits);
  const auto request = static_cast<std::uint16_t>(bits & ~(REQ_UNTIL_NUL | REQ_NO_PRELUDE));
  Signal(served_);
  Count(KindOf(request), result);
  char line[80];
  std::snprintf(line, sizeof line, "%s -> %d", RequestName(request), static_cast<int>(result));
  Say(line);
}

void PortWorker::Count(RequestKind kind, std::int32_t result) {
  ++counters_.Requests;
  requests_.Add(kind, result, GetTickCount() - requestStart_);
  companion_.Result(PublishedKind(kind), result);
}

void PortWorker::ServeRequests() {
  const BlockView v = e_.View();
  const std::uint16_t req = v.RequestFlags();
  if (req == 0) return;
  lastRequestTick_ = GetTickCount();
  if (req & REQ_DETACH) {
    Detach(true);
    return;
  }
  // Bits that no requester raises, and modifiers without their request,
  // would keep the word from ever reading 0 again.
  std::uint16_t stray = req & static_cast<std::uint16_t>(~kKnownRequests);
  if (!(req & (REQ_DIRECT_IO | REQ_DIRECT_IO_EX))) stray |= req & (REQ_UNTIL_NUL | REQ_NO_PRELUDE);
  if (stray) {
    v.ClearRequest(stray);
    Signal(served_);  // somebody may wait for a free word
  }

  if (req & REQ_RELEASE_PORT) {
    requestStart_ = GetTickCount();
    ReleasePort();
    v.ClearRequest(REQ_RELEASE_PORT);
    Signal(served_);
    Count(RequestKind::ReleasePort, 0);
  }
  // The requester may wait longer than its own limit while the monitor works on it.
  auto begin = [&] {
    v.SetState(ST_HOLD);
    requestStart_ = GetTickCount();
  };
  if (req & REQ_RESET) {
    begin();
    const std::int32_t r = DirectReset(e_, port_.c_str());
    // The printer restarts with its automatic status off: the requester arms
    // it again after its pause; should nobody ask, the monitor does later.
    e_.AsbArmed = 0;
    holdArming_ = true;
    rearmTick_ = GetTickCount() + t_.ResetSettle;
    Serve(REQ_RESET, r);
  }
  if (req & REQ_CANCEL_ERROR) {
    begin();
    Serve(REQ_CANCEL_ERROR, DirectCancelError(e_, port_.c_str()));
  }
  if (req & REQ_ENABLE_ASB) {
    begin();
    holdArming_ = false;
    e_.AsbArmed = 0;
    const std::int32_t r = StatusCycle(true);
    if (r == 0 && Post(true)) {  // the requester copies right after: something must be there
      Recovered();
    } else if (r != 0) {
      v.SetState(ST_NO_STATUS);
    }
    Serve(REQ_ENABLE_ASB, r == kNotNow ? VQL_ERR_UNAVAILABLE : r);
  }
  if (req & REQ_RTS_OFFLINE) {
    begin();
    const std::int32_t r = DirectGetRTSOffline(port_.c_str(), e_, scratch_.data());
    e_.AsbArmed = 0;  // its drain may have taken a status report: have it sent again
    Serve(REQ_RTS_OFFLINE, r);
  }
  if (req & REQ_DIRECT_IO) {
    begin();
    const std::int32_t r = ServeDirectIO(req);
    e_.AsbArmed = 0;
    Serve(REQ_DIRECT_IO | REQ_UNTIL_NUL, r);
  } else if (req & REQ_DIRECT_IO_EX) {
    begin();
    const std::int32_t r = ServeDirectIOEx(req);
    e_.AsbArmed = 0;
    Serve(REQ_DIRECT_IO_EX | REQ_UNTIL_NUL | REQ_NO_PRELUDE, r);
  }
  leftUp_ = v.RequestFlags() & req;  // a request raised meanwhile is new, whatever its bits
}

// A request raised since the last pass served what was up. Bits that pass
// left standing (another monitor's request, say) do not count, or the
// worker would stop reading the printer for good.
bool PortWorker::RequestWaiting() const {
  return (e_.View().RequestFlags() & static_cast<std::uint16_t>(~leftUp_)) != 0;
}

// A pause that a request ends at once. The library raises the bits before
// it sets Raised, so a request either shows in the word here or wakes the wait.
void PortWorker::PauseForRequest(DWORD ms) {
  if (!RequestWaiting()) AwaitSignal(raised_, ms);
}

// Between two reports: waits for the printer's next byte or for a request,
// whichever comes first. True when there is a byte to read (the read then
// takes it at once), or when the read itself should wait as before; false
// on a request, on the stop, or after the wait's length, which end the read
// as the line's silence does. A read under way is never cut: this runs only
// where no reply is partly read.
//
// While requests come (the last one within ActiveSpell) the worker polls the
// input queue every LineSlice, each slice a wait on Raised: no read is left
// under way for the next request's exchange to end. Otherwise a serial port
// waits for the byte and for Raised (and the stop) at once, until the
// printer's silent check is due: an idle line costs a look at the request
// word each line silence (for a requester that only polls), nothing more.
// A driver that cannot wait so lets its read wait for the byte itself, and
// a request is taken up when that read ends (at most the line's silence).
bool PortWorker::AwaitLineOrRequest() {
  CPort& port = *e_.Port;
  const DWORD start = GetTickCount();
  const bool requestsCome = !Elapsed(start, lastRequestTick_, t_.ActiveSpell);
  const bool awaits = port.AwaitsInput() && !requestsCome;
  if (!awaits && !requestsCome) return true;
  const DWORD most = awaits ? QuietWait(start) : kLineSilenceMs;
  HANDLE wakes[2];
  DWORD count = 0;
  for (HANDLE h : {raised_, stop_})
    if (h) wakes[count++] = h;
  for (;;) {
    if (RequestWaiting() || BlockRebuilt()) return false;
    const DWORD spent = GetTickCount() - start;
    if (spent >= most) return false;
    const DWORD slice = std::min<DWORD>(awaits ? kLineSilenceMs : t_.LineSlice, most - spent);
    switch (awaits ? port.AwaitInput(wakes, count, slice) : port.PollInput(wakes, count, slice)) {
      case CPort::LineWait::Input: return true;
      // Raised only wakes: a signal left over from a request already served
      // decides nothing, the request word does. A request ends the wait
      // before the stop is asked after (the pass serves it, then stops).
      case CPort::LineWait::Woken:
        if (RequestWaiting() || Stopping()) return false;
        break;
      case CPort::LineWait::Quiet: break;
    }
  }
}

bool PortWorker::Stopping() const { return stop_ && WaitForSingleObject(stop_, 0) == WAIT_OBJECT_0; }

// How long an idle wait for the line may last: until the printer's silent
// check is due, and never past a look at the block's namespaces; but never
// less than the line's silence, which a report just asked for comes within.
DWORD PortWorker::QuietWait(DWORD now) const {
  const DWORD quiet = now - lastAnswerTick_;
  const DWORD check = quiet < Interval() ? Interval() - quiet : 0;
  const DWORD look = Reached(now, nextWhereCheck_) ? 0 : nextWhereCheck_ - now;
  return std::max<DWORD>(kLineSilenceMs, std::min<DWORD>(check, look));
}

// The looks at the other namespaces open the block's name in each of them
// (and list the sessions): a few calls into the system each, so they come
// only as often as a change there needs an answer. A block of this port
// that appears elsewhere is named, and a session that ended is let go, within
// NamespaceLook; the monitor's own block gives way to an application's
// within DetachGrace, since that application's requests wait meanwhile.
DWORD PortWorker::NextNamespaceLook(DWORD now) const {
  return now + (servingOwn_ ? t_.DetachGrace : t_.NamespaceLook);
}

bool PortWorker::OnAwaitReport(void* self) { return static_cast<PortWorker*>(self)->AwaitLineOrRequest(); }

std::int32_t PortWorker::ServeDirectIO(std::uint16_t req) {
  const BlockView v = e_.View();
  std::uint8_t send[kMailboxBytes];
  const std::uint8_t sendCount = v.U8(ofs::SendLength);
  std::memcpy(send, v.At(ofs::SendData, kMailboxBytes).data, kMailboxBytes);
  const std::uint8_t accept = v.U8(ofs::RecvLength);
  std::uint8_t recv[kMailboxBytes] = {};
  std::uint8_t count = accept;
  const int r = DirectIO(e_, port_.c_str(), sendCount, sendCount ? send : nullptr, &count, recv,
                         v.U32(ofs::IoTimeout), (req & REQ_UNTIL_NUL) ? 1 : 0);
  if (BlockRebuilt()) return r;  // the mailbox is no longer that request's
  // A failure before the read leaves the count as it was: nothing came.
  if (r != 0 && count == accept) count = 0;
  std::memcpy(v.At(ofs::RecvData, kMailboxBytes).data, recv, count);
  v.SetU8(ofs::RecvLength, count);
  return r;
}

std::int32_t PortWorker::ServeDirectIOEx(std::uint16_t req) {
  const BlockView v = e_.View();
  const std::uint32_t largeSend = v.U32(ofs::LargeSendLength);
  const std::uint32_t largeRecv = v.U32(ofs::LargeRecvLength);

  // The large buffers are the application's; their lengths in the header are
  // believed only as far as the buffer this process mapped reaches.
  std::uint8_t small[kMailboxBytes];
  const std::uint8_t* send = nullptr;
  std::uint32_t sendCount = 0;
  NamedMapping wbuf;
  if (largeSend) {
    OpenBeside(kWriteBufPrefix, wbuf);
    if (!wbuf) {
      v.SetU8(ofs::RecvLength, 0);
      v.SetU32(ofs::LargeRecvLength, 0);
      return VQL_ERR_NO_BUFFER;
    }
    sendCount = std::min(largeSend, wbuf.Size());
    send = wbuf.View();
  } else {
    sendCount = v.U8(ofs::SendLength);
    std::memcpy(small, v.At(ofs::SendData, kMailboxBytes).data, kMailboxBytes);
    send = small;
  }

  std::uint8_t smallRecv[kMailboxBytes] = {};
  std::uint8_t* recv = smallRecv;
  std::uint32_t most = v.U8(ofs::RecvLength);
  NamedMapping rbuf;
  if (largeRecv) {
    OpenBeside(kReadBufPrefix, rbuf);
    if (!rbuf) {
      v.SetU8(ofs::RecvLength, 0);
      v.SetU32(ofs::LargeRecvLength, 0);
      return VQL_ERR_NO_BUFFER;
    }
    most = std::min(largeRecv, rbuf.Size());
    recv = rbuf.View();
  }

  std::uint32_t count = most;
  const int r = DirectIOEx(e_, port_.c_str(), sendCount, sendCount ? send : nullptr, &count, recv,
                           v.U32(ofs::IoTimeout), (req & REQ_UNTIL_NUL) ? 1 : 0,
                           (req & REQ_NO_PRELUDE) ? 1 : 0);
  if (BlockRebuilt()) return r;  // the mailbox is no longer that request's
  if (r != 0 && count == most) count = 0;  // nothing came
  count = std::min(count, most);
  if (largeRecv) {
    v.SetU32(ofs::LargeRecvLength, count);
    v.SetU8(ofs::RecvLength, 0);
  } else {
    std::memcpy(v.At(ofs::RecvData, kMailboxBytes).data, recv, count);
    v.SetU8(ofs::RecvLength, static_cast<std::uint8_t>(count));
    v.SetU32(ofs::LargeRecvLength, 0);
  }
  return r;
}

// A process on the in-process path wants the port for a reset: the monitor
// closes it and keeps off it while that process holds it (ST_PORT_OPEN).
void PortWorker::ReleasePort() {
  ClosePort();
  e_.View().ClearState(ST_BUSY);
  released_ = true;
  releaseTick_ = GetTickCount();
  Say("port handed over to another process");
}

// ---- the status cycle --------------------------------------------------------------------------

bool PortWorker::OpenPort(std::string* whyNot) {
  if (e_.PortOpen) return true;
  e_.Port = CreatePort(port_.c_str(), whyNot, PortWaits::Awaited);
  if (!e_.Port) {
    const DWORD error = GetLastError();
    companion_.OpenResult(error, OpenFailureText(error));
    return false;
  }
  companion_.OpenResult(0, "");
  e_.Port->DrainCountsPastSilence = true;  // the worker reads the line all the time
  e_.View().SetState(ST_PORT_OPEN);
  e_.PortOpen = 1;
  e_.RtsDone = 0;
  released_ = false;
  Say("port open");
  return true;
}

void PortWorker::ClosePort() {
  if (e_.PortOpen) ClosePortDriver(e_);
  e_.Port = nullptr;
  e_.PortOpen = 0;
}

int PortWorker::RunRealTime(std::uint8_t* record, std::uint32_t patience) {
  reader_.Port = e_.Port;
  reader_.PortOpen = e_.PortOpen;
  return RunRtsScriptWithin(reader_, record, patience);
}

// The in-process status request over the shadow record, decoded in this
// monitor's copy of the block. Around it: when the port may be opened, and
// what a printer that stopped answering means for the status posted.
int PortWorker::StatusCycle(bool answeringArmRequest) {
  const DWORD now = GetTickCount();
  const BlockView v = e_.View();
  if (!e_.PortOpen) {
    if (released_ && (v.HasState(ST_PORT_OPEN) || !Elapsed(now, releaseTick_, kReleaseMinMs))) {
      if (answeringArmRequest) return VQL_ERR_UNAVAILABLE;
      PauseForRequest(t_.IdlePace);
      return kNotNow;
    }
    if (!answeringArmRequest && !Reached(now, portRetryTick_)) {
      PauseForRequest(t_.IdlePace);
      return kNotNow;
    }
    std::string why;
    if (!OpenPort(&why)) {
      portRetryTick_ = now + Interval();
      Lost(why.empty() ? "the port does not open" : ("the port does not open: " + why).c_str());
      return VQL_ERR_UNAVAILABLE;
    }
  }
  if (holdArming_ && Reached(now, rearmTick_)) holdArming_ = false;
  AutoStatusEvents events;
  events.Context = this;
  events.ReplyComplete = &PortWorker::OnReplyComplete;
  events.ScannerStart = &PortWorker::OnScannerStart;
  events.ScannerEnd = &PortWorker::OnScannerEnd;
  if (!answeringArmRequest) events.AwaitReport = &PortWorker::OnAwaitReport;
  StatusRequestOptions options;
  options.Workspace = &reader_;
  options.PatienceMs = lost_ ? std::min(Patience(), t_.LostProbePatience) : Patience();
  options.HoldArming = holdArming_;
  options.Events = &events;
  const StatusRequestOutcome out = RunStatusRequest(e_, shadow_.data(), options);
  if (out.PortClosed) {
    portRetryTick_ = GetTickCount() + Interval();
    Lost("the printer does not answer");
    return out.Result;
  }
  if (out.RealTimeRead) lastAnswerTick_ = out.RealTimeTick;
  if (events.BytesRead) lastAnswerTick_ = GetTickCount();
  return out.Result;
}

// A printer that has said nothing for MonitorInterval gets a real-time check.
void PortWorker::CheckSilentPrinter() {
  const DWORD now = GetTickCount();
  if (holdArming_ || !e_.PortOpen || RequestWaiting() || !Elapsed(now, lastAnswerTick_, Interval())) return;
  // A report that crosses the check is kept aside and read next, in order;
  // one that did not fit is asked for again (re-arming).
  e_.Port->KeepStrays();
  const int r = RunRealTime(scratch_.data(), Patience());
  const bool kept = !e_.Port || e_.Port->EndKeepingStrays();
  if (r == 0) {
    lastAnswerTick_ = GetTickCount();
    if (!kept) e_.AsbArmed = 0;
    return;
  }
  ClosePort();
  portRetryTick_ = GetTickCount();
  Lost("the printer fell silent");
}

// A port whose device went away under its handle is closed and opened
// afresh at the next probe; the notice follows when the printer answers again.
void PortWorker::DropLostPort() {
  if (!e_.PortOpen || !e_.Port || !e_.Port->Lost()) return;
  ClosePort();
  portRetryTick_ = GetTickCount();
  offline_ = false;
  Lost("the port went away");
}

void PortWorker::Lost(const char* why) {
  e_.View().SetState(ST_NO_STATUS);
  if (lost_) return;
  lost_ = true;
  ++counters_.Losses;
  companion_.PrinterAnswered(false);
  companion_.Posted();  // losing the status is news to whoever waits for a change
  Say(std::string("no status: ") + why);
  Report(EventKind::PrinterLost, why);
}

void PortWorker::Recovered() {
  if (!lost_) return;
  lost_ = false;
  ++counters_.Recoveries;
  e_.View().SetState(ST_NOTICE);
  Say("the printer is back");
  Report(EventKind::PrinterBack);
}

// Writes the shadow record's first N bytes into the status reply area, and
// its bytes N-1 onward into the extended data area when they changed, then
// raises ST_DATA_READY. The application clears ST_DATA_READY before it
// copies; a posting keeps out of a copy that may be under way.
bool PortWorker::Post(bool force) {
  const BlockView v = e_.View();
  // While the port shows the printer not ready there is no status to give,
  // as on the in-process path; whatever it reports meanwhile waits.
  if (!e_.PortOpen || !e_.Port->IsOnline()) {
    v.SetState(ST_NO_STATUS);
    return false;
  }
  const Area reply = StatusReplyArea(v);
  const std::uint32_t n = std::min<std::uint32_t>(reply.size, static_cast<std::uint32_t>(shadow_.size()));
  const Area ext = ExtDataArea(v);
  const std::uint32_t replyLength = StatusReplyLength(v);
  const std::uint32_t from = replyLength ? replyLength - 1 : 0;
  std::uint32_t x = ext.size;
  if (from >= shadow_.size()) x = 0;
  else x = std::min<std::uint32_t>(x, static_cast<std::uint32_t>(shadow_.size()) - from);

  const std::uint8_t* s = shadow_.data();
  const bool sameReply = posted_ && postedReply_.size() == n && std::equal(s, s + n, postedReply_.begin());
  const bool sameExt = posted_ && postedExt_.size() == x && std::equal(s + from, s + from + x, postedExt_.begin());
  companion_.StatusGiven();
  if (!force && sameReply && sameExt) {
    v.ClearState(ST_NO_STATUS);
    return true;
  }

  const DWORD now = GetTickCount();
  if (v.HasState(ST_DATA_READY))
    v.ClearState(ST_DATA_READY);  // not taken yet: take it back and write it anew
  else if (posted_ && !Elapsed(now, lastPostTick_, kPostGuardMs))
    Sleep(kPostPauseMs);  // taken just now: let that copy finish
  if (n) std::memcpy(reply.data, s, n);
  if (!sameExt && x && s[from] != 0) std::memcpy(ext.data, s + from, x);
  v.SetState(ST_DATA_READY);
  v.ClearState(ST_NO_STATUS);
  postedReply_.assign(s, s + n);
  postedExt_.assign(s + from, s + from + x);
  posted_ = true;
  lastPostTick_ = now;
  ++counters_.Posts;
  companion_.Posted();
  if (!(sameReply && sameExt)) {
    ++counters_.StatusChanges;
    Say("status " + HexText(s, n, HexGap::Space));
    ReportPrinterChanges();
  }
  return true;
}

void PortWorker::OnReplyComplete(void* self) {
  auto* w = static_cast<PortWorker*>(self);
  // The notice goes up after the posting, so that a copy of the posting
  // cannot wipe it out of a record.
  if (w->Post(w->lost_)) w->Recovered();
}

// The scanner buffer holds one transfer. Data the application has not taken
// yet would be overwritten under it, and its count would then describe the
// new bytes: the next transfer waits for the take (the printer's bytes wait
// in the port's input buffer meanwhile), and data taken just now get a moment
// for their copy. Data left too long are given up for the new transfer.
void PortWorker::WaitForScanTake() {
  const BlockView v = e_.View();
  if (!v.HasState(ST_SCN_READY)) {
    if (scanGiven_ && !Elapsed(GetTickCount(), lastScanTick_, kPostGuardMs)) Sleep(kScanCopyPauseMs);
    return;
  }
  const DWORD start = GetTickCount();
  while (v.HasState(ST_SCN_READY) && !Elapsed(GetTickCount(), start, t_.ScanTakeWait)) Sleep(kScanPollMs);
  if (v.HasState(ST_SCN_READY)) {
    v.ClearState(ST_SCN_READY);
    v.SetU32(ofs::ScnDataLength, 0);
    Say("scanner data not taken in time: the next transfer replaces it");
  } else {
    Sleep(kScanCopyPauseMs);
  }
}

// The transfer writes into this monitor's copy of the header; the buffer is
// the application's, opened only for the transfer.
void PortWorker::OnScannerStart(void* self) {
  auto* w = static_cast<PortWorker*>(self);
  w->WaitForScanTake();
  const BlockView v = w->e_.View();
  const BlockView mine = w->reader_.View();
  const std::uint32_t declared = v.U32(ofs::ScnBufferSize);
  w->reader_.ScnBuf = nullptr;
  w->reader_.ScnBufSize = 0;
  if (declared) {
    NamedMapping buffer;
    if (w->OpenBeside(kScnBufPrefix, buffer)) {
      std::uint32_t size = 0;
      buffer.Take(w->scnMapping_, w->reader_.ScnBuf, size);
      w->reader_.ScnBufSize = std::min(declared, size);
    }
  }
  mine.SetU32(ofs::ScnBufferSize, w->reader_.ScnBufSize);
  mine.SetU32(ofs::ScnDataLength, 0);
  v.SetState(ST_BUSY);  // the transfer holds the port
}

void PortWorker::OnScannerEnd(void* self, ScanEnd end) {
  auto* w = static_cast<PortWorker*>(self);
  const BlockView v = w->e_.View();
  const std::uint32_t length = std::min(w->reader_.View().U32(ofs::ScnDataLength), w->reader_.ScnBufSize);
  const bool delivered = w->reader_.ScnBuf && length;
  if (w->reader_.ScnBuf) {
    v.SetU32(ofs::ScnDataLength, length);
    UnmapViewOfFile(w->reader_.ScnBuf);
    CloseHandle(w->scnMapping_);
    char line[80];
    // Finished is the transfer's own end (or a full buffer); TimedOut a time limit that passed.
    std::snprintf(line, sizeof line, "scanner data: %u bytes (%s)", static_cast<unsigned>(length),
                  end == ScanEnd::TimedOut ? "the printer stopped sending in the middle" : "transfer complete");
    w->Say(line);
  } else {
    w->Say("scanner data came, but the application has no scanner buffer");
  }
  w->reader_.ScnBuf = nullptr;
  w->reader_.ScnBufSize = 0;
  w->scnMapping_ = nullptr;
  v.ClearState(ST_BUSY);
  if (delivered) {
    v.SetState(ST_SCN_READY);
    w->lastScanTick_ = GetTickCount();
    w->scanGiven_ = true;
    ++w->counters_.ScanTransfers;
  }
}

}  // namespace kav::mon
