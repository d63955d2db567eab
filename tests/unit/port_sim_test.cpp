// The simulated ports themselves, through the Win32 calls: names, exclusive
// opening, read time-outs on the virtual clock, error words, modem lines.
#include <chrono>
#include <functional>
#include <thread>

#include "port/device_path.h"
#include "port_fixture.h"

namespace kavtest {
namespace {

using sim::ByteVector;

// Opens devices by name through CreateFileA, the way an application would. Share mode 0 asks for
// exclusive access, so a second open while a handle is held must fail, and without an overlapped
// flag the reads and writes block until they finish.
class SimPortTest : public PortTest {
 protected:
  HANDLE Open(const char* name) {
    return CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
  }
};

TEST_F(SimPortTest, PortNamesAndExclusiveOpening) {
  auto com = sim::AddSerialPort("COM1");
  sim::AddParallelPort("LPT2");
  // Letter case, one trailing colon and the device prefix make no difference. The clash is tried
  // with plain COM1 each time, which shows that every spelling reached the same port.
  for (const char* name : {"COM1", "com1", "COM1:", "\\\\.\\COM1", "\\\\.\\com1:"}) {
    HANDLE h = Open(name);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << name;
    EXPECT_EQ(Open("COM1"), INVALID_HANDLE_VALUE) << name;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED)) << name;
    EXPECT_TRUE(CloseHandle(h));
  }
  // Ten opens were tried in the loop; the five refused ones do not count.
  EXPECT_EQ(com->Opens(), 5);
  // A name that no device answers to gives "file not found", unlike the "access denied" of a port
  // in use. Only one trailing colon is dropped, so COM1:: names nothing.
  for (const char* name : {"COM2", "LPT1", "COM1::", "COM"}) {
    EXPECT_EQ(Open(name), INVALID_HANDLE_VALUE) << name;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND)) << name;
  }
  HANDLE lpt = Open("LPT2:");
  EXPECT_NE(lpt, INVALID_HANDLE_VALUE);
  CloseHandle(lpt);
}

struct ReadCase {
  const char* name;
  COMMTIMEOUTS timeouts;
  DWORD count;
  std::vector<std::pair<DWORD, std::uint8_t>> arrivals;  // (ms after the read starts, byte)
  DWORD got;
  // Compared exactly, which works because the clock is virtual.
  DWORD elapsed;
};

class SimReadTimeouts : public SimPortTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(SimReadTimeouts, WaitAsWindowsWould) {
  const auto& c = GetParam();
  auto com = sim::AddSerialPort("COM1");
  HANDLE h = Open("COM1");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  COMMTIMEOUTS t = c.timeouts;
  ASSERT_TRUE(SetCommTimeouts(h, &t));
  const DWORD start = GetTickCount();
  // Arrival times count from the tick taken just before the read, so the bytes must be scheduled
  // before ReadFile starts to wait.
  for (auto [at, b] : c.arrivals) com->SendAt(start + at, {b});
  std::uint8_t buf[16] = {};
  // A value no case expects, so a ReadFile that left the count unset would show. A time-out is
  // still a success: the call returns TRUE with fewer bytes, even none.
  DWORD got = 99;
  EXPECT_TRUE(ReadFile(h, buf, c.count, &got, nullptr));
  EXPECT_EQ(got, c.got);
  EXPECT_EQ(GetTickCount() - start, c.elapsed);
  for (DWORD i = 0; i < got; ++i) EXPECT_EQ(buf[i], c.arrivals[i].second);
  CloseHandle(h);
}

// As the read interval it means no waiting between bytes. With zero totals the read returns what
// is queued; with the multiplier at this value too, it waits up to the constant for a first byte.
constexpr DWORD kMax = 0xFFFFFFFFu;

