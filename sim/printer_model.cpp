/*
 * Simulates a receipt printer in memory: host bytes go in, are parsed at once, and the answers
 * wait in a queue of timestamped bytes until the caller collects them. Parsing tries scripted
 * replies first, then the status, recovery and initialise commands; what is left drives a running
 * scanner transfer or counts as printed data. Everything sent passes through Emit, which sets the
 * due times and keeps the queue in time order, and the due-time readers rely on that order.
 * Setters for cover, paper and error state can push an automatic status once the host has switched
 * it on. All resets, by line pulse, control request or command, end in DoReset.
 */
#include "sim/printer_model.h"

#include <algorithm>

namespace sim {

namespace {

constexpr std::uint8_t kDle = 0x10;
constexpr std::uint8_t kGs = 0x1D;
constexpr std::uint8_t kStatusRequest = 0x04;  // 10 04 n
constexpr std::uint8_t kRecoverRequest = 0x05;  // 10 05 n
constexpr std::uint8_t kAutoStatus = 0x61;     // 1D 61 n
constexpr std::uint8_t kEsc = 0x1B;
constexpr std::uint8_t kInitialise = 0x40;     // 1B 40

// a is not after b on a wrapping millisecond clock
bool NotAfter(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) <= 0; }

}  // namespace

// ---- host side ------------------------------------------------------------------------
void PrinterModel::Receive(const std::uint8_t* data, std::size_t n) {
  if (!data || n == 0) return;
  // received_ keeps the full input, while pending_ holds only what Parse has not consumed, so a
  // command split over two calls still works.
  received_.insert(received_.end(), data, data + n);
  pending_.insert(pending_.end(), data, data + n);
  Parse();
}

void PrinterModel::SetDtr(bool high) {
  if (high == dtr_) return;
  dtr_ = high;
  const std::uint32_t now = Now();
  // The first edge arms the timer, and a second edge within kDtrPulseMaxMs completes a pulse and
  // resets. A later edge falls through and becomes the new first edge. The unsigned difference
  // stays right when the clock wraps.
  if (dtrArmed_ && static_cast<std::uint32_t>(now - dtrChangedAt_) <= kDtrPulseMaxMs) {
    dtrArmed_ = false;
    ++dtrPulses_;
    DoReset();
    return;
  }
  dtrArmed_ = true;
  dtrChangedAt_ = now;
}

// Sets the level without counting it as an edge, so the next change seen by SetDtr is always a
// first one.
void PrinterModel::SetDtrResting(bool high) {
  dtr_ = high;
  dtrArmed_ = false;
}

void PrinterModel::ControlReset() { DoReset(); }

PrinterModel::Bytes PrinterModel::TakeDue(std::uint32_t now) {
  Bytes due;
  for (const Emission& e : TakeDueEmissions(now)) due.push_back(e.byte);
  return due;
}

std::vector<PrinterModel::Emission> PrinterModel::TakeDueEmissions(std::uint32_t now) {
  std::vector<Emission> due;
  // Stopping at the first byte not yet due is enough because Emit queues in time order.
  while (!out_.empty() && NotAfter(out_.front().at, now)) {
    due.push_back(out_.front());
    out_.pop_front();
  }
  return due;
}

// Ignores due times; each entry still carries its own.
std::vector<PrinterModel::Emission> PrinterModel::TakeAll() {
  std::vector<Emission> all(out_.begin(), out_.end());
  out_.clear();
  return all;
}

bool PrinterModel::NextDue(std::uint32_t* at) const {
  if (out_.empty()) return false;
  if (at) *at = out_.front().at;
  return true;
}

// ---- state ----------------------------------------------------------------------------------
void PrinterModel::SetOffline(bool on) {
  switchedOff_ = on;
  StateChanged();
}
void PrinterModel::SetCoverOpen(bool on) {
  coverOpen_ = on;
  StateChanged();
}
void PrinterModel::SetPaperOut(bool on) {
  paperOut_ = on;
  StateChanged();
}
void PrinterModel::SetPaperNearEnd(bool on) {
  nearEnd_ = on;
  StateChanged();
}
void PrinterModel::SetError(bool on) {
  error_ = on;
  StateChanged();
}

