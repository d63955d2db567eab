// A fake receipt printer: the far end of a simulated port, and of the pty
// printer simulator of the system tests. Plain C++ without any Win32 type, so
// that a program outside the simulation can drive it too.
//
// What it understands (every other byte is print data and is only recorded):
//
//   10 04 n   real-time status request: answered with one status byte at once,
//             whatever the printer's state (only silence stops it).
//   10 05 n   error recovery request (n = 1 or 2): clears the recoverable error.
//   1D 61 n   automatic status: n != 0 enables it and sends the four-byte
//             automatic status at once; n = 0 disables it. While enabled, the
//             automatic status is sent again whenever one of its bytes changes.
//   1B 40     initialise: a reset, as below (the bytes after it still count).
//   06        during a scanner transfer: send the next block.
//   0C        during a scanner transfer, after the last block: transfer done.
//   triggers  of scripted replies (AddReply), tried before all of the above.
//
// Real-time status byte, the answer to 10 04 n. Fixed bits: 0x12 (bits 1 and
// 4 set, bits 0 and 7 clear), so that byte AND 0x93 == 0x12. The other bits:
//
//   n = 1  printer       0x08 off line (for any reason)
//   n = 2  off line      0x04 cover open
//                        0x20 paper out (printing stopped)
//                        0x40 error
//   n = 3  error         0x40 recoverable error (SetError; cleared by a reset or 10 05 n)
//   n = 4  paper         0x0C paper near end
//                        0x60 paper out
//   other n              no bit beyond the fixed 0x12
//
// Automatic status, four bytes. Byte 0 has the fixed bits 0x10 (byte AND 0x93
// == 0x10); bytes 1 to 3 have bits 4 and 7 clear (byte AND 0x90 == 0x00):
//
//   byte 0   0x08 off line (for any reason), 0x20 cover open
//   byte 1   0x40 recoverable error, 0x20 paper out (printing stopped)
//   byte 2   0x03 paper near end, 0x0C paper out
//   byte 3   always 0x00
//
// For example: 10 00 00 00 all well; 38 00 00 00 cover open; 18 20 0C 00 paper
// out; 18 40 00 00 error; 10 00 03 00 paper near end (still on line).
//
// Off line means: switched off line (SetOffline), cover open, paper out or an
// error. Ready() is the line-level readiness that a port shows as DSR (serial),
// a non-empty answer to the on-line query (parallel) or a status word other
// than 2 (USB): it is false only while the printer is switched off line.
//
// Scanner data: StartScan(blocks) sends the first block unasked, each 06 then
// brings the next one, and the printer expects 0C after the last. The blocks
// are sent as given; TerminatedBlock, CountedBlock and SingleBlock build the
// three forms. The first block is taken by the host's status reader as two
// marker bytes (form byte and byte 1) before the rest, so a first block in the
// single-byte form must still carry a byte 1 (SingleBlock(form, true)).
//
// Resets: a pulse on DTR (two opposite changes made by SetDtr within
// kDtrPulseMaxMs), ControlReset (the parallel and USB reset requests) or the
// initialise command 1B 40 (how a network printer is reset). A
// reset disables the automatic status, ends a scanner transfer, forgets the
// input not yet understood and every reply not yet sent, and clears the
// recoverable error.
//
// Time: every reply is due at Now() + the reply delay, its bytes the byte gap
// apart, and never before the bytes already scheduled.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

namespace sim {

class PrinterModel {
 public:
  using Bytes = std::vector<std::uint8_t>;
  using Clock = std::function<std::uint32_t()>;  // milliseconds, wrapping like a tick counter

  struct Emission {
    std::uint32_t at;  // when the byte is due at the host
    std::uint8_t byte;
  };

  static constexpr std::uint32_t kDtrPulseMaxMs = 10;
  static constexpr std::uint8_t kAck = 0x06;
  static constexpr std::uint8_t kScanDone = 0x0C;

  PrinterModel() = default;

  void SetClock(Clock clock) { clock_ = std::move(clock); }
  std::uint32_t Now() const { return clock_ ? clock_() : 0; }

  // ---- the host's side ----------------------------------------------------------
  void Receive(const std::uint8_t* data, std::size_t n);
  void Receive(const Bytes& bytes) { Receive(bytes.data(), bytes.size()); }
  // A DTR change made on purpose (EscapeCommFunction): two opposite ones
  // within kDtrPulseMaxMs are a reset pulse.
  void SetDtr(bool high);
  // The level that opening, configuring or closing the port leaves: never
  // part of a pulse.
  void SetDtrResting(bool high);
  void ControlReset();

