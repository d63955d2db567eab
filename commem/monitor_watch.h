// The library's side of the monitor's companion record (commem/companion.h):
// finding it beside a block, judging from it whether the monitor lives, and
// waiting for the monitor's next posting.
//
// A process maps the record the first time it finds it and keeps it (its
// handle and its view) until the block is deleted, so the record outlives a monitor that dies:
// its life sign then stops, which is how a dead monitor is told from one
// that never published anything (that one serves without a record). A block with
// no record is looked for again at most every 500 ms.
#pragma once

#include <cstdint>

#include "commem/companion.h"
#include "commem/entry.h"

namespace kav {

// The record beside the entry's block, mapped once for the entry's life
// (thread-safe); an empty view while there is none.
CompanionView FindCompanion(ComMemEntry& e);

// VQL_MONITOR_NONE, _SERVES, _SILENT or _GONE for the entry's block now;
// `facts` (when not null) gets the record's facts when there is one.
int MonitorState(ComMemEntry& e, CompanionFacts* facts = nullptr);

// The monitor that published a record for the block stopped showing life.
bool ServingMonitorGone(ComMemEntry& e);

// What a wait for a posting ended with: VQL_WAIT_CHANGED, _TIMED_OUT,
// _CANCELLED or _FAILED.
int WaitForPosting(ComMemEntry& e, std::uint32_t timeoutMs);

// Wakes every wait on the entry and returns once none is left in one; after
// this no new wait starts. Then lets go of the record.
void EndWatches(ComMemEntry& e);

}  // namespace kav
