// What the monitor tells an event log: its start and stop, a port's printer
// lost and back, paper out and loaded, the cover opened and closed, a
// configuration it cannot use, a block it refuses. The workers and the exe
// report through this one small interface, so that the service writes the
// Application log (monitor/event_log.h) while the tests record what is said.
//
// Each kind is one message of the exe's message table (monitor/messages.mc):
// its id is the kind's number with the message's severity in the top two
// bits, as the message compiler makes it; the exe checks that both agree.
#pragma once

#include <cstdint>
#include <string>

namespace kav::mon {

enum class EventKind : std::uint16_t {
  Started = 1,
  Stopped,
  PrinterLost,
  PrinterBack,
  PaperOut,
  PaperLoaded,
  CoverOpen,
  CoverClosed,
  ConfigurationError,
  BlockRefused,
};
inline constexpr EventKind kEventKinds[] = {
    EventKind::Started,   EventKind::Stopped,     EventKind::PrinterLost, EventKind::PrinterBack,
    EventKind::PaperOut,  EventKind::PaperLoaded, EventKind::CoverOpen,   EventKind::CoverClosed,
    EventKind::ConfigurationError, EventKind::BlockRefused};

enum class EventLevel : std::uint8_t { Information = 1, Warning = 2, Error = 3 };  // the message severities

constexpr EventLevel LevelOf(EventKind k) {
  switch (k) {
    case EventKind::PrinterLost:
    case EventKind::PaperOut:
    case EventKind::CoverOpen:
    case EventKind::BlockRefused: return EventLevel::Warning;
    case EventKind::ConfigurationError: return EventLevel::Error;
    default: return EventLevel::Information;
  }
}

// The message's id in the exe's message table.
constexpr std::uint32_t EventMessageId(EventKind k) {
  return static_cast<std::uint32_t>(LevelOf(k)) << 30 | static_cast<std::uint32_t>(k);
}

// "printer lost", for logs and tests.
const char* EventName(EventKind k);

// Called from every worker's thread: an implementation is thread-safe.
// `where` is the port (for Started the ports served; empty for the monitor
// as a whole), `detail` what the message inserts after it (may be empty).
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void Report(EventKind kind, const std::string& where, const std::string& detail) = 0;
};

}  // namespace kav::mon
