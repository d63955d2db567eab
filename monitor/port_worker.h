// The status monitor's service of one port: it takes up the port's
// communication block when an application has created it, owns the printer
// port through the library's port drivers, serves every request raised in
// the block, and keeps the printer's status posted in it.
//
// One worker runs on one thread; Step() is one pass of its loop. Every read
// of the block goes through the size that this process mapped, and every
// length that another process wrote into it is cut to what is mapped.
// docs/monitor.md describes the formats and the timing.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "commem/block_build.h"
#include "commem/block_layout.h"
#include "commem/entry.h"
#include "commem/named_mapping.h"
#include "commem/object_namespace.h"
#include "engine/scanner.h"
#include "monitor/event_sink.h"
#include "monitor/companion_publisher.h"
#include "monitor/metrics.h"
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

// The scripts of a block that the monitor builds itself when no application
// has made one (KavStmMon --create): what VQLCreateComMemory would take.
struct BlockRecipe {
  std::vector<std::uint8_t> Rts, Status, Prelude, BitMap, Cancel;  // Cancel empty: none
  std::uint16_t ExtAreaLength = 0;
  std::uint16_t MonitorInterval = 0;
  std::uint16_t ReadWaitTimeout = kDefaultReadWaitTimeout;
  std::vector<std::uint8_t> Meanings{};  // what the record's bytes mean (KavLoifStatus.h); empty: not known
};

class PortWorker {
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
  // VQLCreateComMemory builds it again with its own scripts, as always.
  void CreateBlocksFrom(BlockRecipe recipe);

  // Looks for blocks as a session-0 service does (docs/monitor.md, "Sessions
  // and security"), whatever session this process runs in.
  void LookAsSessionZero() { ns_.LookAsSessionZero(); }

  // From now on the worker tells `sink` of its printer lost and back, paper
  // out and loaded, the cover opened and closed, and a block it refuses
  // (before the worker's thread starts; the sink outlives the worker).
  void ReportTo(EventSink* sink) { events_ = sink; }

  // Lets go of the port and the block: ST_SERVED, ST_BUSY and ST_HOLD go
  // down and ST_NO_STATUS up, since nobody gives status any more.
  void Shutdown();

  const std::string& Port() const { return port_; }
  bool Attached() const { return view_ != nullptr; }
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
  std::vector<ObjectNamespace> BlockOrder() const;
  bool FindBlock(NamedMapping& block);
  bool OpenBeside(const char* prefix, NamedMapping& out) const;
  const char* WhyLetGo();
  bool BuildOwnBlock(const ObjectNamespace& where);
  void Detach(bool acknowledged);
  bool BlockRebuilt() const;
  bool RequesterGone() const;
  void FailHeldRequests(const char* why = "begun by a monitor before this one");

  // ---- requests ----
  void ServeRequests();
  void Serve(std::uint16_t bits, std::int32_t result);
  void Count(RequestKind kind, std::int32_t result);
  std::int32_t ServeDirectIO(std::uint16_t req);
  std::int32_t ServeDirectIOEx(std::uint16_t req);
  void ReleasePort();
  bool RequestWaiting() const;
  void PauseForRequest(DWORD ms);
  bool AwaitLineOrRequest();
  DWORD QuietWait(DWORD now) const;
  DWORD NextNamespaceLook(DWORD now) const;
  bool Stopping() const;
  void OpenEvents();
  void CloseEvents();

  // ---- the status cycle ----
  int StatusCycle(bool answeringArmRequest);
  bool OpenPort(std::string* whyNot = nullptr);  // whyNot: the driver's reason when it does not open
  void ClosePort();
  int RunRealTime(std::uint8_t* record, std::uint32_t patience);
  void CheckSilentPrinter();
  void DropLostPort();
  void Lost(const char* why);
  void Recovered();
  bool Post(bool force);  // false: the port shows the printer not ready

  // AutoStatusEvents callbacks.
  static void OnReplyComplete(void* self);
  static void OnScannerStart(void* self);
  static void OnScannerEnd(void* self, ScanEnd end);
  static bool OnAwaitReport(void* self);
  void WaitForScanTake();

  // ---- what the record means, and the events ----
  std::vector<std::uint8_t> MeaningsOf(const BlockView& v) const;
  void Report(EventKind kind, const std::string& detail = "") const;
  void ReportPrinterChanges();
  void Refused();
  std::uint32_t Interval() const;
  std::uint32_t Patience() const;
  void Say(const std::string& line) const;

  std::string port_;
  std::string blockName_;
  ObjectNamespaces ns_;
  ObjectNamespace where_;       // the namespace of the block taken up, and of every object beside it
  DWORD nextWhereCheck_ = 0;
  bool servingOwn_ = false;     // the block served is the one this monitor built (--create)
  ObjectNamespace unserved_;    // the last other block of this port named as not served
  Timing t_;
  LogFn log_;

  HANDLE exclusiveMutex_ = nullptr;  // "KavStmMon.<port>": one monitor per port
  std::atomic<bool> exclusive_{true};

  HANDLE mapping_ = nullptr;
  std::uint8_t* view_ = nullptr;
  HANDLE raised_ = nullptr;     // "<block>.Raised": a requester raised bits (null: polled)
  HANDLE served_ = nullptr;     // "<block>.Served": set after a request's bits are cleared
  HANDLE stop_ = nullptr;       // the monitor's stop (StopOn), not owned
  std::uint16_t leftUp_ = 0;    // request bits the last pass of ServeRequests left standing
  DWORD lastRequestTick_ = 0;   // when ServeRequests last found a request up
  ComMemEntry e_{};             // over the shared view: requests, the port
  std::vector<std::uint8_t> private_;  // this monitor's copy of the block: the status reader's scratch
  ComMemEntry reader_{};        // e_ over private_, for the status reader
  std::vector<std::uint8_t> shadow_;   // the record as the in-process path would hold it
  std::vector<std::uint8_t> scratch_;  // a record for checks and real-time requests
  std::vector<std::uint8_t> postedReply_, postedExt_;
  bool posted_ = false;
  DWORD lastPostTick_ = 0;

  DWORD nextAttachTick_ = 0;
  DWORD portRetryTick_ = 0;
  DWORD lastAnswerTick_ = 0;
  DWORD rearmTick_ = 0;
  DWORD releaseTick_ = 0;
  bool holdArming_ = false;   // after a reset: the printer restarts
  bool released_ = false;     // another party was given the port
  bool lost_ = false;
  bool offline_ = false;

  HANDLE scnMapping_ = nullptr;
  DWORD lastScanTick_ = 0;    // when scanner data was last given to the application
  bool scanGiven_ = false;

  bool create_ = false;
  BlockRecipe recipe_;
  HANDLE ownedMapping_ = nullptr;  // the block this worker built, kept in being

  WorkerCounters counters_;
  RequestStats requests_;
  DWORD requestStart_ = 0;
  std::vector<std::uint8_t> meanings_;  // of the block's profile (MeaningsOf); empty: not known
  EventSink* events_ = nullptr;
  int paperReported_ = KAV_UNKNOWN;  // the paper and cover as last reported: an event is a change
  int coverReported_ = KAV_UNKNOWN;
  int refusals_ = 0;                 // looks in a row that found a block not to be taken up
  SnapshotSlot published_;
  CompanionPublisher companion_;  // "<block>.Monitor" while a block is served
};

}  // namespace kav::mon
