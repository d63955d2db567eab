// The native soak: a serial, a parallel and a USB port, each pulled out and
// plugged in again on a schedule while five application threads per port
// work on it, on the in-process path and on Windows NT (the monitor serving
// all three ports at once). What the soak under Wine cannot do: pull a device.
//
// Real clock, as long as KAV_NATIVE_SOAK_SECONDS says for each path (14 s
// when unset, 6 s at least). The checks come after the run, from what every
// call gave and what the printers received: each tagged exchange reached its
// printer at most once, none gave 0 without reaching it and without its
// reply, and every port was served again soon after each return of its
// device. The fixture then finds every handle, view and allocation released.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "interface/entry_list.h"
#include "monitor/monitor.h"
#include "port_fixture.h"
#include "sim/model_scripts.h"
#include "sim/printer_model.h"
#include "sim/sim_devices.h"

namespace kavtest {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr int kDefaultSeconds = 14;
// A port must be served again this soon after its device is back.
constexpr std::int64_t kRecoveryBoundMs = 3000;
// The device stays in this long at least, so that every return can be seen
// served before the next pull; the last return comes this long before the end.
constexpr std::int64_t kPresentMinMs = kRecoveryBoundMs + 300;
constexpr std::int64_t kPresentSpreadMs = 700;
constexpr std::int64_t kAwayMinMs = 300;
constexpr std::int64_t kAwaySpreadMs = 900;
constexpr std::uint8_t kRealTimeRequest[3] = {0x10, 0x04, 0x01};
constexpr std::uint8_t kTagMark = '#';
constexpr std::size_t kTagDigits = 8;

// Room for at least one pull and its return before the end.
constexpr int kFewestSeconds = 6;

int SoakSeconds() {
  const char* text = std::getenv("KAV_NATIVE_SOAK_SECONDS");
  const int seconds = text ? std::atoi(text) : 0;
  return seconds > 0 ? std::max(seconds, kFewestSeconds) : kDefaultSeconds;
}

bool IsRealTimeReply(std::uint8_t b) { return (b & 0x93) == 0x12; }

enum class Kind { Status, Io, IoEx, RealTime, Cancel, Arm, Reset };

bool IsExchange(Kind k) { return k == Kind::Io || k == Kind::IoEx; }

struct Call {
  Kind kind;
  std::int64_t begin, end;  // ms since the run began
  int result;
  std::string tag;       // direct exchanges
  bool replied = false;  // one byte came back, a real-time status
};

struct Pull {
  std::int64_t out, back;
  DWORD staleError;
};

struct SoakPort {
  std::string name;
  char letter;  // the tags' first character
  std::shared_ptr<sim::Device> device;
  std::shared_ptr<sim::PrinterModel> printer;
  std::vector<DWORD> staleErrors;  // what a handle of a pulled instance answers, in turn
  std::vector<std::vector<Call>> threads;
  std::vector<Pull> pulls;
};

// "L2#00000042:": port, thread, sequence number.
std::string Tag(char port, int thread, std::uint32_t seq) {
  char text[32] = {};
  std::snprintf(text, sizeof text, "%c%d%c%0*u:", port, thread, kTagMark, static_cast<int>(kTagDigits), seq);
  return text;
}

// The tag, lower-case letters to `length` bytes (nothing the printer takes
// for a command), and a real-time status request, whose one byte is the reply.
Bytes Payload(const std::string& tag, std::size_t length) {
  Bytes p(tag.begin(), tag.end());
  for (std::size_t i = 0; p.size() + sizeof kRealTimeRequest < length; ++i) p.push_back('a' + i % 26);
  p.insert(p.end(), std::begin(kRealTimeRequest), std::end(kRealTimeRequest));
  return p;
}

// How often each tag occurs in what a printer received.
std::map<std::string, int> TagsIn(const Bytes& received) {
  std::map<std::string, int> seen;
  const std::size_t length = 3 + kTagDigits + 1;
  for (std::size_t at = 2; at + kTagDigits + 1 < received.size(); ++at) {
    if (received[at] != kTagMark) continue;
    const std::string tag(received.begin() + static_cast<std::ptrdiff_t>(at - 2),
                          received.begin() + static_cast<std::ptrdiff_t>(at - 2 + length));
    const bool digits = std::all_of(tag.begin() + 3, tag.end() - 1, [](char c) { return c >= '0' && c <= '9'; });
    if (tag[0] >= 'A' && tag[0] <= 'Z' && tag[1] >= '0' && tag[1] <= '9' && digits && tag.back() == ':') ++seen[tag];
  }
  return seen;
}

class NativeSoak : public PortTest {
 protected:
  void SetUp() override {
    PortTest::SetUp();
    sim::UseRealClock();
    start_ = Clock::now();
  }
  // The three ports and their blocks, made on `platform`.
  void MakePorts(DWORD platform) {
    UsePlatform(platform);
    const char* const usbPath = "\\\\?\\usb#vid_0a5f&pid_0001#soak1#{28d78fad-5a12-11d1-ae5b-0000f803a8c2}";
    Add("COM1", 'C', sim::AddSerialPort("COM1"), {ERROR_ACCESS_DENIED, ERROR_GEN_FAILURE});
    Add("LPT1", 'L', sim::AddParallelPort("LPT1"), {ERROR_GEN_FAILURE, ERROR_ACCESS_DENIED});
    Add("ZURID001", 'U', sim::AddUsbPrinter(usbPath, "ZURID", 1), {ERROR_ACCESS_DENIED, ERROR_INVALID_HANDLE, ERROR_DEVICE_NOT_CONNECTED});
  }
  void TearDown() override {
    // Deleted while the monitor still answers the detach, then the monitor ends.
    for (const SoakPort& p : ports_) VQLDeleteComMemory((std::string(VQL_BLOCK_PREFIX) + p.name).c_str());
    monitor_.reset();
    PortTest::TearDown();
  }

