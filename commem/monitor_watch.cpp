#include "commem/monitor_watch.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "commem/beside_block.h"
#include "platform/win32.h"

namespace kav {

namespace {

constexpr DWORD kLookAgainMs = 500;   // a block without a record is looked at again this often
constexpr DWORD kPollMs = 20;         // a monitor that signals nothing is looked at this often
constexpr DWORD kLifeCheckMs = 500;   // a wait on a posting looks at the life sign this often
constexpr std::uint32_t kRecordSize = sizeof(CompanionRecord);
// A current monitor publishes its record as it takes a block up, before it
// serves any request; one that has published none this long after the block
// was seen served, or that has served this process's arming without one, is
// an older one. Until then the record is looked for at every call, so that it
// is found as soon as it is there.
constexpr DWORD kTakeUpMs = 1000;

template <class T>
std::atomic_ref<T> Shared(T& field) {
  return std::atomic_ref<T>(field);
}

bool TimeToLook(ComMemEntry& e) {
  const DWORD now = GetTickCount();
  auto look = Shared(e.CompanionLookTick);
  const DWORD last = look.load();
  if (last != 0 && now - last < kLookAgainMs) return false;
  look.store(now ? now : 1);
  return true;
}

// The manual-reset event that ends this entry's waits, made by the first wait.
HANDLE CancelEvent(ComMemEntry& e) {
  auto slot = Shared(e.WaitCancel);
  if (HANDLE h = slot.load()) return h;
  HANDLE made = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!made) return nullptr;
  HANDLE expected = nullptr;
  if (slot.compare_exchange_strong(expected, made)) return made;
  CloseHandle(made);  // another thread made one first
  return expected;
}

// Keeps the count of the threads inside a wait for the length of one.
class WaiterCount {
 public:
  explicit WaiterCount(ComMemEntry& e) : n_(e.Waiters) { Shared(n_).fetch_add(1); }
  ~WaiterCount() { Shared(n_).fetch_sub(1); }
  WaiterCount(const WaiterCount&) = delete;
  WaiterCount& operator=(const WaiterCount&) = delete;

 private:
  LONG& n_;
};

bool Deleting(ComMemEntry& e) { return Shared(e.Deleting).load() != 0; }

// The companion record and its posting events may be in more than one
// place (commem/beside_block.h): each is tried in turn.
template <class Open>
HANDLE OpenWhereverMade(const std::vector<ObjectPlace>& places, Open open) {
  for (const ObjectPlace& place : places) {
    const std::string name = Win32Name(place);
    if (HANDLE h = name.empty() ? nullptr : open(name.c_str())) return h;
  }
  return nullptr;
}

// The posting event of `seq`, or null when the monitor made none or has let
// go of it already (the count moved on).
HANDLE OpenPostingEvent(const ComMemEntry& e, std::uint32_t seq) {
  return OpenWhereverMade(PlacesBeside(LibraryBlock(e.Name), BesideObject::PostingEvent, seq),
                          [](const char* name) { return OpenEventA(SYNCHRONIZE, FALSE, name); });
}

enum class Slice { Look, Posted, Cancelled, Failed };

Slice SliceEnd(DWORD r, DWORD cancelIndex) {
  if (r == WAIT_FAILED) return Slice::Failed;
  if (r == WAIT_OBJECT_0 + cancelIndex) return Slice::Cancelled;
  return cancelIndex == 1 && r == WAIT_OBJECT_0 ? Slice::Posted : Slice::Look;
}

// One slice of a wait: on the posting event of `seq` (when it opens) and the
// cancel, else on the cancel alone for a short poll. Either way the caller
// looks at the count again afterwards.
Slice WaitSlice(ComMemEntry& e, HANDLE cancel, bool haveSeq, std::uint32_t seq, DWORD remaining) {
  HANDLE posting = haveSeq ? OpenPostingEvent(e, seq) : nullptr;
  // The count may have moved on between its read and the open: then no wait.
  const bool moved = haveSeq && FindCompanion(e).PostSeq() != seq;
  if (!posting) {
    if (moved) return Slice::Look;
    return SliceEnd(WaitForMultipleObjects(1, &cancel, FALSE, std::min(remaining, kPollMs)), 0);
  }
  Slice end = Slice::Look;
  if (!moved) {
    const HANDLE both[2] = {posting, cancel};
    end = SliceEnd(WaitForMultipleObjects(2, both, FALSE, std::min(remaining, kLifeCheckMs)), 1);
  }
  CloseHandle(posting);
  return end;
}

// True while the block is served and its record has not been found for less
// than kTakeUpMs; the time starts again once the block is seen unserved.
bool TakingUp(ComMemEntry& e, bool served) {
  auto seen = Shared(e.ServedSeenTick);
  if (!served) {
    seen.store(0);
    return false;
  }
  const DWORD now = GetTickCount();
  DWORD first = seen.load();
  if (first == 0) {
    const DWORD mine = now ? now : 1;
    first = seen.compare_exchange_strong(first, mine) ? mine : first;  // whichever thread came first
  }
  return now - first < kTakeUpMs;
}

// The record, mapped once; without it, looked for when `lookNow` or when it
// is time to look again.
CompanionView MapCompanion(ComMemEntry& e, bool lookNow) {
  auto slot = Shared(e.Companion);
  if (std::uint8_t* v = slot.load()) return CompanionView(v, kRecordSize);
  // Also while the entry is deleted: the delete judges the holder of its port
  // by the record, and every thread that can map it here holds the entry,
  // so EndWatches, which waits for them all, lets go of what they mapped.
  if (!e.Name || !(TimeToLook(e) || lookNow)) return {};
  HANDLE h = OpenWhereverMade(PlacesBeside(LibraryBlock(e.Name), BesideObject::Companion),
                              [](const char* name) { return OpenFileMappingA(FILE_MAP_READ, FALSE, name); });
  if (!h) return {};
  // A section smaller than a record (somebody else's object of that name) does not map.
  auto* view = static_cast<std::uint8_t*>(MapViewOfFile(h, FILE_MAP_READ, 0, 0, kRecordSize));
  if (!view) {
    CloseHandle(h);
    return {};
  }
  std::uint8_t* expected = nullptr;
  if (slot.compare_exchange_strong(expected, view)) {
    // The handle is kept with the view: when the monitor dies, the record
    // keeps its name, and a monitor started again takes the same one up.
    Shared(e.CompanionSection).store(h);
    return CompanionView(view, kRecordSize);
  }
  UnmapViewOfFile(view);  // another thread mapped it first
  CloseHandle(h);
  return CompanionView(expected, kRecordSize);
}

}  // namespace

