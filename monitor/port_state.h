// A port's state as a person reads it (the status page's words and colour),
// and the last changes of it. The state is a function of one snapshot; the
// history is kept beside the worker's snapshot slot and fed by every
// snapshot the worker publishes, so that a change between two looks at the
// page is not lost and the worker itself keeps nothing for the page.
//
// Times are the workers' ticks (GetTickCount), carried on in 64 bits from
// one published snapshot to the next, so that a state older than the 49.7
// days of the 32-bit counter keeps its true age.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

namespace kav::mon {

struct PortSnapshot;

// Most pressing first, where the printer reports several at once.
enum class PortState : std::uint8_t {
  CoverOpen,
  PaperOut,
  Error,
  OffLine,       // the printer or the port shows it not ready
  Lost,          // the port does not open or the printer does not answer
  PaperNearEnd,
  OnLine,
  WaitingForStatus,  // a block is served, the printer has not answered yet
  NoBlock,           // no application has created the port's block
  OtherMonitor,      // another monitor serves the port
};

enum class StateColour : std::uint8_t { Green, Amber, Red, Grey };

PortState PortStateOf(const PortSnapshot& p);
const char* StateWords(PortState s);  // "on line", "paper out", ...
StateColour ColourOf(PortState s);
const char* ColourName(StateColour c);  // "green", "amber", "red", "grey"

struct StateChange {
  PortState state = PortState::WaitingForStatus;
  std::uint64_t atMs = 0;  // on the history's clock
  std::string reason;      // why the printer was lost, for a change to Lost
};

struct PortFailure {
  bool happened = false;
  std::string reason;  // as the worker said it: "the printer fell silent"
  std::uint64_t atMs = 0;
};

class PortHistory {
 public:
  static constexpr std::size_t kKept = 8;

  // One published snapshot's state, at its tick. `losses` is the worker's
  // count of losses and `lossReason` the reason of the last one: a new count
  // is a new failure.
  void Note(PortState state, std::uint32_t tick, std::uint64_t losses, const std::string& lossReason);

  bool Empty() const { return changes_.empty(); }
  // Oldest first; the last one is the current state, begun at its atMs.
  const std::deque<StateChange>& Changes() const { return changes_; }
  // The last failure since the monitor started.
  const PortFailure& LastFailure() const { return failure_; }
  // `tick` (taken at or after the last Note) on the history's clock; a tick
  // from before the last Note counts as that Note's.
  std::uint64_t MsAt(std::uint32_t tick) const;

 private:
  std::deque<StateChange> changes_;
  PortFailure failure_;
  std::uint64_t losses_ = 0;
  std::uint64_t clockMs_ = 0;
  std::uint32_t lastTick_ = 0;
};

}  // namespace kav::mon
