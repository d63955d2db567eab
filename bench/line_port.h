// A serial port with a line rate, for the benches: the printer model at its
// far end sees the host's bytes only after their line time, and its answers
// reach the host one byte time after another.
//
// The simulated devices of sim/ deliver bytes on the simulation's millisecond
// ticks and take writes at once; a bench that compares a call with the time
// the protocol needs must know, to the microsecond, when each byte could
// have been there. So this port keeps its own clock (the steady clock, in
// microseconds), works only with the simulation's real clock, and keeps the
// accounts that a floor is made of:
//
//   writeUs     the line time of every byte written (a write returns after it)
//   readWaitUs  for every ReadFile, the time from its start to the moment it
//               could have returned at the earliest: the exact arrival of the
//               last byte it took, or the deadline of its time-out (the total
//               time-out, or the interval time-out after the last byte)
//
// Everything a read waits for beyond that (the wake-up, the library's and the
// simulation's own work) is overhead and shows in the measurement only.
//
// Reads follow the COMMTIMEOUTS rules as Windows applies them (the one rule
// of port/comm_read_rule.h, as the simulated devices do). Bytes that a purge
// finds already arrived are dropped; bytes still on the line arrive
// afterwards, as on a real port.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/win32.h"
#include "sim/printer_model.h"

namespace kavbench {

struct LineAccount {
  double writeUs = 0;
  double readWaitUs = 0;
  std::uint64_t bytesOut = 0;
  std::uint64_t bytesIn = 0;
  std::uint64_t reads = 0;
  std::uint64_t writes = 0;
  std::uint64_t timedOutReads = 0;  // reads that ended with fewer bytes than asked

  LineAccount operator-(const LineAccount& o) const {
    return {writeUs - o.writeUs,   readWaitUs - o.readWaitUs, bytesOut - o.bytesOut,
            bytesIn - o.bytesIn,   reads - o.reads,           writes - o.writes,
            timedOutReads - o.timedOutReads};
  }
  double FloorUs() const { return writeUs + readWaitUs; }
};

// Microseconds on the steady clock: the clock of every line port.
double NowUs();

class LinePort {
 public:
  // A serial port `name` (COMn, opened by that exact name, any case) at `baud`
  // with 10 bits a byte (8N1); baud 0: bytes take no time. Replaces a line port
  // of the same name. Forgotten at sim::Reset.
  static std::shared_ptr<LinePort> Add(const std::string& name, DWORD baud);

  double ByteUs() const;
  void SetBaud(DWORD baud);
  // Time between a command's last byte and the printer's first answer byte.
  void SetReplyDelayUs(double us);

  // Runs `f` on the printer model under the port's lock; what the model sends
  // goes on the line from now on. Any thread.
  void WithPrinter(const std::function<void(sim::PrinterModel&)>& f);

  LineAccount Account() const;
  std::size_t ArrivedBytes() const;  // arrived for the host and not yet read
  bool IsOpen() const;

  struct Core;
  explicit LinePort(std::shared_ptr<Core> core) : c_(std::move(core)) {}

 private:
  std::shared_ptr<Core> c_;
};

}  // namespace kavbench
