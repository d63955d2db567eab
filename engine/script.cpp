#include "engine/script.h"

#include <algorithm>
#include <cstring>

#include "commem/status_record.h"
#include "engine/port_session.h"
#include "engine/scanner.h"
#include "platform/win32.h"
#include "port/port.h"

namespace kav {

Script ScriptAt(const BlockView& v, std::uint32_t offset) {
  const Area rest = v.From(offset);
  if (!rest) return {};
  const std::uint32_t length = rest.data[0];
  return Script{rest.data, length < rest.size ? length : rest.size};
}

bool ParseStep(const Script& s, std::uint32_t position, Step& out) {
  std::uint32_t p = position;
  if (p >= s.size) return false;
  out.commandLength = s.bytes[p++];
  out.command = s.bytes + p;
  p += out.commandLength;
  if (p >= s.size) return false;
  out.replyCount = s.bytes[p++];
  out.entries = s.bytes + p;
  p += 3u * out.replyCount;
  if (p >= s.size) return false;
  out.destination = s.bytes[p++];
  out.next = p;
  return true;
}

int MatchReplyByte(std::uint8_t b, const std::uint8_t* entry) {
  return ReplyByteMatches(entry[0], entry[1], entry[2], b) ? 1 : 0;
}

int RunScriptStep(CPort& port, const Step& step, const Target& target, std::uint32_t* errors) {
  if (step.commandLength > 0) {
    std::uint32_t written = 0;
    if (!port.Write(step.command, step.commandLength, &written, errors) || written != step.commandLength) return 0;
  }
  Sleep(10);
  std::uint32_t i = 0, furthest = 0;
  // Bytes that are no part of the reply do not lengthen the wait for it: a
  // printer that keeps sending others (scanner blocks that nobody takes, line
  // noise) would hold the port, and the entry's Lock, for as long as it does.
  // Each byte of the reply still has ReadAllTimeout to come.
  DWORD waitingSince = GetTickCount();
  while (i < step.replyCount) {
    std::uint8_t b = 0;
    std::uint32_t got = 0;
    if (!port.ReadAll(&b, 1, &got)) return 0;
    if (MatchReplyByte(b, step.Entry(i))) {
      target.Put(step.destination + i, b);
      if (++i > furthest) {
        furthest = i;
        waitingSince = GetTickCount();
      }
    } else {
      i = 0;  // the reply starts over with the next byte; this one is dropped (or kept aside: CPort::Stray)
      port.Stray(b);
      if (GetTickCount() - waitingSince > port.ReadAllTimeout) return 0;
    }
  }
  return 1;
}

int RunRtsScript(ComMemEntry& e, std::uint8_t* record) {
  const BlockView v = e.View();
  const Script s = ScriptAt(v, v.U16(ofs::RtsScriptOffset));
  const Area reply = RtsReplyArea(v);
  const Target target{reply.data, reply.size};
  std::uint32_t errors = 0;
  std::uint32_t position = 3;
  CPort* port = DriverOf(e);
  for (std::uint32_t k = 0; k < s.StepCount(); ++k) {
    Step step;
    // A step that runs past the script cannot be answered as it says.
    if (!ParseStep(s, position, step) || !port) return VQL_ERR_FAILED;
    if (!RunScriptStep(*port, step, target, &errors)) return ScriptWriteFailure(errors);
    position = step.next;
  }
  if (s.ReplyLength() > rec::kRtsStatusByte) ConvertRtsReply(reply.data, reply.size, record, e.RecordSize);
  ApplyBitMap(e, reply.data, reply.size, record, e.RecordSize);
  return 0;
}

int SendScript(CPort& port, const Script& script) {
  std::uint32_t errors = 0;
  std::uint32_t position = 3;
  for (std::uint32_t k = 0; k < script.StepCount(); ++k) {
    Step step;
    if (!ParseStep(script, position, step)) return VQL_ERR_FAILED;
    if (step.commandLength > 0) {
      std::uint32_t written = 0;
      if (!port.Write(step.command, step.commandLength, &written, &errors) || written != step.commandLength)
        return ScriptWriteFailure(errors);
    }
    position = step.next;
  }
  return 0;
}

namespace {

// The decoding state of one ReadAutoStatus call.
class AutoStatusReader {
 public:
  AutoStatusReader(ComMemEntry& e, std::uint8_t* record, AutoStatusEvents* events)
      : e_(e), port_(*DriverOf(e)), record_(record), recordSize_(e.RecordSize), events_(events) {}

