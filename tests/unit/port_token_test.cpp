// The token that makes one monitor the one of its port (PortToken in
// monitor/served_block.h), on the simulation's security model: what a
// standard user can make does not keep the service from a port, and a
// monitor kept out says in words who serves the port.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <string>
#include <thread>

#include "fixture.h"
#include "monitor/served_block.h"
#include "sim/sim_sessions.h"

namespace {

using kav::mon::PortToken;
using kavtest::SimTest;
using Taken = PortToken::Taken;

// A program of its own thread, acting as `who`: a mutex belongs to the
// thread that took it, so each monitor or squatter runs on one.
class Program {
 public:
  explicit Program(sim::Identity who) : thread_([this, who] { Loop(who); }) {}
  ~Program() {
    Run([this] { token.reset(); held.clear(); });
    Run({});
    thread_.join();
  }
  // Runs `fn` on the program's thread and waits for it.
  void Run(std::function<void()> fn) {
    std::unique_lock<std::mutex> g(m_);
    const bool end = !fn;
    work_.push(std::move(fn));
    cv_.notify_all();
    if (!end) cv_.wait(g, [this] { return work_.empty() && !busy_; });
  }
  Taken Take(DWORD giveWayMs = 400) {
    Taken t = Taken::NotYet;
    Run([&] {
      if (!token) token = std::make_unique<PortToken>();
      t = token->Take("COM1", giveWayMs);
    });
    return t;
  }
  // What a squatter makes first and keeps: a mutex it owns, or an object of any kind.
  void HoldMutex(const char* name) {
    Run([&] {
      HANDLE h = CreateMutexA(nullptr, TRUE, name);
      ASSERT_NE(h, nullptr);
      held.emplace_back(h);
    });
  }
  void HoldEvent(const char* name) {
    Run([&] {
      HANDLE h = CreateEventA(nullptr, TRUE, FALSE, name);
      ASSERT_NE(h, nullptr);
      held.emplace_back(h);
    });
  }
  std::string Holder() {
    std::string s;
    Run([&] { s = token ? token->Holder() : ""; });
    return s;
  }

  std::unique_ptr<PortToken> token;
  std::vector<kav::OwnedHandle> held;

 private:
  void Loop(const sim::Identity& who) {
    sim::ActAs as(who);
    for (;;) {
      std::unique_lock<std::mutex> g(m_);
      cv_.wait(g, [this] { return !work_.empty(); });
      std::function<void()> fn = std::move(work_.front());
      if (!fn) return;
      busy_ = true;
      work_.pop();
      g.unlock();
      fn();
      g.lock();
      busy_ = false;
      cv_.notify_all();
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::queue<std::function<void()>> work_;
  bool busy_ = false;
  std::thread thread_;
};

class PortTokenTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    sim::LogOn(2);
  }
};

// Who comes first × who takes the token then: whether it serves and what it says.
TEST_F(PortTokenTest, WhoKeepsWhomFromAPort) {
  struct Case {
    const char* name;
    sim::Identity first;
    std::function<void(Program&)> before;  // what the first program makes and keeps
    sim::Identity second;
    Taken now, afterGiveWay;  // the second's Take at once, and once the give-way time has passed
    const char* words;        // in Holder() when kept out
  };
  auto squatMutex = [](Program& p) { p.HoldMutex("Global\\KavStmMon.COM1"); };
  auto squatBoth = [](Program& p) {
    p.HoldMutex("Global\\KavStmMon.COM1");
    p.HoldEvent("Global\\KavStmMon.COM1.Claim");
  };
  auto monitor = [](Program& p) { EXPECT_EQ(p.Take(), Taken::Yes); };
  const Case cases[] = {
      {"a user's mutex waits out the service's give-way time, then the service serves", sim::User(1), squatMutex,
       sim::Service(), Taken::NotYet, Taken::Yes, ""},
      {"an object of another kind under the claim's name keeps nothing out either", sim::User(1), squatBoth,
       sim::Service(), Taken::NotYet, Taken::Yes, ""},
      {"a standard user's console monitor is kept out by the service's claim, which it may not open",
       sim::Service(), monitor, sim::User(1), Taken::ByAnother, Taken::ByAnother,
       "the service KavStmMon (or an administrator's monitor) serves COM1: its claim of the port is closed to this "
       "account"},
      {"an elevated administrator's console monitor reads the claim", sim::Service(), monitor, sim::Admin(1, true),
       Taken::ByAnother, Taken::ByAnother, "the service KavStmMon serves COM1"},
      {"the service reads an elevated console monitor's claim", sim::Admin(2, true), monitor, sim::Service(),
       Taken::ByAnother, Taken::ByAnother, "an administrator's console monitor in session 2 (process "},
      {"another user's console monitor: a mutex closed to this account", sim::User(1), monitor, sim::User(2),
       Taken::ByAnother, Taken::ByAnother, "a monitor of another account serves COM1: its token is closed"},
      {"the same user's second console monitor", sim::User(1), monitor, sim::User(1), Taken::ByAnother,
       Taken::ByAnother, "another monitor serves COM1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      Program first(c.first), second(c.second);
      c.before(first);
      EXPECT_EQ(second.Take(), c.now);
      sim::AdvanceClock(500);
      EXPECT_EQ(second.Take(), c.afterGiveWay);
      EXPECT_NE(second.Holder().find(c.words), std::string::npos) << second.Holder();
    }
    sim::Reset();
    sim::UseVirtualClock();
    sim::LogOn(2);
  }
}

// A console monitor that serves a port when the service starts gives way
// at its next look, and the service then takes the mutex, not just the claim.
TEST_F(PortTokenTest, AConsoleMonitorGivesWayToTheServicesClaim) {
  Program console(sim::User(1)), service(sim::Service());
  ASSERT_EQ(console.Take(), Taken::Yes);
  bool outranked = false;
  console.Run([&] { outranked = console.token->Outranked("COM1"); });
  EXPECT_FALSE(outranked) << "no claim yet";
  EXPECT_EQ(service.Take(), Taken::NotYet);
  console.Run([&] { outranked = console.token->Outranked("COM1"); });
  EXPECT_TRUE(outranked);
  EXPECT_NE(console.Holder().find("the service KavStmMon"), std::string::npos) << console.Holder();
  console.Run([&] { console.token->Give(); });
  EXPECT_EQ(service.Take(), Taken::Yes);
  // The mutex is the service's now: tools that look at it see the port served.
  EXPECT_EQ(console.Take(), Taken::ByAnother);
  service.Run([&] { service.token->Give(); });
}

}  // namespace
