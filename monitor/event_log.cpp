// The Application log through advapi32's three event log calls; the source
// is registered once per sink and shared by every worker's thread (the calls
// are thread-safe).
#include "monitor/event_log.h"

#include "monitor/service_setup.h"

namespace kav::mon {

const char* EventName(EventKind k) {
  switch (k) {
    case EventKind::Started: return "started";
    case EventKind::Stopped: return "stopped";
    case EventKind::PrinterLost: return "printer lost";
    case EventKind::PrinterBack: return "printer back";
    case EventKind::PaperOut: return "paper out";
    case EventKind::PaperLoaded: return "paper loaded";
    case EventKind::CoverOpen: return "cover open";
    case EventKind::CoverClosed: return "cover closed";
    case EventKind::ConfigurationError: return "configuration error";
    case EventKind::BlockRefused: return "block refused";
  }
  // A value outside the enumerators, such as a cast number, ends here, so callers never get a null
  // pointer.
  return "event";
}

WORD EventLogType(EventLevel level) {
  switch (level) {
    case EventLevel::Error: return EVENTLOG_ERROR_TYPE;
    case EventLevel::Warning: return EVENTLOG_WARNING_TYPE;
    default: return EVENTLOG_INFORMATION_TYPE;
  }
}

EventLog::EventLog(OutcomeFn outcome) : outcome_(std::move(outcome)) {
  source_ = RegisterEventSourceA(nullptr, kEventSource);
  if (!source_) openError_ = GetLastError() ? GetLastError() : ERROR_INVALID_HANDLE;
}

EventLog::~EventLog() {
  if (source_) DeregisterEventSource(source_);
}

void EventLog::Report(EventKind kind, const std::string& where, const std::string& detail) {
  // Without a source, the constructor's error stands for every report. With one, openError_ is 0
  // and only a refused report changes it.
  DWORD error = openError_;
  if (source_) {
    LPCSTR strings[] = {where.c_str(), detail.c_str()};
    // The count of 2 must match the strings array: the port is the first insert, the detail the
    // second.
    if (!ReportEventA(source_, EventLogType(LevelOf(kind)), 0, EventMessageId(kind), nullptr, 2, 0, strings,
                      nullptr))
      error = GetLastError();
  }
  if (error) ++failures_;
  if (outcome_) outcome_(kind, where, error);
}

}  // namespace kav::mon
