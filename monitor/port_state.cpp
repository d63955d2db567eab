// The state is read off the snapshot in the order of PortState: what the
// monitor itself knows about the port first (another monitor, no block, no
// status), then what the printer's record says, decoded by the block's
// meanings as the metrics decode it. A record without known meanings says
// nothing beyond "on line": the port shows the printer ready.
#include "monitor/port_state.h"

#include "monitor/metrics.h"

namespace kav::mon {

PortState PortStateOf(const PortSnapshot& p) {
  if (!p.exclusive) return PortState::OtherMonitor;
  if (!p.served) return PortState::NoBlock;
  if (p.offline) return PortState::OffLine;
  if (!p.statusAvailable) return p.lost || !p.portOpen ? PortState::Lost : PortState::WaitingForStatus;
  KavStatus s;
  if (!DecodeRecord(p.meanings, p.record, s)) return PortState::OnLine;
  if (s.coverOpen == KAV_YES) return PortState::CoverOpen;
  if (s.paper == KAV_PAPER_OUT) return PortState::PaperOut;
  if (s.error != KAV_UNKNOWN && s.error != KAV_ERROR_NONE) return PortState::Error;
  if (s.online == KAV_NO) return PortState::OffLine;
  if (s.paper == KAV_PAPER_NEAR_END) return PortState::PaperNearEnd;
  return PortState::OnLine;
}

const char* StateWords(PortState s) {
  switch (s) {
    case PortState::CoverOpen: return "cover open";
    case PortState::PaperOut: return "paper out";
    case PortState::Error: return "error";
    case PortState::OffLine: return "off line";
    case PortState::Lost: return "lost";
    case PortState::PaperNearEnd: return "paper near end";
    case PortState::OnLine: return "on line";
    case PortState::WaitingForStatus: return "waiting for status";
    case PortState::NoBlock: return "not served";
    case PortState::OtherMonitor: return "other monitor";
  }
  return "unknown";
}

StateColour ColourOf(PortState s) {
  switch (s) {
    case PortState::OnLine: return StateColour::Green;
    case PortState::PaperNearEnd:
    case PortState::WaitingForStatus: return StateColour::Amber;
    case PortState::NoBlock:
    case PortState::OtherMonitor: return StateColour::Grey;
    default: return StateColour::Red;
  }
}

const char* ColourName(StateColour c) {
  switch (c) {
    case StateColour::Green: return "green";
    case StateColour::Amber: return "amber";
    case StateColour::Red: return "red";
    case StateColour::Grey: return "grey";
  }
  return "grey";
}

void PortHistory::Note(PortState state, std::uint32_t tick, std::uint64_t losses, const std::string& lossReason) {
  clockMs_ = Empty() ? tick : MsAt(tick);
  lastTick_ = tick;
  if (losses != losses_) {
    losses_ = losses;
    failure_ = PortFailure{true, lossReason, clockMs_};
  }
  if (!changes_.empty() && changes_.back().state == state) return;
  // A loss counted since the last change is what this one to Lost is about.
  const bool why = state == PortState::Lost && failure_.happened &&
                   (changes_.empty() || failure_.atMs >= changes_.back().atMs);
  changes_.push_back(StateChange{state, clockMs_, why ? failure_.reason : std::string()});
  if (changes_.size() > kKept) changes_.pop_front();
}

std::uint64_t PortHistory::MsAt(std::uint32_t tick) const {
  const auto ahead = static_cast<std::int32_t>(tick - lastTick_);
  return ahead > 0 ? clockMs_ + static_cast<std::uint64_t>(ahead) : clockMs_;
}

}  // namespace kav::mon
