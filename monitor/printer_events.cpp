#include "monitor/printer_events.h"

#include "monitor/metrics.h"

namespace kav::mon {

// A block is looked at again after DetachGrace; one found refused twice in a
// row is not an application's block caught in the middle of its building.
constexpr int kRefusalsToReport = 2;

void PrinterEvents::Report(EventKind kind, const std::string& detail) const {
  if (sink_) sink_->Report(kind, port_, detail);
}

void PrinterEvents::PrinterChanges(const std::vector<std::uint8_t>& meanings,
                                   const std::vector<std::uint8_t>& record) {
  KavStatus s;
  if (!sink_ || !DecodeRecord(meanings, record, s)) return;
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

bool PrinterEvents::Refused() { return ++refusals_ == kRefusalsToReport; }

}  // namespace kav::mon
