// The event sink of the service: each event goes to the Application log
// under the service's event source (monitor/service_setup.h), as the message
// of the exe's message table with the port and the detail as its two
// inserts. A log that does not open, or a report it refuses, is counted and
// otherwise dropped: the monitor serves its printers whatever the log does.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "monitor/event_sink.h"
#include "platform/win32.h"

namespace kav::mon {

class EventLog final : public EventSink {
 public:
  // Told of every report's outcome (0, or the error), on the reporting thread.
  using OutcomeFn = std::function<void(EventKind kind, const std::string& where, DWORD error)>;

  explicit EventLog(OutcomeFn outcome = nullptr);
  ~EventLog() override;
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  void Report(EventKind kind, const std::string& where, const std::string& detail) override;
  std::uint32_t Failures() const { return failures_.load(); }

 private:
  HANDLE source_ = nullptr;
  DWORD openError_ = 0;
  OutcomeFn outcome_;
  std::atomic<std::uint32_t> failures_{0};
};

// The event log's type for an event of this level.
WORD EventLogType(EventLevel level);

}  // namespace kav::mon
