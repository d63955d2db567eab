/*
 * Moves bytes between a loopback TCP socket and the caller's buffers and injects connection faults
 * on the way. The caller's loop asks PollFds and TimeoutMs what to wait for, then calls Serve to
 * accept and read, and Send to write. Command only sets flags or closes sockets; Serve and Send
 * act on those flags when they next run. The sockets are non-blocking, and -1 in a descriptor
 * field means there is none.
 */
#include "tests/prnsim/tcp_link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace prnsim {
namespace {

std::uint64_t NowUsec() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

// Nine digits at most keep the value within a 32-bit long, so stol cannot throw. A sign is refused
// too: "1500" gives 1500, "-1" fails and leaves *v as it was.
bool Number(const std::string& s, long* v) {
  if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos) return false;
  *v = std::stol(s);
  return true;
}

// Bad input leaves *on untouched, which lets Command pass the member flags directly.
bool Flag(const std::string& s, bool* on) {
  if (s == "1" || s == "0") return *on = s == "1", true;
  return false;
}

}  // namespace

TcpLink::~TcpLink() {
  if (conn_ >= 0) close(conn_);
  if (listen_ >= 0) close(listen_);
}

bool TcpLink::OpenListener(std::string* error) {
  listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_ < 0) return *error = std::strerror(errno), false;
  const int on = 1;
  // Lets "refuse 0" bind the same port again while old connections on it are still in TIME_WAIT.
  setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port_);  // 0 the first time: the system picks; the same port after a refusal
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_, 4) != 0) {
    *error = std::strerror(errno);
    close(listen_);
    listen_ = -1;
    return false;
  }
  socklen_t len = sizeof a;
  // Reads back the port the system picked; port_ keeps it, so a reopened listener has the address
  // the host already knows.
  getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  return true;
}

bool TcpLink::Listen(std::string* error) { return OpenListener(error); }

void TcpLink::PollFds(std::vector<int>* fds, std::vector<short>* events, bool haveOutput) const {
  if (listen_ >= 0 && !dropping_) {  // while dropping, a connect waits unanswered
    fds->push_back(listen_);
    events->push_back(POLLIN);
  }
  // A half-open connection is left out because Serve leaves its bytes unread, and poll would
  // report them again and again.
  if (conn_ >= 0 && !halfOpen_) {
    fds->push_back(conn_);
    events->push_back(static_cast<short>(POLLIN | (haveOutput ? POLLOUT : 0)));
  }
}

int TcpLink::TimeoutMs() const {
  if (!waitingSinceUsec_) return -1;
  const std::uint64_t due = waitingSinceUsec_ + acceptDelayMs_ * 1000ull, now = NowUsec();
  // Rounded up so that poll does not wake before the accept is due: with 600 microseconds left
  // this gives 0 + 1 = 1 ms.
  return due <= now ? 0 : static_cast<int>((due - now) / 1000 + 1);
}

