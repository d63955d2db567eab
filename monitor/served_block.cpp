#include "monitor/served_block.h"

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

// The served entry over the monitor's view of the block. The view, the
// mapping and the lock stay the served block's: the entry only names them
// for the engine.
ComMemEntry ServedEntry(const std::string& name, const NamedMapping& mapping, HANDLE lock) {
  ComMemEntry e{};
  e.Name = name.c_str();
  e.Block = mapping.View();
  e.ViewSize = mapping.Size();
  e.Lock = lock;
  e.RecordSize = RecordSizeOf(e.View());
  return e;
}

// The status reader's entry over `copy`, a copy of the served block: its
// name and sizes, no handle and no driver.
ComMemEntry StatusReaderEntry(const ComMemEntry& served, std::vector<std::uint8_t>& copy) {
  copy.assign(served.Block, served.Block + served.ViewSize);
  ComMemEntry r{};
  r.Name = served.Name;
  r.Block = copy.data();
  r.ViewSize = served.ViewSize;
  r.RecordSize = served.RecordSize;
  return r;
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

ServedBlock::Attach ServedBlock::TakeUp(const std::string& port, const ObjectNamespace& where) {
  lock_.Reset(CreateSemaphoreA(nullptr, 1, 1, nullptr));
  if (!lock_) {
    Pass();
    return Attach::NoLock;
  }
  place_ = MonitorBlock(port, where);
  name_ = place_.block.name;
  raised_.Reset(CreateBlockEvent(PlaceBeside(place_, BesideObject::RaisedEvent)));
  served_.Reset(CreateBlockEvent(PlaceBeside(place_, BesideObject::ServedEvent)));
  entry_ = ServedEntry(name_, mapping_, lock_.Get());
  reader_ = StatusReaderEntry(entry_, private_);
  return Attach::Done;
}

void ServedBlock::Detach() {
  ClosePort();
  raised_.Reset();
  served_.Reset();
  lock_.Reset();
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

ComMemEntry& ServedBlock::ReaderOverPort() {
  reader_.Port = entry_.Port;
  reader_.PortOpen = entry_.PortOpen;
  return reader_;
}

void ServedBlock::LendScannerBuffer(std::uint8_t* data, std::uint32_t size) {
  reader_.ScnBuf = data;
  reader_.ScnBufSize = data ? size : 0;
}

void ServedBlock::PortOpened(CPort* port) {
  entry_.Port = port;
  entry_.PortOpen = 1;
  entry_.RtsDone = 0;
  View().SetState(ST_PORT_OPEN);
}

void ServedBlock::ClosePort() {
  if (entry_.PortOpen) ClosePortDriver(entry_);
  entry_.Port = nullptr;
  entry_.PortOpen = 0;
}

}  // namespace kav::mon
