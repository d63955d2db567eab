// The metrics endpoint's server: one thread of its own that owns every
// connection, over non-blocking sockets and one poll, so that no client, slow
// or hostile, holds up another one or a port worker. Each connection carries
// one request and gets a deadline for it and for its answer; past the cap on
// connections the one that has waited longest is dropped for the newcomer.
// Windows only (winsock); the request rules are in http.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "monitor/http.h"

namespace kav::mon {

struct ServerLimits {
  std::uint32_t MaxConnections = 32;
  std::uint32_t RequestMs = 5000;   // from the connection to the request's blank line
  std::uint32_t ResponseMs = 5000;  // for the answer to leave
  std::uint32_t ListenRetryMs = 5000;  // an address that cannot be taken is tried again this often
};

class HttpServer {
 public:
  using Handler = std::function<HttpResponse(const RequestHead&)>;
  explicit HttpServer(Handler handler, ServerLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listens on `at` and starts the thread. False, with the reason in words,
  // when the address cannot be taken now: the thread then tries again every
  // ListenRetryMs until it can (another program may let go of it), and calls
  // `listening` (on its own thread) once it listens. False without a
  // thread when the socket library does not start.
  bool Start(const ListenAddress& at, std::string& error, std::function<void()> listening = nullptr);
  void Stop();
  // The thread runs: it listens, or tries again.
  bool Running() const { return thread_.joinable(); }

 private:
  bool Listen(const ListenAddress& at, std::string& error);
  bool AwaitListener(const ListenAddress& at, const std::function<void()>& listening);
  void Run();

  Handler handler_;
  ServerLimits limits_;
  std::uintptr_t listener_;  // a SOCKET
  bool winsock_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace kav::mon
