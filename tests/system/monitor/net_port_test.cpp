// The network driver under Wine over real loopback sockets, with the printer
// simulator's TCP mode (tests/prnsim --tcp) at the far end: the address from
// the registry, an exchange, the automatic status, the scanner transfer, a
// reset, and each fault of the connection with its documented result. Each
// test has a network printer of its own (NET1 to NET11, NET13), since the tests run
// in parallel.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "port/net_port.h"
#include "port/port_factory.h"
#include "prnsim_client.h"
#include "wine_settings.h"

namespace {

using systest::SimPrinter;
using Bytes = std::vector<std::uint8_t>;

constexpr DWORD kTick = 16;  // GetTickCount's step under Wine

class NetPortOnWine : public ::testing::Test {
 protected:
  // A network printer of the simulator's, as it starts, and its address in the registry.
  void Use(const char* port) {
    name_ = port;
    sim_ = std::make_unique<SimPrinter>(port);
    ASSERT_TRUE(sim_->Present()) << sim_->Why();
    ASSERT_TRUE(sim_->Command("refuse 0\nhalf-open 0\naccept-delay 0\nclose-after 999999999\noffline 0\ncover 0\n"
                              "paper-out 0\nsilent 0\ndelay 1\ngap 0\nclear-replies"));
    ASSERT_TRUE(systest::UseSimAddress(port));
  }
  void TearDown() override {
    if (port_) port_->Close();
    port_.reset();
    if (sim_) sim_->Command("close-conn\nclose-after 999999999");
  }
  kav::CNetPort& Open() {
    std::string why;
    kav::CPort* p = kav::CreatePort(name_.c_str(), &why);
    EXPECT_NE(p, nullptr) << why;
    port_.reset(dynamic_cast<kav::CNetPort*>(p));
    if (!port_) {
      delete p;
      port_ = std::make_unique<kav::CNetPort>(name_.c_str());
    }
    return *port_;
  }
  // Writes and reads the answer of `count` bytes within `ms`; nothing when
  // the write fails.
  Bytes Ask(const Bytes& request, std::uint32_t count, std::uint32_t ms = 1000) {
    std::uint32_t n = 0;
    if (!port_->Write(request.data(), static_cast<std::uint32_t>(request.size()), &n, nullptr)) return {};
    Bytes answer(count);
    port_->SetReadAllTimeout(static_cast<std::int32_t>(ms / 1000));
    port_->ReadAll(answer.data(), count, &n);
    answer.resize(n);
    port_->SetReadAllTimeout(3);
    return answer;
  }
  SimPrinter& sim() { return *sim_; }
  // Waits until the simulator logged `event` since the last command.
  bool Logged(const std::string& kind, DWORD ms = 3000) {
    const DWORD start = GetTickCount();
    while (GetTickCount() - start < ms) {
      if (!sim_->Since(kind).empty()) return true;
      Sleep(5);
    }
    return false;
  }

