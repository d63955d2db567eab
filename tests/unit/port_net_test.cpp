// The network port over the simulated Winsock layer: the address in the
// registry, the bounded connect and its options, serial-line time-outs over
// TCP, the printer closing, resetting, stopping or vanishing, the reset by
// command, every Winsock call failing in turn, and the in-process path
// through the exports.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "interface/entry_list.h"
#include "sim/model_scripts.h"
#include "port/net_address.h"
#include "port/net_port.h"
#include "port/port_factory.h"
#include "port/usb_port.h"
#include "port_fixture.h"
#include "sim/printer_model.h"
#include "sim/sim_sockets.h"

namespace kavtest {
namespace {

using Bytes = std::vector<std::uint8_t>;

const std::string kLongHost(254, 'a');  // one past the longest DNS name

// ---- the address text -------------------------------------------------------------------------
struct AddressCase {
  const char* name;
  const char* text;
  bool ok;
  const char* host;
  std::uint16_t port;
};

class NetAddressParse : public ::testing::TestWithParam<AddressCase> {};

TEST_P(NetAddressParse, TakesHostAndPortOrSaysWhy) {
  const AddressCase& c = GetParam();
  kav::NetAddress a;
  std::string why;
  ASSERT_EQ(kav::ParseNetAddress(c.text, a, why), c.ok) << c.text << ": " << why;
  if (c.ok) {
    EXPECT_EQ(a.host, c.host);
    EXPECT_EQ(a.port, c.port);
    EXPECT_TRUE(why.empty());
  } else {
    EXPECT_FALSE(why.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NetAddressParse,
    ::testing::Values(AddressCase{"Ipv4WithPort", "192.168.1.20:9101", true, "192.168.1.20", 9101},
                      AddressCase{"Ipv4DefaultPort", "192.168.1.20", true, "192.168.1.20", 9100},
                      AddressCase{"HostName", "printer-2.shop.example", true, "printer-2.shop.example", 9100},
                      AddressCase{"BlanksAround", "  10.0.0.5:4000 \t", true, "10.0.0.5", 4000},
                      AddressCase{"Ipv6InBrackets", "[fe80::1]:9100", true, "fe80::1", 9100},
                      AddressCase{"Ipv6DefaultPort", "[::1]", true, "::1", 9100},
                      AddressCase{"HighestPort", "h:65535", true, "h", 65535},
                      AddressCase{"Empty", "", false, "", 0},
                      AddressCase{"OnlyBlanks", "   ", false, "", 0},
                      AddressCase{"PortZero", "h:0", false, "", 0},
                      AddressCase{"PortTooHigh", "h:65536", false, "", 0},
                      AddressCase{"PortNotANumber", "h:91a0", false, "", 0},
                      AddressCase{"ColonWithoutPort", "h:", false, "", 0},
                      AddressCase{"Ipv6WithoutBrackets", "fe80::1", false, "", 0},
                      AddressCase{"UnclosedBracket", "[fe80::1:9100", false, "", 0},
                      AddressCase{"TextAfterBracket", "[::1]x", false, "", 0},
                      AddressCase{"NotV6InBrackets", "[printer]", false, "", 0},
                      AddressCase{"BlankInHost", "my printer", false, "", 0},
                      AddressCase{"PathInHost", "..\\..\\x", false, "", 0},
                      AddressCase{"NoHost", ":9100", false, "", 0},
                      AddressCase{"HostTooLong", kLongHost.c_str(), false, "", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the driver ------------------------------------------------------------------------------------
class NetPortTest : public PortTest {
 protected:
  void SetUp() override {
    PortTest::SetUp();
    net_ = sim::NetCounts();
    printer_ = sim::AddNetPrinter("127.0.0.1", 9100);
    model_ = printer_->Printer();
    SetAddress("NET1", "127.0.0.1");
  }
  void TearDown() override {
    if (port_) {
      port_->Close();
      port_.reset();
    }
    EXPECT_EQ(sim::NetCounts(), net_) << "Winsock start-ups or address lists left behind";
    EXPECT_EQ(sim::LoadedModules(), 0u) << "ws2_32.dll still loaded";
    PortTest::TearDown();
  }

  static void SetAddress(const char* name, const std::string& text, DWORD type = REG_SZ) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kav::kNetworkKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    RegSetValueExA(key, name, 0, type, reinterpret_cast<const BYTE*>(text.c_str()),
                   static_cast<DWORD>(text.size() + 1));
    RegCloseKey(key);
  }

  kav::CNetPort& Open(const char* name = "NET1") {
    kav::CPort* p = kav::CreatePort(name);
    EXPECT_NE(p, nullptr) << "NET1 does not open";
    port_.reset(dynamic_cast<kav::CNetPort*>(p));
    if (!port_) {
      delete p;
      port_ = std::make_unique<kav::CNetPort>(name);
    }
    return *port_;
  }

  // Sends the real-time status request and reads the one-byte answer.
  int AskStatus(kav::CPort& p, std::uint8_t* answer) {
    const std::uint8_t request[] = {0x10, 0x04, 0x01};
    std::uint32_t n = 0;
    if (!p.Write(request, 3, &n, nullptr)) return -1;
    p.SetTimeouts(1, 0, 200, 1, 2000);
    p.ApplyTimeouts();
    return p.Read(answer, 1, &n);
  }

  sim::NetLive net_;
  std::shared_ptr<sim::NetPrinter> printer_;
  std::shared_ptr<sim::PrinterModel> model_;
  std::unique_ptr<kav::CNetPort> port_;
};

TEST_F(NetPortTest, OpensWithNoDelayKeepAliveAndTheTimeOutsOfAnyPort) {
  kav::CNetPort& p = Open();
  EXPECT_TRUE(p.Connected());
  EXPECT_TRUE(p.OpenFailure().empty());
  EXPECT_EQ(printer_->Connections(), 1);
  EXPECT_TRUE(printer_->NoDelay());
  EXPECT_TRUE(printer_->KeepAlive());
  // Ten unanswered probes, the first after the idle time: about ten seconds.
  EXPECT_EQ(printer_->KeepAliveIdleMs() + 10 * printer_->KeepAliveIntervalMs(), 10000u);
  EXPECT_EQ(p.ReadIntervalTimeout, 1u);
  EXPECT_EQ(p.ReadTotalTimeoutMultiplier, 0u);
  EXPECT_EQ(p.ReadTotalTimeoutConstant, 1u);
  EXPECT_EQ(p.WriteTotalTimeoutConstant, 2000u);
  EXPECT_EQ(p.IsOnline(), 1);
  EXPECT_EQ(p.Close(), 1);
  EXPECT_EQ(printer_->OpenConnections(), 0);
}

// Winsock frees what it keeps for a thread only as that thread ends, so the
// module must outlive the application's threads that used it.
TEST_F(NetPortTest, WinsockStaysInTheProcessOnceAPortHasOpened) {
  EXPECT_FALSE(sim::ModulePinned("ws2_32.dll"));
  EXPECT_EQ(Open().Close(), 1);
  port_.reset();
  EXPECT_TRUE(sim::ModulePinned("ws2_32.dll"));
  EXPECT_EQ(sim::LoadedModules(), 0u) << "every load of the driver is still let go";
}

TEST(NetPortName, IsNeverTakenForAUsbPort) {
  EXPECT_FALSE(kav::CNetPort("NETZURID1").IsUsb());  // no USB pause, no close after a reset
  EXPECT_EQ(kav::CNetPort("NETZURID1").Kind(), kav::PortKind::Network);
  EXPECT_TRUE(kav::CUsbPort("ZURID001").IsUsb());
}

TEST_F(NetPortTest, ExchangesBytesWithThePrinter) {
  kav::CNetPort& p = Open();
  std::uint8_t answer = 0;
  ASSERT_EQ(AskStatus(p, &answer), 1);
  EXPECT_EQ(answer, 0x12);
  model_->SetOffline(true);
  ASSERT_EQ(AskStatus(p, &answer), 1);
  EXPECT_EQ(answer, 0x1A);
  EXPECT_EQ(model_->Received(), (Bytes{0x10, 0x04, 0x01, 0x10, 0x04, 0x01}));
}

struct AddressSetup {
  const char* name;
  const char* text;
  std::vector<std::string> hostAddresses;  // what the host name "shop-printer" resolves to
  const char* printerAt;
  std::uint16_t printerPort;
};

class NetPortAddresses : public NetPortTest, public ::testing::WithParamInterface<AddressSetup> {};

TEST_P(NetPortAddresses, ReachesThePrinterAtTheAddressTheRegistryNames) {
  const AddressSetup& c = GetParam();
  auto other = sim::AddNetPrinter(c.printerAt, c.printerPort);
  ASSERT_NE(other, nullptr);
  if (!c.hostAddresses.empty()) sim::AddHostName("shop-printer", c.hostAddresses);
  SetAddress("NET7", c.text);
  Open("NET7");
  EXPECT_EQ(other->Connections(), 1);
  EXPECT_EQ(printer_->Connections(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NetPortAddresses,
    ::testing::Values(AddressSetup{"Ipv4AndPort", "127.0.0.2:4000", {}, "127.0.0.2", 4000},
                      AddressSetup{"Ipv6DefaultPort", "[::1]", {}, "::1", 9100},
                      AddressSetup{"Ipv6AndPort", "[fe80::20:1]:9101", {}, "fe80::20:1", 9101},
                      AddressSetup{"HostName", "shop-printer", {"10.1.2.3"}, "10.1.2.3", 9100},
                      // The first address refuses: the next one is tried.
                      AddressSetup{"HostNameSecondAddress", "shop-printer:9200", {"10.9.9.9", "::2"}, "::2", 9200}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(NetPortTest, AHostNameIsResolvedAtEachOpening) {
  sim::AddHostName("moving-printer", {"10.0.0.1"});
  auto first = sim::AddNetPrinter("10.0.0.1", 9100);
  SetAddress("NET2", "moving-printer");
  Open("NET2");
  port_->Close();
  port_.reset();
  // The name now stands for another address: the next opening goes there.
  sim::Reset();
  sim::UseVirtualClock();
  sim::AddHostName("moving-printer", {"10.0.0.2"});
  auto second = sim::AddNetPrinter("10.0.0.2", 9100);
  SetAddress("NET2", "moving-printer");
  Open("NET2");
  EXPECT_EQ(second->Connections(), 1);
}

// ---- openings that fail --------------------------------------------------------------------------
enum class Setup {
  NoKey, NoValue, NotText, BadAddress, Ipv6Unbracketed, NoWinsock, UnknownHost, Refused, AcceptTooLate, Vanished
};

struct OpenFailureCase {
  const char* name;
  Setup setup;
  const char* reason;  // part of the reason the driver gives
  DWORD tookMs;        // how long the opening took at most (virtual clock)
};

class NetPortOpenFailure : public NetPortTest, public ::testing::WithParamInterface<OpenFailureCase> {};

TEST_P(NetPortOpenFailure, FailsTheOpeningWithItsReasonAndLeavesNothingOpen) {
  const OpenFailureCase& c = GetParam();
  const char* name = "NET1";
  switch (c.setup) {
    case Setup::NoKey: sim::Reset(), sim::UseVirtualClock(); break;
    case Setup::NoValue: name = "NET9"; break;
    case Setup::NotText: SetAddress("NET1", "127.0.0.1", REG_BINARY); break;
    case Setup::BadAddress: SetAddress("NET1", "127.0.0.1:99999"); break;
    case Setup::Ipv6Unbracketed: SetAddress("NET1", "::1:9100"); break;
    case Setup::NoWinsock: sim::UnregisterModule("ws2_32.dll"); break;
    case Setup::UnknownHost: SetAddress("NET1", "nowhere.example"); break;
    case Setup::Refused: printer_->Refuse(true); break;
    case Setup::AcceptTooLate: printer_->AcceptAfter(kav::kNetConnectMs + 500); break;
    case Setup::Vanished: printer_->Vanish(true); break;
  }
  const sim::Live before = sim::Counts();
  const DWORD start = GetTickCount();
  kav::CNetPort p(name);
  EXPECT_EQ(p.Open(), kav::OpenResult::Failed);
  EXPECT_LE(GetTickCount() - start, c.tookMs);
  EXPECT_NE(p.OpenFailure().find(c.reason), std::string::npos) << p.OpenFailure();
  EXPECT_FALSE(p.Connected());
  EXPECT_EQ(p.Handle(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(sim::Counts(), before);
  EXPECT_EQ(sim::NetCounts(), net_);
  EXPECT_EQ(sim::LoadedModules(), 0u);
  // The factory gives nothing for it, as for a COM port that does not open,
  // and the same reason on request.
  std::string why = "stale";
  EXPECT_EQ(kav::CreatePort(name, &why), nullptr);
  EXPECT_NE(why.find(c.reason), std::string::npos) << why;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NetPortOpenFailure,
    ::testing::Values(OpenFailureCase{"NoNetworkKey", Setup::NoKey, "has no key", 0},
                      OpenFailureCase{"NoValueForThePort", Setup::NoValue, "has no value NET9", 0},
                      OpenFailureCase{"ValueNotText", Setup::NotText, "not text", 0},
                      OpenFailureCase{"PortOutOfRange", Setup::BadAddress, "does not parse", 0},
                      OpenFailureCase{"Ipv6WithoutBrackets", Setup::Ipv6Unbracketed, "brackets", 0},
                      OpenFailureCase{"NoWinsock", Setup::NoWinsock, "(ws2_32.dll) does not load", 0},
                      OpenFailureCase{"HostDoesNotResolve", Setup::UnknownHost, "does not resolve", 0},
                      OpenFailureCase{"ConnectionRefused", Setup::Refused, "connection refused", 0},
                      OpenFailureCase{"AcceptedTooLate", Setup::AcceptTooLate, "no answer in time", kav::kNetConnectMs},
                      OpenFailureCase{"PrinterOffTheNetwork", Setup::Vanished, "no answer in time", kav::kNetConnectMs}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(NetPortTest, AConnectAcceptedLateWithinTheBoundStillOpens) {
  printer_->AcceptAfter(kav::kNetConnectMs - 200);
  const DWORD start = GetTickCount();
  Open();
  EXPECT_GE(GetTickCount() - start, kav::kNetConnectMs - 200);
  EXPECT_EQ(printer_->Connections(), 1);
}

// ---- time-outs as on a serial line -------------------------------------------------------------
TEST_F(NetPortTest, ReadsKeepTheTotalAndIntervalTimeOuts) {
  kav::CNetPort& p = Open();
  std::uint8_t buf[8] = {};
  std::uint32_t n = 0;
  // The input drain's setting: one byte may take 1 x 1 + 50 = 51 ms.
  p.SetTimeouts(1, 1, 50, 1, 2000);
  p.ApplyTimeouts();
  DWORD start = GetTickCount();
  EXPECT_EQ(p.Read(buf, 1, &n), 0);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(GetTickCount() - start, 51u);

  // Stored but not applied: the read keeps the applied 51 ms.
  p.SetTimeouts(1, 0, 500, 1, 2000);
  start = GetTickCount();
  EXPECT_EQ(p.Read(buf, 1, &n), 0);
  EXPECT_EQ(GetTickCount() - start, 51u);

  // The interval ends a read once the bytes stop: three of eight came.
  p.SetTimeouts(20, 0, 1000, 1, 2000);
  p.ApplyTimeouts();
  model_->SendUnasked({1, 2, 3});
  start = GetTickCount();
  EXPECT_EQ(p.Read(buf, 8, &n), 0);
  EXPECT_EQ(n, 3u);
  EXPECT_LT(GetTickCount() - start, 100u);
  EXPECT_EQ(Bytes(buf, buf + 3), (Bytes{1, 2, 3}));
}

// A read of four bytes under the settings that wait for the first byte
// only: it ends as soon as one has come, whatever the total would say.
struct FirstByteCase {
  const char* name;
  Bytes queued;         // sent by the printer before the read
  DWORD replyDelayMs;   // ... this long after it was sent
  DWORD wantMs;         // how long the read took
  Bytes want;           // what it returned
};

class NetPortFirstByte : public NetPortTest, public ::testing::WithParamInterface<FirstByteCase> {};

TEST_P(NetPortFirstByte, ReturnsOnTheFirstByte) {
  const FirstByteCase& c = GetParam();
  kav::CNetPort& p = Open();
  model_->SetReplyDelay(c.replyDelayMs);
  if (!c.queued.empty()) model_->SendUnasked(c.queued);
  if (c.replyDelayMs == 0) sim::AdvanceClock(1);
  p.SetTimeouts(0xFFFFFFFFu, 0xFFFFFFFFu, 200, 1, 2000);
  p.ApplyTimeouts();
  std::uint8_t buf[4] = {};
  std::uint32_t n = 0;
  const DWORD start = GetTickCount();
  EXPECT_EQ(p.Read(buf, 4, &n), c.want.size() == 4 ? 1 : 0);
  EXPECT_EQ(GetTickCount() - start, c.wantMs);
  EXPECT_EQ(Bytes(buf, buf + n), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NetPortFirstByte,
    ::testing::Values(FirstByteCase{"OneByteQueued", {0x12}, 0, 0, {0x12}},
                      FirstByteCase{"TwoBytesQueued", {0x12, 0x34}, 0, 0, {0x12, 0x34}},
                      FirstByteCase{"AllFourQueued", {1, 2, 3, 4}, 0, 0, {1, 2, 3, 4}},
                      FirstByteCase{"OneByteWithinTheConstant", {0x12}, 50, 50, {0x12}},
                      FirstByteCase{"NothingWithinTheConstant", {}, 0, 200, {}},
                      FirstByteCase{"ByteAfterTheConstant", {0x12}, 300, 200, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(NetPortTest, ReadAllWaitsForSlowAnswersWithinItsOwnLimit) {
  kav::CNetPort& p = Open();
  model_->SetReplyDelay(700);
  model_->SetByteGap(100);
  model_->SendUnasked({0x10, 0x00, 0x00, 0x00});
  std::uint8_t buf[4] = {};
  std::uint32_t n = 0;
  EXPECT_EQ(p.ReadAll(buf, 4, &n), 1);
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(Bytes(buf, buf + 4), (Bytes{0x10, 0x00, 0x00, 0x00}));

  // Slower than the limit: what came is kept, the result is 0.
  p.SetReadAllTimeout(1);
  model_->SetReplyDelay(600);
  model_->SetByteGap(300);
  model_->SendUnasked({1, 2, 3, 4});
  EXPECT_EQ(p.ReadAll(buf, 4, &n), 0);
  EXPECT_EQ(n, 2u);
}

// InputQueued counts what the socket holds and what the driver took from
// it ahead of the reads.
struct QueuedCase {
  const char* name;
  Bytes sent;               // by the printer, before the count
  std::uint32_t readFirst;  // bytes read before the count
  std::int32_t want;
};

class NetPortQueued : public NetPortTest, public ::testing::WithParamInterface<QueuedCase> {};

TEST_P(NetPortQueued, CountsTheSocketsBytesAndTheDriversOwn) {
  const QueuedCase& c = GetParam();
  kav::CNetPort& p = Open();
  if (!c.sent.empty()) model_->SendUnasked(c.sent);
  sim::AdvanceClock(10);
  std::uint8_t buf[8] = {};
  std::uint32_t n = 0;
  if (c.readFirst) {
    ASSERT_EQ(p.Read(buf, c.readFirst, &n), 1);
  }
  EXPECT_EQ(p.InputQueued(), c.want);
}

INSTANTIATE_TEST_SUITE_P(Cases, NetPortQueued,
                         ::testing::Values(QueuedCase{"Nothing", {}, 0, 0},
                                           QueuedCase{"ThreeInTheSocket", {1, 2, 3}, 0, 3},
                                           QueuedCase{"TwoHeldAfterARead", {1, 2, 3}, 1, 2},
                                           QueuedCase{"NoneAfterReadingAll", {1, 2, 3}, 3, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(NetPortTest, NothingQueuedOnAClosedPort) {
  kav::CNetPort& p = Open();
  p.Close();
  EXPECT_EQ(p.InputQueued(), -1);
}

// A drain that may count the silence since the line last spoke reads
// nothing on a quiet connection, as on a quiet serial line; with a byte
// queued it reads until the line has been silent for 51 ms.
TEST_F(NetPortTest, ADrainAfterASilenceReadsNothing) {
  kav::CNetPort& p = Open();
  p.DrainCountsPastSilence = true;
  sim::AdvanceClock(100);
  DWORD start = GetTickCount();
  kav::DrainInput(&p);
  EXPECT_EQ(GetTickCount() - start, 0u);

  model_->SendUnasked({0x12});
  sim::AdvanceClock(100);
  start = GetTickCount();
  kav::DrainInput(&p);
  EXPECT_EQ(GetTickCount() - start, kav::kLineSilenceMs);
  EXPECT_EQ(p.InputQueued(), 0);
}

TEST_F(NetPortTest, WriteSendsEverything) {
  kav::CNetPort& p = Open();
  Bytes data(20000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>('A' + i % 26);
  std::uint32_t n = 0;
  EXPECT_EQ(p.Write(data.data(), static_cast<std::uint32_t>(data.size()), &n, nullptr), 1);
  EXPECT_EQ(n, data.size());
  EXPECT_EQ(model_->Printed(), data);
}

// ---- the printer's faults ----------------------------------------------------------------------------
TEST_F(NetPortTest, BytesSentBeforeTheCloseAreReadAndAReconnectConnectsAgain) {
  kav::CNetPort& p = Open();
  model_->SendUnasked({0x38, 0x00, 0x00, 0x00});  // cover open, then the printer closes
  printer_->CloseConnection();
  sim::AdvanceClock(10);
  const DWORD start = GetTickCount();
  EXPECT_EQ(p.IsOnline(), 0);  // seen closed
  EXPECT_EQ(p.IsOnline(), 0);  // a check alone connects nothing, and waits for nothing
  EXPECT_EQ(GetTickCount() - start, 0u);
  EXPECT_EQ(printer_->Connections(), 1);
  p.Reconnect();  // for the next request
  std::uint8_t buf[4] = {};
  std::uint32_t n = 0;
  EXPECT_EQ(p.ReadAll(buf, 4, &n), 1);
  EXPECT_EQ(Bytes(buf, buf + 4), (Bytes{0x38, 0x00, 0x00, 0x00}));
  EXPECT_EQ(printer_->Connections(), 2);
  EXPECT_EQ(printer_->OpenConnections(), 1);
  EXPECT_EQ(p.IsOnline(), 1);
  std::uint8_t answer = 0;
  EXPECT_EQ(AskStatus(p, &answer), 1);
  EXPECT_EQ(answer, 0x12);
}

struct FaultCase {
  const char* name;
  void (*make)(sim::NetPrinter&);
  int onlineAfter;     // IsOnline right after the fault
  int writeResult;     // Write of the status request after it
  bool answerCame;     // its answer arrived
  DWORD readMs;        // how long a read without an answer took
  int connections;     // connections the printer accepted by the end
};

class NetPortFault : public NetPortTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(NetPortFault, HasItsDocumentedResult) {
  const FaultCase& c = GetParam();
  kav::CNetPort& p = Open();
  c.make(*printer_);
  sim::AdvanceClock(10);
  EXPECT_EQ(kav::OnLineElseReconnect(p), c.onlineAfter == 1);
  const std::uint8_t request[] = {0x10, 0x04, 0x01};
  std::uint32_t n = 0;
  EXPECT_EQ(p.Write(request, 3, &n, nullptr), c.writeResult);
  p.SetTimeouts(1, 0, 300, 1, 2000);
  p.ApplyTimeouts();
  std::uint8_t answer = 0;
  const DWORD start = GetTickCount();
  EXPECT_EQ(p.Read(&answer, 1, &n), c.answerCame ? 1 : 0);
  if (!c.answerCame) {
    EXPECT_EQ(GetTickCount() - start, c.readMs);
  }
  EXPECT_EQ(printer_->Connections(), c.connections);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NetPortFault,
    ::testing::Values(
        // Reset by the printer: off line, and connected again for the next request.
        FaultCase{"ConnectionReset", [](sim::NetPrinter& np) { np.ResetConnection(); }, 0, 1, true, 0, 2},
        // Closed by the printer: the same.
        FaultCase{"ConnectionClosed", [](sim::NetPrinter& np) { np.CloseConnection(); }, 0, 1, true, 0, 2},
        // Half-open: the connection looks up, the bytes go out, no answer
        // comes within the read's time-out, as on a silent serial line.
        FaultCase{"HalfOpen", [](sim::NetPrinter& np) { np.HalfOpen(true); }, 1, 1, false, 300, 1},
        // Reset and refusing: off line and closed, so writes and reads fail
        // at once, as on any closed port (the next opening tries again).
        FaultCase{"ResetAndRefusing",
                  [](sim::NetPrinter& np) {
                    np.Refuse(true);
                    np.ResetConnection();
                  },
                  0, 0, false, 0, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// A printer gone from the network costs a caller one bounded connect; until
// the next attempt is due (a back-off that doubles), checks and writes fail
// at once, and the attempt that is due finds the printer when it is back.
struct GoneCase {
  const char* name;
  void (*leave)(sim::NetPrinter&);
  void (*comeBack)(sim::NetPrinter&);
  DWORD attemptMs;  // what one attempt costs
};

class NetPortGone : public NetPortTest, public ::testing::WithParamInterface<GoneCase> {};

TEST_P(NetPortGone, CostsOneBoundedAttemptThenFailsAtOnceUntilTheNextIsDue) {
  const GoneCase& c = GetParam();
  kav::CNetPort& p = Open();
  c.leave(*printer_);
  sim::AdvanceClock(10);
  auto timed = [&](auto&& call) {
    const DWORD start = GetTickCount();
    call();
    return GetTickCount() - start;
  };
  const std::uint8_t request[] = {0x10, 0x04, 0x01};
  std::uint32_t n = 0;
  EXPECT_EQ(timed([&] { EXPECT_FALSE(kav::OnLineElseReconnect(p)); }), c.attemptMs) << "the first attempt";
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(timed([&] { EXPECT_FALSE(kav::OnLineElseReconnect(p)); }), 0u) << "check " << k;
    EXPECT_EQ(timed([&] { EXPECT_EQ(p.Write(request, 3, &n, nullptr), 0); }), 0u) << "write " << k;
  }
  sim::AdvanceClock(kav::kNetRetryFirstMs);
  EXPECT_EQ(timed([&] { EXPECT_FALSE(kav::OnLineElseReconnect(p)); }), c.attemptMs) << "the attempt due";
  sim::AdvanceClock(kav::kNetRetryFirstMs);  // the back-off doubled: not yet
  EXPECT_EQ(timed([&] { EXPECT_FALSE(kav::OnLineElseReconnect(p)); }), 0u);

  c.comeBack(*printer_);
  sim::AdvanceClock(kav::kNetRetryFirstMs);
  EXPECT_FALSE(kav::OnLineElseReconnect(p));  // connects
  EXPECT_TRUE(kav::OnLineElseReconnect(p));
  std::uint8_t answer = 0;
  EXPECT_EQ(AskStatus(p, &answer), 1);
  EXPECT_EQ(answer, 0x12);
  EXPECT_EQ(printer_->OpenConnections(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NetPortGone,
    ::testing::Values(GoneCase{"Refused",
                               [](sim::NetPrinter& np) {
                                 np.Refuse(true);
                                 np.ResetConnection();
                               },
                               [](sim::NetPrinter& np) { np.Refuse(false); }, 0},
                      GoneCase{"Unreachable",
                               [](sim::NetPrinter& np) {
                                 np.Vanish(true);
                                 np.ResetConnection();
                               },
                               [](sim::NetPrinter& np) { np.Vanish(false); }, kav::kNetConnectMs}),
    [](const auto& info) { return std::string(info.param.name); });

// Opened for awaiting, a wait for the printer's byte ends the moment a byte,
// a close, a reset or a wake comes, and after its length on a silent line;
// the bytes are then read whole, in order.
struct NetAwaitCase {
  const char* name;
  DWORD replyDelay;  // the printer answers the status request this late (0: not asked)
  void (*fault)(sim::NetPrinter&);
  DWORD wakeAt;  // the wake is set this late (0: never)
  kav::CPort::LineWait expected;
  DWORD endsAt;
  Bytes then;  // read after the wait
};

const NetAwaitCase kNetAwaitCases[] = {
    {"AByteEndsTheWaitWhenItComes", 7, nullptr, 0, kav::CPort::LineWait::Input, 7, {0x12}},
    {"AWakeEndsTheWait", 0, nullptr, 5, kav::CPort::LineWait::Woken, 5, {}},
    {"ACloseEndsTheWait", 0, [](sim::NetPrinter& np) { np.CloseConnection(); }, 0, kav::CPort::LineWait::Input, 0, {}},
    {"AResetEndsTheWait", 0, [](sim::NetPrinter& np) { np.ResetConnection(); }, 0, kav::CPort::LineWait::Input, 0, {}},
    {"ASilentLineEndsTheWaitAfterItsLength", 0, nullptr, 0, kav::CPort::LineWait::Quiet, 51, {}},
};

class NetPortAwait : public NetPortTest, public ::testing::WithParamInterface<NetAwaitCase> {};

TEST_P(NetPortAwait, WaitsForTheSocketAndTheWakeAtOnce) {
  const NetAwaitCase& c = GetParam();
  kav::CPort* opened = kav::CreatePort("NET1", nullptr, kav::PortWaits::Awaited);
  ASSERT_NE(opened, nullptr);
  port_.reset(dynamic_cast<kav::CNetPort*>(opened));
  ASSERT_TRUE(port_);
  kav::CNetPort& p = *port_;
  EXPECT_TRUE(p.AwaitsInput());
  EXPECT_TRUE(p.AwaitLeavesNoRead());
  HANDLE wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (c.replyDelay) {
    model_->SetReplyDelay(c.replyDelay);
    const std::uint8_t request[] = {0x10, 0x04, 0x01};
    std::uint32_t n = 0;
    ASSERT_EQ(p.Write(request, 3, &n, nullptr), 1);
  }
  if (c.fault) c.fault(*printer_);
  const DWORD t0 = GetTickCount();
  if (c.wakeAt) {
    sim::AdvanceClock(c.wakeAt);
    SetEvent(wake);
  }
  EXPECT_EQ(p.AwaitInput(&wake, 1, 51), c.expected);
  EXPECT_EQ(GetTickCount() - t0, c.endsAt);
  p.SetTimeouts(1, 0, 20, 1, 2000);
  p.ApplyTimeouts();
  Bytes got(4);
  std::uint32_t n = 0;
  p.Read(got.data(), 4, &n);
  got.resize(n);
  EXPECT_EQ(got, c.then);
  CloseHandle(wake);
}

INSTANTIATE_TEST_SUITE_P(Cases, NetPortAwait, ::testing::ValuesIn(kNetAwaitCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The in-process path opens its ports as always: it polls the socket.
TEST_F(NetPortTest, APortOpenedPlainDoesNotAwait) { EXPECT_FALSE(Open().AwaitsInput()); }

// Without an on-line check in between, the next write finds the connection
// lost and goes out on a new one; what the printer sent before stays readable.
TEST_F(NetPortTest, AWriteAfterALostConnectionGoesOutOnANewOne) {
  kav::CNetPort& p = Open();
  model_->SendUnasked({0x38, 0x00, 0x00, 0x00});
  sim::AdvanceClock(10);
  printer_->ResetConnection();
  std::uint8_t answer[5] = {};
  std::uint32_t n = 0;
  const std::uint8_t request[] = {0x10, 0x04, 0x01};
  EXPECT_EQ(p.Write(request, 3, &n, nullptr), 1);
  EXPECT_EQ(printer_->Connections(), 2);
  p.SetTimeouts(1, 0, 300, 1, 2000);
  p.ApplyTimeouts();
  EXPECT_EQ(p.Read(answer, 5, &n), 1);
  EXPECT_EQ(Bytes(answer, answer + 5), (Bytes{0x38, 0x00, 0x00, 0x00, 0x12}));
}

TEST_F(NetPortTest, AReplyCutShortByACloseKeepsWhatCame) {
  kav::CNetPort& p = Open();
  printer_->CloseAfter(2);
  model_->SendUnasked({0x18, 0x20, 0x0C, 0x00});
  std::uint8_t buf[4] = {};
  std::uint32_t n = 0;
  p.SetReadAllTimeout(1);
  EXPECT_EQ(p.ReadAll(buf, 4, &n), 0);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(Bytes(buf, buf + 2), (Bytes{0x18, 0x20}));
}

TEST_F(NetPortTest, APrinterTakenOffTheNetworkIsNoticedWithinTenSeconds) {
  kav::CNetPort& p = Open();
  printer_->Vanish(true);
  sim::AdvanceClock(9000);
  EXPECT_TRUE(kav::OnLineElseReconnect(p));  // the probes are still going
  sim::AdvanceClock(1000);
  EXPECT_FALSE(kav::OnLineElseReconnect(p));  // given up; the reconnect does not come through either
  EXPECT_FALSE(p.Connected());

  // Back on the network: the next check once the retry is due connects, the
  // one after is on line.
  printer_->Vanish(false);
  EXPECT_FALSE(kav::OnLineElseReconnect(p));  // not yet due: nothing tried
  EXPECT_EQ(printer_->Connections(), 1);
  sim::AdvanceClock(kav::kNetRetryFirstMs);
  EXPECT_FALSE(kav::OnLineElseReconnect(p));
  EXPECT_TRUE(kav::OnLineElseReconnect(p));
  EXPECT_EQ(printer_->Connections(), 2);
}

TEST_F(NetPortTest, ResetConnectsAgainAndSendsTheInitialiseCommand) {
  kav::CNetPort& p = Open();
  model_->SetError(true);
  EXPECT_EQ(p.Reset(), kav::ResetResult::Done);
  EXPECT_EQ(model_->Resets(), 1);
  EXPECT_FALSE(model_->Error());
  EXPECT_EQ(printer_->Connections(), 2);
  EXPECT_EQ(printer_->OpenConnections(), 1);
  EXPECT_EQ(model_->Received(), (Bytes{0x1B, 0x40}));

  printer_->Refuse(true);
  EXPECT_EQ(p.Reset(), kav::ResetResult::Failed);
}

TEST_F(NetPortTest, TrafficIsTracedAsOnTheOtherPorts) {
  TraceOn();
  kav::CNetPort& p = Open();
  std::uint8_t answer = 0;
  ASSERT_EQ(AskStatus(p, &answer), 1);
  std::vector<std::string> lines;
  for (const auto& line : LogLines()) lines.push_back(CodeAndData(line));
  EXPECT_EQ(lines, (std::vector<std::string>{"WDI,00000003,10 04 01", "WDO,00000003", "RDI,00000001",
                                             "RDO,00000001,12"}));
}

// Every Winsock (and other) call of an opening, an exchange, the checks, a
// reset and a close fails in turn: never a crash, and nothing is left open.
// Closing a valid socket, the last clean-up and unloading a loaded module
// do not fail on Windows: those points are counted but not failed.
TEST_F(NetPortTest, EveryFailingCallLeavesNothingOpen) {
  auto run = [this] {
    kav::CPort* p = kav::CreatePort("NET1");
    if (!p) return;
    std::uint8_t answer = 0;
    AskStatus(*p, &answer);
    kav::OnLineElseReconnect(*p);
    p->InputQueued();
    p->Reset();
    kav::OnLineElseReconnect(*p);
    p->Close();
    delete p;
  };
  std::vector<std::string> points;
  sim::OnFaultPoint([&](const char* f, std::uint64_t) { points.push_back(f); });
  run();
  sim::OnFaultPoint(nullptr);
  ASSERT_GT(points.size(), 10u);
  for (std::uint64_t k = 1; k <= points.size(); ++k) {
    const std::string& f = points[k - 1];
    if (f == "closesocket" || f == "WSACleanup" || f == "FreeLibrary") continue;
    SCOPED_TRACE(std::to_string(k) + ": " + f);
    sim::ClearFaults();
    sim::FailAtGlobalCall(k, WSAENOBUFS);
    run();
    sim::ClearFaults();
    EXPECT_EQ(sim::Counts(), start_) << sim::Describe(sim::Counts());
    EXPECT_EQ(sim::NetCounts(), net_);
    EXPECT_EQ(sim::LoadedModules(), 0u);
    EXPECT_EQ(printer_->OpenConnections(), 0);
  }
}

// ---- the in-process path ---------------------------------------------------------------------------
class NetInProcess : public NetPortTest {
 protected:
  void SetUp() override {
    NetPortTest::SetUp();
    UsePlatform(1);
    ASSERT_EQ(ModelProfile{}.Create("NET1"), VQL_OK);
    rec_.assign(kav::FindPortEntry("NET1")->RecordSize, 0);
  }
  void TearDown() override {
    VQLDeleteComMemory((std::string(VQL_BLOCK_PREFIX) + "NET1").c_str());
    NetPortTest::TearDown();
  }
  Bytes AutoStatus() const {
    return Bytes(rec_.begin() + model::kRecordAutoStatus, rec_.begin() + model::kRecordAutoStatus + 4);
  }
  Bytes rec_;
};

TEST_F(NetInProcess, StatusDirectExchangeAndReset) {
  EXPECT_EQ(VQLGetStatus("NET1", 0, rec_.data()), VQL_OK);
  EXPECT_EQ(AutoStatus(), (Bytes{0x10, 0x00, 0x00, 0x00}));
  model_->SetPaperOut(true);
  EXPECT_EQ(VQLGetStatus("NET1", 0, rec_.data()), VQL_OK);
  EXPECT_EQ(AutoStatus(), (Bytes{0x18, 0x20, 0x0C, 0x00}));
  model_->SetPaperOut(false);

  EXPECT_EQ(VQLGetRTSOffline("NET1", 0, rec_.data()), VQL_OK);

  std::uint8_t request[] = {0x10, 0x04, 0x01};
  std::uint8_t reply[8] = {};
  std::uint8_t count = 1;
  EXPECT_EQ(VQLDirectIO("NET1", 3, request, &count, reply, 1000, 0), VQL_OK);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(reply[0], 0x12);

  EXPECT_EQ(VQLResetPrinter("NET1"), VQL_OK);
  EXPECT_EQ(model_->Resets(), 1);
  EXPECT_EQ(printer_->OpenConnections(), 1);
}

TEST_F(NetInProcess, APrinterThatVanishesAndComesBackIsReadAgain) {
  ASSERT_EQ(VQLGetStatus("NET1", 0, rec_.data()), VQL_OK);
  printer_->Vanish(true);
  sim::AdvanceClock(11000);
  VQLGetStatus("NET1", 0, rec_.data());  // whatever it says, the connection is known lost
  printer_->Vanish(false);
  sim::AdvanceClock(kav::kNetRetryMostMs);  // the next reconnect is due
  model_->SetCoverOpen(true);
  for (int i = 0; i < 4 && AutoStatus() != Bytes{0x38, 0x00, 0x00, 0x00}; ++i)
    EXPECT_GE(VQLGetStatus("NET1", 0, rec_.data()), VQL_ERR_FAILED);
  EXPECT_EQ(AutoStatus(), (Bytes{0x38, 0x00, 0x00, 0x00}));
  EXPECT_EQ(printer_->OpenConnections(), 1);
}

TEST_F(NetInProcess, APortWithoutAnAddressDoesNotOpen) {
  ASSERT_EQ(ModelProfile{}.Create("NETX"), VQL_OK);
  EXPECT_EQ(VQLGetStatus("NETX", 0, rec_.data()), VQL_ERR_UNAVAILABLE);
  std::uint8_t count = 0;
  EXPECT_EQ(VQLDirectIO("NETX", 0, nullptr, &count, nullptr, 100, 0), VQL_ERR_UNAVAILABLE);
  VQLDeleteComMemory((std::string(VQL_BLOCK_PREFIX) + "NETX").c_str());
}

}  // namespace
}  // namespace kavtest
