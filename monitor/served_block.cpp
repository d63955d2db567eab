#include "monitor/served_block.h"

#include <algorithm>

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
  if (place.ns.kind == ObjectNamespace::Kind::Session) return ns.OpenEvent(place.ns, place.name);
  return CreateBlockEvent(place);
}

// An auto-reset event gives a signal once; one that is still signalled
// after a signal was taken is manual-reset and left set, and would wake
// every wait at once.
bool StaysSignalled(HANDLE event) {
  return event && WaitForSingleObject(event, 0) == WAIT_OBJECT_0 && WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
}

}  // namespace

PortToken::Taken PortToken::Take(const std::string& port) {
  if (!mutex_) mutex_.Reset(CreateMutexA(nullptr, FALSE, (kMonitorMutexPrefix + port).c_str()));
  const DWORD w = mutex_ ? WaitForSingleObject(mutex_.Get(), 0) : WAIT_FAILED;
  if (w == WAIT_TIMEOUT) return Taken::ByAnother;
  if (w != WAIT_OBJECT_0 && w != WAIT_ABANDONED) return Taken::NotYet;
  held_ = true;
  return Taken::Yes;
}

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
