// CLptPort and CUsbPort: on-line tests, resets, and the USB handle renewal.
#include "port/lpt_port.h"
#include "port/usb_port.h"

#include "port_fixture.h"

namespace kavtest {
namespace {

// ---- parallel ---------------------------------------------------------------------------------
class LptPortTest : public PortTest {
 protected:
  // The base set-up must run first, because the device is registered in the simulation it
  // prepares. The pointer is kept so that a test can script the device's replies and read its
  // counters while the driver under test holds the handle.
  void SetUp() override {
    PortTest::SetUp();
    lpt = sim::AddParallelPort("LPT1");
  }
  std::shared_ptr<sim::ParallelDevice> lpt;
};

TEST_F(LptPortTest, OpensLikeThePlainPort) {
  // Set to a value other than the default 1 so that the 11 expected below can only come from this
  // global. It must be stored before Open, which puts it into the total read constant; the fixture
  // sets it back to 1 afterwards.
  kav::AdaptiveReadConstant.store(11);
  kav::CLptPort port("LPT1");
  ASSERT_EQ(port.Open(), kav::OpenResult::Opened);
  EXPECT_TIMEOUTS(lpt->Timeouts(), 1, 0, 11, 1, 2000);
  // 0x0F is all four purge flags together: abort writes (1), abort reads (2), clear output (4) and
  // clear input (8).
  EXPECT_EQ(lpt->LastPurgeFlags(), 0x0Fu);
  // The first driver still holds the port, so a second open of the same name has to fail.
  kav::CLptPort second("LPT1");
  EXPECT_EQ(second.Open(), kav::OpenResult::Failed);
  port.Close();
  EXPECT_FALSE(lpt->IsOpen());
}

// One scripted answer to the on-line query: how many bytes it returns, the error it fails with (0
// for success), and what IsOnline must make of the two.
struct LptOnlineCase {
  DWORD bytes;
  DWORD error;
  int online;
};

class LptOnline : public LptPortTest, public ::testing::WithParamInterface<LptOnlineCase> {};

TEST_P(LptOnline, OnlyTheNumberOfBytesReturnedCounts) {
  lpt->SetOnlineReply(GetParam().bytes, GetParam().error);
  kav::CLptPort port("LPT1");
  ASSERT_EQ(port.Open(), kav::OpenResult::Opened);
  EXPECT_EQ(port.IsOnline(), GetParam().online);
  // Exactly one query per test, so a reply of no bytes is taken as off line at once and not asked
  // again.
  EXPECT_EQ(lpt->OnlineQueries(), 1);
  port.Close();
}

INSTANTIATE_TEST_SUITE_P(Replies, LptOnline,
                         ::testing::Values(LptOnlineCase{0, 0, 0}, LptOnlineCase{1, 0, 1}, LptOnlineCase{128, 0, 1},
                                           LptOnlineCase{500, 0, 1},                      // cut to the buffer
                                           LptOnlineCase{2, ERROR_GEN_FAILURE, 1},         // failed, but bytes came
                                           LptOnlineCase{0, ERROR_NOT_SUPPORTED, 0}));

// The device counts every reset request, the printer only those that reach it. After one success
// and one scripted failure the device therefore stands at 2 and the printer at 1. The call after
// Close adds to neither, having no handle to send on.
TEST_F(LptPortTest, ResetSucceedsOrFailsWithMinusTwo) {
  auto printer = std::make_shared<sim::PrinterModel>();
  lpt->Attach(printer);
  kav::CLptPort port("LPT1");
  ASSERT_EQ(port.Open(), kav::OpenResult::Opened);
  EXPECT_EQ(port.Reset(), kav::ResetResult::Done);
  EXPECT_EQ(printer->Resets(), 1);
  lpt->SetResetError(ERROR_NOT_SUPPORTED);
  EXPECT_EQ(port.Reset(), kav::ResetResult::Failed);
  EXPECT_EQ(printer->Resets(), 1);
  EXPECT_EQ(lpt->Resets(), 2);
  port.Close();
  EXPECT_EQ(port.Reset(), kav::ResetResult::Failed);  // no handle
}

// No reply is scripted here: the simulated device answers from the state of the attached printer,
// so the result changes between two calls on the same open handle.
TEST_F(LptPortTest, OnLineFollowsAnAttachedPrinter) {
  auto printer = std::make_shared<sim::PrinterModel>();
  lpt->Attach(printer);
  kav::CLptPort port("LPT1");
  ASSERT_EQ(port.Open(), kav::OpenResult::Opened);
  EXPECT_EQ(port.IsOnline(), 1);
  printer->SetOffline(true);
  EXPECT_EQ(port.IsOnline(), 0);
  port.Close();
}

// ---- USB --------------------------------------------------------------------------------------
const char* const kPath = "\\\\?\\usb#vid_0a5f&pid_0001#zr01#{28d78fad-5a12-11d1-ae5b-0000f803a8c2}";

// Registers one printer whose base name and number, "ZURID" and 1, make up the port name ZURID001
// that the tests open.
class UsbPortTest : public PortTest {
 protected:
  void SetUp() override {
    PortTest::SetUp();
    usb = sim::AddUsbPrinter(kPath, "ZURID", 1);
  }
  std::shared_ptr<sim::UsbDevice> usb;
};

TEST_F(UsbPortTest, OpenFindsTheDevicePathAndSetsNothingUp) {
  kav::CUsbPort port("ZURID001");
  EXPECT_TRUE(port.DevicePath().empty());
  ASSERT_EQ(port.Open(), kav::OpenResult::Opened);
  EXPECT_EQ(port.DevicePath(), kPath);
  EXPECT_TRUE(usb->IsOpen());
  EXPECT_EQ(usb->TimeoutSets(), 0);
  EXPECT_EQ(sim::CallsOf("PurgeComm"), 0u);
  EXPECT_EQ(sim::LoadedModules(), 0u);  // setupapi.dll is unloaded again
  kav::CUsbPort second("ZURID001");
  EXPECT_EQ(second.Open(), kav::OpenResult::Failed);
  // The purge count is still 0 after this, so closing, like opening, sends no communications call
  // to a USB device.
  EXPECT_NE(port.Close(), 0);
  EXPECT_EQ(sim::CallsOf("PurgeComm"), 0u);
  EXPECT_FALSE(usb->IsOpen());
}

TEST_F(UsbPortTest, OpenFailsWithoutADeviceOfThatName) {
  kav::CUsbPort port("ZURID002");
  EXPECT_EQ(port.Open(), kav::OpenResult::Failed);
  EXPECT_TRUE(port.DevicePath().empty());
  EXPECT_EQ(port.Handle(), INVALID_HANDLE_VALUE);
  // The code matters beyond this test: a device absent from the list gives the same error as a
  // missing path, and that is the error on which a handle renewal keeps retrying. No open was
  // attempted on the device itself.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(usb->Opens(), 0);
}

TEST_F(UsbPortTest, StatusWordDecides) {
  kav::CUsbPort port("ZURID001");
  ASSERT_EQ(port.Open(), kav::OpenResult::Opened);
  const HANDLE h = port.Handle();
  // Only the exact value 2 means off line. 0x03 and 0xFFFF also have that bit set and still count
  // as on line, so the word is compared whole and not tested by bit.
  for (WORD w : {0x00, 0x18, 0x03, 0xFFFF}) {
    usb->SetStatusWord(w);
    EXPECT_EQ(port.IsOnline(), 1) << w;
  }
  usb->SetStatusWord(2);
  // With a status word of 2 the driver goes on to look at the thread's last error even though the
  // request succeeded. Without this line a leftover code could trigger a renewal and break the
  // handle and open counts below.
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(port.IsOnline(), 0);  // off line although the request succeeded
  EXPECT_EQ(port.Handle(), h);
  EXPECT_EQ(usb->Opens(), 1);
  port.Close();
}

TEST_F(UsbPortTest, StatusWordTwoWithAStaleRecoverableErrorRenewsTheHandle) {
  kav::CUsbPort port("ZURID001");
  ASSERT_EQ(port.Open(), kav::OpenResult::Opened);
  usb->SetStatusWord(2);
  SetLastError(ERROR_INVALID_HANDLE);  // left over from an earlier call
  EXPECT_EQ(port.IsOnline(), 0);
  EXPECT_EQ(usb->Opens(), 2);
  port.Close();
}

class UsbRecoverable : public UsbPortTest, public ::testing::WithParamInterface<DWORD> {};

TEST_P(UsbRecoverable, RenewsTheHandleAndReportsOffLineOnce) {
  kav::CUsbPort port("ZURID001");
  ASSERT_EQ(port.Open(), kav::OpenResult::Opened);
  usb->FailStatus(GetParam());
  EXPECT_EQ(port.IsOnline(), 0);
  EXPECT_EQ(usb->Opens(), 2);
  EXPECT_TRUE(usb->IsOpen());
  EXPECT_NE(port.Handle(), INVALID_HANDLE_VALUE);
  // The re-open succeeds at the first try, so the waiting retry loop is never entered.
  EXPECT_EQ(sim::SleepCalls(), 0u);
  EXPECT_EQ(port.IsOnline(), 1);  // the next request uses the new handle
  port.Close();
}

// These five errors make the driver replace its handle; the test after this one holds two that
// must not.
INSTANTIATE_TEST_SUITE_P(Errors, UsbRecoverable,
                         ::testing::Values(ERROR_ACCESS_DENIED, ERROR_INVALID_HANDLE, ERROR_CRC,
                                           ERROR_INVALID_PARAMETER, ERROR_DEVICE_NOT_CONNECTED));

TEST_F(UsbPortTest, OtherErrorsLeaveTheHandleAlone) {
  kav::CUsbPort port("ZURID001");
  ASSERT_EQ(port.Open(), kav::OpenResult::Opened);
  const HANDLE h = port.Handle();
  for (DWORD e : {ERROR_GEN_FAILURE, ERROR_NOT_SUPPORTED}) {
    usb->FailStatus(e);
    EXPECT_EQ(port.IsOnline(), 0) << e;
    EXPECT_EQ(port.Handle(), h);
  }
  EXPECT_EQ(usb->Opens(), 1);
  port.Close();
}

TEST_F(UsbPortTest, PathMissingForAWhileIsRetriedEveryTenMilliseconds) {
  kav::CUsbPort port("ZURID001");
  ASSERT_EQ(port.Open(), kav::OpenResult::Opened);
  usb->FailStatus(ERROR_INVALID_HANDLE);
  // Each retry is preceded by a 10 ms sleep. The re-open and retries one to four use up the five
  // failures and the fifth retry succeeds, which makes 5 sleeps and 50 ms. Opens counts successes
  // only: the first open and this last one.
  usb->FailOpens(ERROR_PATH_NOT_FOUND, 5);  // the re-open and four retries
  const DWORD t = GetTickCount();
  EXPECT_EQ(port.IsOnline(), 0);
  EXPECT_EQ(sim::SleepCalls(), 5u);
  EXPECT_EQ(GetTickCount() - t, 50u);
  EXPECT_EQ(usb->Opens(), 2);
  EXPECT_NE(port.Handle(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(port.IsOnline(), 1);
  port.Close();
}

TEST_F(UsbPortTest, DeviceGoneFromTheListForAWhileCountsAsAMissingPath) {
  kav::CUsbPort port("ZURID001");
  ASSERT_EQ(port.Open(), kav::OpenResult::Opened);
  usb->FailStatus(ERROR_CRC);
  sim::SetInterfacePresent(kPath, false);
  int sleeps = 0;
  // The sleep comes before the retry, so a device restored during the third sleep is found by the
  // third retry and no fourth sleep follows. The device list has to be searched again on a retry
  // for this to work.
  sim::OnSleep([&](DWORD) {
    if (++sleeps == 3) sim::SetInterfacePresent(kPath, true);  // plugged in again
  });
  EXPECT_EQ(port.IsOnline(), 0);
  EXPECT_EQ(sleeps, 3);
  EXPECT_EQ(port.DevicePath(), kPath);
  EXPECT_EQ(port.IsOnline(), 1);
  port.Close();
}

TEST_F(UsbPortTest, PathMissingForGoodGivesUpAfterAHundredRetries) {
  kav::CUsbPort port("ZURID001");
  ASSERT_EQ(port.Open(), kav::OpenResult::Opened);
  usb->FailStatus(ERROR_ACCESS_DENIED);
  // A count of -1 keeps opens failing until the call with zeros further down lifts it.
  usb->FailOpens(ERROR_PATH_NOT_FOUND, -1);
  const DWORD t = GetTickCount();
  EXPECT_EQ(port.IsOnline(), 0);
  EXPECT_EQ(sim::SleepCalls(), 100u);
  EXPECT_EQ(GetTickCount() - t, 1000u);
  EXPECT_EQ(port.Handle(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(sim::CallsOf("CreateFileA"), 1u + 1u + 100u);  // the first open, the re-open, the retries

  // Open in name only: I/O returns at once, the next on-line test opens first.
  std::uint8_t b = 0;
  std::uint32_t n = 0;
  EXPECT_EQ(port.Write(&b, 1, &n, nullptr), 0);
  // Once opens work again, a single call both opens and reports on line. This differs from a
  // renewal, which reports off line even when the new handle is good. The 101 failed attempts are
  // not in the device's open count, hence 2.
  usb->FailOpens(0, 0);
  EXPECT_EQ(port.IsOnline(), 1);
  EXPECT_EQ(usb->Opens(), 2);
  port.Close();
}

TEST_F(UsbPortTest, ReopenFailingWithAnotherErrorIsNotRetried) {
  kav::CUsbPort port("ZURID001");
  ASSERT_EQ(port.Open(), kav::OpenResult::Opened);
  usb->FailStatus(ERROR_INVALID_HANDLE);
  // Only a missing path is worth waiting for. Any other failure of the re-open, here a sharing
  // violation, ends the renewal at once and leaves the driver without a handle until the next
  // on-line test.
  usb->FailOpens(ERROR_SHARING_VIOLATION, 1);
  EXPECT_EQ(port.IsOnline(), 0);
  EXPECT_EQ(sim::SleepCalls(), 0u);
  EXPECT_EQ(port.Handle(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(port.IsOnline(), 1);  // opened first
  port.Close();
}

TEST_F(UsbPortTest, OnLineTestOpensAClosedDriverFirst) {
  kav::CUsbPort port("ZURID001");
  EXPECT_EQ(port.IsOnline(), 1);
  EXPECT_TRUE(usb->IsOpen());
  port.Close();
}

TEST_F(UsbPortTest, ResetAlwaysReturnsZero) {
  auto printer = std::make_shared<sim::PrinterModel>();
  usb->Attach(printer);
  kav::CUsbPort port("ZURID001");
  ASSERT_EQ(port.Open(), kav::OpenResult::Opened);
  EXPECT_EQ(port.Reset(), kav::ResetResult::Done);
  EXPECT_EQ(printer->Resets(), 1);
  usb->SetResetError(ERROR_GEN_FAILURE);
  // A failed request is still reported as Done, unlike on the parallel port, so a caller cannot
  // learn of the failure from the result. The counters show it: the device was asked twice, the
  // printer reset once.
  EXPECT_EQ(port.Reset(), kav::ResetResult::Done);
  EXPECT_EQ(usb->Resets(), 2);
  EXPECT_EQ(printer->Resets(), 1);
  port.Close();
}

TEST_F(UsbPortTest, BaseIoRunsOnTheDeviceHandle) {
  auto printer = std::make_shared<sim::PrinterModel>();
  usb->Attach(printer);
  kav::CUsbPort port("ZURID001");
  ASSERT_EQ(port.Open(), kav::OpenResult::Opened);
  // The 0 returned here must not stop the driver from being used: the write and read that follow
  // run on the same handle without any time-outs set.
  EXPECT_EQ(port.ApplySilenceTimeouts(), 0);  // not a communications device; ignored
  const std::uint8_t request[3] = {0x10, 0x04, 0x01};
  std::uint32_t n = 0;
  EXPECT_EQ(port.Write(request, 3, &n, nullptr), 1);
  std::uint8_t reply = 0;
  EXPECT_EQ(port.ReadAll(&reply, 1, &n), 1);
  EXPECT_EQ(reply, 0x12);
  EXPECT_EQ(printer->Received(), (sim::ByteVector{0x10, 0x04, 0x01}));
  printer->SetOffline(true);
  // With no status word scripted, the answer follows the attached printer, as it does on the
  // parallel port.
  EXPECT_EQ(port.IsOnline(), 0);
  port.Close();
}

}  // namespace
}  // namespace kavtest
