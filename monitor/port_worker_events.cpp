// What a worker tells the event log: the printer lost and back (where it
// already says so), and the paper and cover as its postings show them,
// decoded by the block's meanings. An event is a change: the paper and cover
// states last reported are kept for the worker's life (the printer outlives
// a block), and a block without known meanings reports neither.
#include "monitor/port_worker.h"

namespace kav::mon {

// A block is looked at again after DetachGrace; one found refused twice in a
// row is not an application's block caught in the middle of its building.
constexpr int kRefusalsToReport = 2;

void PortWorker::Report(EventKind kind, const std::string& detail) const {
  if (events_) events_->Report(kind, port_, detail);
}

void PortWorker::ReportPrinterChanges() {
  KavStatus s;
  if (!events_ || !DecodeRecord(meanings_, postedReply_, s)) return;
  const bool out = s.paper == KAV_PAPER_OUT, wasOut = paperReported_ == KAV_PAPER_OUT;
  if (s.paper != KAV_UNKNOWN) {
    if (out && !wasOut) Report(EventKind::PaperOut);
    if (!out && wasOut) Report(EventKind::PaperLoaded);
    paperReported_ = s.paper;
  }
  if (s.coverOpen != KAV_UNKNOWN) {
    if (s.coverOpen == KAV_YES && coverReported_ != KAV_YES) Report(EventKind::CoverOpen);
    if (s.coverOpen == KAV_NO && coverReported_ == KAV_YES) Report(EventKind::CoverClosed);
    coverReported_ = s.coverOpen;
  }
}

void PortWorker::Refused() {
  if (++refusals_ != kRefusalsToReport) return;
  const std::string what = blockName_ + " in " + Describe(where_) + ": its version is not " + kBlockVersion +
                           " or it is smaller than a header (" + std::to_string(kHeaderSize) + " bytes)";
  Say("the block is refused: " + what);
  Report(EventKind::BlockRefused, what);
}

}  // namespace kav::mon
