// LookupDevicePath: setupapi.dll loaded at run time, the USB printer class
// enumerated, and a device matched to the port name through its interface key.
#include "port/device_path.h"

#include "port_fixture.h"
#include "sim/sim_registry.h"

namespace kavtest {
namespace {

const char* const kPathA = "\\\\?\\usb#vid_0a5f&pid_0001#aaaa#{28d78fad-5a12-11d1-ae5b-0000f803a8c2}";
const char* const kPathB = "\\\\?\\usb#vid_0a5f&pid_0001#bbbb#{28d78fad-5a12-11d1-ae5b-0000f803a8c2}";
const char* const kPathC = "\\\\?\\usb#vid_0a5f&pid_0001#cccc#{28d78fad-5a12-11d1-ae5b-0000f803a8c2}";

class DevicePathTest : public PortTest {
 protected:
  std::string Lookup(const char* name, bool* found = nullptr) {
    std::string path = "untouched";
    const bool ok = kav::LookupDevicePath(name, &path);
    if (found) *found = ok;
    EXPECT_EQ(sim::LoadedModules(), 0u) << "setupapi.dll left loaded";
    return ok ? path : std::string();
  }
};

TEST_F(DevicePathTest, PortNameIsBaseNameAndThreeDigitPortNumber) {
  EXPECT_EQ(kav::UsbPortNameOf("ZURID", 1), "ZURID001");
  EXPECT_EQ(kav::UsbPortNameOf("ZURID", 42), "ZURID042");
  EXPECT_EQ(kav::UsbPortNameOf("ZURID", 1234), "ZURID1234");
  EXPECT_EQ(kav::UsbPortNameOf("USB", 0), "USB000");
}

TEST_F(DevicePathTest, MatchesThroughTheInterfaceKey) {
  sim::AddUsbInterface(kPathA, "USB", 1);    // the system's own printer port: not ours
  sim::AddUsbInterface(kPathB, "ZURID", 2);
  sim::AddUsbInterface(kPathC, "ZURID", 1);
  EXPECT_EQ(Lookup("ZURID001"), kPathC);
  EXPECT_EQ(Lookup("ZURID002"), kPathB);
  EXPECT_EQ(Lookup("zurid002"), kPathB);  // names compare without regard to case
  EXPECT_EQ(Lookup("USB001"), kPathA);
  bool found = true;
  for (const char* name : {"ZURID003", "ZURID1", "ZURID01", "ZURID0001", "ZURID", "", "ZURID001:"}) {
    EXPECT_EQ(Lookup(name, &found), "") << name;
    EXPECT_FALSE(found) << name;
  }
}

TEST_F(DevicePathTest, NotFoundLeavesThePathAsItWas) {
  sim::AddUsbInterface(kPathA, "ZURID", 1);
  std::string path = "before";
  EXPECT_FALSE(kav::LookupDevicePath("ZURID009", &path));
  EXPECT_EQ(path, "before");
  EXPECT_FALSE(kav::LookupDevicePath(nullptr, &path));
  EXPECT_FALSE(kav::LookupDevicePath("ZURID001", nullptr));
}

TEST_F(DevicePathTest, OnlyPresentInterfacesOfThePrinterClassCount) {
  GUID other = sim::UsbPrintClass();
  other.Data1 ^= 1;
  sim::AddUsbInterface(kPathA, "ZURID", 1, other);
  sim::AddUsbInterface(kPathB, "ZURID", 1);
  sim::AddUsbInterface(kPathC, "ZURID", 1);
  sim::SetInterfacePresent(kPathB, false);
  EXPECT_EQ(Lookup("ZURID001"), kPathC);
  sim::SetInterfacePresent(kPathC, false);
  EXPECT_EQ(Lookup("ZURID001"), "");
}

TEST_F(DevicePathTest, KeysWithMissingOrMistypedValuesAreSkipped) {
  sim::AddUsbInterface(kPathA, "", 1);        // no base name
  sim::AddUsbInterface(kPathB, "ZURID", -1);  // no port number
  EXPECT_EQ(Lookup("ZURID001"), "");
  EXPECT_EQ(Lookup("001"), "");

  // A number stored as text, and a base name stored as a number.
  sim::SetRegString(sim::InterfaceKeyPath(kPathB), "Port Number", "1");
  EXPECT_EQ(Lookup("ZURID001"), "");
  sim::SetRegDword(sim::InterfaceKeyPath(kPathA), "Base Name", 5);
  EXPECT_EQ(Lookup("ZURID001"), "");

  // A base name without its terminator still reads as text; one too long for
  // any port name is not a match.
  sim::AddUsbInterface(kPathC, "", 7);
  sim::SetRegBytes(sim::InterfaceKeyPath(kPathC), "Base Name", REG_SZ, std::string("ZURID"));
  EXPECT_EQ(Lookup("ZURID007"), kPathC);
  sim::SetRegString(sim::InterfaceKeyPath(kPathC), "Base Name", std::string(300, 'Z'));
  EXPECT_EQ(Lookup((std::string(300, 'Z') + "007").c_str()), "");
}

TEST_F(DevicePathTest, GivesUpWithoutSetupApiOrAnyOfItsFunctions) {
  sim::AddUsbInterface(kPathA, "ZURID", 1);
  sim::UnregisterModule("setupapi.dll");
  EXPECT_EQ(Lookup("ZURID001"), "");
  for (const char* missing : {"SetupDiGetClassDevsA", "SetupDiEnumDeviceInterfaces",
                              "SetupDiGetDeviceInterfaceDetailA", "SetupDiCreateDeviceInterfaceRegKeyA",
                              "SetupDiDestroyDeviceInfoList"}) {
    sim::RegisterSetupApi(missing);
    const auto classDevs = sim::CallsOf("SetupDiGetClassDevsA");
    EXPECT_EQ(Lookup("ZURID001"), "") << missing;
    EXPECT_EQ(sim::CallsOf("SetupDiGetClassDevsA"), classDevs) << missing;  // nothing was called
  }
  sim::RegisterSetupApi();
  EXPECT_EQ(Lookup("ZURID001"), kPathA);
}

// Every fault point of the lookup, failing in turn: a clean miss or the right
// path, and nothing left open. Only a failing FreeLibrary may leave the
// module loaded, once.
TEST_F(DevicePathTest, FailureLoop) {
  sim::AddUsbInterface(kPathA, "USB", 1);
  sim::AddUsbInterface(kPathB, "ZURID", 1);
  bool sawSuccess = false;
  for (std::uint64_t k = 1; k < 60; ++k) {
    sim::ClearFaults();
    sim::FailAtGlobalCall(k, ERROR_GEN_FAILURE);
    std::string path;
    const bool ok = kav::LookupDevicePath("ZURID001", &path);
    sim::ClearFaults();
    if (ok) {
      EXPECT_EQ(path, kPathB) << k;
      sawSuccess = true;
    } else {
      EXPECT_TRUE(path.empty()) << k;
    }
    EXPECT_EQ(sim::Counts(), start_) << k;
  }
  EXPECT_TRUE(sawSuccess);
  EXPECT_LE(sim::LoadedModules(), 1u);
}

}  // namespace
}  // namespace kavtest
