// The fourteen exports. Each finds its port's entry, runs the busy check where
// it applies, and sends the request down one of the two paths: to the monitor
// through the block on Windows NT, or over a port driver in this process.
#include <cstring>
#include <new>

#include "KavLoif.h"
#include "base/platform_id.h"
#include "commem/block_build.h"
#include "commem/block_events.h"
#include "commem/entry_lock.h"
#include "commem/handoff.h"
#include "commem/monitor_watch.h"
#include "commem/name_length.h"
#include "commem/request_lock.h"
#include "engine/direct.h"
#include "engine/port_session.h"
#include "interface/entry_list.h"
#include "platform/win32.h"
#include "port/port_names.h"

using namespace kav;

namespace {

constexpr std::size_t kMaxBlockName = VQL_MAX_BLOCK_NAME;
constexpr unsigned kMaxScannerBuffer = VQL_MAX_SCANNER_BUFFER;

// The waits of VQLDeleteComMemory.
constexpr DWORD kDeleteBusyPollMs = 500;  // while another party holds the port, looks again this often
constexpr DWORD kDeleteBusyLimitMs = 5000;  // ...for at most this long: a holder that died never lets go
constexpr DWORD kDetachLimitMs = 5000;    // NT: the monitor has this long to answer the detach request...
constexpr DWORD kDetachPollMs = 10;       // ...and is looked at this often meanwhile
constexpr DWORD kDeleteEndPauseMs = 100;  // every deletion ends with this pause, after all its other waits

std::uint8_t* Record(void* p) { return static_cast<std::uint8_t*>(p); }

// One zero-filled global-heap allocation holds the entry, its port session
// behind it and then the block's name and the caller's tag text with their
// terminators: one allocation to fail, and one to free.
constexpr std::size_t kSessionAt =
    (sizeof(ComMemEntry) + alignof(PortSession) - 1) / alignof(PortSession) * alignof(PortSession);
constexpr std::size_t kTextsAt = kSessionAt + sizeof(PortSession);

// The entry was placed at the start of its allocation.
void DestroyEntry(ComMemEntry* e) {
  SessionOf(*e).~PortSession();
  e->~ComMemEntry();
  GlobalFree(e);
}

// A direct exchange on a port that another party holds: -2, or -1 when that
// party is a monitor that died holding it (nobody will let go of it).
int BusyResult(ComMemEntry& e) {
  return IsWindowsNT() && ServingMonitorGone(e) ? VQL_ERR_FAILED : VQL_ERR_UNAVAILABLE;
}

}  // namespace