std::uint8_t PrinterModel::RealTimeStatus(std::uint8_t n) const {
  // The bits added below all lie outside the mask 0x93, so every answer keeps 0x12 under it.
  // Example: n = 2 with cover open and paper out gives 0x12 | 0x04 | 0x20 = 0x36.
  std::uint8_t b = 0x12;
  switch (n) {
    case 1:
      if (Offline()) b |= 0x08;
      break;
    case 2:
      if (coverOpen_) b |= 0x04;
      if (paperOut_) b |= 0x20;
      if (error_) b |= 0x40;
      break;
    case 3:
      if (error_) b |= 0x40;
      break;
    case 4:
      if (nearEnd_) b |= 0x0C;
      if (paperOut_) b |= 0x60;
      break;
    default:
      break;
  }
  return b;
}

std::array<std::uint8_t, 4> PrinterModel::AutoStatus() const {
  std::array<std::uint8_t, 4> s{0x10, 0x00, 0x00, 0x00};
  if (Offline()) s[0] |= 0x08;
  if (coverOpen_) s[0] |= 0x20;
  if (error_) s[1] |= 0x40;
  if (paperOut_) s[1] |= 0x20;
  if (nearEnd_) s[2] |= 0x03;
  if (paperOut_) s[2] |= 0x0C;
  return s;
}

void PrinterModel::StateChanged() {
  // Setting a state to the value it already has leaves the four bytes equal to lastAsb_, so
  // nothing is sent.
  if (asbEnabled_ && AutoStatus() != lastAsb_) SendAutoStatus();
}

void PrinterModel::SendAutoStatus() {
  // Recorded before Emit, so a status dropped while silent_ is set still counts as the last one
  // and is not repeated later.
  lastAsb_ = AutoStatus();
  Emit(Bytes(lastAsb_.begin(), lastAsb_.end()));
}

// ---- output ---------------------------------------------------------------------------------
void PrinterModel::SetNoise(Bytes noise, bool everyReply) {
  noise_ = std::move(noise);
  noiseEveryReply_ = everyReply;
}

void PrinterModel::Emit(const Bytes& bytes) {
  if (silent_ || bytes.empty()) return;
  Bytes all;
  if (!noise_.empty()) {
    all = noise_;
    // One-shot noise goes ahead of the next output only. The silent or empty return above leaves
    // it unspent.
    if (!noiseEveryReply_) noise_.clear();
  }
  all.insert(all.end(), bytes.begin(), bytes.end());

  std::uint32_t at = Now() + replyDelay_;
  // Output never overtakes bytes already queued. With now 100, delay 5, gap 1 and the last byte
  // due at 110, the new bytes start at 111 instead of 105.
  if (!out_.empty() && NotAfter(at, out_.back().at)) at = out_.back().at + byteGap_;
  for (std::size_t i = 0; i < all.size(); ++i) {
    out_.push_back({at, all[i]});
    at += byteGap_;
  }
}

void PrinterModel::SendUnasked(const Bytes& bytes) { Emit(bytes); }

void PrinterModel::AddReply(Bytes trigger, Bytes reply, int times) {
  // An empty trigger would match everywhere and consume nothing, so Parse would never advance. A
  // negative count means the reply is never used up.
  if (trigger.empty() || times == 0) return;
  replies_.push_back({std::move(trigger), std::move(reply), times});
}

// ---- input ----------------------------------------------------------------------------------
// A scripted trigger at offset `pos` of the pending input: *used is its
// length when it matched; *waiting when the rest is a proper prefix of one.
bool PrinterModel::TryScripted(std::size_t pos, std::size_t* used, bool* waiting) {
  const std::size_t left = pending_.size() - pos;
  for (auto it = replies_.begin(); it != replies_.end(); ++it) {
    const Bytes& t = it->trigger;
    const std::size_t n = std::min(t.size(), left);
    if (!std::equal(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(n),
                    pending_.begin() + static_cast<std::ptrdiff_t>(pos))) {
      continue;
    }
    if (n < t.size()) {
      *waiting = true;
      // Goes on searching, since a later entry may match in full, and a full match wins over
      // waiting.
      continue;
    }
    *used = t.size();
    // Copied first because the erase below destroys the entry.
    Bytes reply = it->reply;
    if (it->times > 0 && --it->times == 0) replies_.erase(it);
    Emit(reply);
    return true;
  }
  return false;
}