void TcpLink::Drop(bool reset, const char* why, std::vector<std::string>* log) {
  if (conn_ < 0) return;
  if (reset) {
    const linger l{1, 0};  // close at once with a reset
    setsockopt(conn_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  close(conn_);
  conn_ = -1;
  // The byte limit ends with its connection. The half-open, reset-mid-reply and drop flags stay
  // set for the next one.
  closeAfter_ = -1;
  log->push_back(why);
}

void TcpLink::Serve(std::vector<std::uint8_t>* in, std::vector<std::string>* log) {
  if (listen_ >= 0 && !dropping_) {
    pollfd p{listen_, POLLIN, 0};
    if (poll(&p, 1, 0) == 1 && (p.revents & POLLIN)) {
      if (!waitingSinceUsec_) waitingSinceUsec_ = NowUsec();
      // The delay runs from the first Serve that saw the connect; with a delay of 0 it is accepted
      // in that same call.
      if (TimeoutMs() == 0) {
        const int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        waitingSinceUsec_ = 0;
        if (c >= 0) {
          // Must come before conn_ is overwritten, since Drop closes whatever conn_ holds.
          if (conn_ >= 0) Drop(false, "replaced", log);
          conn_ = c;
          const int on = 1;
          setsockopt(conn_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
          log->push_back("accept");
        }
      }
    }
  }
  if (conn_ < 0 || halfOpen_) return;
  std::uint8_t buf[4096];
  for (;;) {
    const ssize_t n = read(conn_, buf, sizeof buf);
    if (n > 0) {
      if (dropping_) log->push_back("lost-in " + std::to_string(n));
      else in->insert(in->end(), buf, buf + n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    Drop(false, n == 0 ? "host-closed" : "host-reset", log);
    return;
  }
}

bool TcpLink::Send(std::vector<std::uint8_t>* out, std::vector<std::string>* log) {
  if (conn_ < 0) return false;
  if (halfOpen_) return true;  // kept until it answers again
  if (dropping_) return false;  // lost on the way: the caller logs it as dropped
  while (!out->empty()) {
    std::size_t n = out->size();
    if (resetMidReply_) {
      n = 1;  // one byte of the reply, then the reset
      const ssize_t w = send(conn_, out->data(), n, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return true;
      out->erase(out->begin(), out->begin() + w);  // the rest never goes: the caller drops it
      Drop(true, "reset-mid-reply", log);
      return false;
    }
    // With "close-after 3" and a 5-byte reply, 3 bytes go, the limit reaches 0, and the next round
    // closes with 2 bytes left and returns false.
    if (closeAfter_ >= 0) n = std::min<std::size_t>(n, static_cast<std::size_t>(closeAfter_));
    if (n == 0) {
      Drop(false, "closed-mid-reply", log);
      return false;
    }
    const ssize_t w = send(conn_, out->data(), n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return true;  // the host's window is full: later
    out->erase(out->begin(), out->begin() + w);
    if (closeAfter_ >= 0) closeAfter_ -= w;
  }
  // The limit was used up exactly as the output ran out, so nothing is lost and the result is
  // true.
  if (closeAfter_ == 0) Drop(false, "closed-mid-reply", log);
  return true;
}

// Expects at least one word in t. The return value says whether the command is known; *ok says
// whether its arguments were good and, for "refuse 0", whether the listener reopened.
bool TcpLink::Command(const std::vector<std::string>& t, bool* ok, std::vector<std::string>* log) {
  const std::string& cmd = t[0];
  const std::size_t args = t.size() - 1;
  long v = 0;
  bool on = false;
  std::string error;
  if (cmd == "refuse") {
    *ok = args == 1 && Flag(t[1], &on);
    if (*ok && on && listen_ >= 0) {
      close(listen_);  // nothing listens: connects are refused
      listen_ = -1;
      // Connects waiting in the queue went with the listener, so their delay must not count for a
      // later one. An accepted connection stays up.
      waitingSinceUsec_ = 0;
    } else if (*ok && !on && listen_ < 0) {
      *ok = OpenListener(&error);
      if (!*ok) log->push_back("listen-failed " + error);
    }
  } else if (cmd == "accept-delay") {
    *ok = args == 1 && Number(t[1], &v);
    if (*ok) acceptDelayMs_ = static_cast<std::uint32_t>(v);
  } else if (cmd == "half-open") {
    *ok = args == 1 && Flag(t[1], &halfOpen_);
  } else if (cmd == "reset-conn" || cmd == "close-conn") {
    *ok = args == 0;
    if (*ok) Drop(cmd == "reset-conn", cmd == "reset-conn" ? "reset" : "closed", log);
  } else if (cmd == "reset-mid-reply") {
    *ok = args == 1 && Flag(t[1], &resetMidReply_);
  } else if (cmd == "drop") {
    *ok = args == 1 && Flag(t[1], &dropping_);
    if (*ok && !dropping_) waitingSinceUsec_ = 0;  // a connect that waited meanwhile is taken now
  } else if (cmd == "close-after") {
    *ok = args == 1 && Number(t[1], &v);
    if (*ok) closeAfter_ = v;
  } else {
    return false;
  }
  return true;
}

}  // namespace prnsim
