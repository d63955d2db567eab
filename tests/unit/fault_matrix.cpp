// Systematic fault injection: every export in each of its main scenarios, on
// both platforms, run once to count the fault points it passes and then once
// more for every point k and every way the real call at k can fail. Each run
// must end with a result code that KavLoif.h documents for the export, with
// the entry's Lock and the requesters' mutex free, nothing leaked, and the
// next calls on the port working. The unit tests check the reports
// (fault_matrix_test.cpp); fault_matrix_doc writes them as the matrix of
// docs/reliability.md. No test framework here, so both can link it.
#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/platform_id.h"
#include "base/product_key.h"
#include "commem/block_layout.h"
#include "commem/block_view.h"
#include "commem/entry.h"
#include "fault_matrix.h"
#include "interface/entry_list.h"
#include "port/port.h"
#include "sim/model_scripts.h"
#include "sim/printer_model.h"
#include "sim/sim.h"
#include "sim/sim_devices.h"
#include "sim/sim_files.h"
#include "sim/sim_registry.h"
#include "trace/trace_config.h"

namespace kavtest::faultmatrix {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace kav;

const char* const kUsbPath = "\\\\?\\usb#vid_0a5f&pid_0001#fm01#{28d78fad-5a12-11d1-ae5b-0000f803a8c2}";
// The trace scenarios put their settings here. This key's APRegKey value names kAppKey as a second
// key holding settings of its own.
const std::string kFixedKey = std::string("HKEY_LOCAL_MACHINE\\") + kProductKey;
const std::string kAppKey = "HKEY_CURRENT_USER\\Software\\FaultApp";

enum class Path { NT, InProcess };
enum class Kind { Com, Lpt, Usb };

// ---- the world of one run ------------------------------------------------------------------------
struct World {
  Path path = Path::InProcess;
  Kind kind = Kind::Com;
  std::string port;
  // VQL_BLOCK_PREFIX followed by the port, filled in by Build. The delete and the two settings
  // exports take this name, while the status, I/O, reset and cancel exports take the plain port
  // name.
  std::string block;
  std::shared_ptr<sim::Device> device;
  std::shared_ptr<sim::PrinterModel> printer;
  Bytes record;

