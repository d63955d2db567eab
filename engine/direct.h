// The in-process path: status, real-time status, direct I/O, reset and cancel
// served in the caller's process over a port driver.
//
// Each operation holds the entry's Lock (commem/entry_lock.h) from its first
// step to its last. One that cannot take it gives VQL_ERR_UNAVAILABLE and
// leaves the port, the entry and the caller's buffers as they were.
#pragma once

#include <cstdint>

#include "commem/entry.h"

namespace kav {

int DirectGetStatus(const char* port, ComMemEntry& e, std::uint8_t* record);
int DirectGetRTSOffline(const char* port, ComMemEntry& e, std::uint8_t* record);
int DirectIO(ComMemEntry& e, const char* port, std::uint8_t sendCount, const std::uint8_t* sendData,
             std::uint8_t* recvCount, std::uint8_t* recvBuffer, std::uint32_t timeoutMs, int untilZero);
int DirectIOEx(ComMemEntry& e, const char* port, std::uint32_t sendCount, const std::uint8_t* sendData,
               std::uint32_t* recvCount, std::uint8_t* recvBuffer, std::uint32_t timeoutMs, int untilZero,
               std::uint8_t skipPrelude);
int DirectReset(ComMemEntry& e, const char* port);
int DirectCancelError(ComMemEntry& e, const char* port);

}  // namespace kav
