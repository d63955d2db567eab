// prnsim: the printer at the far end of a COM port, for the system tests
// under Wine.
//
//   prnsim --dir DIR [--pid-file FILE] [--tcp NAME]... PORT...
//
// --tcp NAME serves a network printer instead (tests/prnsim/tcp_link.h): it
// listens on 127.0.0.1 at a port the system picks and writes
// "127.0.0.1:PORT" to DIR/sim-NAME.addr; the control file, the log and the
// printer model are as for a COM port, with the fault commands refuse 0|1,
// accept-delay MS, half-open 0|1, reset-conn, close-conn, close-after N
// (closes the connection once N more bytes of output went), reset-mid-reply
// 0|1 and drop 0|1, and the log events accept, closed, reset,
// closed-mid-reply, reset-mid-reply, lost-in N, host-closed, host-reset,
// replaced.
//
// For each PORT (COM5, COM6, ...) it opens a pty in raw mode, speaks the
// printer model (sim/printer_model.h) over it, and keeps these files in DIR:
//
//   PORT            symlink to the pty's slave (/dev/pts/N): the path that
//                   Wine's HKLM\Software\Wine\Ports maps the COM name to
//   sim-PORT.modem  the modem lines (tests/modemshim/modem_state.h): DSR,
//                   carrier detect, CTS and RING written here, DTR and RTS by
//                   the LD_PRELOAD shim in the Wine process, with the time of
//                   every host change so that a 1 ms DTR pulse reaches the
//                   model as one
//   sim-PORT.ctl    commands, one per line, appended by the tests (through Z:)
//   sim-PORT.log    what happened, one line each: "<usec> <event> <args>",
//                   usec being CLOCK_MONOTONIC microseconds
//
// The files do not begin with the port's name: to Windows, COM5.log in any
// folder is the device COM5.
//
// Within one look at a port, the host's line changes are taken before its
// bytes (see Serve).
//
// The slave side stays open here all the time, so a host that closes the
// port never hangs the pty up and the next open finds it as it was; should
// the slave still go away, it is opened again. The program ends cleanly on
// SIGTERM, SIGINT or SIGHUP, or on the command "stop" in any control file,
// and then removes its links, state and control files (the logs stay).
//
// Commands (hex arguments are pairs of digits, "1D6101" or "1D,61,01"):
//   offline 0|1, cover 0|1, paper-out 0|1, near-end 0|1, error 0|1
//   silent 0|1             no output at all
//   delay MS, gap MS       reply delay, gap between reply bytes
//   noise HEX [every]      bytes ahead of the next reply (of every reply)
//   reply TRIGGER REPLY [TIMES], clear-replies
//   send HEX               bytes of the printer's own accord
//   scan BLOCK...          scanner data blocks, as sent
//   dsr 0|1|auto           DSR; auto follows the printer (low while off line)
//   dcd 0|1, cts 0|1, ri 0|1
//   replug MS              the device pulled out for MS ms (a USB-serial
//                          adapter): the pty closed, so that a host holding
//                          it gets a hang-up, the link and the modem-line
//                          state removed; then a new pty, linked again
//   mark TEXT              logs "mark TEXT" once every earlier command is in force
//   stop
// Log events: start, rx HEX, tx HEX, host dtr=D rts=R (every host write),
// pulse USEC (a DTR pulse the model took as a reset, with its width),
// reset, lines dsr= dcd= cts= ri=, ctl LINE, bad LINE, mark TEXT, lost N,
// drop N, reopen, unplugged PTS, plugged-in PTS, stop.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "sim/printer_model.h"
#include "tests/modemshim/modem_state.h"
#include "base/hex_text.h"
#include "tests/prnsim/tcp_link.h"