  std::string name_;
  std::unique_ptr<SimPrinter> sim_;
  std::unique_ptr<kav::CNetPort> port_;
};

TEST_F(NetPortOnWine, StatusAutomaticStatusAndADirectExchange) {
  Use("NET1");
  kav::CNetPort& p = Open();
  EXPECT_EQ(p.IsOnline(), 1);
  EXPECT_EQ(Ask({0x10, 0x04, 0x01}, 1), (Bytes{0x12}));
  EXPECT_EQ(Ask({0x1D, 0x61, 0xFF}, 4), (Bytes{0x10, 0x00, 0x00, 0x00}));
  ASSERT_TRUE(sim().Command("paper-out 1"));
  Bytes asb(4);
  std::uint32_t n = 0;
  EXPECT_EQ(p.ReadAll(asb.data(), 4, &n), 1);
  EXPECT_EQ(asb, (Bytes{0x18, 0x20, 0x0C, 0x00}));
  // A scripted exchange, as direct I/O makes it.
  ASSERT_TRUE(sim().Command("reply 1D4901 5F4B41565F00"));
  EXPECT_EQ(Ask({0x1D, 0x49, 0x01}, 6), (Bytes{0x5F, 0x4B, 0x41, 0x56, 0x5F, 0x00}));
}

TEST_F(NetPortOnWine, TheInputDrainsSilenceIsFiftyOneMilliseconds) {
  Use("NET2");
  kav::CNetPort& p = Open();
  const DWORD start = GetTickCount();
  kav::DrainInput(&p);
  const DWORD took = GetTickCount() - start;
  EXPECT_GE(took + kTick, 51u);
  EXPECT_LT(took, 51u + 4 * kTick);
}

TEST_F(NetPortOnWine, ScannerBlocksComeAndAreAcknowledged) {
  Use("NET3");
  kav::CNetPort& p = Open();
  ASSERT_TRUE(sim().Command("scan 37010141424300 3702004400"));
  Bytes first(7);
  std::uint32_t n = 0;
  ASSERT_EQ(p.ReadAll(first.data(), 7, &n), 1);
  EXPECT_EQ(first, (Bytes{0x37, 0x01, 0x01, 0x41, 0x42, 0x43, 0x00}));
  EXPECT_EQ(Ask({0x06}, 5), (Bytes{0x37, 0x02, 0x00, 0x44, 0x00}));
  std::uint32_t w = 0;
  EXPECT_EQ(p.Write("\x0C", 1, &w, nullptr), 1);
  ASSERT_TRUE(sim().Sync());
  EXPECT_NE(sim().Log().find("rx 0C"), std::string::npos);
}

TEST_F(NetPortOnWine, ResetConnectsAgainAndSendsInitialise) {
  Use("NET4");
  kav::CNetPort& p = Open();
  ASSERT_TRUE(sim().Command(""));
  EXPECT_EQ(p.Reset(), kav::ResetResult::Done);
  EXPECT_TRUE(Logged("rx"));
  ASSERT_TRUE(sim().Sync());
  EXPECT_NE(sim().Received().find("1B40"), std::string::npos) << sim().Received();
  EXPECT_EQ(Ask({0x10, 0x04, 0x01}, 1), (Bytes{0x12}));
}

struct WineFault {
  const char* name;
  const char* port;  // one each: the cases run in parallel
  const char* command;
  int onlineAfter;      // the first IsOnline after the fault
  bool answersAfter;    // the status request right after it is answered
};

class NetPortFaultOnWine : public NetPortOnWine, public ::testing::WithParamInterface<WineFault> {};

TEST_P(NetPortFaultOnWine, HasItsDocumentedResultAndRecovers) {
  const WineFault& c = GetParam();
  Use(c.port);
  kav::CNetPort& p = Open();
  ASSERT_TRUE(sim().Command(c.command));
  Sleep(50);
  EXPECT_EQ(kav::OnLineElseReconnect(p), c.onlineAfter == 1);
  EXPECT_EQ(Ask({0x10, 0x04, 0x01}, 1, 1000) == Bytes{0x12}, c.answersAfter);
  // The printer back to normal: the port works again without a new opening,
  // at the latest once the failed attempt's back-off (1 s, then 2 s) has passed.
  ASSERT_TRUE(sim().Command("refuse 0\nhalf-open 0"));
  const DWORD back = GetTickCount();
  while (!kav::OnLineElseReconnect(p) && GetTickCount() - back < 3500) Sleep(20);
  EXPECT_EQ(p.IsOnline(), 1);
  EXPECT_EQ(Ask({0x10, 0x04, 0x01}, 1), (Bytes{0x12}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NetPortFaultOnWine,
    ::testing::Values(WineFault{"ConnectionReset", "NET5", "reset-conn", 0, true},
                      WineFault{"ConnectionClosed", "NET9", "close-conn", 0, true},
                      WineFault{"HalfOpen", "NET10", "half-open 1", 1, false},
                      // The printer goes away and refuses: nothing until it is back.
                      WineFault{"VanishedAndBack", "NET11", "refuse 1\nreset-conn", 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(NetPortOnWine, AReplyCutShortByACloseKeepsWhatCame) {
  Use("NET6");
  kav::CNetPort& p = Open();
  ASSERT_TRUE(sim().Command("close-after 2"));
  const Bytes got = Ask({0x1D, 0x61, 0xFF}, 4, 1000);
  EXPECT_EQ(got, (Bytes{0x10, 0x00}));
  EXPECT_EQ(p.IsOnline(), 0);
}

TEST_F(NetPortOnWine, ARefusedOrLateConnectionHasItsResult) {
  Use("NET7");
  ASSERT_TRUE(sim().Command("refuse 1"));
  DWORD start = GetTickCount();
  std::string why;
  EXPECT_EQ(kav::CreatePort("NET7", &why), nullptr);
  EXPECT_NE(why.find("refused"), std::string::npos) << why;
  EXPECT_LE(GetTickCount() - start, kav::kNetConnectMs + kTick);

  // Accepted late: the system completes the connection, the printer takes
  // it up (and answers) only after its delay.
  ASSERT_TRUE(sim().Command("refuse 0\naccept-delay 400"));
  kav::CNetPort& p = Open();
  start = GetTickCount();
  EXPECT_EQ(Ask({0x10, 0x04, 0x01}, 1, 2000), (Bytes{0x12}));
  EXPECT_GE(GetTickCount() - start + kTick, 400u);
  (void)p;
}

TEST_F(NetPortOnWine, SlowAnswersComeWithinReadAllsLimit) {
  Use("NET8");
  Open();
  ASSERT_TRUE(sim().Command("delay 300\ngap 100"));
  EXPECT_EQ(Ask({0x1D, 0x61, 0xFF}, 4, 3000), (Bytes{0x10, 0x00, 0x00, 0x00}));
}

// An application on the in-process path (Wine shows it Windows 98) through
// the DLL: the real-time status by direct I/O, a reset, the status again.
TEST_F(NetPortOnWine, TheInProcessPathThroughTheDll) {
  Use("NET13");
  ASSERT_TRUE(sim().Command("mark app"));
  systest::Win98Copy app("portapp.exe");
  ASSERT_TRUE(app.Ok());
  const systest::Output run = systest::RunProgram(app.Name(), "NET13", 30000);
  EXPECT_EQ(run.exitCode, 0u) << run.text;
  for (const char* want : {"platform=1", "create=0", "status=0 n=1 byte=12", "reset=0", "again=0 n=1 byte=12"})
    EXPECT_NE(run.text.find(want), std::string::npos) << want << "\n" << run.text;
  ASSERT_TRUE(sim().Sync());
  EXPECT_EQ(sim().Received(), "1004011B40100401") << sim().Log();
  EXPECT_EQ(sim().Since("accept").size(), 2u) << "the reset's new connection";
}

TEST(NetPortNaming, ANameWithoutAnAddressDoesNotOpen) {
  std::string why;
  EXPECT_EQ(kav::CreatePort("NETNOWHERE", &why), nullptr);
  EXPECT_NE(why.find("no address"), std::string::npos) << why;
  ASSERT_TRUE(systest::SetNetAddress("NETBAD", "printer:70000"));
  EXPECT_EQ(kav::CreatePort("NETBAD", &why), nullptr);
  EXPECT_NE(why.find("does not parse"), std::string::npos) << why;
}

}  // namespace
