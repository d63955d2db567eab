// The requests an application raises in the served block: each one's bits
// are read, the request is carried out (on the port through the served
// entry, or by the worker where it touches the status cycle), and its
// result written before its bits are cleared and Served is set.
//
// A request under ST_HOLD that a monitor before this one began may have
// reached the printer in part: it is answered with -1 and never sent again.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "commem/object_namespace.h"
#include "monitor/companion_publisher.h"
#include "monitor/metrics.h"
#include "monitor/served_block.h"
#include "platform/win32.h"

namespace kav::mon {

struct WorkerCounters;

// What a request asks of the worker that owns the status cycle.
class RequestHost {
 public:
  virtual ~RequestHost() = default;
  // REQ_DETACH: the application lets go of the block.
  virtual void DetachAcknowledged() = 0;
  // REQ_RELEASE_PORT: another process takes the port for a while.
  virtual void HandOverPort() = 0;
  // After a reset: the printer restarts with its automatic status off.
  virtual void PrinterRestarts() = 0;
  // REQ_ENABLE_ASB: arm the automatic status and post what the printer says.
  virtual std::int32_t ArmAndPost() = 0;
};

class RequestServer {
 public:
  using SayFn = std::function<void(const std::string& line)>;

  RequestServer(std::string port, ServedBlock& block, const ObjectNamespaces& ns, CompanionPublisher& companion,
                WorkerCounters& counters, RequestHost& host, SayFn say);
  RequestServer(const RequestServer&) = delete;
  RequestServer& operator=(const RequestServer&) = delete;

  // A block taken up: a record for real-time requests; nothing left up.
  void Begin(std::uint32_t recordSize);
  // Answers the requests that a monitor before this one left under ST_HOLD,
  // or whose requester is gone, with -1, and sends none of them.
  void FailHeldRequests(const char* why = "begun by a monitor before this one");
  // Bits found up at take-up that their requester raised under the
  // requesters' mutex, while no requester holds it: that requester died
  // while no monitor served the block (commem/requester_probe.h). Looked at
  // only then: while a monitor serves, a request is taken up as soon as it
  // is raised, and a peer that raises bits without the mutex is served.
  bool RequesterGone() const;
  // Serves every request that is up.
  void ServeRequests();

  // A request raised since the last pass served what was up. Bits that pass
  // left standing (another monitor's request, say) do not count, or the
  // worker would stop reading the printer for good.
  bool RequestWaiting() const;
  // A pause that a request ends at once.
  void PauseForRequest(DWORD ms) const;
  // When ServeRequests last found a request up.
  DWORD LastRequestTick() const { return lastRequestTick_; }
  const RequestStats& Stats() const { return requests_; }

 private:
  void Serve(std::uint16_t bits, std::int32_t result);
  void Count(RequestKind kind, std::int32_t result);
  std::int32_t ServeDirectIO(std::uint16_t req);
  std::int32_t ServeDirectIOEx(std::uint16_t req);
  bool BlockRebuilt() const;
  void Say(const std::string& line) const {
    if (say_) say_(line);
  }

  std::string port_;
  ServedBlock& block_;
  const ObjectNamespaces& ns_;
  CompanionPublisher& companion_;
  WorkerCounters& counters_;
  RequestHost& host_;
  SayFn say_;
  std::vector<std::uint8_t> scratch_;  // a record for real-time requests
  std::uint16_t leftUp_ = 0;           // request bits the last pass of ServeRequests left standing
  DWORD lastRequestTick_ = 0;
  DWORD requestStart_ = 0;
  RequestStats requests_;
};

}  // namespace kav::mon
