// The scanner data transfer: blocks that the printer sends among its status
// replies, read into the port's scanner buffer.
//
// Block forms by their first byte: 0x37 ("7") up to and including a zero
// byte; 0x53 ("S") four header bytes, then as many data bytes as the
// little-endian count in header bytes 3 and 4; any other byte alone. The
// printer sends the first block unasked; the reader asks for each further
// block with 0x06 and ends the exchange with 0x0C after the block whose byte 2
// has bit 0 clear.
#pragma once

#include <cstdint>

#include "commem/entry.h"

namespace kav {

inline constexpr std::uint8_t kScnTerminated = 0x37;
inline constexpr std::uint8_t kScnCounted = 0x53;
inline constexpr std::uint8_t kScnAck = 0x06;
inline constexpr std::uint8_t kScnEnd = 0x0C;

// How a scanner transfer, or one block of it, ended.
enum class ScanEnd {
  More,      // the block came; the printer has more to send
  Finished,  // there is no scanner buffer, or the transfer ran to its end
  TimedOut,  // a time limit passed or a byte did not come
};

// Stores the first block (its form byte already taken by the status reader)
// and fetches the rest: Finished or TimedOut.
ScanEnd ScnReceive(ComMemEntry& e, std::uint8_t form);
ScanEnd ScnFetchSecondBlock(ComMemEntry& e);  // More or TimedOut
ScanEnd ScnFetchNextBlock(ComMemEntry& e);    // More, Finished (the last) or TimedOut

}  // namespace kav