  // Bytes due at or before `now`, in order, taken out of the schedule.
  Bytes TakeDue(std::uint32_t now);
  // The same with their times.
  std::vector<Emission> TakeDueEmissions(std::uint32_t now);
  // Every scheduled byte with its time, taken out of the schedule.
  std::vector<Emission> TakeAll();
  bool NextDue(std::uint32_t* at) const;

  // ---- state ---------------------------------------------------------------------
  void SetOffline(bool on);
  void SetCoverOpen(bool on);
  void SetPaperOut(bool on);
  void SetPaperNearEnd(bool on);
  void SetError(bool on);
  bool Offline() const { return switchedOff_ || coverOpen_ || paperOut_ || error_; }
  bool Ready() const { return !switchedOff_; }
  bool CoverOpen() const { return coverOpen_; }
  bool PaperOut() const { return paperOut_; }
  bool Error() const { return error_; }
  bool AutoStatusEnabled() const { return asbEnabled_; }
  std::uint8_t RealTimeStatus(std::uint8_t n) const;
  std::array<std::uint8_t, 4> AutoStatus() const;

  // ---- faults ----------------------------------------------------------------------
  void SetSilent(bool on) { silent_ = on; }  // no output at all; input is still taken
  void SetReplyDelay(std::uint32_t ms) { replyDelay_ = ms; }
  void SetByteGap(std::uint32_t ms) { byteGap_ = ms; }
  // Bytes sent ahead of the next reply; with everyReply, ahead of each one.
  void SetNoise(Bytes noise, bool everyReply = false);

  // ---- scripted replies --------------------------------------------------------------
  // When the input continues with `trigger`, it is consumed and `reply` sent;
  // times < 0: every time, else that many times.
  void AddReply(Bytes trigger, Bytes reply, int times = -1);
  void ClearReplies() { replies_.clear(); }
  void SendUnasked(const Bytes& bytes);  // a reply of the printer's own accord

  // ---- scanner data --------------------------------------------------------------------
  void StartScan(std::vector<Bytes> blocks);
  // "7" block: 37, byte 1, byte 2 (bit 0: another block follows), the data
  // (which must hold no zero byte), 00.
  static Bytes TerminatedBlock(std::uint8_t byte1, bool more, const Bytes& data);
  // "S" block: 53, byte 1, byte 2 (bit 0: another block follows), the data
  // length as two bytes little-endian, the data.
  static Bytes CountedBlock(std::uint8_t byte1, bool more, const Bytes& data);
  // A block of one form byte (two with `withByte1`, for a first block).
  static Bytes SingleBlock(std::uint8_t form, bool withByte1 = false);
  bool Scanning() const { return scanActive_; }
  int ScanAcks() const { return scanAcks_; }
  bool ScanFinished() const { return scanFinished_; }  // 0C came after the last block

  // ---- what the printer saw ---------------------------------------------------------------
  const Bytes& Received() const { return received_; }
  const Bytes& Printed() const { return printed_; }
  int Resets() const { return resets_; }
  int DtrPulses() const { return dtrPulses_; }
  int StatusRequests() const { return statusRequests_; }
  bool Dtr() const { return dtr_; }

 private:
  struct Reply {
    Bytes trigger;
    Bytes reply;
    int times;
  };

  void Parse();
  bool TryScripted(std::size_t pos, std::size_t* used, bool* waiting);
  void Emit(const Bytes& bytes);
  void StateChanged();
  void SendAutoStatus();
  void DoReset();
  void SendNextBlock();

  Clock clock_;
  std::deque<Emission> out_;
  Bytes pending_;  // input not yet understood
  Bytes received_;
  Bytes printed_;

  bool switchedOff_ = false;
  bool coverOpen_ = false;
  bool paperOut_ = false;
  bool nearEnd_ = false;
  bool error_ = false;
  bool asbEnabled_ = false;
  std::array<std::uint8_t, 4> lastAsb_{};

  bool silent_ = false;
  std::uint32_t replyDelay_ = 1;
  std::uint32_t byteGap_ = 0;
  Bytes noise_;
  bool noiseEveryReply_ = false;
  std::vector<Reply> replies_;

  std::vector<Bytes> scanBlocks_;
  std::size_t scanNext_ = 0;
  bool scanActive_ = false;
  bool scanFinished_ = false;
  int scanAcks_ = 0;

  bool dtr_ = false;
  bool dtrArmed_ = false;
  std::uint32_t dtrChangedAt_ = 0;

  int resets_ = 0;
  int dtrPulses_ = 0;
  int statusRequests_ = 0;
};

}  // namespace sim
