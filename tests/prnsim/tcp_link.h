// The TCP side of prnsim: one network printer listening on 127.0.0.1 at an
// ephemeral port, taking one connection at a time (a newer one replaces
// the older, as a printer's raw port does), with the faults the tests ask
// for. The printer model and the control file stay prnsim's own; this only
// moves bytes and makes the connection misbehave.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace prnsim {

class TcpLink {
 public:
  TcpLink() = default;
  TcpLink(const TcpLink&) = delete;
  TcpLink& operator=(const TcpLink&) = delete;
  ~TcpLink();

  bool Listen(std::string* error);  // 127.0.0.1, a port the system picks
  std::uint16_t Port() const { return port_; }

  // The descriptors to poll and what for.
  void PollFds(std::vector<int>* fds, std::vector<short>* events, bool haveOutput) const;
  // Takes a waiting connection, then the host's bytes into `in`. The
  // events (accept, close, reset, ...) go to `log`.
  void Serve(std::vector<std::uint8_t>* in, std::vector<std::string>* log);
  // Sends what it can of `out` (erasing what went); false when there is no
  // connection to send on, or the rest is lost (dropped, or a reset cut it).
  bool Send(std::vector<std::uint8_t>* out, std::vector<std::string>* log);
  bool Connected() const { return conn_ >= 0; }

  // Fault commands: "refuse 0|1", "accept-delay MS", "half-open 0|1",
  // "reset-conn", "close-conn", "close-after N", "reset-mid-reply 0|1"
  // (every reply cut after its first byte by a reset, connection after
  // connection), "drop 0|1" (the packets lost both ways: the host's bytes
  // vanish, nothing is sent, no new connection is taken up, nothing is
  // closed). False when `t` is none.
  bool Command(const std::vector<std::string>& t, bool* ok, std::vector<std::string>* log);
  int TimeoutMs() const;  // the next moment a delayed accept is due, or -1

 private:
  bool OpenListener(std::string* error);
  void Drop(bool reset, const char* why, std::vector<std::string>* log);

  int listen_ = -1, conn_ = -1;
  std::uint16_t port_ = 0;
  bool halfOpen_ = false;
  bool resetMidReply_ = false;
  bool dropping_ = false;
  std::uint32_t acceptDelayMs_ = 0;
  std::uint64_t waitingSinceUsec_ = 0;  // a connection waits to be accepted since then
  long closeAfter_ = -1;                // output bytes still sent before the close
};

}  // namespace prnsim