extern "C" {

// The caller's tag is neither kept nor read: nothing in the library or the
// monitor has a use for it.
int VQLAPI VQLCreateComMemory(const char* name, [[maybe_unused]] const char* tag, unsigned short monitorInterval,
                              const unsigned char* rtsScript, const unsigned char* statusScript,
                              const unsigned char* preludeScript, const unsigned char* bitMap,
                              const unsigned char* cancelScript, unsigned short extAreaLength) {
  if (!name) return VQL_CREATE_FAILED;
  const std::size_t nameLen = BoundedLength(name, kMaxBlockName);
  if (nameLen == 0 || nameLen > kMaxBlockName) return VQL_CREATE_FAILED;
  if (FindEntry(name)) return VQL_CREATE_EXISTS;

  BlockScripts scripts{rtsScript, statusScript, preludeScript, bitMap, cancelScript, extAreaLength};
  BlockLayout layout;
  if (!PlanBlock(scripts, layout)) return VQL_CREATE_FAILED;
  // The requesters' mutex comes first: the block is cleared only while it is
  // held, so that another process's request in flight is not wiped out.
  HANDLE requests = CreateRequestMutex(name);
  if (!requests) return VQL_CREATE_NO_MEMORY;
  MappedBlock block;
  if (!BuildBlock(name, monitorInterval, scripts, layout, requests, block)) {
    CloseHandle(requests);
    return VQL_CREATE_FAILED;
  }

  auto* raw = static_cast<std::uint8_t*>(GlobalAlloc(GMEM_ZEROINIT, kTextsAt + nameLen + 1));
  HANDLE lock = raw ? CreateSemaphoreA(nullptr, 1, 1, nullptr) : nullptr;
  if (!raw || !lock) {
    // An entry without its locks could not keep its port's operations, or
    // its requests to the monitor, apart.
    if (raw) GlobalFree(raw);
    UnmapViewOfFile(block.View);
    CloseHandle(block.Mapping);
    CloseHandle(requests);
    return VQL_CREATE_NO_MEMORY;
  }
  auto* e = new (raw) ComMemEntry{};
  auto* session = new (raw + kSessionAt) PortSession{};
  char* text = reinterpret_cast<char*>(raw + kTextsAt);
  std::memcpy(text, name, nameLen + 1);
  e->Name = text;
  e->Mapping.Own(block.Mapping, block.View, layout.Total);
  e->Block = block.View;
  e->ViewSize = layout.Total;
  e->RecordSize = layout.RecordSize;
  e->Holder = session;
  e->Lock.Reset(lock);
  e->RequestMutex.Reset(requests);
  const BlockPlace place = LibraryBlock(e->Name);
  e->RaisedEvent.Reset(CreateBlockEvent(PlaceBeside(place, BesideObject::RaisedEvent)));
  e->ServedEvent.Reset(CreateBlockEvent(PlaceBeside(place, BesideObject::ServedEvent)));
  AppendEntry(e);
  return VQL_OK;
}

void VQLAPI VQLDeleteComMemory(const char* name) {
  // From here on no export takes the entry up; those in it already (a wait
  // for a posting returns at once) are waited for before anything goes.
  ComMemEntry* e = BeginDelete(name);
  if (!e) return;
  // Judged before the watches end: they let go of the monitor's record.
  const bool holderGone = IsWindowsNT() && ServingMonitorGone(*e);
  EndWatches(*e);  // a thread waiting for a posting returns at once
  const BlockView v = e->View();
  const DWORD busySince = GetTickCount();
  while (CheckBusy(*e) != 0 && !holderGone && GetTickCount() - busySince < kDeleteBusyLimitMs) {
    v.SetState(ST_DELETING);
    Sleep(kDeleteBusyPollMs);
  }
  if (SessionOf(*e).portOpen) ClosePortDriver(*e);
  if (IsWindowsNT()) {
    v.RaiseRequest(REQ_DETACH);
    const DWORD start = GetTickCount();
    while (v.HasRequest(REQ_DETACH) && GetTickCount() - start < kDetachLimitMs) Sleep(kDetachPollMs);
  }
  // The entry's buffers, mapping, locks and events close with it.
  UnlinkEntry(e);
  DestroyEntry(e);
  Sleep(kDeleteEndPauseMs);
}

int VQLAPI VQLGetStatus(const char* port, int /*reserved*/, void* record) {
  EntryHold e = HoldPortEntry(port);
  if (!e || !record) return VQL_ERR_FAILED;
  // Status that nobody watches any more is no status (VQLGetPortInfo says why).
  if (IsWindowsNT() && ServingMonitorGone(*e)) return VQL_ERR_FAILED;
  if (CheckBusy(*e) != 0) return CopyPostedStatus(*e, Record(record));
  if (e->View().HasState(ST_DATA_READY)) CopyPostedStatus(*e, Record(record));
  return IsWindowsNT() ? HandOffGetStatus(*e, Record(record)) : DirectGetStatus(port, *e, Record(record));
}

int VQLAPI VQLGetRTSOffline(const char* port, int /*reserved*/, void* record) {
  EntryHold e = HoldPortEntry(port);
  if (!e || !record) return VQL_ERR_FAILED;
  return IsWindowsNT() ? HandOffGetRtsOffline(*e, Record(record)) : DirectGetRTSOffline(port, *e, Record(record));
}

int VQLAPI VQLDirectIO(const char* port, unsigned char sendCount, const unsigned char* sendData,
                       unsigned char* recvCount, unsigned char* recvBuffer, unsigned int timeoutMs,
                       int untilZero) {
  EntryHold e = HoldPortEntry(port);
  if (!e) return VQL_ERR_FAILED;
  if (CheckBusy(*e) != 0) return BusyResult(*e);
  if (IsWindowsNT()) return HandOffDirectIO(*e, sendCount, sendData, recvCount, recvBuffer, timeoutMs, untilZero);
  return DirectIO(*e, port, sendCount, sendData, recvCount, recvBuffer, timeoutMs, untilZero);
}

int VQLAPI VQLDirectIOEx(const char* port, unsigned int sendCount, const unsigned char* sendData,
                         unsigned int* recvCount, unsigned char* recvBuffer, unsigned int timeoutMs,
                         int untilZero, unsigned char skipPrelude) {
  EntryHold e = HoldPortEntry(port);
  if (!e) return VQL_ERR_FAILED;
  if (CheckBusy(*e) != 0) return BusyResult(*e);
  if (IsWindowsNT())
    return HandOffDirectIOEx(*e, port, sendCount, sendData, recvCount, recvBuffer, timeoutMs, untilZero,
                             skipPrelude);
  return DirectIOEx(*e, port, sendCount, sendData, recvCount, recvBuffer, timeoutMs, untilZero, skipPrelude);
}

int VQLAPI VQLResetPrinter(const char* port) {
  EntryHold e = HoldPortEntry(port);
  if (!e) return VQL_ERR_FAILED;
  if (CheckBusy(*e) != 0 && !IsWindowsNT()) {
    // The party that holds the port clears the bit when it may be used again.
    const BlockView v = e->View();
    v.RaiseRequest(REQ_RELEASE_PORT);
    while (v.HasRequest(REQ_RELEASE_PORT)) Sleep(1);
    if (std::strstr(port, kParallelPrefix)) return VQL_OK;
  }
  return IsWindowsNT() ? HandOffReset(*e) : DirectReset(*e, port);
}

int VQLAPI VQLCancelError(const char* port) {
  EntryHold e = HoldPortEntry(port);
  if (!e) return VQL_ERR_FAILED;
  // On the in-process path a port held by another party has its error
  // cancelled by that party.
  if (CheckBusy(*e) != 0 || IsWindowsNT()) return HandOffCancel(*e);
  return DirectCancelError(*e, port);
}

void VQLAPI VQLReqEnableASB(const char* port) {
  if (EntryHold e = HoldPortEntry(port)) e->AsbArmed = 0;
}

void VQLAPI VQLSetPrnMonInterval(const char* name, int interval) {
  if (EntryHold e = HoldEntry(name)) e->View().SetU16(ofs::MonitorInterval, static_cast<std::uint16_t>(interval));
}

void VQLAPI VQLSetReadWaitTimeOut(const char* name, int timeout) {
  if (EntryHold e = HoldEntry(name)) e->View().SetU16(ofs::ReadWaitTimeout, static_cast<std::uint16_t>(timeout));
}

// The three scanner-buffer calls hold the entry's Lock, as the in-process
// transfer that writes into the buffer does: threads of one process that use
// them on one block at once neither lose a buffer nor release one twice, and
// no transfer writes into a buffer that is being let go.
int VQLAPI VQLGetScnMemAddr(const char* port, unsigned char** address, unsigned int* count) {
  EntryHold e = HoldPortEntry(port);
  if (!e) return 0;
  EntryLock lock(*e);
  if (!lock.Held()) return 0;
  const BlockView v = e->View();
  // The count never claims more than the buffer this process mapped.
  auto length = [&] {
    const std::uint32_t n = v.U32(ofs::ScnDataLength);
    return e->ScnBuf ? (n < e->ScnBuf.Size() ? n : e->ScnBuf.Size()) : n;
  };
  if (!IsWindowsNT() || v.HasState(ST_SCN_READY)) {
    if (address) *address = e->ScnBuf.View();
    if (count) *count = length();
    if (IsWindowsNT()) v.ClearState(ST_SCN_READY);
  } else if (count) {
    *count = 0;
  }
  return 1;
}

int VQLAPI VQLSCNCreateComMem(const char* port, unsigned int size) {
  // A size that no 32-bit process could map is refused before anything
  // changes, on both word sizes: a 64-bit process would otherwise make and
  // clear gigabytes before it returned.
  if (size > kMaxScannerBuffer) return 0;
  EntryHold e = HoldPortEntry(port);
  if (!e) return 0;
  EntryLock lock(*e);
  if (!lock.Held()) return 0;
  const BlockView v = e->View();
  v.SetU32(ofs::ScnBufferSize, 0);
  v.SetU32(ofs::ScnDataLength, 0);
  e->ScnBuf.Close();  // a second create replaces the first buffer
  HANDLE section = nullptr;
  std::uint8_t* view = nullptr;
  if (!CreateAuxBuffer(port, size, AuxKind::Scanner, section, view)) return 0;
  e->ScnBuf.Own(section, view, size);
  v.SetU32(ofs::ScnBufferSize, size);
  return 1;
}

void VQLAPI VQLSCNDeleteComMem(const char* port) {
  EntryHold e = HoldPortEntry(port);
  if (!e) return;
  EntryLock lock(*e);
  if (lock.Held()) e->ScnBuf.Close();
}

}  // extern "C"
