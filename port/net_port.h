// CNetPort: a receipt printer on the network, reached over a raw TCP
// connection (port 9100 by convention). Port names begin with NET; the
// address of each lies in the registry value of the same name under
// HKEY_LOCAL_MACHINE\Software\KAVRO\ZU ORB\Network ("host[:port]"), read and
// resolved afresh at every opening.
//
// The connection stands in for a serial line: Read and ReadAll keep the
// COMMTIMEOUTS rules of the time-outs last applied (total and interval), so
// the scripts, the 51 ms silence of the input drain and direct I/O behave as
// on COM ports; Write sends everything within its write time-out or reports
// what went. Bytes are taken from the socket into a small buffer of the
// driver's own, so a close by the printer is seen (IsOnline) without losing
// what it sent before closing.
//
// There is no modem line: IsOnline is 1 while the connection is up and the
// printer has not closed or reset it, which it learns by taking what the
// socket holds, without waiting. A lost connection is made again by
// Reconnect, which the caller makes after an IsOnline of 0, by the next
// Write or by the next opening. Reset makes a new connection (the printer's
// end of the old one is dropped) and sends the initialise command 1B 40.
// InputQueued counts what the socket holds (FIONREAD) and what the driver
// took from it.
//
// Opened for awaiting (the monitor), the socket is tied to an event
// (WSAEventSelect, FD_READ and FD_CLOSE), and AwaitInput waits for it and
// the caller's wakes at once: a byte, a close or a request ends the wait the
// moment it comes, and nothing is left under way.
//
// Reconnecting is bounded: one attempt connects within kNetConnectMs, and
// after one that failed the next is due only after a back-off (kNetRetryFirstMs,
// doubling up to kNetRetryMostMs); until then Reconnect and a Write fail at
// once, so a printer taken off the network costs a caller one bounded
// attempt, not one per check.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "KavLoif.h"
#include "base/owned_handle.h"
#include "base/product_key.h"
#include "port/port.h"
#include "port/winsock_api.h"

namespace kav {

inline constexpr char kNetworkKey[] = VQL_NETWORK_KEY;
inline constexpr std::uint32_t kNetConnectMs = 2000;         // one opening tries its addresses for this long
inline constexpr std::uint32_t kNetKeepAliveIdleMs = 4000;   // silence before the first keep-alive probe
inline constexpr std::uint32_t kNetKeepAliveIntervalMs = 600;  // between probes: ten go unanswered in 10 s
inline constexpr std::uint32_t kNetBufferBytes = 4096;       // taken from the socket ahead of the reads
inline constexpr std::uint32_t kNetRetryFirstMs = 1000;      // after a failed reconnect, the next is due this late...
inline constexpr std::uint32_t kNetRetryMostMs = 8000;       // ...doubling up to this

class CNetPort : public CPort {
 public:
  explicit CNetPort(const char* portName);
  ~CNetPort() override;

  OpenResult Open() override;
  int Close() override;  // 1 when a connection was closed
  int IsOnline() override;
  void Reconnect() override;
  ResetResult Reset() override;  // Done, or Failed when no new connection took the command
  int ApplyTimeouts() override;  // the values take effect for the next transfers; always 1
  std::int32_t InputQueued() override;
  bool IsOpen() const override { return Connected(); }
  LineWait AwaitInput(const HANDLE* wakes, DWORD count, DWORD ms) override;
  bool AwaitsInput() const override { return arrival_.Get() != nullptr; }
  bool AwaitLeavesNoRead() const override { return true; }
  // False while a reconnect after a failed one is not yet due.
  bool ReconnectDue() const;

  // "no address in the registry", "connection refused", ...
  std::string OpenFailure() const override { return failure_; }
  bool Connected() const { return socket_ != INVALID_SOCKET; }

 protected:
  BOOL ReadSome(void* buffer, DWORD count, DWORD* got) override;
  BOOL WriteSome(const void* data, DWORD count, DWORD* put) override;
  bool TakeErrorWord(DWORD* word) override;  // no line errors: 0

 private:
  bool StartWinsock();  // loads ws2_32.dll and starts it, once per opening
  void StopWinsock();
  // Reads the address, resolves it and connects, within kNetConnectMs.
  bool Connect();
  // Connect when a reconnect is due, with the back-off kept.
  bool ConnectAgain();
  void Disconnect();
  // Ties the new socket to arrival_ when opened for awaiting; without it the
  // driver polls the socket.
  void SelectArrival();
  bool Alive() const { return Connected() && !peerClosed_ && !broken_; }
  // Takes what the socket holds, which shows a close or reset that came
  // after it; true while the connection is alive.
  bool Refresh();
  // Waits up to ms for the socket to be readable and takes what it holds;
  // true when bytes came.
  bool Pull(DWORD ms);
  DWORD Take(std::uint8_t* out, DWORD count);

  WinsockApi ws_;
  SOCKET socket_ = INVALID_SOCKET;
  bool started_ = false;  // WSAStartup succeeded: one WSACleanup is owed
  bool peerClosed_ = false;
  bool broken_ = false;
  COMMTIMEOUTS applied_{1, 0, 1, 1, 2000};
  std::vector<std::uint8_t> buffer_;  // received and not yet read
  OwnedHandle arrival_;               // manual-reset, set by the socket's FD_READ and FD_CLOSE
  DWORD retryTick_ = 0;               // a reconnect is due from then on...
  std::uint32_t retryMs_ = 0;         // ...0: at once; the back-off after the last failure
  std::string failure_;
};

}  // namespace kav
