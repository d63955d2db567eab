#include "monitor/port_worker.h"

#include <algorithm>
#include <cstdio>

#include "KavLoif.h"
#include "commem/block_view.h"
#include "commem/companion.h"
#include "engine/direct.h"
#include "engine/script.h"
#include "monitor/block_meanings.h"
#include "port/port.h"
#include "port/port_factory.h"
#include "base/hex_text.h"

namespace kav::mon {

namespace {

constexpr DWORD kReleaseMinMs = 1000;  // a port handed over is left alone at least this long
constexpr int kNotNow = 1;             // the cycle did nothing this pass

bool Elapsed(DWORD now, DWORD since, DWORD ms) { return static_cast<DWORD>(now - since) >= ms; }
bool Reached(DWORD now, DWORD at) { return static_cast<std::int32_t>(now - at) >= 0; }

}  // namespace

PortWorker::PortWorker(std::string port, Timing timing, LogFn log)
    : port_(std::move(port)),
      t_(timing),
      log_(std::move(log)),
      finder_(port_, [this](const std::string& line) { Say(line); }),
      events_(port_),
      poster_(companion_, counters_),
      requests_(port_, block_, finder_.Namespaces(), companion_, counters_, *this,
                [this](const std::string& line) { Say(line); }),
      scanner_(finder_.Namespaces(), counters_, timing.ScanTakeWait, [this](const std::string& line) { Say(line); }) {}

PortWorker::~PortWorker() { Shutdown(); }

void PortWorker::CreateBlocksFrom(BlockRecipe recipe) { finder_.CreateBlocksFrom(std::move(recipe)); }

void PortWorker::Say(const std::string& line) const {
  if (log_) log_(port_ + ": " + line);
}

std::uint32_t PortWorker::Interval() const {
  std::uint32_t ms = block_.Attached() ? block_.View().U16(ofs::MonitorInterval) : 0;
  if (ms == 0) ms = t_.DefaultInterval;
  return std::clamp(ms, t_.MinInterval, t_.MaxInterval);
}

std::uint32_t PortWorker::Patience() const {
  const std::uint32_t ms = block_.Attached() ? block_.View().U16(ofs::ReadWaitTimeout) : 0;
  return std::clamp(ms, t_.MinPatience, t_.MaxPatience);
}

// One pass: a block to take up, or one to let go; then the requests, then
// one status cycle.
void PortWorker::Step() {
  companion_.Beat();
  if (!Attached()) {
    if ((!finder_.TakeLookNow() && !Reached(GetTickCount(), nextAttachTick_)) || !TryAttach()) {
      Sleep(t_.AttachPoll);
      return;
    }
  } else if (BlockRebuilt()) {
    Say("the block was built again");
    Detach(false, /*keepRecord=*/true);  // still serving: the take-up renews the record
    if (!TryAttach()) {
      companion_.Close();
      return;
    }
  } else if (finder_.TakeLookNow() || Reached(GetTickCount(), nextWhereCheck_)) {
    nextWhereCheck_ = NextNamespaceLook(GetTickCount());
    if (const char* why = finder_.WhyLetGo(where_)) {
      Say(why);
      Detach(false);
      if (!TryAttach()) return;
    } else if (block_.Token().Outranked(port_)) {
      for (const std::string& line : block_.Token().TakeNews()) Say(line);
      Say("this monitor gives way to the port's claim");
      Detach(false);
      return;
    }
  }
  requests_.ServeRequests();
  if (!Attached()) return;
  StatusPass();
}

// ---- the block --------------------------------------------------------------------------------

bool PortWorker::TryAttach() {
  const DWORD now = GetTickCount();
  ObjectNamespace where;
  if (!finder_.Find(block_.Mapping(), where)) return false;
  where_ = where;
  if (!IsBlock(block_.Mapping())) {
    block_.Pass();
    nextAttachTick_ = now + t_.DetachGrace;  // not (yet) a block: look again later
    Refused();
    return false;
  }
  // A console monitor gives way to the claim within one look: the claim's
  // holder waits two for the mutex.
  const PortToken::Taken taken = block_.Token().Take(port_, 2 * t_.NamespaceLook);
  for (const std::string& line : block_.Token().TakeNews()) Say(line);
  switch (taken) {
    case PortToken::Taken::Yes: break;
    case PortToken::Taken::ByAnother:
      block_.Pass();
      exclusive_ = false;
      nextAttachTick_ = now + t_.DetachGrace;
      return false;
    case PortToken::Taken::NotYet: block_.Pass(); return false;  // the next pass tries again
  }
  exclusive_ = true;
  if (block_.TakeUp(port_, where_, finder_.Namespaces()) != ServedBlock::Attach::Done) {
    block_.Token().Give();
    nextAttachTick_ = now + t_.DetachGrace;
    return false;
  }

  const BlockView v = block_.View();
  meanings_ = MeaningsOf(v, finder_.Recipe());
  events_.Accepted();
  poster_.Begin(block_.RecordSize());
  requests_.Begin(block_.RecordSize());
  scratch_.assign(block_.RecordSize(), 0);
  lost_ = offline_ = holdArming_ = released_ = openFails_ = false;
  portRetryTick_ = now;
  lastAnswerTick_ = now;

  if (block_.DropRaisedLeftSet())
    Say("the block's Raised event stays set (not one this system makes): not trusted, requests are polled");
  // The record comes before ST_SERVED, so that whoever sees the block served
  // finds the monitor that serves it, and notices from the first moment
  // when that monitor dies.
  if (!companion_.Open(block_.Place())) Say("no companion record beside the block: served without one");
  // Nobody gives status until the printer has answered; a hold that a monitor
  // before this one left behind has nobody to end it.
  v.SetState(ST_SERVED | ST_NO_STATUS);
  v.ClearState(ST_BUSY);
  if (v.HasState(ST_HOLD)) requests_.FailHeldRequests();
  if (requests_.RequesterGone()) requests_.FailHeldRequests("its requester is gone");
  ++counters_.Attaches;
  char line[96];
  std::snprintf(line, sizeof line, "serving %s (%u bytes, interval %u ms) in %s", block_.Name().c_str(),
                static_cast<unsigned>(v.U16(ofs::BlockSize)), static_cast<unsigned>(Interval()),
                Describe(where_).c_str());
  Say(line);
  finder_.Serving(where_);
  nextWhereCheck_ = NextNamespaceLook(now);
  return true;
}

void PortWorker::Refused() {
  if (!events_.Refused()) return;
  const std::string what = VQL_BLOCK_PREFIX + port_ + " in " + Describe(where_) + ": its version is not " +
                           kBlockVersion + " or it is smaller than a header (" + std::to_string(kHeaderSize) +
                           " bytes)";
  Say("the block is refused: " + what);
  events_.Report(EventKind::BlockRefused, what);
}

bool PortWorker::BlockRebuilt() const { return !block_.View().HasState(ST_SERVED); }

void PortWorker::Detach(bool acknowledged, bool keepRecord) {
  if (!Attached()) return;
  block_.ClosePort();
  if (!keepRecord) companion_.Close();
  const BlockView v = block_.View();
  v.ClearState(ST_SERVED | ST_BUSY | ST_HOLD);
  if (acknowledged) v.ClearRequest(REQ_DETACH);  // the last word: the application unmaps now
  block_.Detach();
  nextAttachTick_ = GetTickCount() + (acknowledged ? t_.DetachGrace : t_.AttachPoll);
  ++counters_.Detaches;
  Say(acknowledged ? "the application let go of the block" : "left the block");
}

void PortWorker::Shutdown() {
  if (!Attached()) return;
  block_.View().SetState(ST_NO_STATUS);
  Detach(false);
}

// The looks at the other namespaces open the block's name in each of them
// (and list the sessions): a few calls into the system each, so they come
// only as often as a change there needs an answer. A block of this port
// that appears elsewhere is named, and a session that ended is let go, within
// NamespaceLook; the monitor's own block gives way to an application's
// within DetachGrace, since that application's requests wait meanwhile.
DWORD PortWorker::NextNamespaceLook(DWORD now) const {
  return now + (finder_.ServingOwn() ? t_.DetachGrace : t_.NamespaceLook);
}

// ---- what requests ask of the worker -------------------------------------------------------------

// A process on the in-process path wants the port for a reset: the monitor
// closes it and keeps off it while that process holds it (ST_PORT_OPEN).
void PortWorker::HandOverPort() {
  block_.ClosePort();
  block_.View().ClearState(ST_BUSY);
  released_ = true;
  releaseTick_ = GetTickCount();
  Say("port handed over to another process");
}

void PortWorker::PrinterRestarts() {
  holdArming_ = true;
  rearmTick_ = GetTickCount() + t_.ResetSettle;
}

std::int32_t PortWorker::ArmAndPost() {
  holdArming_ = false;
  block_.Disarm();
  const std::int32_t r = StatusCycle(true);
  if (r == 0 && Post(true)) {  // the requester copies right after: something must be there
    Recovered();
  } else if (r != 0) {
    block_.View().SetState(ST_NO_STATUS);
  }
  return r == kNotNow ? VQL_ERR_UNAVAILABLE : r;
}

// ---- the status cycle --------------------------------------------------------------------------

void PortWorker::StatusPass() {
  const DWORD start = GetTickCount();
  const int r = StatusCycle(false);
  if (r == kNotNow) return;
  const BlockView v = block_.View();
  if (r == 0 && Post(lost_)) {
    if (offline_) Say("on line");
    offline_ = false;
    Recovered();
    CheckSilentPrinter();
  } else {
    v.SetState(ST_NO_STATUS);
    if (block_.PortOpen() && !OnLineElseReconnect(*block_.Port()) && !block_.Port()->Lost()) {
      if (!offline_) Say("off line (the port shows the printer not ready)");
      offline_ = true;
    }
  }
  DropLostPort();
  // A pass that had nothing to wait for (a port that fails at once, a printer
  // off line) still takes a little time, so that the loop never spins.
  const DWORD spent = GetTickCount() - start;
  if (spent < t_.IdlePace) requests_.PauseForRequest(t_.IdlePace - spent);
}

bool PortWorker::OpenPort(std::string* whyNot) {
  if (block_.PortOpen()) return true;
  CPort* port = CreatePort(port_.c_str(), whyNot, PortWaits::Awaited);
  if (!port) {
    const DWORD error = GetLastError();
    companion_.OpenResult(error, OpenFailureText(error));
    openFails_ = true;
    return false;
  }
  companion_.OpenResult(0, "");
  openFails_ = false;
  port->DrainCountsPastSilence = true;  // the worker reads the line all the time
  block_.PortOpened(port);
  released_ = false;
  Say("port open");
  return true;
}

// The in-process status request over the shadow record, decoded in this
// monitor's copy of the block. Around it: when the port may be opened, and
// what a printer that stopped answering means for the status posted.
int PortWorker::StatusCycle(bool answeringArmRequest) {
  const DWORD now = GetTickCount();
  const BlockView v = block_.View();
  if (!block_.PortOpen()) {
    if (released_ && (v.HasState(ST_PORT_OPEN) || !Elapsed(now, releaseTick_, kReleaseMinMs))) {
      if (answeringArmRequest) return VQL_ERR_UNAVAILABLE;
      requests_.PauseForRequest(t_.IdlePace);
      return kNotNow;
    }
    if (!answeringArmRequest && !Reached(now, portRetryTick_)) {
      requests_.PauseForRequest(t_.IdlePace);
      return kNotNow;
    }
    std::string why;
    if (!OpenPort(&why)) {
      portRetryTick_ = now + Interval();
      Lost(why.empty() ? "the port does not open" : ("the port does not open: " + why).c_str());
      return VQL_ERR_UNAVAILABLE;
    }
  }
  if (holdArming_ && Reached(now, rearmTick_)) holdArming_ = false;
  AutoStatusEvents events;
  events.Context = this;
  events.ReplyComplete = &PortWorker::OnReplyComplete;
  events.ScannerStart = &PortWorker::OnScannerStart;
  events.ScannerEnd = &PortWorker::OnScannerEnd;
  if (!answeringArmRequest) events.AwaitReport = &PortWorker::OnAwaitReport;
  StatusRequestOptions options;
  options.Workspace = &block_.Reader();
  options.PatienceMs = lost_ ? std::min(Patience(), t_.LostProbePatience) : Patience();
  options.HoldArming = holdArming_;
  options.Events = &events;
  const StatusRequestOutcome out = RunStatusRequest(block_.Entry(), poster_.Shadow(), options);
  if (out.PortClosed) {
    portRetryTick_ = GetTickCount() + Interval();
    Lost("the printer does not answer");
    return out.Result;
  }
  if (out.RealTimeRead) lastAnswerTick_ = out.RealTimeTick;
  if (events.BytesRead) lastAnswerTick_ = GetTickCount();
  return out.Result;
}

// A printer that has said nothing for MonitorInterval gets a real-time check.
void PortWorker::CheckSilentPrinter() {
  const DWORD now = GetTickCount();
  if (holdArming_ || !block_.PortOpen() || requests_.RequestWaiting() || !Elapsed(now, lastAnswerTick_, Interval()))
    return;
  // A report that crosses the check is kept aside and read next, in order;
  // one that did not fit is asked for again (re-arming).
  block_.Port()->KeepStrays();
  const int r = RunRtsScriptWithin(block_.ReaderOverPort(), scratch_.data(), Patience());
  const bool kept = !block_.Port() || block_.Port()->EndKeepingStrays();
  if (r == 0) {
    lastAnswerTick_ = GetTickCount();
    if (!kept) block_.Disarm();
    return;
  }
  block_.ClosePort();
  portRetryTick_ = GetTickCount();
  Lost("the printer fell silent");
}

// A port whose device went away under its handle is closed and opened
// afresh at the next probe; the notice follows when the printer answers again.
void PortWorker::DropLostPort() {
  if (!block_.PortOpen() || !block_.Port() || !block_.Port()->Lost()) return;
  block_.ClosePort();
  portRetryTick_ = GetTickCount();
  offline_ = false;
  Lost("the port went away");
}

void PortWorker::Lost(const char* why) {
  block_.View().SetState(ST_NO_STATUS);
  if (lost_) return;
  lost_ = true;
  lostWhy_ = why;
  ++counters_.Losses;
  companion_.PrinterAnswered(false);
  companion_.Posted();  // losing the status is news to whoever waits for a change
  Say(std::string("no status: ") + why);
  events_.Report(EventKind::PrinterLost, why);
}

void PortWorker::Recovered() {
  if (!lost_) return;
  lost_ = false;
  ++counters_.Recoveries;
  block_.View().SetState(ST_NOTICE);
  Say("the printer is back");
  events_.Report(EventKind::PrinterBack);
}

bool PortWorker::Post(bool force) {
  const bool ready = block_.PortOpen() && OnLineElseReconnect(*block_.Port());
  const StatusPoster::Posting posting = poster_.Post(block_.View(), ready, force);
  if (posting == StatusPoster::Posting::NotReady) return false;
  if (posting == StatusPoster::Posting::Changed) {
    const std::vector<std::uint8_t>& posted = poster_.PostedReply();
    Say("status " + HexText(posted.data(), posted.size(), HexGap::Space));
    events_.PrinterChanges(meanings_, posted);
  }
  return true;
}

void PortWorker::OnReplyComplete(void* self) {
  auto* w = static_cast<PortWorker*>(self);
  // The notice goes up after the posting, so that a copy of the posting
  // cannot wipe it out of a record.
  if (w->Post(w->lost_)) w->Recovered();
}

void PortWorker::OnScannerStart(void* self) {
  auto* w = static_cast<PortWorker*>(self);
  w->scanner_.Start(w->block_);
}

void PortWorker::OnScannerEnd(void* self, ScanEnd end) {
  auto* w = static_cast<PortWorker*>(self);
  w->scanner_.End(w->block_, end);
}

bool PortWorker::OnAwaitReport(void* self) { return static_cast<PortWorker*>(self)->AwaitLineOrRequest(); }

// Between two reports: waits for the printer's next byte or for a request,
// whichever comes first. True when there is a byte to read (the read then
// takes it at once), or when the read itself should wait for it; false
// on a request, on the stop, or after the wait's length, which end the read
// as the line's silence does. A read under way is never cut: this runs only
// where no reply is partly read.
//
// While requests come (the last one within ActiveSpell) the worker polls the
// input queue every LineSlice, each slice a wait on Raised: no read is left
// under way for the next request's exchange to end. Otherwise a serial port
// waits for the byte and for Raised (and the stop) at once, until the
// printer's silent check is due: an idle line costs a look at the request
// word each line silence (for a requester that only polls), nothing more.
// A driver that cannot wait so lets its read wait for the byte itself, and
// a request is taken up when that read ends (at most the line's silence).
// A driver whose wait leaves no read under way (the network port's socket
// event) waits for the byte and Raised at once while requests come too,
// for the line's silence at a time.
bool PortWorker::AwaitLineOrRequest() {
  CPort& port = *block_.Port();
  const DWORD start = GetTickCount();
  const bool requestsCome = !Elapsed(start, requests_.LastRequestTick(), t_.ActiveSpell);
  const bool awaits = port.AwaitsInput() && (!requestsCome || port.AwaitLeavesNoRead());
  if (!awaits && !requestsCome) return true;
  const DWORD most = awaits && !requestsCome ? QuietWait(start) : kLineSilenceMs;
  HANDLE wakes[2];
  DWORD count = 0;
  for (HANDLE h : {block_.Raised(), stop_})
    if (h) wakes[count++] = h;
  for (;;) {
    if (requests_.RequestWaiting() || BlockRebuilt()) return false;
    const DWORD spent = GetTickCount() - start;
    if (spent >= most) return false;
    const DWORD slice = std::min<DWORD>(awaits ? kLineSilenceMs : t_.LineSlice, most - spent);
    switch (awaits ? port.AwaitInput(wakes, count, slice) : port.PollInput(wakes, count, slice)) {
      case CPort::LineWait::Input: return true;
      // Raised only wakes: a signal left over from a request already served
      // decides nothing, the request word does. A request ends the wait
      // before the stop is asked after (the pass serves it, then stops).
      case CPort::LineWait::Woken:
        if (requests_.RequestWaiting() || Stopping()) return false;
        break;
      case CPort::LineWait::Quiet: break;
    }
  }
}

bool PortWorker::Stopping() const { return stop_ && WaitForSingleObject(stop_, 0) == WAIT_OBJECT_0; }

// How long an idle wait for the line may last: until the printer's silent
// check is due, and never past a look at the block's namespaces; but never
// less than the line's silence, which a report just asked for comes within.
DWORD PortWorker::QuietWait(DWORD now) const {
  const DWORD quiet = now - lastAnswerTick_;
  const DWORD check = quiet < Interval() ? Interval() - quiet : 0;
  const DWORD look = Reached(now, nextWhereCheck_) ? 0 : nextWhereCheck_ - now;
  return std::max<DWORD>(kLineSilenceMs, std::min<DWORD>(check, look));
}

// ---- the metrics --------------------------------------------------------------------------------

// A copy of the port's facts, taken on the worker's own thread between
// passes, so that the endpoint never touches the block or the port and never
// waits for a worker that talks to the printer.
void PortWorker::Publish() {
  PortSnapshot s;
  s.port = port_;
  s.exclusive = exclusive_.load();
  s.served = Attached();
  s.portOpen = block_.PortOpen();
  s.portFails = Attached() && !block_.PortOpen() && openFails_;
  s.offline = offline_;
  s.statusAvailable = Attached() && poster_.Posted() && !block_.View().HasState(ST_NO_STATUS);
  if (Attached()) s.meanings = meanings_;
  if (poster_.Posted()) s.record = poster_.PostedReply();
  s.answered = Attached() && poster_.Posted();  // the printer answered since the block was taken up
  s.lastAnswerTick = lastAnswerTick_;
  s.statusChanges = counters_.StatusChanges.load();
  s.losses = counters_.Losses.load();
  s.recoveries = counters_.Recoveries.load();
  s.scanTransfers = counters_.ScanTransfers.load();
  s.requests = requests_.Stats();
  s.lost = Attached() && lost_;
  s.lastLoss = lostWhy_;
  s.publishedTick = GetTickCount();
  published_.Publish(std::move(s));
}

}  // namespace kav::mon
