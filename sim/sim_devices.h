// Test control of the simulated printer ports: serial (COMn), parallel
// (LPTn) and USB printer devices, the device interfaces that setupapi.dll
// lists, and the printer model that can stand at the far end of any of them.
//
// CreateFileA opens a serial or parallel device by its name, with or without
// "\\\\.\\" in front and a trailing ':', in any case ("com1:" opens COM1); a
// COMn or LPTn name without a device is left to the other openers (and so
// fails with ERROR_FILE_NOT_FOUND). A USB device is opened by its device
// path. Every device allows one open handle at a time: a second open fails
// with ERROR_ACCESS_DENIED, as on Windows.
//
// Time: bytes for the host arrive in a device's input queue at chosen ticks of
// the simulation's clock. A ReadFile that has to wait moves the virtual clock
// by what Windows would wait: up to the total time-out (multiplier x count +
// constant) and, once a byte has come, no longer than the interval time-out
// past the last byte. With all time-outs 0 it waits for the full count.
//
// All calls lock the simulation; a test that runs threads changes a device's
// printer model only under DeviceLock(). Every device is forgotten at
// sim::Reset.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win32.h"

namespace sim {

class PrinterModel;

using ByteVector = std::vector<std::uint8_t>;

struct DtrChange {
  DWORD tick;
  bool high;
};

// One SetCommTimeouts that the device accepted.
struct TimeoutSet {
  DWORD tick;
  int readCallsBefore;  // ReadFile calls the device had seen by then
  COMMTIMEOUTS timeouts;
};

// What one device has in common with the others.
class Device {
 public:
  virtual ~Device() = default;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  std::string Name() const;

  // ---- bytes for the host --------------------------------------------------------
  void Send(const ByteVector& bytes, DWORD delayMs = 0);  // arrive at now + delay
  void SendAt(DWORD tick, const ByteVector& bytes);
  std::size_t InputQueued();  // arrived by now and not yet read or purged

  // ---- bytes from the host -------------------------------------------------------
  ByteVector Written() const;  // every byte the device took, in order
  int Writes() const;          // WriteFile calls that reached the device

  // ---- faults ------------------------------------------------------------------------
  // The next `count` writes (-1: all) fail: the device takes `accepted` bytes
  // of each, WriteFile returns FALSE and ClearCommError reports `errorWord`.
  void FailWrites(DWORD errorWord, int count = 1, DWORD accepted = 0);
  // The next `count` writes end early as a write time-out would: WriteFile
  // succeeds with `accepted` bytes written.
  void ShortWrites(DWORD accepted, int count = 1);
  // The next `count` reads fail at once with nothing read; ClearCommError
  // reports `errorWord`.
  void FailReads(DWORD errorWord, int count = 1);
  // The next `count` reads end early as a read time-out would: ReadFile
  // succeeds with at most `accepted` bytes after waiting out the read's total
  // time-out; the bytes it did not take stay queued for the next read.
  void ShortReads(DWORD accepted, int count = 1);
  // The next `count` opens (-1: all) fail with `error` (ERROR_PATH_NOT_FOUND:
  // the device is being re-enumerated).
  void FailOpens(DWORD error, int count);

  // ---- pulled out and plugged in again ---------------------------------------------
  // Unplug: the device is gone with the bytes on their way; opens fail with
  // ERROR_FILE_NOT_FOUND (a USB device's interface is no longer listed), and
  // every call on a handle opened before fails with `staleHandleError`
  // (ERROR_ACCESS_DENIED: the system's "delete pending"), a read that waits
  // among them. Plug: a new instance of the device; only a new open reaches
  // it, the old handles keep failing and their closing touches nothing. The
  // printer behind it stays attached.
  void Unplug(DWORD staleHandleError = ERROR_ACCESS_DENIED);
  void Plug();
  bool Plugged() const;

  // ---- what the host did -----------------------------------------------------------------
  bool IsOpen() const;
  int Opens() const;      // successful opens
  int ReadCalls() const;  // ReadFile calls that reached the device
  COMMTIMEOUTS Timeouts() const;
  int TimeoutSets() const;
  std::vector<TimeoutSet> TimeoutHistory() const;
  int Purges() const;
  DWORD LastPurgeFlags() const;

  // ---- the printer behind it -------------------------------------------------------------
  // Bytes written reach the model; its answers arrive in the input queue at
  // the times it gives them. The model's clock becomes the simulation's.
  void Attach(std::shared_ptr<PrinterModel> printer);
  std::shared_ptr<PrinterModel> Printer() const;

  struct Core;  // the simulation's own record of the device

