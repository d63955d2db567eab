// What a worker tells the metrics endpoint: a copy of its port's facts, taken
// on the worker's own thread between passes, so that the endpoint never
// touches the block or the port and never waits for a worker that talks to
// the printer. Here too is the one decision of which meanings a block's
// record has, which the metrics and the event log both decode by.
#include <algorithm>

#include "KavLoifProfile.h"
#include "monitor/port_worker.h"

namespace kav::mon {
namespace {

// The stock profiles, compiled once.
const std::vector<profile::Compiled>& StockProfilesCompiled() {
  static const std::vector<profile::Compiled> all = [] {
    std::vector<profile::Compiled> out;
    for (const profile::StockProfile& p : profile::StockProfiles()) {
      profile::Compiled c;
      std::vector<profile::Diagnostic> errors;
      if (profile::CompileText(p.text, c, errors)) out.push_back(std::move(c));
    }
    return out;
  }();
  return all;
}

// The bytes at the block's offset `field` are `want`, within the view.
bool Holds(const BlockView& v, std::uint32_t field, const std::vector<std::uint8_t>& want) {
  const Area a = v.At(v.U16(field), static_cast<std::uint32_t>(want.size()));
  return a && !want.empty() && std::equal(want.begin(), want.end(), a.data);
}

// What fills the record: the real-time status and status scripts and the
// bit-map table (each begins with its length, so equal bytes are equal wholes).
bool FillsRecordAs(const BlockView& v, const std::vector<std::uint8_t>& rts, const std::vector<std::uint8_t>& status,
                   const std::vector<std::uint8_t>& bitMap) {
  return Holds(v, ofs::RtsScriptOffset, rts) && Holds(v, ofs::StatusScriptOffset, status) &&
         Holds(v, ofs::BitMapOffset, bitMap);
}

}  // namespace

// A record means what the block's profile says, and the block does not name
// its profile: the monitor knows the meanings of a block that fills its
// record as a profile it knows does, its own --create profile first (an
// application may build its own block into that section), then each stock
// profile. Any other block has none: nothing is said of its paper or cover.
std::vector<std::uint8_t> PortWorker::MeaningsOf(const BlockView& v) const {
  if (create_ && !recipe_.Meanings.empty() && FillsRecordAs(v, recipe_.Rts, recipe_.Status, recipe_.BitMap))
    return recipe_.Meanings;
  for (const profile::Compiled& c : StockProfilesCompiled())
    if (!c.meanings.empty() && FillsRecordAs(v, c.realTimeStatus, c.status, c.bitMap)) return c.meanings;
  return {};
}

void PortWorker::Publish() {
  PortSnapshot s;
  s.port = port_;
  s.exclusive = exclusive_.load();
  s.served = Attached();
  s.portOpen = session_.portOpen != 0;
  s.offline = offline_;
  s.statusAvailable = Attached() && posted_ && !e_.View().HasState(ST_NO_STATUS);
  if (Attached()) s.meanings = meanings_;
  if (posted_) s.record = postedReply_;
  s.answered = Attached() && posted_;  // the printer answered since the block was taken up
  s.lastAnswerTick = lastAnswerTick_;
  s.statusChanges = counters_.StatusChanges.load();
  s.losses = counters_.Losses.load();
  s.recoveries = counters_.Recoveries.load();
  s.scanTransfers = counters_.ScanTransfers.load();
  s.requests = requests_;
  published_.Publish(std::move(s));
}

}  // namespace kav::mon
