// KavStmMon.exe under Wine serving a network printer (NET12, the printer
// simulator's TCP mode over loopback) while this application calls the real
// DLL on the Windows NT path: status and its changes, a direct exchange, the
// scanner transfer, a reset, the printer vanishing and coming back, and a
// port without an address. The monitor reads the address from the registry
// view of its own word size, so only this build's monitor runs here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "KavLoifProfile.h"
#include "prnsim_client.h"
#include "support.h"
#include "base/hex_text.h"

namespace {

using systest::Companion;
using systest::Dll;
using systest::SimPrinter;
using Bytes = std::vector<unsigned char>;

constexpr char kPort[] = "NET12";
// The block's name is VQSTMComMem followed by the port's name, so this and kPort change together.
// Creating, deleting and the interval calls take the block's name, while status, direct I/O,
// scanner and reset calls take the port's.
constexpr char kBlock[] = "VQSTMComMemNET12";

using systest::NowUsec;

// Sorts its own copy, so the caller's samples keep their order. An even count gives the upper of
// the two middle values: 12 samples return the seventh smallest. The vector must not be empty.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

class NetMonitorOnWine : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(dll_.found, 14);
    sim_ = std::make_unique<SimPrinter>(kPort);
    ASSERT_TRUE(sim_->Present()) << sim_->Why();
    // The tests share NET12, and one of them ends with the cover open, so each starts by putting
    // every setting it relies on back to normal.
    ASSERT_TRUE(sim_->Command("refuse 0\nhalf-open 0\naccept-delay 0\noffline 0\ncover 0\npaper-out 0\nnear-end 0\n"
                              "error 0\nsilent 0\ndelay 1\ngap 0\nclear-replies"));
    ASSERT_TRUE(systest::UseSimAddress(kPort));
    ASSERT_TRUE(kav::profile::ModelPrinter(c_));
    monitor_ = std::make_unique<Companion>("KavStmMon.exe", std::string(kPort) + " --seconds 240");
    ASSERT_TRUE(monitor_->Started());
    ASSERT_TRUE(monitor_->WaitFor("serving NET12")) << monitor_->Stop().text;
    ASSERT_EQ(dll_.CreateComMemory(kBlock, "systest", c_.monitorInterval, c_.realTimeStatus.data(), c_.status.data(),
                                   c_.prelude.data(), c_.bitMap.data(), c_.CancelOrNull(), c_.extAreaLength),
              VQL_OK);
    // Status() hands the DLL a bare pointer into this buffer, so it must have the profile's full
    // record size before the first call.
    rec_.assign(c_.recordSize, 0);
  }
  // Runs even when an assertion in SetUp failed, so the monitor and the simulator may not exist
  // yet.
  void TearDown() override {
    dll_.DeleteComMemory(kBlock);
    if (monitor_) {
      const auto out = monitor_->Stop();
      if (HasFailure()) std::printf("monitor said:\n%s\n", out.text.c_str());
    }
    if (sim_) sim_->Command("refuse 0\nclose-conn");
  }
  // Copies n bytes of the record last fetched by Status(). There is no bounds check: from + n must
  // stay within recordSize.
  Bytes Rec(std::size_t from, std::size_t n) const { return Bytes(rec_.begin() + from, rec_.begin() + from + n); }
  int Status() { return dll_.GetStatus(kPort, 0, rec_.data()); }
  // Bytes 4 to 7 of the record hold the four status bytes compared here. The return code is tested
  // first, so the record of a failed call is never compared.
  bool StatusShows(const Bytes& asb, DWORD ms = 5000) {
    return systest::PollUntil([&] { return Status() == VQL_OK && Rec(4, 4) == asb; }, ms, 5);
  }
  bool StatusFails(DWORD ms = 8000) {
    return systest::PollUntil([&] { return Status() == VQL_ERR_FAILED; }, ms, 10);
  }

  Dll dll_;
  std::unique_ptr<SimPrinter> sim_;
  std::unique_ptr<Companion> monitor_;
  kav::profile::Compiled c_;
  Bytes rec_;
};

