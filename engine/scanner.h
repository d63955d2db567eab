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

// Stores the first block (its form byte already taken by the status reader)
// and fetches the rest: -1 when there is no scanner buffer or the transfer
// ran to its end, -2 when a time limit passed or a byte did not come.
int ScnReceive(ComMemEntry& e, std::uint8_t form);
int ScnFetchSecondBlock(ComMemEntry& e);  // 0 or -2
int ScnFetchNextBlock(ComMemEntry& e);    // 0 more to come, -1 the last, -2

}  // namespace kav