// Consumes every whole command and data byte of the pending input; an
// incomplete command at its end waits for the next bytes.
void PrinterModel::Parse() {
  std::size_t pos = 0;
  while (pos < pending_.size()) {
    std::size_t used = 0;
    bool waiting = false;
    if (TryScripted(pos, &used, &waiting)) {
      pos += used;
      continue;
    }
    // A possible trigger start holds back built-in commands too: with a trigger 1B 40 41, the
    // input 1B 40 stays pending until a third byte decides.
    if (waiting) break;
    const std::uint8_t b = pending_[pos];
    const std::size_t left = pending_.size() - pos;
    // A lone lead byte at the end counts as a possible command and waits. Once a different second
    // byte follows, it is treated as data.
    const bool dle = b == kDle && (left < 2 || pending_[pos + 1] == kStatusRequest ||
                                   pending_[pos + 1] == kRecoverRequest);
    const bool gs = b == kGs && (left < 2 || pending_[pos + 1] == kAutoStatus);
    if (b == kEsc && (left < 2 || pending_[pos + 1] == kInitialise)) {
      if (left < 2) break;
      // A reset by command: what follows it in the input still counts.
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pos + 2));
      // DoReset clears pending_, so the bytes behind the command are moved aside and put back, and
      // parsing restarts at offset 0.
      Bytes rest = std::move(pending_);
      DoReset();
      pending_ = std::move(rest);
      pos = 0;
      continue;
    }
    if (dle || gs) {
      if (left < 3) break;  // the rest of the command is still to come
      const std::uint8_t op = pending_[pos + 1];
      const std::uint8_t n = pending_[pos + 2];
      pos += 3;
      if (gs) {
        asbEnabled_ = n != 0;
        // Sent even when nothing has changed, so the host gets a starting status.
        if (asbEnabled_) SendAutoStatus();
      } else if (op == kStatusRequest) {
        ++statusRequests_;
        Emit({RealTimeStatus(n)});
      } else if ((n == 1 || n == 2) && error_) {
        error_ = false;
        StateChanged();
      }
      continue;
    }
    ++pos;
    // Outside a transfer these two byte values are ordinary printed data.
    if (scanActive_ && b == kAck) {
      ++scanAcks_;
      SendNextBlock();
    } else if (scanActive_ && b == kScanDone) {
      // Ending before the last block was sent leaves scanFinished_ false.
      scanFinished_ = scanNext_ == scanBlocks_.size();
      scanActive_ = false;
    } else {
      printed_.push_back(b);
    }
  }
  // A reset while parsing has already emptied the input.
  if (pos > pending_.size()) pos = pending_.size();
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pos));
}

// ---- scanner data ---------------------------------------------------------------------------
void PrinterModel::StartScan(std::vector<Bytes> blocks) {
  scanBlocks_ = std::move(blocks);
  scanNext_ = 0;
  scanAcks_ = 0;
  scanFinished_ = false;
  scanActive_ = !scanBlocks_.empty();
  // The first block goes out unasked; each acknowledgement then releases one more.
  if (scanActive_) SendNextBlock();
}

void PrinterModel::SendNextBlock() {
  if (scanNext_ >= scanBlocks_.size()) return;  // an acknowledgement too many
  Emit(scanBlocks_[scanNext_]);
  ++scanNext_;
}

PrinterModel::Bytes PrinterModel::TerminatedBlock(std::uint8_t byte1, bool more, const Bytes& data) {
  Bytes b{0x37, byte1, static_cast<std::uint8_t>(more ? 0x01 : 0x00)};
  b.insert(b.end(), data.begin(), data.end());
  // This form carries no length, so the zero marks the end and the data should contain none.
  b.push_back(0x00);
  return b;
}

PrinterModel::Bytes PrinterModel::CountedBlock(std::uint8_t byte1, bool more, const Bytes& data) {
  // The length field has two bytes, low one first, so data beyond 65535 bytes is cut. 300 bytes
  // are written as 2C 01.
  const auto n = static_cast<std::uint16_t>(std::min<std::size_t>(data.size(), 0xFFFF));
  Bytes b{0x53, byte1, static_cast<std::uint8_t>(more ? 0x01 : 0x00), static_cast<std::uint8_t>(n & 0xFF),
          static_cast<std::uint8_t>(n >> 8)};
  b.insert(b.end(), data.begin(), data.begin() + n);
  return b;
}

PrinterModel::Bytes PrinterModel::SingleBlock(std::uint8_t form, bool withByte1) {
  return withByte1 ? Bytes{form, 0x00} : Bytes{form};
}

// ---- reset ------------------------------------------------------------------------------------
void PrinterModel::DoReset() {
  ++resets_;
  asbEnabled_ = false;
  lastAsb_ = {};
  scanActive_ = false;
  scanBlocks_.clear();
  scanNext_ = 0;
  pending_.clear();
  out_.clear();
  error_ = false;
}

}  // namespace sim
