#include "port/lpt_port.h"

namespace kav {

int CLptPort::IsOnline() {
  // Only the number of bytes returned tells: what they say, and the call's
  // own result, differ from driver to driver.
  BYTE reply[128] = {};
  DWORD returned = 0;
  DeviceIoControl(Handle_, kLptOnlineQuery, nullptr, 0, reply, sizeof reply, &returned, nullptr);
  if (returned != 0) return 1;
  // No answer: a printer off line, or a device that went away, which the
  // error-word check tells apart (a lost one is opened afresh).
  CheckHandleAnswers();
  return 0;
}

ResetResult CLptPort::Reset() {
  DWORD returned = 0;
  return DeviceIoControl(Handle_, kLptReset, nullptr, 0, nullptr, 0, &returned, nullptr) ? ResetResult::Done
                                                                                         : ResetResult::Failed;
}

}  // namespace kav
