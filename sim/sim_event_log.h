// Test control of the simulated event log: every report that ReportEventA
// accepted, in order, with the source it was registered under. Emptied by
// sim::Reset. RegisterEventSourceA and ReportEventA are fault points; an
// event source's handle counts among the live handles until it is
// deregistered.
#pragma once

#include <string>
#include <vector>

#include "platform/win32.h"

namespace sim {

struct ReportedEvent {
  std::string source;
  WORD type = 0;
  WORD category = 0;
  DWORD id = 0;
  std::vector<std::string> strings;
};
std::vector<ReportedEvent> ReportedEvents();

}  // namespace sim