namespace {

using Bytes = sim::PrinterModel::Bytes;

constexpr std::size_t kMaxUnsent = 1 << 16;  // printer output nobody reads is dropped past this
constexpr int kIdlePollMs = 20;              // a look at every file even without a wake-up

std::uint64_t MonoUsec() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

// The model's clock: now, or the moment of the host change being replayed.
std::uint64_t g_replayUsec = 0;
std::uint32_t ModelNow() {
  return static_cast<std::uint32_t>((g_replayUsec ? g_replayUsec : MonoUsec()) / 1000u);
}

// Pairs of hex digits, with ',', ':' or '.' between them if the writer likes.
bool ParseHex(const std::string& text, Bytes* out) {
  out->clear();
  return kav::AppendHexBytes(text, *out);
}

bool ParseFlag(const std::string& s, bool* on) {
  if (s == "1" || s == "on") return *on = true, true;
  if (s == "0" || s == "off") return *on = false, true;
  return false;
}

bool ParseNumber(const std::string& s, std::uint32_t* value) {
  if (s.empty() || s.size() > 9) return false;
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  *value = v;
  return true;
}

// Port names become file names: letters, digits and '_' only.
bool ValidPortName(const std::string& name) {
  if (name.empty() || name.size() > 32) return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool WriteWhole(int fd, const void* data, std::size_t n) {
  const auto* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Readers never see a half-written file: write a neighbour, then rename.
bool WriteFileAtomic(const std::string& path, const void* data, std::size_t n) {
  const std::string tmp = path + ".tmp";
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  const bool ok = WriteWhole(fd, data, n);
  close(fd);
  return ok && rename(tmp.c_str(), path.c_str()) == 0;
}

bool ReplaceSymlink(const std::string& target, const std::string& link) {
  const std::string tmp = link + ".tmp";
  unlink(tmp.c_str());
  return symlink(target.c_str(), tmp.c_str()) == 0 && rename(tmp.c_str(), link.c_str()) == 0;
}

enum class Dsr { kAuto, kLow, kHigh };

struct Port {
  std::string name;
  std::string link, statePath, ctlPath, logPath, addrPath;
  std::unique_ptr<prnsim::TcpLink> tcp;  // a network printer: no pty, no modem lines
  std::string ptsPath;
  int master = -1, slave = -1, stateFd = -1, ctlFd = -1, logFd = -1;

  sim::PrinterModel model;
  Dsr dsr = Dsr::kAuto;
  bool dcd = false, cts = true, ri = false;
  std::uint32_t published = ~0u;

  std::uint32_t seenChanges = 0;
  std::uint64_t lastDtrChange = 0;
  std::uint64_t plugInAt = 0;  // unplugged (no pty, no link) until this MonoUsec

  bool Unplugged() const { return plugInAt != 0; }

  off_t ctlOffset = 0;
  std::string ctlPartial;
  std::deque<std::uint8_t> unsent;

  Port() = default;
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;
  ~Port() {
    for (int fd : {master, slave, stateFd, ctlFd, logFd})
      if (fd >= 0) close(fd);
  }

  void Log(std::uint64_t usec, const std::string& event) {
    if (logFd < 0) return;
    char stamp[32];
    const int n = std::snprintf(stamp, sizeof stamp, "%llu ", static_cast<unsigned long long>(usec));
    std::string line(stamp, static_cast<std::size_t>(n > 0 ? n : 0));
    line += event;
    line += '\n';
    WriteWhole(logFd, line.data(), line.size());
  }
  void Log(const std::string& event) { Log(MonoUsec(), event); }

  std::uint32_t Lines() const {
    const bool dsrHigh = dsr == Dsr::kAuto ? model.Ready() : dsr == Dsr::kHigh;
    return (dsrHigh ? KAV_TIOCM_DSR : 0u) | (dcd ? KAV_TIOCM_CAR : 0u) | (cts ? KAV_TIOCM_CTS : 0u) |
           (ri ? KAV_TIOCM_RNG : 0u);
  }
};

class Simulator {
 public:
  bool Setup(const std::string& dir, const std::vector<std::string>& names, const std::vector<std::string>& tcpNames);
  void Run();
  void Teardown();
  bool Stopped() const { return stop_; }

 private:
  bool OpenPort(Port& p);
  bool OpenPty(Port& p, const std::string& event);
  void Unplug(Port& p, std::uint32_t ms);
  void PlugIn(Port& p);
  bool OpenTcpPort(Port& p);
  bool OpenFiles(Port& p);
  void LogAll(Port& p, std::vector<std::string>& events);
  void Serve(Port& p);
  void ReadHost(Port& p);
  void ReplayHostChanges(Port& p);
  void ReadCommands(Port& p);
  void Apply(Port& p, const std::string& line);
  void PublishLines(Port& p);
  void SendDue(Port& p);
  void ReopenSlave(Port& p);
  int Timeout() const;

  std::string dir_;
  std::vector<std::unique_ptr<Port>> ports_;
  int inotify_ = -1, signals_ = -1;
  bool stop_ = false;
};

bool Simulator::Setup(const std::string& dir, const std::vector<std::string>& names,
                      const std::vector<std::string>& tcpNames) {
  dir_ = dir;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
  signals_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  inotify_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (signals_ < 0 || inotify_ < 0) {
    std::perror("prnsim: signalfd/inotify");
    return false;
  }
  for (const auto& name : names) {
    auto p = std::make_unique<Port>();
    p->name = name;
    if (!OpenPort(*p)) return false;
    ports_.push_back(std::move(p));
  }
  for (const auto& name : tcpNames) {
    auto p = std::make_unique<Port>();
    p->name = name;
    if (!OpenTcpPort(*p)) return false;
    ports_.push_back(std::move(p));
  }
  return true;
}

bool Simulator::OpenFiles(Port& p) {
  p.logFd = open(p.logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0666);
  p.ctlFd = open(p.ctlPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (p.logFd < 0 || p.ctlFd < 0) {
    std::perror("prnsim: control or log file");
    return false;
  }
  fchmod(p.ctlFd, 0666);  // the tests append to it
  inotify_add_watch(inotify_, p.ctlPath.c_str(), IN_MODIFY);
  return true;
}

bool Simulator::OpenTcpPort(Port& p) {
  const std::string base = dir_ + "/sim-" + p.name;
  p.ctlPath = base + ".ctl";
  p.logPath = base + ".log";
  p.addrPath = base + ".addr";
  if (!OpenFiles(p)) return false;
  p.tcp = std::make_unique<prnsim::TcpLink>();
  std::string error;
  if (!p.tcp->Listen(&error)) {
    std::fprintf(stderr, "prnsim: %s: listen: %s\n", p.name.c_str(), error.c_str());
    return false;
  }
  p.model.SetClock(ModelNow);
  const std::string addr = "127.0.0.1:" + std::to_string(p.tcp->Port()) + "\n";
  if (!WriteFileAtomic(p.addrPath, addr.data(), addr.size())) {
    std::perror("prnsim: address file");
    return false;
  }
  p.Log("start " + p.name + " tcp " + addr.substr(0, addr.size() - 1));
  return true;
}

void Simulator::LogAll(Port& p, std::vector<std::string>& events) {
  for (const auto& e : events) p.Log(e);
  events.clear();
}

bool Simulator::OpenPort(Port& p) {
  const std::string base = dir_ + "/sim-" + p.name;
  p.link = dir_ + "/" + p.name;
  p.statePath = base + ".modem";
  p.ctlPath = base + ".ctl";
  p.logPath = base + ".log";
  if (!OpenFiles(p)) return false;
  p.model.SetClock(ModelNow);
  p.model.SetDtrResting(false);
  return OpenPty(p, "start " + p.name);
}

// A pty in raw mode, its modem-line state and the port's link to it; logs
// `event` with the pty's path. The host's line changes start afresh with the
// new state file.
bool Simulator::OpenPty(Port& p, const std::string& event) {
  if (openpty(&p.master, &p.slave, nullptr, nullptr, nullptr) != 0) {
    std::perror("prnsim: openpty");
    return false;
  }
  for (int fd : {p.master, p.slave}) fcntl(fd, F_SETFD, FD_CLOEXEC);
  fcntl(p.master, F_SETFL, fcntl(p.master, F_GETFL) | O_NONBLOCK);
  termios t{};
  if (tcgetattr(p.slave, &t) == 0) {
    cfmakeraw(&t);
    tcsetattr(p.slave, TCSANOW, &t);
  }
  const char* pts = ttyname(p.slave);
  struct stat st{};
  if (!pts || stat(pts, &st) != 0) {
    std::perror("prnsim: pty slave");
    return false;
  }
  p.ptsPath = pts;

  kav_modem_state state{};
  std::memcpy(state.magic, KAV_MODEM_MAGIC, 8);
  state.rdev = static_cast<std::uint64_t>(st.st_rdev);
  std::snprintf(state.pts, sizeof state.pts, "%s", pts);
  state.printer = p.Lines();
  if (!WriteFileAtomic(p.statePath, &state, sizeof state) ||
      (p.stateFd = open(p.statePath.c_str(), O_RDWR | O_CLOEXEC)) < 0) {
    std::perror("prnsim: modem state file");
    return false;
  }
  fchmod(p.stateFd, 0666);
  p.seenChanges = 0;
  p.published = ~0u;
  if (!ReplaceSymlink(p.ptsPath, p.link)) {
    std::perror("prnsim: port link");
    return false;
  }
  inotify_add_watch(inotify_, p.statePath.c_str(), IN_MODIFY);
  p.Log(event + " " + p.ptsPath);
  PublishLines(p);  // logs the first state
  return true;
}

// The device pulled out: the pty closed (a host that holds it open gets a
// hang-up: its reads end, its writes and line requests fail), the link and
// the modem-line state gone, until PlugIn makes a new pty.
void Simulator::Unplug(Port& p, std::uint32_t ms) {
  for (int* fd : {&p.master, &p.slave, &p.stateFd}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  unlink(p.link.c_str());
  unlink(p.statePath.c_str());
  p.plugInAt = MonoUsec() + static_cast<std::uint64_t>(ms) * 1000u;
  p.Log("unplugged " + p.ptsPath);
}

void Simulator::PlugIn(Port& p) {
  p.plugInAt = 0;
  if (!OpenPty(p, "plugged-in")) {
    p.Log("plug-in failed");
    stop_ = true;
  }
}

void Simulator::ReopenSlave(Port& p) {
  if (p.slave >= 0) close(p.slave);
  p.slave = open(p.ptsPath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  p.Log("reopen");
}

// Bytes from the host, in the order they came.
void Simulator::ReadHost(Port& p) {
  if (p.tcp) {
    std::vector<std::uint8_t> in;
    std::vector<std::string> events;
    p.tcp->Serve(&in, &events);
    LogAll(p, events);
    if (!in.empty()) {
      p.Log("rx " + kav::HexText(in.data(), in.size()));
      p.model.Receive(in.data(), in.size());
    }
    return;
  }
  std::uint8_t buf[4096];
  for (;;) {
    const ssize_t n = read(p.master, buf, sizeof buf);
    if (n > 0) {
      p.Log("rx " + kav::HexText(buf, static_cast<std::size_t>(n)));
      p.model.Receive(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    ReopenSlave(p);  // EIO or end: the slave went away
    return;
  }
}

// Host line changes, replayed on the model's clock at the moment they were made.
void Simulator::ReplayHostChanges(Port& p) {
  if (p.tcp || p.Unplugged()) return;
  kav_modem_state s{};
  flock(p.stateFd, LOCK_EX);
  const bool ok = pread(p.stateFd, &s, sizeof s, 0) == static_cast<ssize_t>(sizeof s);
  flock(p.stateFd, LOCK_UN);
  if (!ok || s.changes == p.seenChanges) return;
  std::uint32_t first = p.seenChanges;
  if (s.changes - first > KAV_MODEM_RING) {
    p.Log("lost " + std::to_string(s.changes - first - KAV_MODEM_RING));
    first = s.changes - KAV_MODEM_RING;
  }
  for (std::uint32_t i = first; i != s.changes; ++i) {
    const kav_modem_change& c = s.ring[i % KAV_MODEM_RING];
    const bool dtr = (c.host & KAV_TIOCM_DTR) != 0;
    p.Log(c.usec, std::string("host dtr=") + (dtr ? "1" : "0") + " rts=" + ((c.host & KAV_TIOCM_RTS) ? "1" : "0"));
    if (dtr == p.model.Dtr()) continue;
    const int pulses = p.model.DtrPulses(), resets = p.model.Resets();
    g_replayUsec = c.usec;
    p.model.SetDtr(dtr);
    g_replayUsec = 0;
    if (p.model.DtrPulses() != pulses) p.Log(c.usec, "pulse " + std::to_string(c.usec - p.lastDtrChange));
    if (p.model.Resets() != resets) p.Log(c.usec, "reset");
    p.lastDtrChange = c.usec;
  }
  p.seenChanges = s.changes;
}

void Simulator::PublishLines(Port& p) {
  if (p.tcp || p.Unplugged()) return;
  const std::uint32_t lines = p.Lines();
  if (lines == p.published) return;
  flock(p.stateFd, LOCK_EX);
  const bool ok = pwrite(p.stateFd, &lines, sizeof lines, offsetof(kav_modem_state, printer)) ==
                  static_cast<ssize_t>(sizeof lines);
  flock(p.stateFd, LOCK_UN);
  if (!ok) return;
  p.published = lines;
  auto bit = [&](std::uint32_t b) { return (lines & b) ? "1" : "0"; };
  p.Log(std::string("lines dsr=") + bit(KAV_TIOCM_DSR) + " dcd=" + bit(KAV_TIOCM_CAR) + " cts=" + bit(KAV_TIOCM_CTS) +
        " ri=" + bit(KAV_TIOCM_RNG));
}

void Simulator::ReadCommands(Port& p) {
  struct stat st{};
  if (fstat(p.ctlFd, &st) != 0) return;
  if (st.st_size < p.ctlOffset) {  // emptied by someone: start over
    p.ctlOffset = 0;
    p.ctlPartial.clear();
  }
  char buf[4096];
  for (;;) {
    const ssize_t n = pread(p.ctlFd, buf, sizeof buf, p.ctlOffset);
    if (n <= 0) break;
    p.ctlOffset += n;
    p.ctlPartial.append(buf, static_cast<std::size_t>(n));
  }
  std::size_t start = 0;
  for (std::size_t nl; (nl = p.ctlPartial.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string line = p.ctlPartial.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    Apply(p, line);
  }
  p.ctlPartial.erase(0, start);
}

void Simulator::Apply(Port& p, const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> t;
  for (std::string w; in >> w;) t.push_back(w);
  if (t.empty() || t[0][0] == '#') return;
  const std::string& cmd = t[0];
  const std::size_t args = t.size() - 1;
  bool on = false, ok = false;
  std::uint32_t number = 0;
  Bytes a, b;
  auto flag = [&](void (sim::PrinterModel::*set)(bool)) {
    if (args == 1 && ParseFlag(t[1], &on)) {
      (p.model.*set)(on);
      ok = true;
    }
  };

  if (cmd == "mark") {
    p.Log("mark" + line.substr(line.find("mark") + 4));
    return;
  }
  if (cmd == "offline") flag(&sim::PrinterModel::SetOffline);
  else if (cmd == "cover") flag(&sim::PrinterModel::SetCoverOpen);
  else if (cmd == "paper-out") flag(&sim::PrinterModel::SetPaperOut);
  else if (cmd == "near-end") flag(&sim::PrinterModel::SetPaperNearEnd);
  else if (cmd == "error") flag(&sim::PrinterModel::SetError);
  else if (cmd == "silent") flag(&sim::PrinterModel::SetSilent);
  else if ((cmd == "delay" || cmd == "gap") && args == 1 && ParseNumber(t[1], &number)) {
    if (cmd == "delay") p.model.SetReplyDelay(number);
    else p.model.SetByteGap(number);
    ok = true;
  } else if (cmd == "noise" && (args == 1 || (args == 2 && t[2] == "every")) && ParseHex(t[1], &a)) {
    p.model.SetNoise(a, args == 2);
    ok = true;
  } else if (cmd == "reply" && (args == 2 || args == 3) && ParseHex(t[1], &a) && ParseHex(t[2], &b) &&
             !a.empty() && (args == 2 || ParseNumber(t[3], &number))) {
    p.model.AddReply(a, b, args == 3 ? static_cast<int>(number) : -1);
    ok = true;
  } else if (cmd == "clear-replies" && args == 0) {
    p.model.ClearReplies();
    ok = true;
  } else if (cmd == "send" && args == 1 && ParseHex(t[1], &a)) {
    p.model.SendUnasked(a);
    ok = true;
  } else if (cmd == "scan" && args >= 1) {
    std::vector<Bytes> blocks;
    ok = true;
    for (std::size_t i = 1; i <= args && ok; ++i) {
      ok = ParseHex(t[i], &a) && !a.empty();
      blocks.push_back(a);
    }
    if (ok) p.model.StartScan(blocks);
  } else if (cmd == "dsr" && args == 1 && (t[1] == "auto" || ParseFlag(t[1], &on))) {
    p.dsr = t[1] == "auto" ? Dsr::kAuto : on ? Dsr::kHigh : Dsr::kLow;
    ok = true;
  } else if ((cmd == "dcd" || cmd == "cts" || cmd == "ri") && args == 1 && ParseFlag(t[1], &on)) {
    (cmd == "dcd" ? p.dcd : cmd == "cts" ? p.cts : p.ri) = on;
    ok = true;
  } else if (cmd == "replug" && args == 1 && !p.tcp && !p.Unplugged() && ParseNumber(t[1], &number)) {
    Unplug(p, number);
    ok = true;
  } else if (cmd == "stop" && args == 0) {
    stop_ = true;
    ok = true;
  } else if (p.tcp) {
    std::vector<std::string> events;
    p.tcp->Command(t, &ok, &events);
    LogAll(p, events);
  }
  p.Log((ok ? "ctl " : "bad ") + line);
  // A test that has seen its mark may look at the lines at once.
  PublishLines(p);
}

void Simulator::SendDue(Port& p) {
  const Bytes due = p.model.TakeDue(ModelNow());
  p.unsent.insert(p.unsent.end(), due.begin(), due.end());
  if (p.unsent.size() > kMaxUnsent) {
    const std::size_t extra = p.unsent.size() - kMaxUnsent;
    p.unsent.erase(p.unsent.begin(), p.unsent.begin() + static_cast<std::ptrdiff_t>(extra));
    p.Log("drop " + std::to_string(extra));
  }
  if (p.tcp) {
    std::vector<std::uint8_t> out(p.unsent.begin(), p.unsent.end());
    std::vector<std::string> events;
    const std::size_t before = out.size();
    const bool connected = p.tcp->Send(&out, &events);
    const std::size_t went = before - out.size();
    if (went) p.Log("tx " + kav::HexText(Bytes(p.unsent.begin(), p.unsent.begin() + static_cast<std::ptrdiff_t>(went)).data(), went));
    LogAll(p, events);
    p.unsent.erase(p.unsent.begin(), p.unsent.begin() + static_cast<std::ptrdiff_t>(went));
    if (!connected && !p.unsent.empty()) {
      p.Log("drop " + std::to_string(p.unsent.size()));  // nobody is connected to take it
      p.unsent.clear();
    }
    return;
  }
  if (p.Unplugged()) {
    if (!p.unsent.empty()) p.Log("drop " + std::to_string(p.unsent.size()));  // no line to carry it
    p.unsent.clear();
    return;
  }
  while (!p.unsent.empty()) {
    std::uint8_t buf[1024];
    std::size_t n = 0;
    for (; n < sizeof buf && n < p.unsent.size(); ++n) buf[n] = p.unsent[n];
    const ssize_t w = write(p.master, buf, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;  // the host's input queue is full: later
    p.Log("tx " + kav::HexText(buf, static_cast<std::size_t>(w)));
    p.unsent.erase(p.unsent.begin(), p.unsent.begin() + w);
  }
}

// Host line changes come with their times, host bytes without: the changes
// recorded so far go first, since a host that resets the printer and then
// writes is the usual order, and bytes written after a reset must survive it.
void Simulator::Serve(Port& p) {
  if (p.Unplugged() && MonoUsec() >= p.plugInAt) PlugIn(p);
  ReplayHostChanges(p);
  if (!p.Unplugged()) ReadHost(p);
  ReadCommands(p);
  PublishLines(p);
  SendDue(p);
}

int Simulator::Timeout() const {
  int timeout = kIdlePollMs;
  const std::uint32_t now = ModelNow();
  for (const auto& p : ports_) {
    std::uint32_t at = 0;
    if (p->tcp) {
      const int accept = p->tcp->TimeoutMs();
      if (accept >= 0 && accept < timeout) timeout = accept;
    }
    if (p->Unplugged()) {
      const std::uint64_t now = MonoUsec();
      const std::uint64_t left = p->plugInAt > now ? (p->plugInAt - now + 999) / 1000 : 0;
      if (left < static_cast<std::uint64_t>(timeout)) timeout = static_cast<int>(left);
    }
    if (!p->unsent.empty()) return 1;
    if (!p->model.NextDue(&at)) continue;
    const auto wait = static_cast<std::int32_t>(at - now);
    if (wait <= 0) return 0;
    if (wait < timeout) timeout = wait;
  }
  return timeout;
}

void Simulator::Run() {
  std::vector<pollfd> fds;
  while (!stop_) {
    fds.clear();
    fds.push_back({signals_, POLLIN, 0});
    fds.push_back({inotify_, POLLIN, 0});
    for (const auto& p : ports_) {
      if (!p->tcp) {
        if (p->Unplugged()) continue;  // no pty to wait on
        fds.push_back({p->master, static_cast<short>(POLLIN | (p->unsent.empty() ? 0 : POLLOUT)), 0});
        continue;
      }
      std::vector<int> tcpFds;
      std::vector<short> events;
      p->tcp->PollFds(&tcpFds, &events, !p->unsent.empty());
      for (std::size_t i = 0; i < tcpFds.size(); ++i) fds.push_back({tcpFds[i], events[i], 0});
    }
    const int ready = poll(fds.data(), fds.size(), Timeout());
    if (ready < 0 && errno != EINTR) {
      std::perror("prnsim: poll");
      return;
    }
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      while (read(signals_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) stop_ = true;
    }
    if (fds[1].revents & POLLIN) {
      alignas(inotify_event) char buf[4096];
      while (read(inotify_, buf, sizeof buf) > 0) {
      }
    }
    for (auto& p : ports_) Serve(*p);
  }
}

void Simulator::Teardown() {
  for (auto& p : ports_) {
    p->Log("stop");
    for (const std::string* path : {&p->link, &p->statePath, &p->ctlPath, &p->addrPath})
      if (!path->empty()) unlink(path->c_str());
  }
  ports_.clear();
  if (inotify_ >= 0) close(inotify_);
  if (signals_ >= 0) close(signals_);
}

int Usage() {
  std::fprintf(stderr, "usage: prnsim --dir DIR [--pid-file FILE] [--tcp NAME]... PORT...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir, pidFile;
  std::vector<std::string> names, tcpNames;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--dir" && i + 1 < argc) dir = argv[++i];
    else if (a == "--pid-file" && i + 1 < argc) pidFile = argv[++i];
    else if (a == "--tcp" && i + 1 < argc && ValidPortName(argv[i + 1])) tcpNames.push_back(argv[++i]);
    else if (ValidPortName(a)) names.push_back(a);
    else return Usage();
  }
  if (dir.empty() || (names.empty() && tcpNames.empty())) return Usage();
  mkdir(dir.c_str(), 0777);

  Simulator sim;
  if (!sim.Setup(dir, names, tcpNames)) {
    sim.Teardown();
    return 1;
  }
  if (!pidFile.empty()) {
    const std::string pid = std::to_string(getpid()) + "\n";
    if (!WriteFileAtomic(pidFile, pid.data(), pid.size())) {
      std::perror("prnsim: pid file");
      sim.Teardown();
      return 1;
    }
  }
  std::printf("prnsim ready: %zu port(s) in %s\n", names.size() + tcpNames.size(), dir.c_str());
  std::fflush(stdout);
  sim.Run();
  sim.Teardown();
  if (!pidFile.empty()) unlink(pidFile.c_str());
  return 0;
}