 protected:
  explicit Device(std::shared_ptr<Core> core) : s_(std::move(core)) {}
  friend struct DeviceAccess;
  std::shared_ptr<Core> s_;  // shared with the open handles
};

// A serial port.
class SerialDevice : public Device {
 public:
  DCB State() const;                // as SetCommState left it
  void SetState(const DCB& dcb);    // as if the system had set it
  void SetDefaultConfig(const DCB& dcb);  // what GetDefaultCommConfigA reports
  void RemoveDefaultConfig();       // GetDefaultCommConfigA fails for this port
  void RefuseStates(bool refuse);   // SetCommState fails with ERROR_INVALID_PARAMETER

  // Modem lines seen by the host. With a printer attached, DSR and CTS follow
  // its readiness unless set here afterwards.
  void SetModemLines(bool dsr, bool carrierDetect, bool cts = false, bool ring = false);
  DWORD ModemStatus() const;        // the MS_..._ON bits GetCommModemStatus reports

  bool Dtr() const;
  std::vector<DtrChange> DtrChanges() const;  // every change of the DTR level, with its tick
  void ClearDtrChanges();
  DWORD InQueueSize() const;   // SetupComm's last input queue size (0: never called)
  DWORD OutQueueSize() const;

 protected:
  using Device::Device;
  friend struct DeviceAccess;
};

// A parallel port.
class ParallelDevice : public Device {
 public:
  // Control code 17: returns `bytes` bytes (up to the caller's buffer), and
  // fails with `error` when it is not 0. With a printer attached, 1 byte
  // while it is ready and none when not, unless set here afterwards.
  void SetOnlineReply(DWORD bytes, DWORD error = 0);
  // Control code 7 fails with `error` when it is not 0.
  void SetResetError(DWORD error);
  int OnlineQueries() const;
  int Resets() const;  // reset requests, failed ones included

 protected:
  using Device::Device;
  friend struct DeviceAccess;
};

// A USB printer device, opened by its device path. SetCommTimeouts, PurgeComm
// and ClearCommError fail on it (ERROR_INVALID_FUNCTION) as on a real one; a
// read returns what has arrived, waiting up to ReadWait ms for a first byte.
class UsbDevice : public Device {
 public:
  static constexpr WORD kOnlineWord = 0x18;
  // Control code 0x2220C4: answers `word` in two bytes. With a printer
  // attached, 2 while it is not ready and kOnlineWord when it is, unless set here.
  void SetStatusWord(WORD word);
  // The next `count` status requests (-1: all) fail with `error`.
  void FailStatus(DWORD error, int count = 1);
  void SetResetError(DWORD error);  // control code 0x2221FC fails with it
  int Resets() const;

 protected:
  using Device::Device;
  friend struct DeviceAccess;
};

// ---- making devices -----------------------------------------------------------------------
// A serial port whose current state and default configuration are `config`.
std::shared_ptr<SerialDevice> AddSerialPort(const std::string& name, const DCB& config);
std::shared_ptr<SerialDevice> AddSerialPort(const std::string& name);  // 9600 8N1 without flow control
std::shared_ptr<ParallelDevice> AddParallelPort(const std::string& name);
std::shared_ptr<UsbDevice> AddUsbDevice(const std::string& devicePath);

enum class Flow { None, XonXoff, XonXoffOutOnly, XonXoffInOnly, Hardware };
DCB SerialDcb(DWORD baud = 9600, Flow flow = Flow::None);

// ---- device interfaces (setupapi.dll) ------------------------------------------------------
// The USB printer class {28D78FAD-5A12-11D1-AE5B-0000F803A8C2}.
GUID UsbPrintClass();
// An interface of `cls` with `devicePath`; its registry key lies at
// InterfaceKeyPath and holds the text value "Base Name" and the number value
// "Port Number" when they are given (an empty base name, a negative number:
// no such value).
void AddUsbInterface(const std::string& devicePath, const std::string& baseName, long long portNumber,
                     const GUID& cls = UsbPrintClass());
void SetInterfacePresent(const std::string& devicePath, bool present);  // absent: not listed
std::string InterfaceKeyPath(const std::string& devicePath, const GUID& cls = UsbPrintClass());
// The device and its interface together.
std::shared_ptr<UsbDevice> AddUsbPrinter(const std::string& devicePath, const std::string& baseName,
                                         DWORD portNumber);

// setupapi.dll with its five entry points, registered by every Add... above
// and again at every reset; `without` leaves one entry point out.
// The lists that SetupDiGetClassDevsA makes are handles of the simulation.
void RegisterSetupApi(const char* without = nullptr);

std::unique_lock<std::recursive_mutex> DeviceLock();

}  // namespace sim
