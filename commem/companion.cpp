// Checked access to the companion record (commem/companion.h).
#include "commem/companion.h"

#include <atomic>
#include <cstring>

#include "platform/win32.h"

namespace kav {

namespace {

constexpr std::uint32_t kRecordSize = sizeof(CompanionRecord);
// A Size above this is no record of any version: a small mapping grows by a
// few words a version, never to a page.
constexpr std::uint32_t kLargestRecord = 4096;

}  // namespace

std::uint32_t CompanionView::Word(std::uint32_t off) const {
  return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(base_ + off)).load(std::memory_order_acquire);
}

void CompanionView::SetWord(std::uint32_t off, std::uint32_t v) const {
  std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(base_ + off)).store(v, std::memory_order_release);
}

// A later version may only grow the record, so a larger Size is read as far
// as this version knows it: only the fields of this version are read, and
// the view (at least one record of this version) holds them all. A reader
// maps no more than it knows, so a later writer's Size lies past the view.
bool CompanionView::Valid() const {
  if (!*this) return false;
  const std::uint32_t size = Word(cofs::Size);
  return size >= kRecordSize && size <= kLargestRecord && Word(cofs::Version) >= kCompanionVersion;
}

bool CompanionView::Read(CompanionFacts& out) const {
  if (!Valid()) return false;
  CompanionFacts f;
  f.ProcessId = Word(cofs::ProcessId);
  f.LifeTick = Word(cofs::LifeTick);
  f.PostSeq = Word(cofs::PostSeq);
  f.Flags = Word(cofs::Flags);
  f.LastStatusTick = Word(cofs::LastStatusTick);
  for (std::size_t k = 0; k < VQL_REQUEST_KINDS; ++k)
    f.LastResult[k] = static_cast<std::int32_t>(Word(cofs::LastResult + 4 * static_cast<std::uint32_t>(k)));
  f.OpenError = Word(cofs::OpenError);
  std::memcpy(f.OpenReason, base_ + cofs::OpenReason, sizeof f.OpenReason);
  f.OpenReason[sizeof f.OpenReason - 1] = 0;  // the writer may be in the middle of it, or hostile
  out = f;
  return true;
}

std::uint32_t CompanionView::PostSeq() const { return Valid() ? Word(cofs::PostSeq) : 0; }

// Size and version are written last: a reader never takes a half-made record.
void CompanionView::Init(std::uint32_t processId, std::uint32_t postSeq) const {
  if (!*this) return;
  SetWord(cofs::Size, 0);
  std::memset(base_ + 4, 0, kRecordSize - 4);
  SetWord(cofs::ProcessId, processId);
  SetWord(cofs::PostSeq, postSeq);
  for (std::size_t k = 0; k < VQL_REQUEST_KINDS; ++k)
    SetWord(cofs::LastResult + 4 * static_cast<std::uint32_t>(k), static_cast<std::uint32_t>(VQL_RESULT_NONE));
  SetWord(cofs::LifeTick, GetTickCount());
  SetWord(cofs::Version, kCompanionVersion);
  SetWord(cofs::Size, kRecordSize);
}

void CompanionView::SetLifeTick(std::uint32_t tick) const {
  if (*this) SetWord(cofs::LifeTick, tick);
}
void CompanionView::SetPostSeq(std::uint32_t seq) const {
  if (*this) SetWord(cofs::PostSeq, seq);
}
void CompanionView::SetFlag(std::uint32_t flag, bool on) const {
  if (!*this) return;
  const std::uint32_t f = Word(cofs::Flags);
  SetWord(cofs::Flags, on ? (f | flag) : (f & ~flag));  // one writer: the monitor
}
void CompanionView::SetLastStatusTick(std::uint32_t tick) const {
  if (!*this) return;
  SetWord(cofs::LastStatusTick, tick);
  SetFlag(cflag::StatusSeen, true);
}
void CompanionView::SetLastResult(std::size_t kind, std::int32_t result) const {
  if (*this && kind < VQL_REQUEST_KINDS)
    SetWord(cofs::LastResult + 4 * static_cast<std::uint32_t>(kind), static_cast<std::uint32_t>(result));
}
void CompanionView::SetOpenFailure(std::uint32_t error, const char* reason) const {
  if (!*this) return;
  SetWord(cofs::OpenError, error);
  char text[VQL_OPEN_REASON_CHARS] = {};
  if (reason) std::strncpy(text, reason, sizeof text - 1);
  std::memcpy(base_ + cofs::OpenReason, text, sizeof text);
}

std::string CompanionName(const std::string& blockName) { return blockName + kCompanionSuffix; }

std::string PostingEventName(const std::string& blockName, std::uint32_t seq) {
  return CompanionName(blockName) + "." + std::to_string(seq);
}

int JudgeMonitor(const CompanionFacts& f, std::uint32_t now) {
  if (!(f.Flags & cflag::Serving)) return VQL_MONITOR_NONE;
  // An unsigned difference: the wrap of the tick counter does no harm. A tick
  // ahead of `now` (another thread renewed it just now) is no age at all.
  const std::uint32_t age = now - f.LifeTick;
  if (static_cast<std::int32_t>(age) < 0) return VQL_MONITOR_SERVES;
  return age > kLifeSignStaleMs ? VQL_MONITOR_GONE : VQL_MONITOR_SERVES;
}

std::string OpenFailureText(std::uint32_t error) {
  switch (error) {
    case ERROR_ACCESS_DENIED: return "access denied";
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return "no such port";
    case ERROR_SHARING_VIOLATION: return "the port is in use by another program";
    case ERROR_DEVICE_NOT_CONNECTED: return "the device is not connected";
    case ERROR_GEN_FAILURE: return "the device does not work";
    default: return "system error " + std::to_string(error);
  }
}

}  // namespace kav