CompanionView FindCompanion(ComMemEntry& e) { return MapCompanion(e, false); }

// While a monitor is taking the block up it serves it, though what it
// publishes is not known yet: "silent" only once it had its time, or once it
// served a request with no record out.
int MonitorState(ComMemEntry& e, CompanionFacts* facts) {
  CompanionFacts f;
  const bool served = e.View().HasState(ST_SERVED);
  const bool takingUp = TakingUp(e, served && !Shared(e.Companion).load());
  if (!MapCompanion(e, takingUp).Read(f)) {
    if (!served) return VQL_MONITOR_NONE;
    return takingUp && !Shared(e.AsbArmed).load() ? VQL_MONITOR_SERVES : VQL_MONITOR_SILENT;
  }
  if (facts) *facts = f;
  const int judged = JudgeMonitor(f, GetTickCount());
  // A record whose monitor let go, while some other monitor serves the block.
  if (judged == VQL_MONITOR_NONE && served) return VQL_MONITOR_SILENT;
  return judged;
}

bool ServingMonitorGone(ComMemEntry& e) { return MonitorState(e) == VQL_MONITOR_GONE; }

// The posting count read first is the base; a record that turns up during
// the wait gives the base then. A posting that the application has not
// taken yet (ST_DATA_READY) is a change already there.
int WaitForPosting(ComMemEntry& e, std::uint32_t timeoutMs) {
  WaiterCount inside(e);
  HANDLE cancel = Deleting(e) ? nullptr : CancelEvent(e);
  if (Deleting(e)) return VQL_WAIT_CANCELLED;
  if (!cancel) return VQL_WAIT_FAILED;
  const BlockView v = e.View();
  const DWORD start = GetTickCount();
  bool haveSeq = false;
  bool eventLies = false;
  std::uint32_t seq = 0;
  for (;;) {
    if (ServingMonitorGone(e)) return VQL_WAIT_FAILED;
    if (v.HasState(ST_DATA_READY)) return VQL_WAIT_CHANGED;
    const CompanionView c = FindCompanion(e);
    if (c.Valid()) {
      if (haveSeq && c.PostSeq() != seq) return VQL_WAIT_CHANGED;
      if (!haveSeq) seq = c.PostSeq();
      haveSeq = true;
    }
    const DWORD spent = GetTickCount() - start;
    if (timeoutMs != INFINITE && spent >= timeoutMs) return VQL_WAIT_TIMED_OUT;
    const DWORD remaining = timeoutMs == INFINITE ? INFINITE : timeoutMs - spent;
    const Slice end = WaitSlice(e, cancel, haveSeq && !eventLies, seq, remaining);
    if (end == Slice::Failed) return VQL_WAIT_FAILED;
    if (end == Slice::Cancelled || Deleting(e)) return VQL_WAIT_CANCELLED;
    // The monitor sets a count's event only after the count moved on: one
    // that is set while the count stays is not its own (made first by
    // somebody else, and set), and would wake this wait at once, again and
    // again. The rest of the wait polls.
    if (end == Slice::Posted && FindCompanion(e).PostSeq() == seq) eventLies = true;
  }
}

// Waiters counts every thread that holds the entry (interface/entry_list.h:
// any export, a wait for a posting among them), so none is left reading the
// block or the record when they go.
void EndWatches(ComMemEntry& e) {
  Shared(e.Deleting).store(1);
  if (HANDLE cancel = Shared(e.WaitCancel).load()) SetEvent(cancel);
  while (Shared(e.Waiters).load() != 0) Sleep(1);
  if (HANDLE cancel = Shared(e.WaitCancel).exchange(nullptr)) CloseHandle(cancel);
  if (std::uint8_t* view = Shared(e.Companion).exchange(nullptr)) UnmapViewOfFile(view);
  if (HANDLE section = Shared(e.CompanionSection).exchange(nullptr)) CloseHandle(section);
}

}  // namespace kav
