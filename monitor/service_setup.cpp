// The service's registration beyond CreateService: description, recovery and
// the event source. Each function does one registration and reports its
// result; none prints, so that --install, --uninstall and the service itself
// decide what to say.
#include "monitor/service_setup.h"

#include <iterator>

namespace kav::mon {

namespace {

std::string SourceKey() { return std::string(kEventSourceParent) + "\\" + kEventSource; }

// Keeps the first failure.
void Note(bool ok, DWORD& error) {
  if (!ok && error == 0) error = GetLastError();
}

}  // namespace

bool ConfigureService(SC_HANDLE service, DWORD& error) {
  error = 0;
  std::string text = kServiceDescription;
  SERVICE_DESCRIPTIONA description{text.data()};
  Note(ChangeServiceConfig2A(service, SERVICE_CONFIG_DESCRIPTION, &description) != FALSE, error);

  SC_ACTION actions[std::size(kRestartDelaysMs)];
  for (std::size_t i = 0; i < std::size(kRestartDelaysMs); ++i) actions[i] = {SC_ACTION_RESTART, kRestartDelaysMs[i]};
  SERVICE_FAILURE_ACTIONSA failure{};
  failure.dwResetPeriod = kFailureResetSeconds;
  failure.cActions = static_cast<DWORD>(std::size(actions));
  failure.lpsaActions = actions;
  Note(ChangeServiceConfig2A(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure) != FALSE, error);
  // A stop with an error code counts as a failure too, not only a crash.
  // Best effort: a service manager without this setting (Wine's) still
  // restarts the service after a crash.
  SERVICE_FAILURE_ACTIONS_FLAG flag{TRUE};
  ChangeServiceConfig2A(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag);
  return error == 0;
}

bool RegisterEventLogSource(const std::string& messageFile, DWORD& error) {
  error = 0;
  HKEY key = nullptr;
  LONG r = RegCreateKeyExA(HKEY_LOCAL_MACHINE, SourceKey().c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                           nullptr);
  if (r != ERROR_SUCCESS) {
    error = static_cast<DWORD>(r);
    return false;
  }
  const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  r = RegSetValueExA(key, "EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(messageFile.c_str()),
                     static_cast<DWORD>(messageFile.size() + 1));
  if (r == ERROR_SUCCESS)
    r = RegSetValueExA(key, "TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types), sizeof types);
  RegCloseKey(key);
  if (r != ERROR_SUCCESS) error = static_cast<DWORD>(r);
  return r == ERROR_SUCCESS;
}

bool UnregisterEventLogSource(DWORD& error) {
  const LONG r = RegDeleteKeyA(HKEY_LOCAL_MACHINE, SourceKey().c_str());
  error = r == ERROR_FILE_NOT_FOUND ? 0 : static_cast<DWORD>(r);
  return error == 0;
}

bool StopService(SC_HANDLE service, DWORD ms) {
  SERVICE_STATUS s{};
  if (!QueryServiceStatus(service, &s)) return false;
  if (s.dwCurrentState != SERVICE_STOPPED && s.dwCurrentState != SERVICE_STOP_PENDING &&
      !ControlService(service, SERVICE_CONTROL_STOP, &s))
    return false;
  const DWORD start = GetTickCount();
  while (s.dwCurrentState != SERVICE_STOPPED && GetTickCount() - start < ms) {
    Sleep(100);
    if (!QueryServiceStatus(service, &s)) return false;
  }
  return s.dwCurrentState == SERVICE_STOPPED;
}

}  // namespace kav::mon
