// The simulated event log: a source is a handle naming it, and a report is
// kept as it was given, so that a test reads back exactly what a real log
// would have been handed (its type, message id and insert strings).
#include <vector>

#include "sim/internal.h"
#include "sim/sim.h"
#include "sim/sim_event_log.h"

namespace sim {
namespace {

struct EventSource : Object {
  const char* Kind() const override { return "event source"; }
  std::string name;
};

std::vector<ReportedEvent>& Reported() {
  static auto* reported = [] {
    auto* r = new std::vector<ReportedEvent>;
    OnReset([] {
      Guard g(Mutex());
      Reported().clear();
    });
    return r;
  }();
  return *reported;
}

}  // namespace

std::vector<ReportedEvent> ReportedEvents() {
  Guard g(Mutex());
  return Reported();
}

}  // namespace sim

using namespace sim;

HANDLE RegisterEventSourceA(LPCSTR server, LPCSTR source) {
  if (Fault("RegisterEventSourceA")) return nullptr;
  if (server || !source || !*source) {  // only this machine's log is simulated
    Fail(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  Reported();  // the list exists before the first reset that must clear it
  auto s = std::make_shared<EventSource>();
  s->name = source;
  return AddHandle(std::move(s));
}

BOOL ReportEventA(HANDLE log, WORD type, WORD category, DWORD id, PSID, WORD count, DWORD dataSize, LPCSTR* strings,
                  LPVOID data) {
  if (Fault("ReportEventA")) return FALSE;
  auto source = FindHandleAs<EventSource>(log);
  if (!source || (count && !strings) || (dataSize && !data)) return Fail(ERROR_INVALID_PARAMETER);
  ReportedEvent e{source->name, type, category, id, {}};
  for (WORD i = 0; i < count; ++i) {
    if (!strings[i]) return Fail(ERROR_INVALID_PARAMETER);
    e.strings.emplace_back(strings[i]);
  }
  Guard g(Mutex());
  Reported().push_back(std::move(e));
  return TRUE;
}

BOOL DeregisterEventSource(HANDLE log) {
  if (!FindHandleAs<EventSource>(log)) return Fail(ERROR_INVALID_HANDLE);
  RemoveHandle(log);
  return TRUE;
}