  void Run() {
    if (!ReadNext(true)) return;
    const BlockView v = e_.View();
    script_ = ScriptAt(v, v.U16(ofs::StatusScriptOffset));
    ext_ = ExtDataArea(v);
    // The scratch holds what one attempt accepted; without a heap block the
    // reader falls back to a buffer of its own, so that no status is lost.
    scratchSize_ = script_.ReplyLength();
    heap_ = static_cast<std::uint8_t*>(GlobalAlloc(GMEM_ZEROINIT, scratchSize_ ? scratchSize_ : 1));
    scratch_ = heap_ ? heap_ : fallback_;
    bool delivered = Decode();
    if (heap_) GlobalFree(heap_);
    if (delivered) Deliver();
  }

 private:
  // False when the line fell silent. Before a byte that may begin a report
  // (`between` reports, no reply partly read) that is the read's time-out,
  // the line's silence, and the caller may first wait for the byte in its own
  // way and end the call there. Inside a report the next byte has as long as
  // any reply byte has (the driver's ReadAllTimeout), so that a printer whose
  // bytes come further apart than the silence is still read whole. A read
  // that returns at once without a byte failed: it is not tried again.
  bool ReadNext(bool between = false) {
    if (between && events_ && events_->AwaitReport && !events_->AwaitReport(events_->Context)) return false;
    const DWORD since = GetTickCount();
    for (;;) {
      const DWORD before = GetTickCount();
      std::uint32_t got = 0;
      if (port_.Read(&cur_, 1, &got) == 1) {
        if (events_) ++events_->BytesRead;
        return true;
      }
      const DWORD now = GetTickCount();
      if (between || now == before || now - since >= port_.ReadAllTimeout) return false;
    }
  }

  void ReplyComplete() {
    if (events_ && events_->ReplyComplete) events_->ReplyComplete(events_->Context);
  }

  void Put(std::uint32_t index, std::uint8_t b) {
    if (index < recordSize_) record_[index] = b;
  }

  // Runs attempts until the line falls silent. False when the silence fell
  // inside a text: the call then ends without the final delivery.
  bool Decode() {
    for (;;) {
      std::memset(scratch_, 0, scratchSize_);
      f_ = 0;
      bool completed = false, broke = false;
      std::uint32_t position = 3;
      for (std::uint32_t k = 0; k < script_.StepCount() && !completed; ++k) {
        Step step;
        if (!ParseStep(script_, position, step)) break;  // the rest of the script is unusable
        position = step.next;
        // A step without entries has nothing to match: it would complete
        // without consuming a byte, so it is never tried.
        if (step.replyCount == 0) continue;
        const Outcome o = TryStep(step);
        if (o == Outcome::Silence) return true;
        if (o == Outcome::SilenceInText) return false;
        completed = o == Outcome::Completed;
        broke = broke || o == Outcome::Broke;
      }
      // A new attempt with the same current byte: after a reply, and after a
      // byte that broke one that no other step took, which may begin the next
      // report. (A byte breaks a reply only once it follows bytes this
      // attempt took, so the new attempt, which starts with it, makes progress.)
      if (completed) continue;
      if (broke) {
        ReportLost();
        continue;
      }
      if (!ReadNext(true)) return true;  // no step took this byte: drop it
    }
  }

  // Left: the step did not take the current byte as its first. Broke: the
  // current byte broke the step's reply under way, which is dropped.
  enum class Outcome { Completed, Left, Broke, Silence, SilenceInText };

  Outcome TryStep(const Step& step) {
    const std::uint32_t n = step.replyCount, d = step.destination;
    const Kept kept = Keep(d, n);
    std::uint32_t i = 0;
    while (i < n) {
      if (i == 0 && f_ > 0) i = Replay(step);
      // A replay that used up every entry completes the step without the
      // current byte, which then starts the next attempt.
      if (i >= n) {
        ReplyComplete();
        break;
      }
      const std::uint8_t* entry = step.Entry(i);
      if (!MatchReplyByte(cur_, entry)) {
        if (i == 0) return Outcome::Left;
        Drop(kept);
        return Outcome::Broke;
      }
      switch (entry[0]) {
        case MATCH_TEXT: {
          std::uint32_t t = 0;
          while (cur_ != 0 && t < ext_.size) {
            ext_.data[t] = cur_;
            if (!ReadNext()) return Outcome::SilenceInText;
            ++t;
          }
          if (cur_ == 0) {
            textLength_ = t;
            textDestination_ = d;
          }
          break;
        }
        case MATCH_SKIP: break;
        case MATCH_SCANNER:
          if (pendingMarker_ != 0) {
            if (events_ && events_->ScannerStart) events_->ScannerStart(events_->Context);
            const ScanEnd r = ScnReceive(e_, pendingMarker_);
            if (events_ && events_->ScannerEnd) events_->ScannerEnd(events_->Context, r);
            pendingMarker_ = 0;
          } else {
            pendingMarker_ = cur_;
          }
          break;
        default:
          Put(d + i, cur_);
          if (f_ < scratchSize_) scratch_[f_++] = cur_;
          break;
      }
      if (i + 1 == n) ReplyComplete();
      if (!ReadNext(i + 1 == n)) {
        if (i + 1 < n) {
          Drop(kept);
          ReportLost();
        }
        return Outcome::Silence;
      }
      ++i;
    }
    return Outcome::Completed;
  }