TEST_F(NetMonitorOnWine, StatusDirectExchangeResetAndScanner) {
  ASSERT_TRUE(StatusShows({0x10, 0x00, 0x00, 0x00})) << kav::HexText(rec_.data(), 16);
  // Opening the cover turns the first status byte from 0x10 into 0x38, which adds the bits 0x20
  // and 0x08.
  ASSERT_TRUE(sim_->Command("cover 1"));
  EXPECT_TRUE(StatusShows({0x38, 0x00, 0x00, 0x00}));
  ASSERT_TRUE(sim_->Command("cover 0"));
  EXPECT_TRUE(StatusShows({0x10, 0x00, 0x00, 0x00}));

  ASSERT_TRUE(sim_->Command("reply E001 414243"));
  const unsigned char ask[] = {0xE0, 0x01};
  unsigned char buf[8] = {};
  // Goes in as the number of bytes wanted and comes back as the number received, which then bounds
  // the comparison.
  unsigned char count = 3;
  ASSERT_EQ(dll_.DirectIO(kPort, 2, ask, &count, buf, 1000, 0), VQL_OK);
  EXPECT_EQ(Bytes(buf, buf + count), (Bytes{0x41, 0x42, 0x43}));

  ASSERT_EQ(dll_.SCNCreateComMem(kPort, 256), 1);
  // A "7" block that announces more, an "S" block of four bytes, a last "7" block.
  ASSERT_TRUE(sim_->Command("scan 37010141424300 530201040001020304 370300444500"));
  unsigned char* address = nullptr;
  unsigned int n = 0;
  const DWORD start = GetTickCount();
  // Waits for both an address and a length. The unsigned subtraction stays right when the tick
  // count wraps.
  while ((n == 0 || !address) && GetTickCount() - start < 5000) {
    Sleep(10);
    ASSERT_EQ(dll_.GetScnMemAddr(kPort, &address, &n), 1);
  }
  // The blocks arrive joined, 7 + 9 + 6 = 22 bytes, with their headers. Only the second byte of
  // the first block differs from what was sent: 01 becomes FF in the block that announces more,
  // while the last block keeps its 03.
  const Bytes expected = {0x37, 0xFF, 0x01, 0x41, 0x42, 0x43, 0x00, 0x53, 0x02, 0x01, 0x04,
                          0x00, 0x01, 0x02, 0x03, 0x04, 0x37, 0x03, 0x00, 0x44, 0x45, 0x00};
  ASSERT_NE(address, nullptr);
  EXPECT_EQ(kav::HexText(address, n), kav::HexText(expected.data(), expected.size()));
  dll_.SCNDeleteComMem(kPort);
  // The mark makes Since("accept") count from here, so the connection made when the monitor
  // started cannot pass for the reset's.
  ASSERT_TRUE(sim_->Command("mark reset"));
  EXPECT_EQ(dll_.ResetPrinter(kPort), VQL_OK);
  ASSERT_TRUE(sim_->Sync());
  EXPECT_NE(sim_->Received().find("1B40"), std::string::npos) << sim_->Received();
  EXPECT_FALSE(sim_->Since("accept").empty()) << "a new connection for the reset";
  EXPECT_TRUE(StatusShows({0x10, 0x00, 0x00, 0x00}));

}

TEST_F(NetMonitorOnWine, PrinterVanishesAndComesBack) {
  dll_.SetPrnMonInterval(kBlock, 300);
  dll_.SetReadWaitTimeOut(kBlock, 300);
  ASSERT_TRUE(StatusShows({0x10, 0x00, 0x00, 0x00}));
  // Refusal is set before the connection is cut; the other way round the monitor could reconnect
  // in between.
  ASSERT_TRUE(sim_->Command("refuse 1\nreset-conn"));
  // A lost connection is the network's "printer not ready": off line until
  // a connection is made again.
  ASSERT_TRUE(StatusFails()) << "the monitor finds the printer gone";
  EXPECT_TRUE(monitor_->WaitFor("off line (the port shows the printer not ready)"));
  // The cover opens during the absence, so the status expected next differs from the one before
  // the loss and an old record cannot satisfy it.
  ASSERT_TRUE(sim_->Command("refuse 0\ncover 1"));
  EXPECT_TRUE(StatusShows({0x38, 0x00, 0x00, 0x00}, 10000));
  EXPECT_TRUE(monitor_->WaitFor("on line"));
}

