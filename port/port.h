// CPort: one printer port opened by the in-process path, with its time-outs
// and the traced reads and writes that all printer traffic goes through.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "KavLoif.h"
#include "platform/win32.h"

namespace kav {

enum class OpenResult { Failed, Opened };

enum class ResetResult {
  Done,
  Failed,        // the driver's reset request failed, or its port is not open
  NotSupported,  // a port without a reset of its own
};
// What VQLResetPrinter returns for each.
constexpr int ResetCode(ResetResult r) {
  switch (r) {
    case ResetResult::Done: return VQL_OK;
    case ResetResult::Failed: return VQL_ERR_UNAVAILABLE;
    case ResetResult::NotSupported: return VQL_ERR_PAPER_OUT;
  }
  return VQL_ERR_UNAVAILABLE;
}

// A read of the automatic status, and a drain, end when the line has been
// silent this long: the read time-outs of ApplySilenceTimeouts.
inline constexpr std::uint32_t kLineSilenceMs = 51;

// The kind of port a driver serves. The factory chooses the driver by the
// name's prefix (PortKindOf, port/port_factory.h), and each driver states
// its kind: nothing else works it out from the name.
enum class PortKind { Serial, Parallel, Usb, Network };

// Shared by every driver of the process: the read-total constant that Open
// applies and that a long ReadAll lengthens.
extern std::atomic<std::uint32_t> AdaptiveReadConstant;

class CPort {
 public:
  // The plain driver over the Win32 communications functions, a serial one
  // unless a driver built on it says otherwise.
  explicit CPort(const char* portName, PortKind kind = PortKind::Serial);
  virtual ~CPort() = default;
  CPort(const CPort&) = delete;
  CPort& operator=(const CPort&) = delete;

  virtual OpenResult Open();  // Opened: open and set up
  virtual int Close();        // CloseHandle's result
  // 1 on line, 0 not. A query: beyond the driver's own status request (the
  // modem lines, a control request, what the socket holds) it does no I/O,
  // and a lost connection stays lost until Reconnect.
  virtual int IsOnline();
  // Makes a connection that IsOnline found lost again, for the next request
  // (the network port); nothing for a port without one.
  virtual void Reconnect() {}
  virtual ResetResult Reset();
  // Why the last Open failed as far as the driver can tell (a network port's
  // missing address, a refused connection...); empty when it cannot, or
  // after an opening that succeeded.
  virtual std::string OpenFailure() const { return {}; }

  void SetTimeouts(std::uint32_t readInterval, std::uint32_t readMultiplier, std::uint32_t readConstant,
                   std::uint32_t writeMultiplier, std::uint32_t writeConstant);
  // SetCommTimeouts's result; 1 from a driver that sets them ahead of its next transfer.
  virtual int ApplyTimeouts();
  COMMTIMEOUTS TimeoutsWanted() const;  // the five values above, as SetCommTimeouts takes them
  // Sets and applies the time-outs a port rests at between exchanges: a read
  // returns what arrived within `readConstant` ms (the adaptive constant after
  // an open or during a long ReadAll), a write may take 2 s and 1 ms a byte.
  int ApplyRestingTimeouts(std::uint32_t readConstant = 1);
  void SetReadAllTimeout(std::int32_t seconds);
  // A read returns a byte as soon as it comes, or nothing after `ms` (at
  // most kLineSilenceMs) of silence; writes as at rest.
  int ApplySilenceTimeouts(std::uint32_t ms = kLineSilenceMs);

  // Bytes waiting in the port's input queue (a byte a wait took counted), or
  // -1 when the driver cannot tell.
  virtual std::int32_t InputQueued();

  // How a wait for the printer's next byte ended.
  enum class LineWait { Input, Woken, Quiet };
  // Waits up to `ms` for the printer's next byte or for one of `wakes`
  // (events; the one that ends the wait is taken when auto-reset). Input: a
  // byte is there, or the driver cannot tell (the next read then waits as
  // its time-outs say). A driver that cannot wait for both at once (this
  // one) polls (PollInput).
  virtual LineWait AwaitInput(const HANDLE* wakes, DWORD count, DWORD ms);
  // Looks at the input queue once, then waits up to `ms` for the wakes alone.
  LineWait PollInput(const HANDLE* wakes, DWORD count, DWORD ms);
  // True when AwaitInput waits for the byte itself, costing nothing meanwhile.
  virtual bool AwaitsInput() const { return false; }
  // True when such a wait leaves no read under way as it ends (a socket's
  // readiness, not a read of the byte), so that it serves between requests
  // as well as between reports.
  virtual bool AwaitLeavesNoRead() const { return false; }
  // While strays are kept, the bytes that a script step drops as no part of
  // its reply (Stray) are kept aside; EndKeepingStrays puts them back ahead of
  // the line, in the order they came, for the next reads: the monitor's own
  // real-time check, which a report may cross. False when some did not fit
  // and were dropped.
  void KeepStrays() { keeping_ = true; }
  bool EndKeepingStrays();
  void Stray(std::uint8_t byte);

