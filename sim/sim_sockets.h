// Test control of the simulated network: printers that listen at an address
// and port, host names that resolve to addresses, and the faults of a TCP
// connection.
//
// The library loads ws2_32.dll at run time (RegisterWinsock). A socket is a
// handle of the simulation (it counts in sim::Counts), made by
// socket() and released by closesocket(). connect() reaches the printer
// listening at the address and port, or fails with WSAECONNREFUSED (a
// non-blocking connect reports that through WSAPoll and SO_ERROR, as
// Winsock does). The printer model at the far end takes what the host sends
// and its answers arrive on the simulation's clock, so WSAPoll and recv move
// the virtual clock as a wait on a real network would.
//
// Every Winsock call is a fault point named by its function (sim.h).
// Everything is forgotten at sim::Reset.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/win32.h"

namespace sim {

class PrinterModel;

inline constexpr DWORD kNeverMs = 0xFFFFFFFFu;

// What one printer on the network does with its connections. The newest
// connection gets the printer's output; older ones stay open but silent.
class NetPrinter {
 public:
  struct Core;
  explicit NetPrinter(std::shared_ptr<Core> core) : s_(std::move(core)) {}

  std::shared_ptr<PrinterModel> Printer() const;

  // ---- faults ------------------------------------------------------------------------
  void Refuse(bool on);            // nothing listens: connects are refused
  void AcceptAfter(DWORD ms);      // a connect completes ms after it was made (kNeverMs: never)
  // Taken off the network: connects never complete, nothing comes and the
  // host's bytes are never taken; a connection with keep-alive breaks with
  // WSAETIMEDOUT once its probes went unanswered (idle + 10 x interval).
  void Vanish(bool on);
  void HalfOpen(bool on);          // the connection stays up but the printer stops reading and answering
  void ResetConnection();          // the printer resets its connection (RST): bytes not yet read still come first
  void CloseConnection();          // the printer closes its connection after what it sent
  void CloseAfter(std::size_t bytes);  // closes it once `bytes` more of its output went (in the middle of a reply)

  // ---- what the host did -------------------------------------------------------------------
  int Connections() const;         // connections accepted
  int OpenConnections() const;     // accepted and not closed by the host
  bool NoDelay() const;            // TCP_NODELAY on the newest connection
  bool KeepAlive() const;          // keep-alive on it, with these times (0 when not set)
  DWORD KeepAliveIdleMs() const;
  DWORD KeepAliveIntervalMs() const;

 private:
  std::shared_ptr<Core> s_;
};

// ws2_32.dll with the Winsock entry points, for LoadLibraryA: registered by
// AddNetPrinter and AddHostName (and forgotten at every reset).
void RegisterWinsock();
// A printer listening at a numeric address ("127.0.0.1", "::1", "fe80::1")
// and port, with a printer model of its own.
std::shared_ptr<NetPrinter> AddNetPrinter(const std::string& address, std::uint16_t port);
// What getaddrinfo makes of a host name: these numeric addresses, in order.
void AddHostName(const std::string& name, const std::vector<std::string>& addresses);

struct NetLive {
  int startups = 0;      // WSAStartup calls not yet matched by WSACleanup
  int addressLists = 0;  // getaddrinfo lists not yet freed
  bool operator==(const NetLive&) const = default;
};
NetLive NetCounts();

}  // namespace sim
