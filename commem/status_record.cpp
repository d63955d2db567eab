/*
 * Locates replies inside a block and translates their bytes into a caller's status record. Offsets
 * and lengths come from the block itself, so block reads go through BlockView and areas are cut to
 * what the view holds. The converting functions keep no state and change only the record passed
 * in. Some merge bits into it while others overwrite or clear, so the order of calls matters where
 * they touch the same bytes.
 */
#include "commem/status_record.h"

#include <algorithm>
#include <cstring>

namespace kav {
namespace {

// [off, off + len) as far as it lies inside the view.
Area Cut(const BlockView& v, std::uint32_t off, std::uint32_t len) {
  Area a = v.From(off);
  if (a) a.size = std::min(a.size, len);
  return a;
}

// Byte 1 (the reply length) of the script whose offset the header holds at
// `field`; 0 when that byte lies outside the view.
std::uint32_t ReplyLengthOf(const BlockView& v, std::uint32_t field) {
  // The offset is widened before 1 is added, so 0xFFFF becomes 0x10000 instead of wrapping to 0.
  const Area b = v.At(static_cast<std::uint32_t>(v.U16(field)) + 1, 1);
  return b ? b.data[0] : 0;
}

}  // namespace

// Status 0x68 gives 0x02 | 0x04 | 0x20 = 0x26. Status bits without a table entry are dropped.
std::uint8_t RtsForm5Bits(std::uint8_t status) {
  struct Pair {
    std::uint8_t from, to;
  };
  static constexpr Pair kTable[] = {{0x04, 0x01}, {0x08, 0x02}, {0x20, 0x04}, {0x40, 0x20}};
  std::uint8_t bits = 0;
  for (const Pair& p : kTable)
    if (status & p.from) bits |= p.to;
  return bits;
}

void ConvertRtsReply(const std::uint8_t* reply, std::uint32_t replyLength, std::uint8_t* record,
                     std::uint32_t recordSize) {
  if (!reply || !record || replyLength <= rec::kRtsStatusByte) return;
  const std::uint8_t status = reply[rec::kRtsStatusByte];
  // A reply that already carries the form mark is copied whole, cut to the record's size.
  // Otherwise the form is built from the single status byte.
  if (status == rec::kRtsFormMark) {
    std::memmove(record, reply, std::min(replyLength, recordSize));
    return;
  }
  if (recordSize < rec::kRtsForm + rec::kRtsFormLength) return;
  std::uint8_t* form = record + rec::kRtsForm;
  form[0] = rec::kRtsFormMark;
  form[1] |= RtsForm5Bits(status);  // bits already set stay set
  form[2] = rec::kRtsFormByte6;
  form[3] = 0;
}

void ApplyBitMap(const ComMemEntry& e, const std::uint8_t* source, std::uint32_t sourceLength,
                 std::uint8_t* record, std::uint32_t recordSize) {
  if (!record) return;
  const BlockView v = e.View();
  const Area table = v.From(v.U16(ofs::BitMapOffset));
  if (!table) return;
  // Only the bytes of the table that lie inside the view count.
  const std::uint32_t length = std::min<std::uint32_t>(table.data[0], table.size);
  // Byte 0 counts itself, so a length of 5 means two pairs in bytes 1 to 4. An odd byte left at
  // the end is ignored.
  const std::uint32_t pairs = length >= 1 ? (length - 1) / 2 : 0;
  for (std::uint32_t k = 0; k < pairs; ++k) {
    const std::uint8_t s = table.data[1 + 2 * k];
    const std::uint8_t d = table.data[2 + 2 * k];
    // The high nibble is the byte and the low nibble the bit: 0x13 means byte 1, bit 3.
    const std::uint32_t srcByte = s >> 4, srcBit = s & 0x0F;
    const std::uint32_t dstByte = d >> 4, dstBit = d & 0x0F;
    // An unusable destination skips the pair, whereas a missing or out-of-range source counts as 0
    // and clears the destination bit.
    if (dstBit > 7 || dstByte >= std::min(recordSize, rec::kBitMapReach)) continue;
    const bool set = source && srcBit <= 7 && srcByte < std::min(sourceLength, rec::kBitMapReach) &&
                     ((source[srcByte] >> srcBit) & 1) != 0;
    const auto mask = static_cast<std::uint8_t>(1u << dstBit);
    if (set)
      record[dstByte] |= mask;
    else
      record[dstByte] &= static_cast<std::uint8_t>(~mask);
  }
}

void MoveCollectedBytes(std::uint8_t* record, std::uint32_t recordSize) {
  if (!record || recordSize < rec::kCollectedHome + rec::kCollectedLength) return;
  // The bytes must be moved before their old place is zeroed.
  std::memmove(record + rec::kCollectedHome, record + rec::kCollected, rec::kCollectedLength);
  std::memset(record + rec::kCollected, 0, rec::kCollectedLength);
}

std::uint32_t RtsReplyLength(const BlockView& v) { return ReplyLengthOf(v, ofs::RtsScriptOffset); }
std::uint32_t StatusReplyLength(const BlockView& v) { return ReplyLengthOf(v, ofs::StatusScriptOffset); }

// The start comes from the header and the length from the script, so a script outside the view
// gives size 0.
Area RtsReplyArea(const BlockView& v) { return Cut(v, v.U16(ofs::RtsReplyOffset), RtsReplyLength(v)); }
Area StatusReplyArea(const BlockView& v) { return Cut(v, v.U16(ofs::StatusReplyOffset), StatusReplyLength(v)); }

Area ExtDataArea(const BlockView& v) { return Cut(v, v.U16(ofs::ExtAreaOffset), v.U16(ofs::ExtAreaLength)); }

}  // namespace kav
