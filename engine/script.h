// The script interpreter of the in-process path: the block's byte-coded
// scripts run over an open port driver.
//
// A script: byte 0 its total length, byte 1 a reply length, byte 2 the step
// count, then the steps. A step: command length L, L command bytes, reply
// count N, N three-byte match entries (type, A, B), destination index D.
#pragma once

#include <cstdint>

#include "commem/block_view.h"
#include "commem/entry.h"
#include "commem/reply_match.h"
#include "engine/scanner.h"
#include "platform/win32.h"

namespace kav {

class CPort;

// A script's bytes as this process may read them: from its offset for its
// own length, cut at the end of the view.
struct Script {
  const std::uint8_t* bytes = nullptr;
  std::uint32_t size = 0;
  std::uint8_t At(std::uint32_t i) const { return i < size ? bytes[i] : 0; }
  std::uint8_t ReplyLength() const { return At(1); }
  std::uint8_t StepCount() const { return At(2); }
};
Script ScriptAt(const BlockView& v, std::uint32_t offset);

// One step, parsed in place. False when the step does not lie wholly inside
// the script: such a step and everything behind it is not run.
struct Step {
  const std::uint8_t* command = nullptr;
  std::uint8_t commandLength = 0;
  std::uint8_t replyCount = 0;
  const std::uint8_t* entries = nullptr;  // 3 * replyCount bytes
  std::uint8_t destination = 0;
  std::uint32_t next = 0;  // position of the following step
  std::uint8_t Type(std::uint32_t i) const { return entries[3 * i]; }
  const std::uint8_t* Entry(std::uint32_t i) const { return entries + 3 * i; }
};
bool ParseStep(const Script& s, std::uint32_t position, Step& out);

// Where a step's accepted reply bytes go.
struct Target {
  std::uint8_t* data = nullptr;
  std::uint32_t size = 0;
  void Put(std::uint32_t index, std::uint8_t b) const {
    if (index < size) data[index] = b;  // a destination past the area is not stored
  }
};

// Whether b matches the reply entry (type, A, B) at `entry`: 1 or 0.
int MatchReplyByte(std::uint8_t b, const std::uint8_t* entry);

// Sends the step's command and collects its reply into `target`. 1 when the
// command went out whole and the reply was accepted, 0 otherwise (errors then
// holds the port's error word of a failed write). Bytes that do not match are
// dropped, but the wait for the reply's next byte ends after the port's
// ReadAllTimeout whatever else arrives meanwhile.
int RunScriptStep(CPort& port, const Step& step, const Target& target, std::uint32_t* errors);

// The real-time status script into the real-time status reply area, then
// into the caller's record: 0, VQL_ERR_FAILED (not answered, or a write
// failed), VQL_ERR_PAPER_OUT (a write failed with exactly CE_OOP).
int RunRtsScript(ComMemEntry& e, std::uint8_t* record);

// The commands of every step, nothing read: 0, VQL_ERR_FAILED or VQL_ERR_PAPER_OUT as above.
int SendScript(CPort& port, const Script& script);

// Reads the automatic status replies that have arrived and decodes them
// with the status script's reply patterns into the record: 0, or
// VQL_ERR_FAILED when the printer is off line.
int ReadAutoStatus(ComMemEntry& e, std::uint8_t* record);

// What a caller of ReadAutoStatus may learn while it runs, so that it can act
// before the line falls silent: the monitor posts a status as soon as its
// reply is complete, and holds the scanner buffer only for a transfer. Every
// callback may be left empty; they run on the reading thread.
struct AutoStatusEvents {
  void* Context = nullptr;
  void (*ReplyComplete)(void* context) = nullptr;  // a step's reply is in the record, before the next byte is read
  void (*ScannerStart)(void* context) = nullptr;   // a scanner transfer is about to take the port
  void (*ScannerEnd)(void* context, ScanEnd end) = nullptr;  // ... and ended so (ScnReceive's result)
  // Before each read that may begin a report (the first, and the ones after a
  // complete reply or a dropped byte), never inside one: true to read on,
  // false to end the call as if the line had fallen silent. The monitor waits
  // here for the printer and for a request at once.
  bool (*AwaitReport)(void* context) = nullptr;
  std::uint32_t BytesRead = 0;  // out: bytes that came from the printer during the call
  // out: reports cut short by the line's silence or broken by a byte: dropped,
  // the record keeps what it held (the printer is best asked for its status again)
  std::uint32_t ReportsDropped = 0;
};
int ReadAutoStatus(ComMemEntry& e, std::uint8_t* record, AutoStatusEvents* events);

// The result of a failed write: VQL_ERR_PAPER_OUT for exactly CE_OOP, else VQL_ERR_FAILED.
inline int ScriptWriteFailure(std::uint32_t errors) { return errors == CE_OOP ? VQL_ERR_PAPER_OUT : VQL_ERR_FAILED; }

}  // namespace kav
