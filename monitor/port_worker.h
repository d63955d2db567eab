// The status monitor's service of one port: it takes up the port's
// communication block when an application has created it, owns the printer
// port through the library's port drivers, serves every request raised in
// the block, and keeps the printer's status posted in it.
//
// One worker runs on one thread; Step() is one pass of its loop, which
// schedules the parts: the block finder, the served block (which owns
// everything held while a block is served), the request server, the status
// cycle here with its waits for the line, the status poster and the scanner
// relay. Every read of the block goes through the size that this process
// mapped, and every length that another process wrote into it is cut to
// what is mapped. docs/monitor.md describes the formats and the timing.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "commem/block_layout.h"
#include "commem/object_namespace.h"
#include "engine/scanner.h"
#include "monitor/block_finder.h"
#include "monitor/companion_publisher.h"
#include "monitor/event_sink.h"
#include "monitor/metrics.h"
#include "monitor/printer_events.h"
#include "monitor/request_server.h"
#include "monitor/scanner_relay.h"
#include "monitor/served_block.h"
#include "monitor/status_poster.h"
#include "platform/win32.h"

namespace kav::mon {

// The state bit that this monitor owns: a block that is built again (by
// VQLCreateComMemory in any process) starts with it clear, which tells the
// monitor to take the new block up afresh.
using kav::ST_SERVED;

// Timing of a worker, in milliseconds. The defaults are the product's; the
// tests shorten some of them.
struct Timing {
  std::uint32_t AttachPoll = 50;        // looks for a missing block this often
  std::uint32_t DetachGrace = 250;      // after a detach, leaves the block alone this long
  std::uint32_t NamespaceLook = 2000;   // while a block is served, looks at the other namespaces this often
                                        // (DetachGrace while the monitor's own block may have to give way)
  std::uint32_t DefaultInterval = 1000; // MonitorInterval 0 stands for this
  std::uint32_t MinInterval = 100;      // a shorter MonitorInterval counts as this
  std::uint32_t MaxInterval = 60000;    // a longer one as this
  std::uint32_t MinPatience = 100;      // ReadWaitTimeout is cut to [MinPatience, MaxPatience]
  std::uint32_t MaxPatience = 10000;
  std::uint32_t LostProbePatience = 500;  // a printer already gone is probed with at most this
  std::uint32_t ResetSettle = 3000;     // after a reset, re-arms by itself when nobody asked by then
  std::uint32_t IdlePace = 10;          // the shortest pass when there is nothing to read
  std::uint32_t ScanTakeWait = 1000;    // a new scanner transfer waits this long for the last one's take
  std::uint32_t ActiveSpell = 1000;     // for this long after a request...
  std::uint32_t LineSlice = 2;          // ...looks this often between reports for a byte (and wakes on Raised),
                                        // where the port cannot wait for a byte and Raised at once
};

// What a worker did, readable from any thread.
struct WorkerCounters {
  std::atomic<std::uint32_t> Attaches{0};
  std::atomic<std::uint32_t> Detaches{0};
  std::atomic<std::uint32_t> Posts{0};          // status postings (ST_DATA_READY raised)
  std::atomic<std::uint32_t> Requests{0};       // requests served
  std::atomic<std::uint32_t> Losses{0};         // times the printer or its port was lost
  std::atomic<std::uint32_t> Recoveries{0};     // times it came back (ST_NOTICE raised)
  std::atomic<std::uint32_t> ScanTransfers{0};  // scanner transfers that delivered data
  std::atomic<std::uint32_t> StatusChanges{0};  // postings that changed what applications see
};

class PortWorker : private RequestHost {
 public:
  using LogFn = std::function<void(const std::string& line)>;

  // `port` is a port name the factory knows (COM..., LPT..., ZURID...);
  // the block is VQL_BLOCK_PREFIX + port.
  explicit PortWorker(std::string port, Timing timing = {}, LogFn log = nullptr);
  ~PortWorker();
  PortWorker(const PortWorker&) = delete;
  PortWorker& operator=(const PortWorker&) = delete;

  // One pass: takes up the block when it is there, serves the requests that
  // are up, reads what the printer reported and posts a change. Returns
  // within about 60 ms when nothing is asked of it, or on a serial port that
  // waits for the printer's byte and a request at once within about 250 ms
  // (at once on the stop given to StopOn; longer while a request or a check
  // talks to the printer).
  void Step();

  // From now on the worker builds the port's block from `recipe` whenever
  // none exists, and keeps it in being while it runs. An application's
  // VQLCreateComMemory builds it again with its own scripts.
  void CreateBlocksFrom(BlockRecipe recipe);

