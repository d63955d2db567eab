#include "monitor/served_block.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "KavLoif.h"
#include "commem/block_events.h"
#include "commem/handoff.h"
#include "commem/status_record.h"

namespace kav::mon {

namespace {

// The size of the caller's status record for a block, as its creator worked it out.
std::uint32_t RecordSizeOf(const BlockView& v) {
  return StatusRecordSize(StatusReplyLength(v), v.U16(ofs::ExtAreaLength));
}

// The served entry over the monitor's view of the block, with the lock it
// owns. The view and the mapping stay the served block's: the entry only
// names them for the engine.
void SetUpServedEntry(ComMemEntry& e, const std::string& name, const NamedMapping& mapping, HANDLE lock,
                      PortSession& session) {
  e.Name = name.c_str();
  e.Block = mapping.View();
  e.ViewSize = mapping.Size();
  e.Lock.Reset(lock);
  e.Holder = &session;
  e.RecordSize = RecordSizeOf(e.View());
}

// The status reader's entry over `copy`, a copy of the served block: its
// name and sizes and the served entry's session, no handle of its own.
void SetUpStatusReader(ComMemEntry& r, const ComMemEntry& served, std::vector<std::uint8_t>& copy) {
  copy.assign(served.Block, served.Block + served.ViewSize);
  r.Name = served.Name;
  r.Block = copy.data();
  r.ViewSize = served.ViewSize;
  r.RecordSize = served.RecordSize;
  r.Holder = served.Holder;
}

// The wake-up event at `place`: in another session's namespace there is no
// name to make it by, so the one the application made is opened by its
// path (an application that made none is polled).
HANDLE BlockEvent(const ObjectPlace& place, const ObjectNamespaces& ns) {
  if (place.ns.kind == ObjectNamespace::Kind::Session) return ns.OpenBlockEvent(place.ns, place.name);
  return CreateBlockEvent(place);
}

// An auto-reset event gives a signal once; one that is still signalled
// after a signal was taken is manual-reset and left set, and would wake
// every wait at once.
bool StaysSignalled(HANDLE event) {
  return event && WaitForSingleObject(event, 0) == WAIT_OBJECT_0 && WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
}

}  // namespace

namespace {

std::string ClaimName(const std::string& port) { return kMonitorMutexPrefix + port + kMonitorClaimSuffix; }

bool InSessionZero() {
  DWORD session = 1;
  return ProcessIdToSessionId(GetCurrentProcessId(), &session) && session == 0;
}

// Who made the claim in `section`, in words.
std::string ClaimWords(HANDLE section, const std::string& port) {
  PortClaim c{};
  if (void* view = MapViewOfFile(section, FILE_MAP_READ, 0, 0, sizeof c)) {
    std::memcpy(&c, view, sizeof c);
    UnmapViewOfFile(view);
  }
  if (std::memcmp(c.Magic, kPortClaimMagic, sizeof c.Magic) != 0)
    return "another monitor that may claim ports serves " + port;
  if (c.Service) return "the service KavStmMon serves " + port;
  return "an administrator's console monitor in session " + std::to_string(c.Session) + " (process " +
         std::to_string(c.ProcessId) + ") serves " + port;
}

}  // namespace

void PortToken::SetHolder(std::string words) {
  holder_ = std::move(words);
  if (holder_ != said_) news_.push_back(holder_);
  said_ = holder_;
}

std::vector<std::string> PortToken::TakeNews() {
  std::vector<std::string> out;
  out.swap(news_);
  return out;
}

// Makes the claim, once: ByAnother when another privileged monitor holds it,
// NotYet otherwise (claim_ says whether it is now this monitor's).
PortToken::Taken PortToken::TakeClaim(const std::string& port) {
  SecurityAttributes security(kMonitorClaimSddl);
  if (!security.Get()) return Taken::NotYet;
  HANDLE h = CreateFileMappingA(INVALID_HANDLE_VALUE, security.Get(), PAGE_READWRITE, 0, sizeof(PortClaim),
                                ClaimName(port).c_str());
  const DWORD error = GetLastError();
  if (!h) {
    // No monitor makes anything but a section under that name: whoever made
    // it keeps no monitor from the port, so the port is served as claimed.
    if (error == ERROR_INVALID_HANDLE) {
      claim_ = Claim::Squatted;
      news_.push_back(ClaimName(port) + " is an object that no monitor makes: the port is served without its claim");
    }
    return Taken::NotYet;  // ERROR_ACCESS_DENIED: no privilege, or a claim closed to this account
  }
  OwnedHandle section(h);
  if (error == ERROR_ALREADY_EXISTS) {
    SetHolder(ClaimWords(section.Get(), port));
    return Taken::ByAnother;
  }
  if (void* view = MapViewOfFile(section.Get(), FILE_MAP_WRITE, 0, 0, sizeof(PortClaim))) {
    PortClaim c{};
    std::memcpy(c.Magic, kPortClaimMagic, sizeof c.Magic);
    c.ProcessId = GetCurrentProcessId();
    DWORD session = 0;
    c.Session = ProcessIdToSessionId(c.ProcessId, &session) ? session : 0;
    c.Service = InSessionZero() ? 1 : 0;
    std::memcpy(view, &c, sizeof c);
    UnmapViewOfFile(view);
  }
  claimSection_ = std::move(section);
  claim_ = Claim::Ours;
  return Taken::NotYet;
}

// A monitor without the claim looks whether somebody holds it: a claim it
// may not open (its DACL names SYSTEM and Administrators only) is one.
bool PortToken::ClaimedByAnother(const std::string& port) {
  OwnedHandle section(OpenFileMappingA(FILE_MAP_READ, FALSE, ClaimName(port).c_str()));
  if (section) {
    SetHolder(ClaimWords(section.Get(), port));
    return true;
  }
  if (GetLastError() != ERROR_ACCESS_DENIED) return false;
  SetHolder("the service KavStmMon (or an administrator's monitor) serves " + port +
            ": its claim of the port is closed to this account");
  return true;
}

PortToken::Taken PortToken::Take(const std::string& port, DWORD giveWayMs) {
  if (claim_ == Claim::None && TakeClaim(port) == Taken::ByAnother) return Taken::ByAnother;
  if (claim_ == Claim::None && ClaimedByAnother(port)) return Taken::ByAnother;

  if (!mutex_) mutex_.Reset(CreateMutexA(nullptr, FALSE, (kMonitorMutexPrefix + port).c_str()));
  const DWORD error = mutex_ ? ERROR_SUCCESS : GetLastError();
  const DWORD w = mutex_ ? WaitForSingleObject(mutex_.Get(), 0) : WAIT_FAILED;
  if (w == WAIT_OBJECT_0 || w == WAIT_ABANDONED) {
    held_ = true;
    waiting_ = false;
    said_.clear();
    return Taken::Yes;
  }
  // Held by another process, or made by another account with a DACL that
  // shuts this one out (a service's default DACL does), or another kind of
  // object under its name.
  const bool denied = !mutex_ && (error == ERROR_ACCESS_DENIED || error == ERROR_INVALID_HANDLE);
  if (w != WAIT_TIMEOUT && !denied) return Taken::NotYet;
  if (claim_ == Claim::None) {
    SetHolder(denied ? "a monitor of another account serves " + port + ": its token is closed to this account"
                     : "another monitor serves " + port);
    return Taken::ByAnother;
  }
  // The claim's holder: a console monitor that holds the mutex gives way
  // within its next look; whoever keeps it longer is no monitor.
  const DWORD now = GetTickCount();
  if (!waiting_) {
    waiting_ = true;
    waitSince_ = now;
    news_.push_back("the mutex of " + port + " is held by another process: waiting for it to give way to the claim");
  }
  if (static_cast<DWORD>(now - waitSince_) < giveWayMs) return Taken::NotYet;
  waiting_ = false;
  news_.push_back("the mutex of " + port + " was not given back: the port is served by its claim, without it");
  said_.clear();
  return Taken::Yes;
}

bool PortToken::Outranked(const std::string& port) { return claim_ == Claim::None && ClaimedByAnother(port); }

void PortToken::Give() {
  if (held_) ReleaseMutex(mutex_.Get());
  held_ = false;
}

ServedBlock::Attach ServedBlock::TakeUp(const std::string& port, const ObjectNamespace& where,
                                        const ObjectNamespaces& ns) {
  HANDLE lock = CreateSemaphoreA(nullptr, 1, 1, nullptr);
  if (!lock) {
    Pass();
    return Attach::NoLock;
  }
  place_ = MonitorBlock(port, where);
  name_ = place_.block.name;
  raised_.Reset(BlockEvent(PlaceBeside(place_, BesideObject::RaisedEvent), ns));
  served_.Reset(BlockEvent(PlaceBeside(place_, BesideObject::ServedEvent), ns));
  SetUpServedEntry(entry_, name_, mapping_, lock, session_);
  SetUpStatusReader(reader_, entry_, private_);
  return Attach::Done;
}

bool ServedBlock::DropRaisedLeftSet() {
  if (!StaysSignalled(raised_.Get())) return false;
  raised_.Reset();
  return true;
}

void ServedBlock::Detach() {
  ClosePort();
  raised_.Reset();
  served_.Reset();
  entry_ = ComMemEntry{};
  reader_ = ComMemEntry{};
  private_.clear();
  Pass();
  token_.Give();
}

bool ServedBlock::OpenBuffer(const ObjectNamespaces& ns, BesideObject which, NamedMapping& out) const {
  const ObjectPlace place = PlaceBeside(place_, which);
  return ns.OpenMapping(place.ns, place.name, out);
}

void ServedBlock::LendScannerBuffer(NamedMapping& buffer, std::uint32_t declared) {
  HANDLE section = nullptr;
  std::uint8_t* view = nullptr;
  std::uint32_t size = 0;
  buffer.Take(section, view, size);
  reader_.ScnBuf.Own(section, view, std::min(declared, size));
}

void ServedBlock::PortOpened(CPort* port) {
  session_.port = port;
  session_.portOpen = 1;
  session_.rtsDone = 0;
  View().SetState(ST_PORT_OPEN);
}

void ServedBlock::ClosePort() {
  if (session_.portOpen) ClosePortDriver(entry_);
  session_.port = nullptr;
  session_.portOpen = 0;
}

}  // namespace kav::mon