// Figures for docs/performance.md, printed as "[figure] ..." lines: the time
// from the printer's last byte of a status report to the application seeing
// it, and a direct exchange of 2 bytes out and 16 back.
TEST_F(NetMonitorOnWine, FiguresFreshnessAndADirectExchange) {
  ASSERT_TRUE(StatusShows({0x10, 0x00, 0x00, 0x00}));
  std::int64_t offset = 0;
  std::uint64_t roundTrip = 0;
  ASSERT_TRUE(sim_->ClockOffset(&offset, &roundTrip));
  std::vector<double> fresh;
  // The cover starts closed and alternates, so every step is a real change of status.
  for (int k = 0; k < 12; ++k) {
    const bool on = k % 2 == 0;
    const Bytes want = on ? Bytes{0x38, 0x00, 0x00, 0x00} : Bytes{0x10, 0x00, 0x00, 0x00};
    ASSERT_TRUE(sim_->Command(on ? "cover 1" : "cover 0"));
    std::uint64_t seen = 0;
    const DWORD start = GetTickCount();
    // Polls without sleeping, since a pause would be added to the measured time.
    while (GetTickCount() - start < 2000 && !seen)
      if (Status() == VQL_OK && Rec(4, 4) == want) seen = NowUsec();
    ASSERT_NE(seen, 0u) << "step " << k;
    ASSERT_TRUE(sim_->Sync());
    std::uint64_t sent = 0;
    // Keeps the last send whose final 8 hex digits, four bytes, are the wanted status, so a report
    // at the end of a longer send counts too.
    for (const auto& e : sim_->Since("tx"))
      if (e.args.size() >= 8 && e.args.compare(e.args.size() - 8, 8, kav::HexText(want.data(), 4)) == 0) sent = e.usec;
    ASSERT_NE(sent, 0u) << "step " << k << "\n" << sim_->Log();
    // Subtracting the offset moves the simulator's time onto this clock. With seen 5000000, sent
    // 7990000 and offset 3000000 the result is 10000 microseconds, or 10.0 ms. The arithmetic is
    // signed because an error in matching the clocks can make a short time negative.
    fresh.push_back(static_cast<double>(static_cast<std::int64_t>(seen) - (static_cast<std::int64_t>(sent) - offset)) /
                    1000.0);
  }
  ASSERT_TRUE(sim_->Command("reply E001 000102030405060708090A0B0C0D0E0F"));
  std::vector<double> io;
  for (int k = 0; k < 10; ++k) {
    const unsigned char ask[] = {0xE0, 0x01};
    unsigned char buf[16] = {};
    unsigned char count = 16;
    const std::uint64_t a = NowUsec();
    ASSERT_EQ(dll_.DirectIO(kPort, 2, ask, &count, buf, 1000, 0), VQL_OK);
    io.push_back(static_cast<double>(NowUsec() - a) / 1000.0);
    EXPECT_EQ(count, 16);
  }
  // The clocks' uncertainty is half the round trip, hence 2000 from microseconds: 600 gives 0.3
  // ms.
  std::printf("[figure] network printer, printer's last byte to the application seeing the change: median %.1f ms, "
              "min %.1f, max %.1f (%zu changes, clocks matched to +-%.1f ms)\n",
              Median(fresh), *std::min_element(fresh.begin(), fresh.end()),
              *std::max_element(fresh.begin(), fresh.end()), fresh.size(), static_cast<double>(roundTrip) / 2000.0);
  std::printf("[figure] network printer, VQLDirectIO 2 out / 16 back through the monitor: median %.1f ms, min %.1f, "
              "max %.1f (%zu calls)\n",
              Median(io), *std::min_element(io.begin(), io.end()), *std::max_element(io.begin(), io.end()), io.size());
  // The limit is on the median, so one slow step on a busy machine does not fail the test.
  EXPECT_LT(Median(fresh), 60.0);
}

TEST(NetMonitorNaming, APortWithoutAnAddressDoesNotOpenAndTheLogSaysWhy) {
  Companion monitor("KavStmMon.exe", "NETNOADDRESS --seconds 3");
  ASSERT_TRUE(monitor.Started());
  kav::profile::Compiled c;
  ASSERT_TRUE(kav::profile::ModelPrinter(c));
  Dll dll;
  // Creating the memory succeeds without an address; the failure shows only in the monitor's log.
  ASSERT_EQ(dll.CreateComMemory("VQSTMComMemNETNOADDRESS", "systest", c.monitorInterval, c.realTimeStatus.data(),
                                c.status.data(), c.prelude.data(), c.bitMap.data(), c.CancelOrNull(), c.extAreaLength),
            VQL_OK);
  EXPECT_TRUE(monitor.WaitFor("the port does not open: no address", 5000)) << monitor.Stop().text;
  dll.DeleteComMemory("VQSTMComMemNETNOADDRESS");
}

}  // namespace