  // Looked up afresh on every call because a run can delete the block or fail to create it.
  // Callers get null while the port has no block.
  ComMemEntry* Entry() const { return FindPortEntry(port.c_str()); }
  BlockView View() const {
    ComMemEntry* e = Entry();
    return e ? e->View() : BlockView{};
  }
  // What the device has seen so far: a fault point that moves it reached the port.
  long Activity() const { return device ? device->Writes() + device->ReadCalls() + device->Opens() : 0; }
  int Create() const { return ModelProfile{}.Create(port); }
};

// The monitor of the Windows NT path, played from the library's sleeps. It
// answers every request at its first look and passes no fault point of its
// own (it is another process).
void PlayMonitor(World& w) {
  // The handler stays installed in the simulator, so it keeps its own copy of the port name. It
  // finds the entry anew at each sleep, which lets it return quietly before the block is made and
  // after it is deleted.
  const std::string port = w.port;
  sim::OnSleep([port](DWORD ms) {
    ComMemEntry* e = FindPortEntry(port.c_str());
    if (!e) return;
    const BlockView v = e->View();
    // The length of the sleep tells the handler what the library is waiting for: at 10 ms it drops
    // a detach request, at 100 ms it serves the other requests. Sleeps of other lengths are
    // ignored, so a changed polling interval in the library would leave requests unanswered here.
    if (ms == 10) v.ClearRequest(REQ_DETACH);
    if (ms != 100) return;
    const std::uint16_t flags = v.RequestFlags();
    if (!flags) return;
    if (flags & REQ_RTS_OFFLINE) {
      if (Area a = v.At(v.U16(ofs::RtsReplyOffset), 8)) a.data[4] = 0x1A;  // off line
    }
    if (flags & REQ_DIRECT_IO) {
      // The answer is two bytes at most, 0x12 and 0x00, and the length is cut to match. A caller
      // that asked for 1 byte gets 1; one that asked for 10 gets 2, the second being the zero byte
      // that the "until a zero byte" scenario stops at.
      const std::uint8_t n = std::min<std::uint8_t>(v.U8(ofs::RecvLength), 2);
      v.SetU8(ofs::RecvLength, n);
      if (Area a = v.At(ofs::RecvData, 2)) a.data[0] = 0x12, a.data[1] = 0x00;
    }
    if (flags & REQ_DIRECT_IO_EX) {
      // With a large read buffer the reply is up to 120 bytes of 0x41, so a caller that asked for
      // 300 is told 120. Without one the reply length in the block is a single byte and is capped
      // at 3.
      if (e->ReadBuf.View()) {
        const std::uint32_t n = std::min<std::uint32_t>(120, e->ReadBuf.Size());
        std::memset(e->ReadBuf.View(), 0x41, n);
        v.SetU32(ofs::LargeRecvLength, n);
      } else {
        v.SetU8(ofs::RecvLength, std::min<std::uint8_t>(v.U8(ofs::RecvLength), 3));
      }
    }
    // The result goes in before the request bits drop, so whoever sees the bits gone finds the
    // lengths and the result already in place. Only the bits read at the top of this pass are
    // cleared.
    v.SetI32(ofs::ResultCode, 0);
    v.ClearRequest(flags);
  });
}

// Status as the monitor posts it.
void PostStatus(const World& w) {
  // The reply area sits at an offset stored in the block itself, so it is written only if At
  // yields 16 bytes there. ST_DATA_READY is raised last, once the reply is in place. The
  // in-process scenario with a busy port uses this too, with the other party as the poster.
  const BlockView v = w.View();
  if (Area a = v.At(v.U16(ofs::StatusReplyOffset), 16)) {
    a.data[0] = 0x01;
    a.data[4] = 0x10;
  }
  v.SetState(ST_DATA_READY);
}

// Sets up platform, port, device and printer, then the block if the scenario wants one. False
// means that the block was wanted and could not be created; a scenario without a block always gets
// true.
bool Build(World& w, Path path, Kind kind, bool withBlock) {
  w.path = path;
  w.kind = kind;
  // 2 is the platform id of the Windows NT family and 1 that of Windows 95/98. RecordPlatformId
  // has to come after it, and both before the block is created, so that the library works on the
  // intended path from its first call.
  sim::SetPlatformId(path == Path::NT ? 2 : 1);
  RecordPlatformId();
  w.printer = std::make_shared<sim::PrinterModel>();
  switch (kind) {
    case Kind::Com: {
      w.port = "COM1";
      w.device = sim::AddSerialPort("COM1");
      break;
    }
    case Kind::Lpt: {
      w.port = "LPT1";
      w.device = sim::AddParallelPort("LPT1");
      break;
    }
    case Kind::Usb: {
      w.port = "ZURID001";
      w.device = sim::AddUsbPrinter(kUsbPath, "ZURID", 1);
      break;
    }
  }
  w.device->Attach(w.printer);
  w.block = std::string(VQL_BLOCK_PREFIX) + w.port;
  w.record.assign(VQL_STATUS_RECORD_SIZE, 0);
  // Only the NT path gets a monitor here. In-process scenarios that need another party install
  // their own sleep handler in prepare.
  if (path == Path::NT) PlayMonitor(w);
  return !withBlock || w.Create() == VQL_OK;
}

// ---- scenarios -------------------------------------------------------------------------------------
struct Scenario {
  const char* name;
  const char* exportName;
  Path path;
  Kind kind;
  // False leaves the creation to act, so that its calls become fault points. With true, Build
  // creates the block before the counting starts and those calls are not failed.
  bool withBlock;
  std::function<void(World&)> prepare;  // before the counting starts
  // Makes the calls under test and returns their result code. A scenario that checks more than the
  // code returns a negative number such as -100, which is in no documented set and is therefore
  // reported as a problem.
  std::function<int(World&)> act;
  std::set<int> documented;
  // Defaulted so that the scenarios without another party to call off can leave it out of their
  // initialiser.
  std::function<void(World&)> settle = nullptr;  // before the probe: the other party lets go
};

int Status(World& w) { return VQLGetStatus(w.port.c_str(), 0, w.record.data()); }
int RtsOffline(World& w) { return VQLGetRTSOffline(w.port.c_str(), 0, w.record.data()); }
int AskStatusByte(World& w) {
  const std::uint8_t request[3] = {0x10, 0x04, 0x01};
  // n goes in as the number of bytes wanted and is passed by address, so it has to be set again
  // for each exchange.
  std::uint8_t n = 1, reply[2] = {};
  return VQLDirectIO(w.port.c_str(), 3, request, &n, reply, 1000, 0);
}
void Warm(World& w) { Status(w); }

// A scanner exchange of three blocks that the printer starts unasked.
void StartScan(World& w) {
  using M = sim::PrinterModel;
  // The scanner memory is made before the transfer starts, so that there is a place for the blocks
  // when a status call meets them.
  VQLSCNCreateComMem(w.port.c_str(), 256);
  w.printer->StartScan({M::TerminatedBlock(0x01, true, {'a', 'b'}), M::CountedBlock(0x02, true, {'c', 'd', 'e'}),
                        M::TerminatedBlock(0x03, false, {'f'})});
}

// Tracing on into C:\Logs with a log that is about to rotate.
void TraceIntoLogs(World&) {
  sim::MakeDirectory("C:\\Logs");
  // The log already holds 1002 bytes (1000 plus the line end) against a MaxLogSize of 1, and a
  // backup file exists too, so the rotation has to deal with both.
  sim::PutFile("C:\\Logs\\KavStmMon.log", std::string(1000, 'x') + "\r\n");
  sim::PutFile("C:\\Logs\\KavStmMon_BAK.log", "old\r\n");
  sim::SetRegString(kFixedKey, "LogPath", "C:\\Logs\\");
  sim::SetRegDword(kFixedKey, "LogLevel", 0x10);
  sim::SetRegDword(kFixedKey, "MaxLogSize", 1);
  // Comes last because it takes up the registry values set above. It runs in prepare, so its own
  // calls are not among the fault points of the traced scenarios.
  TraceInit(2);
}

// Every setting of the trace configuration, the application key and the log
// directory value included.
void TraceRegistry(World&) {
  sim::MakeDirectory("C:\\Logs");
  sim::MakeDirectory("D:\\AppLogs");
  sim::SetRegString(kFixedKey, "LogPath", "C:\\Logs");
  sim::SetRegDword(kFixedKey, "LogLevel", 0x110);
  sim::SetRegDword(kFixedKey, "MaxLogSize", 64);
  sim::SetRegDword(kFixedKey, "MaxBinFile", 4);
  // Links the two keys: APRegKey leads to the application key, and APLogKey names the LogDir value
  // below it. Level and size differ between the keys (0x110 and 64 here, 0x10 and 32 there), so
  // both sources are really read from. TraceInit is left to act, since its registry and directory
  // calls are what this scenario fails.
  sim::SetRegString(kFixedKey, "APRegKey", kAppKey);
  sim::SetRegString(kFixedKey, "APLogKey", kAppKey + "\\LogDir");
  sim::SetRegString(kAppKey, "LogPath", "C:\\Logs");
  sim::SetRegDword(kAppKey, "LogLevel", 0x10);
  sim::SetRegDword(kAppKey, "MaxLogSize", 32);
  sim::SetRegString(kAppKey, "LogDir", "D:\\AppLogs");
}

// Builds the list anew on each call, always in the same order, because the public functions
// address a scenario by its position. The loop adds 12 scenarios for each of the two paths, and
// the single ones and the LPT/USB loop bring the total to 42.
std::vector<Scenario> Scenarios() {
  // The result codes that KavLoif.h gives for each export on each path (the
  // monitor in these runs writes no result of its own).
  static const std::set<int> kCreateCodes = {VQL_OK, VQL_CREATE_FAILED, VQL_CREATE_EXISTS, VQL_CREATE_NO_MEMORY};
  static const std::set<int> kStatusNT = {VQL_OK, VQL_ERR_FAILED, VQL_ERR_BUSY};
  static const std::set<int> kRtsNT = {VQL_OK, VQL_ERR_FAILED};
  static const std::set<int> kStatusIn = {VQL_OK, VQL_ERR_FAILED, VQL_ERR_UNAVAILABLE, VQL_ERR_PAPER_OUT, VQL_ERR_BUSY};
  static const std::set<int> kIoNT = {VQL_OK, VQL_ERR_FAILED, VQL_ERR_UNAVAILABLE};
  static const std::set<int> kIoExNT = {VQL_OK, VQL_ERR_FAILED, VQL_ERR_UNAVAILABLE, VQL_ERR_NO_BUFFER};
  static const std::set<int> kIoIn = {VQL_OK, VQL_ERR_FAILED, VQL_ERR_UNAVAILABLE, VQL_ERR_BUSY};
  static const std::set<int> kResetNT = {VQL_OK, VQL_ERR_FAILED};
  static const std::set<int> kResetIn = {VQL_OK, VQL_ERR_FAILED, VQL_ERR_UNAVAILABLE};
  static const std::set<int> kCancelNT = {VQL_OK, VQL_ERR_FAILED};
  static const std::set<int> kCancelIn = {VQL_OK, VQL_ERR_FAILED, VQL_ERR_UNAVAILABLE, VQL_ERR_PAPER_OUT};
  static const std::set<int> kFoundOrNot = {0, 1};
  static const std::set<int> kNone = {0};  // exports without a result: the scenario reports 0
  std::vector<Scenario> s;
  for (Path path : {Path::NT, Path::InProcess}) {
    const bool nt = path == Path::NT;
    const char* tag = nt ? "NT" : "in-process COM";
    auto name = [&](const char* what) {
      // Scenario holds a plain const char*, so the built names must outlive this function. Each
      // string has its own heap object: held directly in the vector, a short string would move
      // when the vector grows and leave earlier pointers dangling.
      static std::vector<std::unique_ptr<std::string>> keep;
      keep.push_back(std::make_unique<std::string>(std::string(tag) + ": " + what));
      return keep.back()->c_str();
    };
    // Run without a block, as the creation itself is under test. When an injected fault makes it
    // fail, Probe creates the block again and so shows that the failure left nothing in the way.
    s.push_back({name("create the block"), "VQLCreateComMemory", path, Kind::Com, false, nullptr,
                 [](World& w) { return w.Create(); }, kCreateCodes});
    s.push_back({name("status, first call"), "VQLGetStatus", path, Kind::Com, true,
                 [nt](World& w) {
                   if (nt) PostStatus(w);
                 },
                 Status, nt ? kStatusNT : kStatusIn});
    // The order matters: Warm makes the first status call, then the NT path gets a fresh status
    // posted, and only then does the printer change, so the measured call is a later one that
    // meets a new state.
    s.push_back({name("status, armed, the printer changed"), "VQLGetStatus", path, Kind::Com, true,
                 [nt](World& w) {
                   Warm(w);
                   if (nt) PostStatus(w);
                   w.printer->SetPaperNearEnd(true);
                 },
                 Status, nt ? kStatusNT : kStatusIn});
    s.push_back({name("real-time off-line status"), "VQLGetRTSOffline", path, Kind::Com, true, nullptr, RtsOffline,
                 nt ? kRtsNT : kStatusIn});
    s.push_back({name("direct I/O with a one-byte reply"), "VQLDirectIO", path, Kind::Com, true, nullptr,
                 AskStatusByte, nt ? kIoNT : kIoIn});
    // The reply has a zero byte in third place and a 'C' behind it. The buffer of 10 would hold
    // all four bytes, so it is the last argument, 1, that asks for the stop at the zero byte.
    s.push_back({name("direct I/O until a zero byte"), "VQLDirectIO", path, Kind::Com, true,
                 [](World& w) { w.printer->AddReply({0x1D, 0x49, 0x01}, {'A', 'B', 0x00, 'C'}); },
                 [](World& w) {
                   const std::uint8_t request[3] = {0x1D, 0x49, 0x01};
                   std::uint8_t n = 10, reply[10] = {};
                   return VQLDirectIO(w.port.c_str(), 3, request, &n, reply, 2000, 1);
                 },
                 nt ? kIoNT : kIoIn});
    // 300 is more than the one-byte reply count of VQLDirectIO can express. The request is 297
    // spaces followed by the three bytes that the printer model has a reply for, so the answer
    // comes only after the whole buffer has gone out.
    s.push_back({name("extended direct I/O, 300 bytes each way"), "VQLDirectIOEx", path, Kind::Com, true,
                 [](World& w) { w.printer->AddReply({0x1D, 0x49, 0x02}, Bytes(300, 0x41)); },
                 [](World& w) {
                   Bytes send(300, 0x20);
                   send[297] = 0x1D, send[298] = 0x49, send[299] = 0x02;
                   std::uint32_t n = 300;
                   Bytes reply(300);
                   return VQLDirectIOEx(w.port.c_str(), 300, send.data(), &n, reply.data(), 3000, 0, 1);
                 },
                 nt ? kIoExNT : kIoIn});
    s.push_back({name("reset"), "VQLResetPrinter", path, Kind::Com, true, Warm,
                 [](World& w) { return VQLResetPrinter(w.port.c_str()); }, nt ? kResetNT : kResetIn});
    s.push_back({name("cancel an error"), "VQLCancelError", path, Kind::Com, true,
                 [](World& w) { w.printer->SetError(true); },
                 [](World& w) { return VQLCancelError(w.port.c_str()); }, nt ? kCancelNT : kCancelIn});
    s.push_back({name("scanner buffer made and read"), "VQLSCNCreateComMem", path, Kind::Com, true, nullptr,
                 [nt](World& w) {
                   const int made = VQLSCNCreateComMem(w.port.c_str(), 512);
                   // On the NT path the ready state is set by hand, since the played monitor does
                   // not do it.
                   if (nt) w.View().SetState(ST_SCN_READY);
                   unsigned char* at = nullptr;
                   unsigned int n = 0;
                   const int found = VQLGetScnMemAddr(w.port.c_str(), &at, &n);
                   // The address query must succeed even when a fault kept the buffer from being
                   // made. A null address is accepted only in that case; after a successful
                   // creation it counts as a failure.
                   if (found != 1 || (made && !at)) return -100;  // not a documented outcome
                   return made;
                 },
                 kFoundOrNot});
    s.push_back({name("settings: monitor interval, read-wait time-out, re-arming"), "VQLSetPrnMonInterval", path,
                 Kind::Com, true, nullptr,
                 [](World& w) {
                   VQLSetPrnMonInterval(w.block.c_str(), 70000);
                   VQLSetReadWaitTimeOut(w.block.c_str(), 2500);
                   VQLReqEnableASB(w.port.c_str());
                   // The interval is kept in 16 bits, so 70000 is stored as 70000 - 65536 = 4464.
                   // The three exports return nothing, and this stored value is what shows that
                   // the first call arrived.
                   return w.View().U16(ofs::MonitorInterval) == 4464 ? 0 : -100;
                 },
                 kNone});
    // Prepare makes scanner memory as well, so the deletion has more than the bare block to let go
    // of. Anything it forgets shows up in the resource counts at the end of Run.
    s.push_back({name("delete the block"), "VQLDeleteComMemory", path, Kind::Com, true,
                 [](World& w) {
                   Warm(w);
                   VQLSCNCreateComMem(w.port.c_str(), 64);
                 },
                 [](World& w) {
                   VQLDeleteComMemory(w.block.c_str());
                   return w.Entry() ? -100 : 0;
                 },
                 kNone});
  }
  // The printer is put back on line before the probe, which accepts nothing but result 0 from the
  // status call.
  s.push_back({"in-process COM: status with the printer off line", "VQLGetStatus", Path::InProcess, Kind::Com, true,
               [](World& w) { w.printer->SetOffline(true); }, Status, kStatusIn,
               [](World& w) { w.printer->SetOffline(false); }});
  s.push_back({"in-process COM: status after VQLReqEnableASB", "VQLGetStatus", Path::InProcess, Kind::Com, true,
               [](World& w) {
                 Warm(w);
                 VQLReqEnableASB(w.port.c_str());
               },
               Status, kStatusIn});
  s.push_back({"in-process COM: status while another party holds the port", "VQLGetStatus", Path::InProcess,
               Kind::Com, true,
               [](World& w) {
                 Warm(w);
                 PostStatus(w);
                 // ST_BUSY set by hand stands for the other party holding the port. Nothing in
                 // this scenario clears it during the call, so settle does so before the probe.
                 w.View().SetState(ST_BUSY);
               },
               Status, kStatusIn, [](World& w) { w.View().ClearState(ST_BUSY); }});
  s.push_back({"in-process COM: reset while another party holds the port", "VQLResetPrinter", Path::InProcess,
               Kind::Com, true,
               [](World& w) {
                 Warm(w);
                 w.View().SetState(ST_BUSY);
                 const std::string port = w.port;
                 sim::OnSleep([port](DWORD ms) {
                   ComMemEntry* e = FindPortEntry(port.c_str());
                   // The other party reacts only to a 1 ms sleep with REQ_RELEASE_PORT pending. It
                   // gives up the port before it clears the request, so the request never looks
                   // served while the port is still marked busy.
                   if (!e || ms != 1 || !e->View().HasRequest(REQ_RELEASE_PORT)) return;
                   e->View().ClearState(ST_BUSY);  // the other party lets go of the port
                   e->View().ClearRequest(REQ_RELEASE_PORT);
                 });
               },
               [](World& w) { return VQLResetPrinter(w.port.c_str()); }, kResetIn});
  s.push_back({"in-process COM: cancel while another party holds the port", "VQLCancelError", Path::InProcess,
               Kind::Com, true,
               [](World& w) {
                 Warm(w);
                 w.View().SetState(ST_BUSY);
                 // Build installs no monitor on the in-process path, so it is done here. This
                 // handler answers requests but leaves ST_BUSY alone, which is why the scenario
                 // needs a settle step.
                 PlayMonitor(w);  // the party that holds the port serves the cancel
               },
               [](World& w) { return VQLCancelError(w.port.c_str()); }, kCancelIn,
               [](World& w) { w.View().ClearState(ST_BUSY); }});
  // The last argument is 0 here and 1 in the 300-byte scenario; this is the variant with the
  // prelude.
  s.push_back({"in-process COM: extended direct I/O with the prelude", "VQLDirectIOEx", Path::InProcess, Kind::Com,
               true, [](World& w) { w.printer->AddReply({0x1D, 0x49, 0x02}, {0x41, 0x42}); },
               [](World& w) {
                 const std::uint8_t send[3] = {0x1D, 0x49, 0x02};
                 std::uint32_t n = 2;
                 std::uint8_t reply[2] = {};
                 return VQLDirectIOEx(w.port.c_str(), 3, send, &n, reply, 1000, 0, 0);
               },
               kIoIn});
  s.push_back({"in-process USB: direct I/O asked to let go of the port for a while", "VQLDirectIO", Path::InProcess,
               Kind::Usb, true,
               [](World& w) {
                 Warm(w);
                 w.View().SetState(ST_REOPEN);
                 const std::string port = w.port;
                 sim::OnSleep([port](DWORD ms) {
                   ComMemEntry* e = FindPortEntry(port.c_str());
                   if (!e || ms != 10) return;
                   const BlockView v = e->View();
                   // The acknowledgement waits until the library itself has dropped ST_REOPEN.
                   // Setting it earlier would tell the library that the port is free again before
                   // it had let go of it.
                   if (!v.HasState(ST_REOPEN)) v.SetState(ST_REOPEN_ACK);  // the other party is done
                 });
               },
               AskStatusByte, kIoIn});
  s.push_back({"in-process COM: status with a scanner transfer", "VQLGetStatus", Path::InProcess, Kind::Com, true,
               [](World& w) {
                 Warm(w);
                 StartScan(w);
               },
               Status, kStatusIn});
  s.push_back({"in-process COM: status, first call, traced into a rotating log", "VQLGetStatus", Path::InProcess,
               Kind::Com, true, TraceIntoLogs, Status, kStatusIn});
  s.push_back({"in-process COM: reset, traced", "VQLResetPrinter", Path::InProcess, Kind::Com, true,
               [](World& w) {
                 Warm(w);
                 TraceIntoLogs(w);
               },
               [](World& w) { return VQLResetPrinter(w.port.c_str()); }, kResetIn});
  s.push_back({"module start: trace settings from the registry", "TraceInit", Path::InProcess, Kind::Com, true,
               TraceRegistry,
               [](World&) {
                 // Termination is checked first, because the checks after it read LogPath as a
                 // string. Then a path that is set must exist, and an empty path must go with an
                 // empty log file name. Each broken rule has its own code from -100 to -102, so
                 // the report tells which one it was.
                 const int r = TraceInit(2);
                 // Whatever failed, the settings are usable: terminated, and
                 // a directory only when it exists.
                 if (!std::memchr(Trace.LogPath, 0, sizeof Trace.LogPath) ||
                     !std::memchr(Trace.APRegKey, 0, sizeof Trace.APRegKey) ||
                     !std::memchr(Trace.APLogKey, 0, sizeof Trace.APLogKey))
                   return -100;
                 if (Trace.LogPath[0] && !sim::DirectoryExists(Trace.LogPath)) return -101;
                 if (!Trace.LogPath[0] && Trace.LogFileName[0]) return -102;
                 return r;
               },
               kFoundOrNot});
  for (Kind kind : {Kind::Lpt, Kind::Usb}) {
    const bool lpt = kind == Kind::Lpt;
    s.push_back({lpt ? "in-process LPT: status, first call" : "in-process USB: status, first call", "VQLGetStatus",
                 Path::InProcess, kind, true, nullptr, Status, kStatusIn});
    s.push_back({lpt ? "in-process LPT: direct I/O" : "in-process USB: direct I/O", "VQLDirectIO", Path::InProcess,
                 kind, true, nullptr, AskStatusByte, kIoIn});
    s.push_back({lpt ? "in-process LPT: reset" : "in-process USB: reset", "VQLResetPrinter", Path::InProcess, kind,
                 true, Warm, [](World& w) { return VQLResetPrinter(w.port.c_str()); }, kResetIn});
  }
  s.push_back({"in-process USB: status after the device was re-enumerated", "VQLGetStatus", Path::InProcess,
               Kind::Usb, true,
               [](World& w) {
                 Warm(w);
                 // The cast holds because Build creates the device with AddUsbPrinter for
                 // Kind::Usb. The failures are set after Warm, which needs a working device: one
                 // status query that finds a stale handle, then two opens that find no path.
                 // Injected faults come on top of these.
                 auto usb = std::static_pointer_cast<sim::UsbDevice>(w.device);
                 usb->FailStatus(ERROR_INVALID_HANDLE, 1);
                 usb->FailOpens(ERROR_PATH_NOT_FOUND, 2);
               },
               Status, kStatusIn});
  return s;
}

// ---- failure kinds ---------------------------------------------------------------------------------
enum class How { Global, DeviceWrite, DeviceShortWrite, DeviceRead, DeviceShortRead };

// How decides the way Run brings the failure about: Global fails the call numbered k, the others
// arm the device when point k is passed. The label is also the column key in the report, so
// failures with equal labels in one row share a cell.
struct Failure {
  std::string label;
  How how;
  DWORD value;  // the last error (Global), the error word (DeviceWrite, DeviceRead), bytes taken (short)
};

Failure G(const char* label, DWORD error) { return {label, How::Global, error}; }

// The ways the real call can fail. Releasing or waiting on a valid handle
// (CloseHandle, UnmapViewOfFile, ReleaseSemaphore, ReleaseMutex,
// FreeLibrary, WaitForSingleObject, SetEvent) does not fail on Windows:
// those points are counted but not failed.
bool Injectable(const std::string& f) {
  static const std::set<std::string> kNever = {"CloseHandle",  "UnmapViewOfFile", "ReleaseSemaphore",
                                               "ReleaseMutex", "FreeLibrary",     "WaitForSingleObject",
                                               "SetEvent"};
  return kNever.count(f) == 0;
}

// The flag matters for CreateFileA, ReadFile and WriteFile, which can reach either the port or a
// disk file and fail differently there. The order of a list becomes the order of the columns in
// the report. An empty list means that the function is unknown here, and RunScenario reports that
// as a problem.
std::vector<Failure> FailuresOf(const std::string& f, bool device) {
  if (f == "GlobalAlloc" || f == "LocalAlloc") return {G("no memory", ERROR_NOT_ENOUGH_MEMORY)};
  if (f == "CreateFileMappingA")
    return {G("no memory", ERROR_NOT_ENOUGH_MEMORY), G("access denied", ERROR_ACCESS_DENIED),
            G("name held by another kind of object", ERROR_INVALID_HANDLE)};
  if (f == "MapViewOfFile") return {G("no address space", ERROR_NOT_ENOUGH_MEMORY)};
  if (f == "OpenFileMappingA" || f == "OpenEventA")
    return {G("no such name", ERROR_FILE_NOT_FOUND), G("access denied", ERROR_ACCESS_DENIED)};
  if (f == "CreateEventA") return {G("no memory", ERROR_NOT_ENOUGH_MEMORY)};
  if (f == "WaitForMultipleObjects") return {G("fails", ERROR_INVALID_HANDLE)};
  if (f == "FlushViewOfFile") return {G("fails", ERROR_WRITE_FAULT)};
  if (f == "CreateSemaphoreA" || f == "CreateMutexA")
    return {G("no memory", ERROR_NOT_ENOUGH_MEMORY), G("access denied", ERROR_ACCESS_DENIED)};
  if (f == "CreateEventA")
    return {G("no memory", ERROR_NOT_ENOUGH_MEMORY), G("access denied", ERROR_ACCESS_DENIED),
            G("name held by another kind of object", ERROR_INVALID_HANDLE)};
  if (f == "CreateFileA") {
    if (device)
      return {G("no such port", ERROR_FILE_NOT_FOUND), G("held by another process", ERROR_ACCESS_DENIED),
              G("device path gone", ERROR_PATH_NOT_FOUND)};
    return {G("sharing violation", ERROR_SHARING_VIOLATION), G("access denied", ERROR_ACCESS_DENIED),
            G("directory gone", ERROR_PATH_NOT_FOUND)};
  }
  if (f == "ReadFile") {
    if (device)
      return {{"fails", How::DeviceRead, 0}, {"fails, CE_FRAME", How::DeviceRead, CE_FRAME},
              {"short: nothing came in time", How::DeviceShortRead, 0}};
    return {G("fails", ERROR_GEN_FAILURE)};
  }
  if (f == "WriteFile") {
    // The error word takes all four combinations of CE_OOP and CE_PTO. The short writes cover a
    // command that never left and one cut after its first byte, which leaves the printer waiting
    // for the rest.
    if (device)
      return {{"fails, no error word", How::DeviceWrite, 0},
              {"fails, CE_OOP", How::DeviceWrite, CE_OOP},
              {"fails, CE_PTO", How::DeviceWrite, CE_PTO},
              {"fails, CE_OOP|CE_PTO", How::DeviceWrite, CE_OOP | CE_PTO},
              {"short: nothing written", How::DeviceShortWrite, 0},
              {"short: one byte written", How::DeviceShortWrite, 1}};
    return {G("disk full", ERROR_DISK_FULL)};
  }
  if (f == "DeviceIoControl")
    return {G("fails", ERROR_GEN_FAILURE), G("stale handle", ERROR_INVALID_HANDLE), G("device gone", ERROR_DEVICE_NOT_CONNECTED)};
  if (f == "PurgeComm" || f == "SetCommTimeouts" || f == "ClearCommError" || f == "GetCommState" ||
      f == "SetCommState" || f == "SetupComm" || f == "GetCommModemStatus" || f == "EscapeCommFunction" ||
      f == "GetDefaultCommConfigA")
    return {G("fails", ERROR_GEN_FAILURE)};
  if (f == "RegCreateKeyExA") return {G("access denied", ERROR_ACCESS_DENIED)};
  if (f == "RegOpenKeyExA") return {G("no such key", ERROR_FILE_NOT_FOUND), G("access denied", ERROR_ACCESS_DENIED)};
  if (f == "RegQueryValueExA")
    return {G("no such value", ERROR_FILE_NOT_FOUND), G("too long", ERROR_MORE_DATA),
            G("access denied", ERROR_ACCESS_DENIED)};
  if (f == "GetFileAttributesA") return {G("not found", ERROR_FILE_NOT_FOUND), G("access denied", ERROR_ACCESS_DENIED)};
  if (f == "GetFileSize" || f == "SetFilePointer" || f == "SetEndOfFile") return {G("fails", ERROR_GEN_FAILURE)};
  if (f == "DeleteFileA" || f == "MoveFileA")
    return {G("access denied", ERROR_ACCESS_DENIED), G("sharing violation", ERROR_SHARING_VIOLATION)};
  if (f == "LoadLibraryA") return {G("not found", ERROR_MOD_NOT_FOUND)};
  if (f == "GetProcAddress") return {G("not found", ERROR_PROC_NOT_FOUND)};
  // Finding the text at position 0 makes this a prefix test, so one entry serves the whole SetupDi
  // family.
  if (f.rfind("SetupDi", 0) == 0) return {G("fails", ERROR_GEN_FAILURE), G("no more items", ERROR_NO_MORE_ITEMS)};
  if (f == "GetVersionExA") return {G("fails", ERROR_GEN_FAILURE)};
  return {};
}

// Functions that are never failed count as known although they may have no list. Passing true for
// the device loses nothing: the three functions that depend on it have a list either way.
bool KnownFunction(const std::string& f) { return !Injectable(f) || !FailuresOf(f, true).empty(); }

// ---- one run ---------------------------------------------------------------------------------------
struct Point {
  std::string function;
  bool device = false;  // the call reached the port's device
};

struct Outcome {
  int code = 0;
  std::vector<std::string> problems;  // empty: every check held
  // Stays 0 when the probe fails; otherwise it is the round, 1 or 2, that succeeded.
  int probeTries = 0;
};

// True when another thread can take the mutex at once: nobody holds it.
bool MutexIsFree(HANDLE m) {
  // A Windows mutex can be taken again by the thread that already owns it, so a test on the
  // calling thread would miss a mutex that the export left held. The helper thread also releases
  // it, as only the owner may, and the join makes its result visible here.
  bool free = false;
  std::thread t([&] {
    if (WaitForSingleObject(m, 0) == WAIT_OBJECT_0) {
      free = true;
      ReleaseMutex(m);
    }
  });
  t.join();
  return free;
}

// Another thread takes the trace mutex at once (a held one would keep it
// waiting, on the virtual clock, for two seconds of real time).
bool TraceMutexIsFree() {
  // Measured on the real clock, since the library's own time is virtual during a run. 500 ms lies
  // well below the two seconds that a held mutex costs and leaves room for a slow thread start.
  const auto start = std::chrono::steady_clock::now();
  std::thread t([] { const TraceHold hold; });
  t.join();
  return std::chrono::steady_clock::now() - start < std::chrono::milliseconds(500);
}

void ClearDeviceFaults(const World& w) {
  // Zero counts disarm the device. A failure armed at point k may go unused if the export ends
  // before its next device call, and it would then hit the probe instead.
  if (!w.device) return;
  w.device->FailWrites(0, 0);
  w.device->ShortWrites(0, 0);
  w.device->FailReads(0, 0);
  w.device->ShortReads(0, 0);
}

// The port works: it has a block (made again when the run lost it), a
// status request and a direct exchange both succeed. A printer that took
// half a command may misread the next one, so the pair may take a second go.
bool Probe(World& w, int* tries, std::string* why) {
  if (!w.Entry() && w.Create() != VQL_OK) {
    *why = "the block cannot be made again";
    return false;
  }
  // For example, a printer that took one byte of a three-byte command reads the start of the next
  // request as the missing rest, so the first round may fail and the second succeed. The text
  // keeps the codes of the last round.
  for (int t = 1; t <= 2; ++t) {
    const int st = Status(w);
    const int io = AskStatusByte(w);
    if (st == 0 && io == 0) {
      *tries = t;
      return true;
    }
    *why = "status " + std::to_string(st) + ", direct I/O " + std::to_string(io);
  }
  return false;
}

// Used in two modes: with points set it records the fault points that act passes; with a failure
// set it makes point failAt fail. Each run starts from a full reset, because number k must mean
// the same call in the failing run as it did in the counting run.
Outcome Run(const Scenario& s, std::uint64_t failAt, const Failure* failure, std::vector<Point>* points) {
  Outcome out;
  sim::Reset();
  sim::UseVirtualClock();
  AdaptiveReadConstant.store(1);
  TraceClose();
  Trace = TraceSettings{};
  // Taken once all state from earlier runs is gone and before the world is built, so whatever the
  // comparison at the end finds was left by this run.
  const sim::Live zero = sim::Counts();
  World w;
  if (!Build(w, s.path, s.kind, s.withBlock)) out.problems.push_back("the block cannot be made");
  if (s.prepare) s.prepare(w);

  // Restarts the numbering after prepare, so point 1 is the first call made by act in both modes.
  sim::ClearFaults();
  std::vector<long> activity, files;
  long fileCalls = 0;
  if (points) {
    sim::OnFileCall([&](const std::string&, const std::string&, bool) { ++fileCalls; });
    // The handler runs before the call has its effect, so each sample is the state ahead of its
    // point. What the call itself did shows only in the difference to the next sample.
    sim::OnFaultPoint([&](const char* f, std::uint64_t) {
      points->push_back({f, false});
      activity.push_back(w.Activity());
      files.push_back(fileCalls);
    });
  } else if (failure && failure->how == How::Global) {
    sim::FailAtGlobalCall(failAt, failure->value);
  } else if (failure) {
    // The handler gets copies of the failure and the bare device pointer. The device is kept alive
    // by w, and the handler is removed right after act.
    const Failure f = *failure;
    sim::Device* dev = w.device.get();
    // The device is armed only when point k is reached, and for one call. Armed from the start,
    // the failure would be used up by the first write or read of the scenario, whatever k was.
    sim::OnFaultPoint([=](const char*, std::uint64_t k) {
      if (k != failAt) return;
      switch (f.how) {
        case How::DeviceWrite: dev->FailWrites(f.value, 1, 0); break;
        case How::DeviceShortWrite: dev->ShortWrites(f.value, 1); break;
        case How::DeviceRead: dev->FailReads(f.value, 1); break;
        case How::DeviceShortRead: dev->ShortReads(f.value, 1); break;
        case How::Global: break;
      }
    });
  }
  out.code = s.act(w);
  // Removed before the checks: they call functions such as WaitForSingleObject that are fault
  // points themselves and would add entries that do not belong to the export.
  sim::OnFaultPoint(nullptr);
  if (points) {
    sim::OnFileCall(nullptr);
    // One more sample closes the last interval, so n points have n + 1 samples and i + 1 stays in
    // range below. With activity samples 5, 5, 6 the first call did not touch the device and the
    // second did.
    activity.push_back(w.Activity());
    files.push_back(fileCalls);
    // A device's failed open moves none of its counters: an open is the
    // port's unless it went to the file system.
    for (std::size_t i = 0; i < points->size(); ++i) {
      Point& p = (*points)[i];
      p.device = p.function == "CreateFileA" ? files[i + 1] == files[i] : activity[i + 1] != activity[i];
    }
  }
  sim::ClearFaults();
  ClearDeviceFaults(w);

  if (!s.documented.count(out.code)) out.problems.push_back("result " + std::to_string(out.code) + " not documented");
  // No entry is a regular outcome after a deletion or a failed creation, and there is then nothing
  // to check.
  if (ComMemEntry* e = w.Entry()) {
    // A semaphore has no owner, so unlike the mutex it can be tested from this thread. A
    // successful wait takes the count, which is given back at once so that the probe finds the
    // Lock free.
    if (WaitForSingleObject(e->Lock.Get(), 0) == WAIT_OBJECT_0)
      ReleaseSemaphore(e->Lock.Get(), 1, nullptr);
    else
      out.problems.push_back("the entry's Lock is still taken");
    if (!MutexIsFree(e->RequestMutex.Get())) out.problems.push_back("the requesters' mutex is still held");
    if (e->ReadBuf.View() || e->WriteBuf.View()) out.problems.push_back("a large transfer buffer outlived its call");
  }
  if (!TraceMutexIsFree()) out.problems.push_back("the trace mutex is still held");
  if (s.settle) s.settle(w);
  std::string why;
  if (!Probe(w, &out.probeTries, &why)) out.problems.push_back("the next calls fail: " + why);

  // The sleep handler stays in place until both deletions are done, because on the NT path it is
  // what clears REQ_DETACH. The counts are taken last, after the trace is closed too, as open
  // trace objects would otherwise look like leaks.
  VQLSCNDeleteComMem(w.port.c_str());
  VQLDeleteComMemory(w.block.c_str());
  TraceClose();
  sim::OnSleep(nullptr);
  const sim::Live left = sim::Counts();
  if (!(left == zero)) out.problems.push_back("left behind: " + sim::Describe(left));
  if (sim::LoadedModules() != 0) out.problems.push_back("a module is still loaded");
  return out;
}

Report RunScenario(const Scenario& s) {
  Report r;
  r.scenario = s.name;
  r.exportName = s.exportName;
  std::vector<Point> points;
  // The counting run is also the baseline: its own problems are reported as "without a fault", and
  // the number of points it passes sets how many k there are.
  const Outcome base = Run(s, 0, nullptr, &points);
  r.baseline[base.code] = 1;
  for (const auto& p : base.problems) r.problems.push_back("without a fault: " + p);
  r.faultPoints = points.size();

  std::map<std::string, std::size_t> rowOf;
  std::set<std::string> quiet;
  // Fault points are numbered from 1 and the vector from 0. Each k gets one complete run for each
  // kind of failure: a WriteFile that reaches the device costs six runs, one that goes to a file
  // costs one.
  for (std::uint64_t k = 1; k <= points.size(); ++k) {
    const Point& p = points[k - 1];
    if (!KnownFunction(p.function)) {
      r.problems.push_back("fault point " + p.function + " has no failure kinds");
      continue;
    }
    if (!Injectable(p.function)) {
      quiet.insert(p.function);
      continue;
    }
    // The added space keeps the calls of a function that reached the device in a row apart from
    // those that did not. The map stores an index because the vector may move its rows when it
    // grows; the reference below is taken only after any insertion.
    const std::string key = p.function + (p.device ? "" : " ");
    if (!rowOf.count(key)) {
      rowOf[key] = r.rows.size();
      r.rows.push_back(Row{p.function, p.device, {}, {}, {}});
    }
    Row& row = r.rows[rowOf[key]];
    row.points.push_back(k);
    for (const Failure& f : FailuresOf(p.function, p.device)) {
      const Outcome o = Run(s, k, &f, nullptr);
      ++r.runs;
      // Must come before the next line, since the lookup there creates the cell and the label
      // would then never be recorded as new.
      if (!row.byFailure.count(f.label)) row.failureOrder.push_back(f.label);
      Cell& c = row.byFailure[f.label];
      ++c.codes[o.code];
      // Counts the runs whose probe needed its second round. A probe that failed altogether has 0
      // tries and appears among the problems instead.
      if (o.probeTries > 1) ++c.retries;
      for (const auto& problem : o.problems)
        r.problems.push_back("k=" + std::to_string(k) + " " + p.function + " " + f.label + ": " + problem);
    }
  }
  // The set has removed duplicates, so each function that was counted but not failed is listed
  // once, in alphabetical order.
  r.notInjected.assign(quiet.begin(), quiet.end());
  return r;
}

}  // namespace

std::size_t ScenarioCount() { return Scenarios().size(); }
std::string ScenarioName(std::size_t i) { return Scenarios().at(i).name; }
// The index counts from 0 in the order of Scenarios(); at() throws std::out_of_range for one
// beyond the end.
Report RunScenario(std::size_t i) { return RunScenario(Scenarios().at(i)); }

// Run resets this state at its start but not at its end, so the last run leaves its own behind.
// Calling this afterwards gives other tests in the process default trace settings, the starting
// read constant and a reset simulator.
void EndRuns() {
  TraceClose();
  Trace = TraceSettings{};
  AdaptiveReadConstant.store(1);
  sim::Reset();
}

}  // namespace kavtest::faultmatrix
