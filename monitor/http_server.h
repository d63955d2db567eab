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
};

class HttpServer {
 public:
  using Handler = std::function<HttpResponse(const RequestHead&)>;
  explicit HttpServer(Handler handler, ServerLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listens on `at` and starts the thread. False, with the reason, when the
  // address cannot be taken.
  bool Start(const ListenAddress& at, std::string& error);
  void Stop();

 private:
  void Run();

  Handler handler_;
  ServerLimits limits_;
  std::uintptr_t listener_;  // a SOCKET
  bool winsock_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace kav::mon
