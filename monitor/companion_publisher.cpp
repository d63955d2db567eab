#include "monitor/companion_publisher.h"

namespace kav::mon {

namespace {

// A monitor in the block's own session (a console monitor) makes the record
// and its events with its token's defaults: its user, SYSTEM and its logon
// session, nobody else. A service gives them kCompanionSddl.
bool OwnDefaults(const ObjectPlace& place) { return place.ns.kind == ObjectNamespace::Kind::Own; }

}  // namespace

// An event of the name that somebody else made first may be set already, or
// be set by them at will: it is not used, and the waiters of that count poll.
HANDLE CompanionPublisher::MakePostingEvent(std::uint32_t seq) const {
  const ObjectPlace place = PlaceBeside(block_, BesideObject::PostingEvent, seq);
  SecurityAttributes security(kCompanionSddl);
  if (!OwnDefaults(place) && !security.Get()) return nullptr;
  bool existed = false;
  HANDLE h = ns_.MakeEvent(place.ns, place.name, true, OwnDefaults(place) ? nullptr : security.Get(), existed);
  if (h && existed) {
    CloseHandle(h);
    return nullptr;
  }
  return h;
}

bool CompanionPublisher::Open(const BlockPlace& block) {
  if (Renew(block)) return true;
  Close();
  std::lock_guard<std::mutex> hold(lock_);
  const ObjectPlace place = PlaceBeside(block, BesideObject::Companion);
  SecurityAttributes security(kCompanionSddl);
  if (!OwnDefaults(place) && !security.Get()) return false;
  bool existed = false;
  section_.Adopt(ns_.MakeMapping(place.ns, place.name, sizeof(CompanionRecord),
                                 OwnDefaults(place) ? nullptr : security.Get(), existed));
  if (!section_) return false;
  // A section that exists already may be smaller than a record: it is not taken.
  if (section_.Size() < sizeof(CompanionRecord)) {
    section_.Adopt(nullptr);  // lets go of it
    return false;
  }
  block_ = block;
  // A record that an earlier monitor left (an application keeps it mapped)
  // goes on counting, so that no waiter mistakes a new count for an old one.
  seq_ = View().PostSeq() + 1;
  posting_.Reset(MakePostingEvent(seq_));
  View().Init(GetCurrentProcessId(), seq_);
  View().SetFlag(cflag::Serving, true);
  return true;
}

// The same block taken up again (built again by its application): the
// record goes on saying "serving" throughout, so that nobody reads "no
// monitor" for the moment of the take-up; what was known of the old block
// is forgotten, and the count moves on.
bool CompanionPublisher::Renew(const BlockPlace& block) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!section_ || block.side != block_.side || !(block.block == block_.block) || block.port != block_.port)
      return false;
    const CompanionView v = View();
    for (std::uint32_t flag : {cflag::PrinterAnswers, cflag::AnswerKnown, cflag::StatusSeen}) v.SetFlag(flag, false);
    for (std::size_t k = 0; k < VQL_REQUEST_KINDS; ++k) v.SetLastResult(k, VQL_RESULT_NONE);
    v.SetOpenFailure(0, "");
    v.SetLifeTick(GetTickCount());
  }
  Posted();
  return true;
}

void CompanionPublisher::Close() {
  std::lock_guard<std::mutex> hold(lock_);
  if (!section_) return;
  View().SetFlag(cflag::Serving, false);
  View().SetFlag(cflag::PrinterAnswers, false);
  View().SetFlag(cflag::AnswerKnown, false);
  // The end of the service is news too: the count moves on, so that no
  // waiter finds the set event again without a new count to take.
  View().SetPostSeq(++seq_);
  if (posting_) SetEvent(posting_.Get());
  posting_.Reset();
  section_.Adopt(nullptr);  // lets go of the record
}

void CompanionPublisher::Beat() {
  std::lock_guard<std::mutex> hold(lock_);
  View().SetLifeTick(GetTickCount());
}

// The next count's event comes first, so that a waiter that reads the new
// count always finds its event; the old one is set, then let go of.
void CompanionPublisher::Posted() {
  std::lock_guard<std::mutex> hold(lock_);
  if (!section_) return;
  OwnedHandle next(MakePostingEvent(seq_ + 1));
  ++seq_;
  View().SetPostSeq(seq_);
  if (posting_) SetEvent(posting_.Get());
  posting_ = std::move(next);
}

void CompanionPublisher::PrinterAnswered(bool answers) {
  std::lock_guard<std::mutex> hold(lock_);
  View().SetFlag(cflag::PrinterAnswers, answers);
  View().SetFlag(cflag::AnswerKnown, true);
}

void CompanionPublisher::StatusGiven() {
  std::lock_guard<std::mutex> hold(lock_);
  View().SetLastStatusTick(GetTickCount());
  View().SetFlag(cflag::PrinterAnswers, true);
  View().SetFlag(cflag::AnswerKnown, true);
}

void CompanionPublisher::Result(std::size_t kind, std::int32_t result) {
  std::lock_guard<std::mutex> hold(lock_);
  View().SetLastResult(kind, result);
}

void CompanionPublisher::OpenResult(std::uint32_t error, const std::string& reason) {
  std::lock_guard<std::mutex> hold(lock_);
  View().SetOpenFailure(error, reason.c_str());
}

}  // namespace kav::mon