  // What a step's reply area held before the step was tried. A reply that a
  // byte breaks or the line's silence cuts short is dropped, and the record
  // keeps the last whole one: a report's first bytes beside zeros, or beside
  // the last one's rest, would describe a state the printer was never in.
  struct Kept {
    std::uint32_t from = 0, size = 0;
    std::uint8_t bytes[255] = {};
  };
  Kept Keep(std::uint32_t d, std::uint32_t n) const {
    Kept k;
    k.from = d;
    k.size = d < recordSize_ ? std::min<std::uint32_t>({n, recordSize_ - d, sizeof k.bytes}) : 0;
    if (k.size) std::memcpy(k.bytes, record_ + d, k.size);
    return k;
  }
  void Drop(const Kept& k) {
    if (k.size) std::memcpy(record_ + k.from, k.bytes, k.size);
  }
  void ReportLost() {
    if (events_) ++events_->ReportsDropped;
  }

  // Offers the bytes the attempt accepted so far to a step's first entries.
  // The entry index the step goes on from: f when all of them matched, else 0.
  std::uint32_t Replay(const Step& step) {
    const std::uint32_t n = step.replyCount, d = step.destination;
    std::uint32_t j = 0;
    while (j < f_ && j < n && MatchReplyByte(scratch_[j], step.Entry(j))) {
      const std::uint8_t type = step.Type(j);
      if (type != MATCH_SKIP) {
        Put(d + j, scratch_[j]);
        if (type == MATCH_TEXT) {
          std::uint32_t m = j;
          while (m < f_ && scratch_[m] != 0 && m < ext_.size) {
            ext_.data[m] = scratch_[m];
            ++m;
          }
          j = m;
        }
      }
      ++j;
    }
    return j == f_ ? f_ : 0;
  }

  void Deliver() {
    if (recordSize_ > rec::kCollected && record_[rec::kCollected] != 0) MoveCollectedBytes(record_, recordSize_);
    if (textLength_ != 0 && ext_) {
      std::uint32_t n = textLength_ < ext_.size ? textLength_ : ext_.size;
      if (textDestination_ >= recordSize_) n = 0;
      else if (n > recordSize_ - textDestination_) n = recordSize_ - textDestination_;
      std::memcpy(record_ + textDestination_, ext_.data, n);
      std::memset(ext_.data, 0, textLength_ < ext_.size ? textLength_ : ext_.size);
    }
  }

  ComMemEntry& e_;
  CPort& port_;
  std::uint8_t* record_;
  std::uint32_t recordSize_;
  Script script_;
  Area ext_;
  std::uint8_t cur_ = 0;
  std::uint8_t* heap_ = nullptr;
  std::uint8_t* scratch_ = nullptr;
  std::uint8_t fallback_[256] = {};
  std::uint32_t scratchSize_ = 0;
  std::uint32_t f_ = 0;
  std::uint32_t textLength_ = 0;
  std::uint32_t textDestination_ = 0;
  std::uint8_t pendingMarker_ = 0;
  AutoStatusEvents* events_;
};

}  // namespace

int ReadAutoStatus(ComMemEntry& e, std::uint8_t* record) { return ReadAutoStatus(e, record, nullptr); }

int ReadAutoStatus(ComMemEntry& e, std::uint8_t* record, AutoStatusEvents* events) {
  CPort* port = DriverOf(e);
  if (!port || !OnLineElseReconnect(*port)) return VQL_ERR_FAILED;
  port->ApplySilenceTimeouts();
  AutoStatusReader(e, record, events).Run();
  port->ApplyRestingTimeouts();
  return 0;
}

}  // namespace kav