  // Set before Open: a driver that can wait for a byte and an event at once
  // opens its port for it (the monitor's ports).
  bool OpenForAwaiting = false;
  // GetTickCount when the line last spoke, as far as this driver knows: the
  // last byte read or written (a reply may follow anything sent), or the
  // opening, which discarded the input.
  DWORD LastLineTick() const { return LastLineTick_; }
  // A drain may count the silence since LastLineTick when nothing is queued
  // (the monitor, which reads the line all the time); off, a drain always
  // waits out a silence of its own, as the in-process path does.
  bool DrainCountsPastSilence = false;

  // A window that bounds every read of ReadAll from now on: no ReadFile waits
  // past `ms` after `start` (a GetTickCount), whatever the read time-outs
  // say, and ReadAll gives up once the window has passed (after one read, so
  // that what has arrived is still taken). A direct exchange sets it, so that
  // its caller's time-out bounds the whole exchange; UnlimitReads ends it.
  void LimitReadsTo(DWORD start, DWORD ms);
  void UnlimitReads() { Window_.on = false; }
  bool ReadWindowPassed() const;

  int Read(void* buffer, std::uint32_t count, std::uint32_t* received);
  int ReadAll(void* buffer, std::uint32_t count, std::uint32_t* received);
  int Write(const void* data, std::uint32_t count, std::uint32_t* written, std::uint32_t* errors);

  // True once a call failed on the handle itself (the device went away under
  // it): the driver is then closed and opened afresh, never kept as off line.
  bool Lost() const { return Lost_; }

  const std::string& PortName() const { return PortName_; }
  HANDLE Handle() const { return Handle_; }
  // Whether the port is open for transfers (a handle, or a connection).
  virtual bool IsOpen() const { return Handle_ != INVALID_HANDLE_VALUE; }
  PortKind Kind() const { return Kind_; }
  bool IsUsb() const { return Kind_ == PortKind::Usb; }

  // Public for the tests and the engine, which read them as they stand.
  std::uint32_t ReadIntervalTimeout = 1;
  std::uint32_t ReadTotalTimeoutMultiplier = 0;
  std::uint32_t ReadTotalTimeoutConstant = 1;
  std::uint32_t WriteTotalTimeoutMultiplier = 1;
  std::uint32_t WriteTotalTimeoutConstant = 2000;
  std::uint32_t CommErrors = 0;
  std::uint32_t ReadAllTimeout = 3000;

 protected:
  OpenResult BaseOpen(DWORD flags = FILE_ATTRIBUTE_NORMAL);  // the plain open that the serial driver builds on
  // After a call that failed or found the printer not ready: a handle that
  // cannot even report its error word belongs to a device that went away.
  // (A USB handle has no error word; its driver renews a stale handle itself.)
  void CheckHandleAnswers();
  void FitReadToWindow(std::uint32_t wanted);
  struct ReadWindow {
    bool on = false;
    DWORD start = 0;
    DWORD ms = 0;
  };
  ReadWindow Window_;
  bool Lost_ = false;
  // The raw transfers under Read, ReadAll and Write, and the error word a
  // failed one leaves (false: none to be had). A handle that the Win32
  // communications functions serve needs nothing else; a driver over
  // another kind of connection (the network port) brings its own.
  virtual BOOL ReadSome(void* buffer, DWORD count, DWORD* got);
  virtual BOOL WriteSome(const void* data, DWORD count, DWORD* put);
  virtual bool TakeErrorWord(DWORD* word);
  // After a transfer failed with `error` and the handle gave no error word:
  // whether the device went away under it. A serial or parallel handle always
  // gives its word; a USB handle has none, and its driver judges by the error.
  virtual bool GoneAfter(DWORD error) const;
  // A failed transfer's end: the error word into *word when the handle gives
  // one (true), else Lost when the device went away (false).
  bool TakeWordOrNoteLoss(DWORD error, DWORD* word);
  // Ends a read that a wait left under way, keeping the byte it took
  // (Hold): every read, and the count of what is queued, come after it.
  virtual void SettleWait() {}
  static constexpr std::uint32_t kHeldBytes = 32;  // a few reports
  void Hold(std::uint8_t byte);
  bool Holding() const { return heldCount_ != 0; }
  // `queued` and the bytes held, as InputQueued gives them.
  std::int32_t WithHeld(std::uint64_t queued) const;
  std::uint32_t HoldRoom() const { return kHeldBytes - heldCount_; }
  std::string PortName_;
  PortKind Kind_;
  HANDLE Handle_ = INVALID_HANDLE_VALUE;
  DWORD LastLineTick_ = 0;

 private:
  // ReadSome behind the bytes taken from the line ahead of the reads (by a
  // wait, or put back after a check), which come first.
  BOOL ReadFromLine(void* buffer, DWORD count, DWORD* got);
  std::uint8_t held_[kHeldBytes] = {};
  std::uint32_t heldCount_ = 0;
  std::uint8_t strays_[kHeldBytes] = {};
  std::uint32_t strayCount_ = 0;
  bool keeping_ = false;
  bool straysLost_ = false;
};

// The check before a request's exchange: whether the port is on line, with
// a Reconnect when it is not, so that a lost connection is made again for
// the next request.
inline bool OnLineElseReconnect(CPort& port) {
  if (port.IsOnline()) return true;
  port.Reconnect();
  return false;
}

}  // namespace kav
