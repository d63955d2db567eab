// The exports beyond the fourteen: what is known of a port and its monitor
// (VQLGetPortInfo), and the wait for the monitor's next posting
// (VQLWaitStatusChange). Both read the monitor's companion record through
// commem/monitor_watch.h; neither changes the block.
#include <algorithm>
#include <cstring>

#include "KavLoif.h"
#include "base/platform_id.h"
#include "commem/monitor_watch.h"
#include "interface/entry_list.h"
#include "platform/win32.h"

using namespace kav;

namespace {

// The caller's struct must hold at least its size, version and monitor fields.
constexpr unsigned kInfoMinSize = offsetof(VQL_PORT_INFO, monitorProcessId);

std::uint32_t AgeAt(std::uint32_t now, std::uint32_t tick) {
  const std::uint32_t age = now - tick;
  return static_cast<std::int32_t>(age) < 0 ? 0 : age;  // renewed after `now` was read
}

void FillUnknown(VQL_PORT_INFO& out) {
  out.lifeSignAgeMs = VQL_AGE_UNKNOWN;
  out.statusAgeMs = VQL_AGE_UNKNOWN;
  out.printerAnswers = -1;
  for (int& r : out.lastResult) r = VQL_RESULT_NONE;
}

// 1 or 0 once the monitor asked the printer since it took the block up, -1
// before (a monitor that does not say whether it asked: -1 unless it answered).
int PrinterAnswers(std::uint32_t flags) {
  if (flags & cflag::PrinterAnswers) return 1;
  return (flags & cflag::AnswerKnown) ? 0 : -1;
}

void FillFromRecord(const CompanionFacts& f, VQL_PORT_INFO& out) {
  const std::uint32_t now = GetTickCount();
  out.monitorProcessId = f.ProcessId;
  out.lifeSignAgeMs = AgeAt(now, f.LifeTick);
  if (out.monitor == VQL_MONITOR_SERVES) out.printerAnswers = PrinterAnswers(f.Flags);
  if (f.Flags & cflag::StatusSeen) out.statusAgeMs = AgeAt(now, f.LastStatusTick);
  std::copy(std::begin(f.LastResult), std::end(f.LastResult), out.lastResult);
  out.openError = f.OpenError;
  std::memcpy(out.openReason, f.OpenReason, sizeof out.openReason);
}

}  // namespace

extern "C" {

int VQLAPI VQLGetPortInfo(const char* port, VQL_PORT_INFO* info) {
  if (!info || info->size < kInfoMinSize) return VQL_ERR_FAILED;
  EntryHold e = HoldPortEntry(port);
  if (!e) return VQL_ERR_FAILED;
  VQL_PORT_INFO out{};
  const unsigned size = std::min<unsigned>(info->size, sizeof out);
  out.size = info->size;
  out.version = VQL_PORT_INFO_VERSION;
  out.monitor = VQL_MONITOR_NONE;
  FillUnknown(out);
  if (IsWindowsNT()) {
    CompanionFacts facts;
    out.monitor = MonitorState(*e);  // first: while a monitor takes the block up it finds the record
    if (FindCompanion(*e).Read(facts)) FillFromRecord(facts, out);
  }
  std::memcpy(info, &out, size);
  return VQL_OK;
}

int VQLAPI VQLWaitStatusChange(const char* port, unsigned int timeoutMs) {
  if (!IsWindowsNT()) return VQL_WAIT_FAILED;  // no monitor posts there
  EntryHold e = HoldPortEntry(port);
  if (!e) return VQL_WAIT_FAILED;
  return WaitForPosting(*e, timeoutMs);
}

}  // extern "C"