// The time-outs are interval, read multiplier, read constant, then the two for writes. Silence
// with multiplier 10, constant 100 and 5 bytes asked takes 10 x 5 + 100 = 150 ms. The interval
// runs only from a received byte: with 5 ms and bytes at 2, 6 and 20, the read ends at 6 + 5 = 11
// with two bytes. A gap of exactly 5 ms does not end it.
INSTANTIATE_TEST_SUITE_P(
    Cases, SimReadTimeouts,
    ::testing::Values(
        ReadCase{"TotalOnSilence", {0, 10, 100, 0, 0}, 5, {}, 0, 150},
        ReadCase{"TotalCutsAPartialRead", {0, 0, 25, 0, 0}, 4, {{0, 1}, {10, 2}, {30, 3}}, 2, 25},
        ReadCase{"IntervalAfterTheLastByte", {5, 0, 1000, 0, 0}, 8, {{2, 1}, {6, 2}, {20, 3}}, 2, 11},
        ReadCase{"IntervalNotExceededKeepsReading", {5, 0, 1000, 0, 0}, 3, {{0, 1}, {5, 2}, {10, 3}}, 3, 10},
        ReadCase{"NoTimeoutsWaitForTheCount", {0, 0, 0, 0, 0}, 3, {{10, 1}, {20, 2}, {300, 3}}, 3, 300},
        ReadCase{"ReturnAtOnce", {kMax, 0, 0, 0, 0}, 3, {{0, 1}, {1, 2}}, 1, 0},
        ReadCase{"FirstByteThenAtOnce", {kMax, kMax, 100, 0, 0}, 3, {{40, 1}, {40, 2}, {41, 3}}, 2, 40},
        ReadCase{"FirstByteNeverComes", {kMax, kMax, 100, 0, 0}, 3, {}, 0, 100}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimPortTest, ErrorWordsQueueSizesAndPurge) {
  auto com = sim::AddSerialPort("COM1");
  HANDLE h = Open("COM1");
  com->Send({1, 2, 3});
  com->FailWrites(CE_OOP | CE_PTO, 1, 2);
  DWORD n = 0;
  const std::uint8_t data[4] = {9, 8, 7, 6};
  EXPECT_FALSE(WriteFile(h, data, 4, &n, nullptr));
  // A failed write still reports the part that was taken, here 2 of 4 bytes.
  EXPECT_EQ(n, 2u);
  DWORD errors = 0;
  COMSTAT stat{};
  EXPECT_TRUE(ClearCommError(h, &errors, &stat));
  EXPECT_EQ(errors, static_cast<DWORD>(CE_OOP | CE_PTO));
  EXPECT_EQ(stat.cbInQue, 3u);
  // Reading the error word clears it, so the second call finds 0.
  EXPECT_TRUE(ClearCommError(h, &errors, &stat));
  EXPECT_EQ(errors, 0u);
  EXPECT_TRUE(PurgeComm(h, PURGE_RXCLEAR));
  EXPECT_EQ(com->InputQueued(), 0u);
  EXPECT_TRUE(SetupComm(h, 1024, 512));
  EXPECT_EQ(com->InQueueSize(), 1024u);
  EXPECT_EQ(com->OutQueueSize(), 512u);
  CloseHandle(h);
}

TEST_F(SimPortTest, DtrFollowsTheStateEscapesAndTheHandle) {
  auto com = sim::AddSerialPort("COM1");
  HANDLE h = Open("COM1");
  EXPECT_TRUE(com->Dtr());  // DTR_CONTROL_ENABLE in the port's state
  DCB dcb{};
  ASSERT_TRUE(GetCommState(h, &dcb));
  dcb.fDtrControl = DTR_CONTROL_DISABLE;
  ASSERT_TRUE(SetCommState(h, &dcb));
  EXPECT_FALSE(com->Dtr());
  // Separates the two DTR changes in time, so that their ticks can be compared below.
  sim::AdvanceClock(5);
  EXPECT_TRUE(EscapeCommFunction(h, SETDTR));
  EXPECT_TRUE(com->Dtr());
  CloseHandle(h);
  EXPECT_FALSE(com->Dtr());
  const auto changes = com->DtrChanges();
  // One change each for the opening, the new state, the escape and the close. The assertion stops
  // the test before a shorter list is indexed.
  ASSERT_EQ(changes.size(), 4u);
  EXPECT_TRUE(changes[0].high);
  EXPECT_FALSE(changes[1].high);
  EXPECT_TRUE(changes[2].high);
  EXPECT_EQ(changes[2].tick, changes[1].tick + 5);
  EXPECT_FALSE(changes[3].high);
  DCB bad = dcb;
  bad.ByteSize = 9;
  h = Open("COM1");
  EXPECT_FALSE(SetCommState(h, &bad));
  // Starts again from the good state, so that equal XON and XOFF characters are the only reason
  // for the refusal.
  bad = dcb;
  bad.fOutX = 1;
  bad.XonChar = bad.XoffChar;
  EXPECT_FALSE(SetCommState(h, &bad));
  CloseHandle(h);
}

TEST_F(SimPortTest, DefaultConfigurationIsLookedUpByTheBareName) {
  auto com = sim::AddSerialPort("COM4", sim::SerialDcb(2400));
  COMMCONFIG cc{};
  DWORD size = sizeof cc;
  ASSERT_TRUE(GetDefaultCommConfigA("COM4", &cc, &size));
  EXPECT_EQ(cc.dcb.BaudRate, 2400u);
  // CreateFileA accepts the trailing colon, but this lookup does not.
  EXPECT_FALSE(GetDefaultCommConfigA("COM4:", &cc, &size));
  com->RemoveDefaultConfig();
  EXPECT_FALSE(GetDefaultCommConfigA("COM4", &cc, &size));
}

TEST_F(SimPortTest, UsbDeviceIsNoCommunicationsDevice) {
  const char* path = "\\\\?\\usb#vid_0a5f&pid_0001#u1#{28d78fad-5a12-11d1-ae5b-0000f803a8c2}";
  auto usb = sim::AddUsbDevice(path);
  HANDLE h = Open(path);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  COMMTIMEOUTS t{1, 0, 1, 1, 2000};
  EXPECT_FALSE(SetCommTimeouts(h, &t));
  EXPECT_FALSE(PurgeComm(h, 0x0F));
  DWORD errors = 0;
  EXPECT_FALSE(ClearCommError(h, &errors, nullptr));
  std::uint8_t b[4] = {};
  DWORD n = 9;
  const DWORD start = GetTickCount();
  // The device takes no time-outs, so an empty read ends by itself after 10 ms, as a success with
  // 0 bytes.
  EXPECT_TRUE(ReadFile(h, b, 4, &n, nullptr));
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(GetTickCount() - start, 10u);
  usb->Send({5, 6}, 3);
  EXPECT_TRUE(ReadFile(h, b, 4, &n, nullptr));
  EXPECT_EQ(n, 2u);
  WORD word = 0;
  DWORD returned = 0;
  // The answer is a 2-byte word, so a 1-byte buffer is refused.
  EXPECT_FALSE(DeviceIoControl(h, 0x2220C4, nullptr, 0, &word, 1, &returned, nullptr));
  EXPECT_TRUE(DeviceIoControl(h, 0x2220C4, nullptr, 0, &word, 2, &returned, nullptr));
  EXPECT_EQ(returned, 2u);
  EXPECT_EQ(word, sim::UsbDevice::kOnlineWord);
  EXPECT_FALSE(DeviceIoControl(h, 17, nullptr, 0, &word, 2, &returned, nullptr));
  CloseHandle(h);
}

// Each kind of device pulled out under an open handle and plugged in again.
struct PullCase {
  const char* name;
  // A function rather than a device, so that the device is added inside the running test and not
  // while the parameter list is built.
  std::function<std::shared_ptr<sim::Device>()> add;
  const char* openName;
  DWORD staleError;
};

class SimPullTest : public SimPortTest, public ::testing::WithParamInterface<PullCase> {};

TEST_P(SimPullTest, PulledDeviceFailsItsOldHandleAndComesBackAsANewInstance) {
  const PullCase& c = GetParam();
  auto device = c.add();
  HANDLE old = Open(c.openName);
  ASSERT_NE(old, INVALID_HANDLE_VALUE);
  device->Send({1, 2, 3});
  device->Unplug(c.staleError);
  EXPECT_FALSE(device->Plugged());
  EXPECT_FALSE(device->IsOpen());
  std::uint8_t b[4] = {};
  DWORD n = 9;
  EXPECT_FALSE(ReadFile(old, b, 4, &n, nullptr));
  EXPECT_EQ(GetLastError(), c.staleError);
  EXPECT_EQ(n, 0u);
  EXPECT_FALSE(WriteFile(old, b, 2, &n, nullptr));
  EXPECT_EQ(GetLastError(), c.staleError);
  WORD word = 0;
  DWORD returned = 0;
  EXPECT_FALSE(DeviceIoControl(old, 0x2220C4, nullptr, 0, &word, 2, &returned, nullptr));
  EXPECT_EQ(Open(c.openName), INVALID_HANDLE_VALUE) << "opened while away";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  device->Plug();
  // Plugging in again does not revive the old handle; it keeps failing with the same error.
  EXPECT_FALSE(WriteFile(old, b, 2, &n, nullptr)) << "the old handle stays stale";
  EXPECT_EQ(GetLastError(), c.staleError);
  HANDLE fresh = Open(c.openName);
  ASSERT_NE(fresh, INVALID_HANDLE_VALUE);
  // Closed only after the new handle is open, to show that a stale close does not release the new
  // instance. The refused open below confirms that the device is still held.
  EXPECT_TRUE(CloseHandle(old));
  EXPECT_TRUE(device->IsOpen()) << "closing the stale handle closed the new one";
  EXPECT_EQ(Open(c.openName), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  ASSERT_TRUE(WriteFile(fresh, b, 2, &n, nullptr));
  EXPECT_EQ(n, 2u);
  // The two writes on the old handle left nothing behind, so only the 2 bytes written through the
  // new one count.
  EXPECT_EQ(device->Written().size(), 2u) << "only the new instance's write arrived";
  EXPECT_EQ(device->InputQueued(), 0u) << "the bytes on their way left with the device";
  EXPECT_EQ(device->Opens(), 2);
  CloseHandle(fresh);
}

const char* const kPulledUsbPath = "\\\\?\\usb#vid_0a5f&pid_0001#p1#{28d78fad-5a12-11d1-ae5b-0000f803a8c2}";

INSTANTIATE_TEST_SUITE_P(
    Kinds, SimPullTest,
    ::testing::Values(PullCase{"Serial", [] { return sim::AddSerialPort("COM3"); }, "COM3", ERROR_ACCESS_DENIED},
                      PullCase{"Parallel", [] { return sim::AddParallelPort("LPT1"); }, "LPT1", ERROR_GEN_FAILURE},
                      PullCase{"Usb", [] { return sim::AddUsbPrinter(kPulledUsbPath, "ZURID", 7); }, kPulledUsbPath,
                               ERROR_DEVICE_NOT_CONNECTED}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimPortTest, PulledUsbPrinterLeavesTheListOfPresentInterfaces) {
  auto usb = sim::AddUsbPrinter(kPulledUsbPath, "ZURID", 7);
  auto found = [] {
    std::string path;
    return kav::LookupDevicePath("ZURID007", &path) && path == kPulledUsbPath;
  };
  EXPECT_TRUE(found());
  usb->Unplug();
  EXPECT_FALSE(found());
  usb->Plug();
  EXPECT_TRUE(found());
}

// A read that waits for its bytes when the device is pulled ends at once, failed.
TEST_F(SimPortTest, PullingEndsAWaitingRead) {
  // The read must wait in real time for the other thread's 50 ms sleep to fall inside it.
  sim::UseRealClock();
  auto com = sim::AddSerialPort("COM1");
  HANDLE h = Open("COM1");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Only the constant is set: without the pull, the read would end after 5 s as a success with no
  // bytes.
  COMMTIMEOUTS t{0, 0, 5000, 0, 0};
  ASSERT_TRUE(SetCommTimeouts(h, &t));
  std::thread puller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    com->Unplug();
  });
  std::uint8_t b[4] = {};
  DWORD n = 9;
  const DWORD start = GetTickCount();
  // From here to the join only EXPECT is used: an ASSERT would return early and destroy a thread
  // that is still joinable, which ends the process.
  EXPECT_FALSE(ReadFile(h, b, 4, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // Far above the 50 ms pull and far below the 5 s time-out, so it tells the two endings apart
  // even on a slow machine.
  EXPECT_LT(GetTickCount() - start, 2000u);
  puller.join();
  CloseHandle(h);
}

}  // namespace
}  // namespace kavtest
