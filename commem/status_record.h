// The caller's status record as both paths fill it: its layout, the "5" form
// of the real-time status, the bit-map copy from a reply area, and the reply
// areas of the block as this process may read them.
//
// Every function here takes the record as pointer and size (the size that
// the caller documented, ComMemEntry::RecordSize) and a source as pointer and
// length, and never reads or writes past either, whatever the block says.
#pragma once

#include <cstdint>

#include "commem/block_view.h"
#include "commem/entry.h"

namespace kav {

namespace rec {
inline constexpr std::uint32_t kMinSize = VQL_STATUS_RECORD_SIZE;  // every caller's record holds at least this
inline constexpr std::uint8_t kNoticeBit = VQL_STATUS_NOTICE_BIT;  // of the 32-bit status word at offset 0 (its byte 0)
inline constexpr std::uint32_t kRtsForm = 4;            // bytes 4..7: real-time status in the "5" form
inline constexpr std::uint32_t kRtsFormLength = 4;
inline constexpr std::uint8_t kRtsFormMark = 0x35;      // byte 4, the character 5
inline constexpr std::uint8_t kRtsFormByte6 = 0x40;
inline constexpr std::uint32_t kRtsFormHome = 12;       // bytes 12..15: the first real-time status, moved here
inline constexpr std::uint32_t kRtsStatusByte = 4;      // the reply area's first status byte
inline constexpr std::uint32_t kCollected = 17;         // a reply collected here (a destination index is one byte)...
inline constexpr std::uint32_t kCollectedLength = 83;
inline constexpr std::uint32_t kCollectedHome = 528;    // ...belongs here
inline constexpr std::uint32_t kBitMapReach = 16;       // bytes of source and record a bit-map pair can name
inline constexpr std::uint32_t kStatusReplyHeader = 4;  // status reply bytes that stay when status is taken
}  // namespace rec

// The bits of record byte 5 in the "5" form for the real-time status byte
// `status`: 0x04->0x01, 0x08->0x02, 0x20->0x04, 0x40->0x20; the rest drop.
std::uint8_t RtsForm5Bits(std::uint8_t status);

// Moves a real-time status reply of `replyLength` bytes (the script's reply
// length, already cut to what the caller may read) into the record. Only a
// reply longer than 4 bytes counts: one that is already in the "5" form
// (byte 4 is 0x35) is copied to the record's start; otherwise bytes 4..7
// become 35, byte 5 OR the converted bits, 40, 00.
void ConvertRtsReply(const std::uint8_t* reply, std::uint32_t replyLength, std::uint8_t* record,
                     std::uint32_t recordSize);

// Copies single bits from `source` into the record by the block's bit-map
// table, pair by pair in table order. The table is read through the entry's
// view, never past it nor past the table's own length. A bit number of 8..15
// reads as 0 as a source and changes nothing as a destination; a source byte
// beyond `sourceLength` reads as 0 too.
void ApplyBitMap(const ComMemEntry& e, const std::uint8_t* source, std::uint32_t sourceLength,
                 std::uint8_t* record, std::uint32_t recordSize);

// Moves the 83 bytes collected at offset 17 to offset 528 and zeroes them.
void MoveCollectedBytes(std::uint8_t* record, std::uint32_t recordSize);

// The real-time status reply area (offset from the header, length byte 1 of
// the real-time status script) and the status reply area (length byte 1 of
// the status script), cut to the view. Empty when the offset lies outside it.
Area RtsReplyArea(const BlockView& v);
Area StatusReplyArea(const BlockView& v);

// Byte 1 of the real-time status script (M) and of the status script (N) as
// the block holds them now; 0 when that byte lies outside the view.
std::uint32_t RtsReplyLength(const BlockView& v);
std::uint32_t StatusReplyLength(const BlockView& v);

// The extended data area (ExtAreaOffset, ExtAreaLength), cut to the view.
Area ExtDataArea(const BlockView& v);

}  // namespace kav
