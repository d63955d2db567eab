// CComPort: a printer on a serial port. The line settings come from the
// port's default configuration as the system keeps it; the driver decides
// only how DTR is used, and resets the printer with a 1 ms pulse on it.
//
// Opened for awaiting (the monitor), the handle is overlapped: every
// transfer still completes before it returns, and AwaitInput keeps a
// one-byte read under way with no time-out while it waits on that read's
// event and the caller's at once. The read stays under way across waits,
// so an idle line costs nothing; the next read of any kind first ends it
// (cancelled, keeping the byte it took), so no byte is lost or reordered.
//
// The driver knows the time-outs in force on its handle and sets them only
// when they change: the engine asks for the resting ones around every step,
// and each setting is a call into the serial driver. Opened for awaiting, it
// sets the ones applied last just ahead of its next transfer.
#pragma once

#include <cstdint>

#include "port/port.h"

namespace kav {

class CComPort : public CPort {
 public:
  explicit CComPort(const char* portName) : CPort(portName, PortKind::Serial) {}
  ~CComPort() override;

  OpenResult Open() override;
  int Close() override;
  int IsOnline() override;
  ResetResult Reset() override;  // Done
  int ApplyTimeouts() override;
  LineWait AwaitInput(const HANDLE* wakes, DWORD count, DWORD ms) override;
  bool AwaitsInput() const override { return arrival_ != nullptr; }

  // 0: XON/XOFF in both directions, DTR rests low; 1: DTR rests high.
  std::uint8_t HandshakeMode = 0;

  // The most wakes AwaitInput waits on beside the line.
  static constexpr DWORD kMaxWakes = 4;

 protected:
  BOOL ReadSome(void* buffer, DWORD count, DWORD* got) override;
  BOOL WriteSome(const void* data, DWORD count, DWORD* put) override;
  void SettleWait() override;

 private:
  bool MakeEvents();
  void CloseEvents();
  bool StartWait();
  BOOL Complete(BOOL started, OVERLAPPED& ov, DWORD* transferred);
  BOOL Finish(OVERLAPPED& ov, DWORD* transferred, bool cancel);
  void Abandon();

  HANDLE transfer_ = nullptr;  // manual-reset: the transfers that complete before they return
  HANDLE arrival_ = nullptr;   // manual-reset: the waiting read (null: the port polls)
  OVERLAPPED waitIo_{};
  std::uint8_t waitByte_ = 0;
  bool waiting_ = false;       // the waiting read is under way
  int SetApplied();
  void BeforeTransfer();
  COMMTIMEOUTS applied_{};     // what ApplyTimeouts asked for last
  bool applyPending_ = false;  // ... and is not yet known to be in force
  COMMTIMEOUTS inForce_{};     // what the handle's time-outs are, when known
  bool inForceKnown_ = false;  // false after an opening, a close, or a setting that failed
};

// Replaces *dcb with the DCB of the port's default configuration (a trailing
// ':' of the name is not part of it): 1 done, 0 left as it was. Names of
// MAX_PATH characters or more are refused.
int GetDefaultDcb(const char* portName, DCB* dcb);

}  // namespace kav