  // Looks for blocks as a session-0 service does (docs/monitor.md, "Sessions
  // and security"), whatever session this process runs in.
  void LookAsSessionZero() { finder_.LookAsSessionZero(); }
  void TrustSessionNotices(DWORD fallbackMs) { finder_.TrustSessionNotices(fallbackMs); }
  // A session began or ended: the next pass looks at the namespaces (any thread).
  void SessionsChanged() { finder_.SessionsChanged(); }

  // From now on the worker tells `sink` of its printer lost and back, paper
  // out and loaded, the cover opened and closed, and a block it refuses
  // (before the worker's thread starts; the sink outlives the worker).
  void ReportTo(EventSink* sink) { events_.To(sink); }

  // Lets go of the port and the block: ST_SERVED, ST_BUSY and ST_HOLD go
  // down and ST_NO_STATUS up, since nobody gives status any more.
  void Shutdown();

  const std::string& Port() const { return port_; }
  bool Attached() const { return block_.Attached(); }
  const WorkerCounters& Counters() const { return counters_; }
  // False when another monitor already serves this port.
  bool Exclusive() const { return exclusive_.load(); }

  // Copies the port's facts for the metrics endpoint (on the worker's own
  // thread, between passes); Snapshot() gives the last copy to any thread.
  void Publish();
  PortSnapshot Snapshot() const { return published_.Read(); }

  // A manual-reset event that ends the worker's waits when set (the monitor's
  // stop), so that a pass that waits for the line ends at once; set before
  // the worker's thread starts, and outlives the worker's passes.
  void StopOn(HANDLE stop) { stop_ = stop; }

  // Renews the life sign of the companion record; from any thread.
  void Beat() { companion_.Beat(); }

 private:
  // ---- the block ----
  bool TryAttach();
  void Detach(bool acknowledged, bool keepRecord = false);
  bool BlockRebuilt() const;
  DWORD NextNamespaceLook(DWORD now) const;

  // ---- what requests ask of the worker (RequestHost) ----
  void DetachAcknowledged() override { Detach(true); }
  void HandOverPort() override;
  void PrinterRestarts() override;
  std::int32_t ArmAndPost() override;

  // ---- the status cycle ----
  void StatusPass();
  int StatusCycle(bool answeringArmRequest);
  bool OpenPort(std::string* whyNot = nullptr);  // whyNot: the driver's reason when it does not open
  void CheckSilentPrinter();
  void DropLostPort();
  void Lost(const char* why);
  void Recovered();
  bool Post(bool force);  // false: the port shows the printer not ready
  bool AwaitLineOrRequest();
  DWORD QuietWait(DWORD now) const;
  bool Stopping() const;

  // AutoStatusEvents callbacks.
  static void OnReplyComplete(void* self);
  static void OnScannerStart(void* self);
  static void OnScannerEnd(void* self, ScanEnd end);
  static bool OnAwaitReport(void* self);

  void Refused();
  std::uint32_t Interval() const;
  std::uint32_t Patience() const;
  void Say(const std::string& line) const;

  std::string port_;
  Timing t_;
  LogFn log_;
  HANDLE stop_ = nullptr;  // the monitor's stop (StopOn), not owned
  std::atomic<bool> exclusive_{true};
  WorkerCounters counters_;
  CompanionPublisher companion_;  // "<block>.Monitor" while a block is served
  BlockFinder finder_;
  ServedBlock block_;
  ObjectNamespace where_;  // the namespace of the block taken up
  DWORD nextWhereCheck_ = 0;
  DWORD nextAttachTick_ = 0;
  PrinterEvents events_;
  StatusPoster poster_;
  RequestServer requests_;
  ScannerRelay scanner_;

  std::vector<std::uint8_t> scratch_;  // a record for the silent printer's check
  std::vector<std::uint8_t> meanings_;  // of the block's profile (MeaningsOf); empty: not known
  DWORD portRetryTick_ = 0;
  DWORD lastAnswerTick_ = 0;
  DWORD rearmTick_ = 0;
  DWORD releaseTick_ = 0;
  bool holdArming_ = false;  // after a reset: the printer restarts
  bool released_ = false;    // another party was given the port
  bool openFails_ = false;   // the port did not open at the last try
  bool lost_ = false;
  std::string lostWhy_;       // the reason of the last loss (the status page shows it)
  bool offline_ = false;
  SnapshotSlot published_;
};

}  // namespace kav::mon