  void Add(const std::string& name, char letter, std::shared_ptr<sim::Device> device, std::vector<DWORD> errors) {
    SoakPort p{name, letter, std::move(device), std::make_shared<sim::PrinterModel>(), std::move(errors), {}, {}};
    p.device->Attach(p.printer);
    ASSERT_EQ(ModelProfile{}.Create(name), VQL_OK);
    p.threads.resize(5);
    ports_.push_back(std::move(p));
  }

  void StartMonitor() {
    std::vector<std::string> names;
    for (const SoakPort& p : ports_) names.push_back(p.name);
    monitor_ = std::make_unique<kav::mon::Monitor>(std::move(names), kav::mon::Timing{}, [this](const std::string& l) {
      std::lock_guard<std::mutex> g(logMutex_);
      log_.push_back(std::to_string(Now()) + " ms " + l);
    });
    monitor_->Start();
  }

  std::int64_t Now() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count();
  }
  // Sleeps up to `ms`, less when the run stops.
  void Pause(std::int64_t ms) const {
    const std::int64_t until = Now() + ms;
    while (!stop_ && Now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<std::int64_t>(5, ms)));
    }
  }

  int Record(std::vector<Call>& calls, Kind kind, const std::function<int()>& run, std::string tag = {},
             const bool* replied = nullptr) {
    const std::int64_t begin = Now();
    const int result = run();
    calls.push_back(Call{kind, begin, Now(), result, std::move(tag), replied && *replied});
    return result;
  }

  // ---- the application threads ---------------------------------------------------------------
  void StatusThread(SoakPort& p) {
    std::vector<std::uint8_t> record(kav::FindPortEntry(p.name.c_str())->RecordSize, 0);
    while (!stop_) {
      Record(p.threads[0], Kind::Status, [&] { return VQLGetStatus(p.name.c_str(), 0, record.data()); });
      Pause(10);
    }
  }

  void IoThread(SoakPort& p, int thread) {
    for (std::uint32_t seq = 0; !stop_; ++seq) {
      const std::string tag = Tag(p.letter, thread, seq);
      const Bytes send = Payload(tag, 20 + (seq * 37) % 200);
      std::uint8_t reply[1] = {}, n = 1;
      bool replied = false;
      Record(p.threads[thread], Kind::Io, [&] {
        const int r = VQLDirectIO(p.name.c_str(), static_cast<std::uint8_t>(send.size()), send.data(), &n, reply,
                                  1000, 0);
        replied = n == 1 && IsRealTimeReply(reply[0]);
        return r;
      }, tag, &replied);
      Pause(5 + seq % 7);
    }
  }

  // Above 255 bytes, on Windows NT through the large buffers; every third without the prelude.
  void IoExThread(SoakPort& p, int thread) {
    for (std::uint32_t seq = 0; !stop_; ++seq) {
      const std::string tag = Tag(p.letter, thread, seq);
      const Bytes send = Payload(tag, 200 + (seq * 53) % 500);
      std::uint8_t reply[1] = {};
      unsigned int n = 1;
      bool replied = false;
      Record(p.threads[thread], Kind::IoEx, [&] {
        const int r = VQLDirectIOEx(p.name.c_str(), static_cast<unsigned int>(send.size()), send.data(), &n, reply,
                                    1500, 0, static_cast<unsigned char>(seq % 3 == 0));
        replied = n == 1 && IsRealTimeReply(reply[0]);
        return r;
      }, tag, &replied);
      Pause(10 + seq % 11);
    }
  }

  void ControlThread(SoakPort& p, int thread) {
    std::vector<std::uint8_t> record(kav::FindPortEntry(p.name.c_str())->RecordSize, 0);
    const char* port = p.name.c_str();
    auto& calls = p.threads[thread];
    for (std::uint32_t seq = 0; !stop_; ++seq) {
      if (seq % 24 == 23) {
        // The printer restarts with its automatic status off: ask for it again.
        if (Record(calls, Kind::Reset, [&] { return VQLResetPrinter(port); }) == VQL_OK) Pause(500);
        Record(calls, Kind::Arm, [&] { VQLReqEnableASB(port); return 0; });
      } else if (seq % 6 == 2) {
        Record(calls, Kind::Cancel, [&] { return VQLCancelError(port); });
      } else if (seq % 9 == 4) {
        Record(calls, Kind::Arm, [&] { VQLReqEnableASB(port); return 0; });
      } else {
        Record(calls, Kind::RealTime, [&] { return VQLGetRTSOffline(port, 0, record.data()); });
      }
      Pause(100);
    }
  }

  // Pulls and plugs the device in again until the last return is due.
  void Puller(SoakPort& p, unsigned seed, std::int64_t lastBack) {
    std::minstd_rand random(seed);
    auto spread = [&](std::int64_t ms) { return static_cast<std::int64_t>(random() % static_cast<unsigned>(ms)); };
    Pause(kAwayMinMs + spread(kPresentSpreadMs));  // a little work first
    for (std::size_t k = 0; !stop_; ++k) {
      const std::int64_t away = kAwayMinMs + spread(kAwaySpreadMs);
      if (Now() + away > lastBack) break;
      const DWORD error = p.staleErrors[k % p.staleErrors.size()];
      const std::int64_t out = Now();
      p.device->Unplug(error);
      Pause(away);
      p.device->Plug();
      p.pulls.push_back(Pull{out, Now(), error});
      Pause(kPresentMinMs + spread(kPresentSpreadMs));
    }
  }

  void Run() {
    const std::int64_t endMs = Now() + SoakSeconds() * 1000;
    std::vector<std::thread> threads;
    unsigned seed = 7;
    for (SoakPort& p : ports_) {
      threads.emplace_back([this, &p] { StatusThread(p); });
      threads.emplace_back([this, &p] { IoThread(p, 1); });
      threads.emplace_back([this, &p] { IoThread(p, 2); });
      threads.emplace_back([this, &p] { IoExThread(p, 3); });
      threads.emplace_back([this, &p] { ControlThread(p, 4); });
      threads.emplace_back([this, &p, s = seed++, endMs] { Puller(p, s, endMs - kPresentMinMs); });
    }
    while (Now() < endMs) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop_ = true;
    for (auto& t : threads) t.join();
  }

  // ---- the checks ------------------------------------------------------------------------------
  void CheckExchanges(const SoakPort& p) {
    const Bytes received = [&] {
      auto lock = sim::DeviceLock();
      return p.printer->Received();
    }();
    std::map<std::string, int> seen = TagsIn(received);
    std::size_t sent = 0, reached = 0, zero = 0;
    for (const auto& calls : p.threads) {
      for (const Call& c : calls) {
        if (!IsExchange(c.kind)) continue;
        ++sent;
        const auto it = seen.find(c.tag);
        const int times = it == seen.end() ? 0 : it->second;
        if (it != seen.end()) seen.erase(it);
        reached += times > 0;
        EXPECT_LE(times, 1) << p.name << ": " << c.tag << " reached the printer " << times << " times";
        if (c.result != VQL_OK) continue;
        ++zero;
        EXPECT_EQ(times, 1) << p.name << ": " << c.tag << " gave 0 but never reached the printer";
        EXPECT_TRUE(c.replied) << p.name << ": " << c.tag << " gave 0 without its reply";
      }
    }
    for (const auto& [tag, times] : seen) ADD_FAILURE() << p.name << ": " << tag << " reached the printer, never sent";
    std::printf("%-8s tagged exchanges: %zu sent, %zu reached the printer, %zu gave 0\n", p.name.c_str(), sent,
                reached, zero);
  }

  // The first call of `wanted` kinds that began after `from` and gave 0: how
  // long after `from` it ended (-1: none).
  static std::int64_t ServedAfter(const SoakPort& p, std::int64_t from, const std::function<bool(Kind)>& wanted) {
    std::int64_t first = -1;
    for (const auto& calls : p.threads) {
      for (const Call& c : calls) {
        if (!wanted(c.kind) || c.result != VQL_OK || c.begin < from) continue;
        if (first < 0 || c.end < first) first = c.end;
        break;  // a thread's calls are in order
      }
    }
    return first < 0 ? -1 : first - from;
  }

  // Served again within the bound after every return; no exchange gave 0 while the device was away.
  std::int64_t CheckRecoveries(const SoakPort& p) {
    std::int64_t worst = 0;
    EXPECT_FALSE(p.pulls.empty()) << p.name << " was never pulled";
    for (const Pull& pull : p.pulls) {
      const std::int64_t exchange = ServedAfter(p, pull.back, IsExchange);
      const std::int64_t status = ServedAfter(p, pull.back, [](Kind k) { return k == Kind::Status; });
      EXPECT_GE(exchange, 0) << p.name << ": no exchange after the return at " << pull.back << " ms";
      EXPECT_GE(status, 0) << p.name << ": no status after the return at " << pull.back << " ms";
      EXPECT_LE(exchange, kRecoveryBoundMs) << p.name << ": return at " << pull.back << " ms";
      EXPECT_LE(status, kRecoveryBoundMs) << p.name << ": return at " << pull.back << " ms";
      worst = std::max({worst, exchange, status});
      for (const auto& calls : p.threads) {
        for (const Call& c : calls) {
          EXPECT_FALSE(IsExchange(c.kind) && c.result == VQL_OK && c.begin >= pull.out && c.end <= pull.back)
              << p.name << ": " << c.tag << " gave 0 while the device was away";
        }
      }
    }
    return worst;
  }

  void Check() {
    for (const SoakPort& p : ports_) {
      CheckExchanges(p);
      const std::int64_t worst = CheckRecoveries(p);
      std::size_t in = 0, inFailed = 0, away = 0, awayFailed = 0;
      for (const auto& t : p.threads) {
        for (const Call& c : t) {
          const bool pulled = std::any_of(p.pulls.begin(), p.pulls.end(),
                                          [&](const Pull& u) { return c.begin >= u.out && c.begin < u.back; });
          (pulled ? away : in) += 1;
          (pulled ? awayFailed : inFailed) += c.result != VQL_OK;
        }
      }
      std::printf("%-8s calls begun with the device in: %zu (%zu not 0), while away: %zu (%zu not 0); %zu pulls, "
                  "worst return to service %lld ms\n",
                  p.name.c_str(), in, inFailed, away, awayFailed, p.pulls.size(), static_cast<long long>(worst));
    }
    if (HasFailure() && monitor_) {
      std::lock_guard<std::mutex> g(logMutex_);
      for (const auto& line : log_) std::printf("monitor: %s\n", line.c_str());
    }
  }

  std::vector<SoakPort> ports_;
  std::unique_ptr<kav::mon::Monitor> monitor_;
  std::mutex logMutex_;
  std::vector<std::string> log_;
  Clock::time_point start_;
  std::atomic<bool> stop_{false};
};

TEST_F(NativeSoak, InProcessPortsPulledAndPluggedInAgain) {
  MakePorts(1);
  Run();
  Check();
}

TEST_F(NativeSoak, MonitorServesPortsPulledAndPluggedInAgain) {
  MakePorts(2);
  StartMonitor();
  Run();
  Check();
}

}  // namespace
}  // namespace kavtest
