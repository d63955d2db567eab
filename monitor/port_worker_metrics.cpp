// What a worker tells the metrics endpoint: a copy of its port's facts, taken
// on the worker's own thread between passes, so that the endpoint never
// touches the block or the port and never waits for a worker that talks to
// the printer.
#include <algorithm>

#include "KavLoifProfile.h"
#include "monitor/port_worker.h"

namespace kav::mon {
namespace {

constexpr std::size_t kSnapshotRecordBytes = 16;

// The model printer's scripts, compiled once.
const profile::Compiled* Model() {
  static const profile::Compiled model = [] {
    profile::Compiled c;
    if (!profile::ModelPrinter(c)) c = profile::Compiled{};
    return c;
  }();
  return model.realTimeStatus.empty() ? nullptr : &model;
}

// The bytes at the block's offset `field` are `want`, within the view.
bool Holds(const BlockView& v, std::uint32_t field, const std::vector<std::uint8_t>& want) {
  const Area a = v.At(v.U16(field), static_cast<std::uint32_t>(want.size()));
  return a && std::equal(want.begin(), want.end(), a.data);
}

}  // namespace

// A block made with the model printer's real-time status and status scripts
// and bit-map table lays its record out as the decoding expects.
bool PortWorker::HoldsModelLayout(const BlockView& v) {
  const profile::Compiled* m = Model();
  return m && Holds(v, ofs::RtsScriptOffset, m->realTimeStatus) && Holds(v, ofs::StatusScriptOffset, m->status) &&
         Holds(v, ofs::BitMapOffset, m->bitMap);
}

void PortWorker::Publish() {
  PortSnapshot s;
  s.port = port_;
  s.exclusive = exclusive_.load();
  s.served = Attached();
  s.portOpen = e_.PortOpen != 0;
  s.offline = offline_;
  s.statusAvailable = Attached() && posted_ && !e_.View().HasState(ST_NO_STATUS);
  s.modelLayout = Attached() && modelLayout_;
  if (posted_) s.record.assign(postedReply_.begin(), postedReply_.begin() + std::min(postedReply_.size(), kSnapshotRecordBytes));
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
