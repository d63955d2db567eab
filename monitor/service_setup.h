// What KavStmMon registers with Windows as a service, in one place: the
// service's names and description, its recovery (failure actions), and its event source in the Application log. --install and
// --uninstall use it, and so does the service itself at each start, so that a
// service that an installer created without those settings (the MSI package)
// gets them too. scripts/package.sh reads the names below for the package.
#pragma once

#include <string>

#include "platform/win32.h"

namespace kav::mon {

inline constexpr char kServiceName[] = "KavStmMon";
inline constexpr char kServiceDisplayName[] = "KAVRO receipt printer status monitor";
inline constexpr char kServiceDescription[] =
    "Serves the status of the receipt printers named in the registry value Ports under "
    "HKLM\\Software\\KAVRO\\ZU ORB to the applications that use KavLoif.dll.";
// The event source is the service's own name.
inline constexpr const char* kEventSource = kServiceName;
// Where the Application log looks up its sources.
inline constexpr char kEventSourceParent[] = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application";

// The recovery: restarts after 1 s, 10 s and 60 s; the count of failures
// starts again after a day without one.
inline constexpr DWORD kRestartDelaysMs[] = {1000, 10000, 60000};
inline constexpr DWORD kFailureResetSeconds = 24 * 60 * 60;

// Description and failure actions (also, where the service manager knows
// the setting, for a stop with an error code) on an open service handle
// (SERVICE_CHANGE_CONFIG, and SERVICE_START for restart actions). Every call
// is made; false, with the first error in `error`, when one failed. The start stays plain automatic, not delayed: applications that
// start at logon would get no status for the minutes a delayed start waits.
bool ConfigureService(SC_HANDLE service, DWORD& error);

// Registers `messageFile` (the exe holding the message table) as the event
// source's EventMessageFile, with TypesSupported error, warning and
// information. Needs write access to HKEY_LOCAL_MACHINE.
bool RegisterEventLogSource(const std::string& messageFile, DWORD& error);
// Removes the event source's key; true when it is gone (or never was).
bool UnregisterEventLogSource(DWORD& error);

// Asks the service to stop and waits up to `ms` for it to have stopped.
// True when it is stopped (or was not running).
bool StopService(SC_HANDLE service, DWORD ms);

}  // namespace kav::mon
