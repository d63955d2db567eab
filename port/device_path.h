// Finding the device path of a USB printer from its port name.
//
// The printers are the device interfaces of the USB printer class,
// GUID_DEVINTERFACE_USBPRINT {28D78FAD-5A12-11D1-AE5B-0000F803A8C2}, that are
// present. Each interface's registry key (SetupDiCreateDeviceInterfaceRegKeyA)
// names the port it stands for, as the system's USB port monitor names its
// ports: the text value "Base Name" followed by the number value "Port Number"
// in at least three decimal digits. The port ZURID001 is thus the interface
// whose key holds Base Name "ZURID" and Port Number 1; the two names are
// compared without regard to case. The first interface that matches gives its
// device path.
#pragma once

#include <string>

#include "platform/win32.h"

namespace kav {

// {28D78FAD-5A12-11D1-AE5B-0000F803A8C2}
inline constexpr GUID kUsbPrinterInterfaceClass = {
    0x28D78FAD, 0x5A12, 0x11D1, {0xAE, 0x5B, 0x00, 0x00, 0xF8, 0x03, 0xA8, 0xC2}};

inline constexpr const char* kUsbBaseNameValue = "Base Name";
inline constexpr const char* kUsbPortNumberValue = "Port Number";

// The port name that an interface key with these values stands for.
std::string UsbPortNameOf(const char* baseName, DWORD portNumber);

// Sets *devicePath to the device path of the port and returns true; leaves
// it as it was and returns false when no present device has that name, or
// when setupapi.dll or one of its five functions is missing.
bool LookupDevicePath(const char* portName, std::string* devicePath);

}  // namespace kav
