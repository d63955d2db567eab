// From byte strings, and from a live block, back to a profile. The bytes may
// come from anyone (another process's block): nothing here reads past what
// it is given, and whatever a profile cannot write down goes into the notes.
#include <cstring>
#include <string>

#include "KavLoifProfile.h"
#include "commem/block_layout.h"
#include "meanings.h"

namespace kav::profile {
namespace {

std::string N(std::size_t v) { return std::to_string(v); }

// Once one remark clears exact, no later call sets it back. Pass false for inexact when the remark
// does not bear on rebuilding the same bytes.
void Note(DecodeNotes& n, std::string line, bool inexact = true) {
  n.lines.push_back(std::move(line));
  if (inexact) n.exact = false;
}

// Walks the bytes with a cursor: length, reply length, step count, then per step a command length,
// the command, an entry count, three bytes per entry and a destination. For 0B 04 01 02 10 20 01
// 00 05 00 00 the command is 10 20, the one entry is 00 05 00, the destination is 00, and the
// cursor ends at 11, the declared length. A broken step ends the walk, but the steps before it are
// kept.
Script DecodeScript(ScriptKind k, const std::vector<std::uint8_t>& v, DecodeNotes& notes) {
  Script s;
  const char* name = SectionName(k);
  if (v.empty()) {
    if (k != ScriptKind::Cancel) Note(notes, std::string("the ") + name + " script is missing");
    return s;
  }
  s.present = true;
  const std::size_t declared = v[0];
  // The smaller of the declared and the real length bounds every later read, so a length byte that
  // is too large cannot lead past the vector.
  const std::size_t use = declared < v.size() ? declared : v.size();
  if (declared > v.size())
    Note(notes, std::string("the ") + name + " script says it is " + N(declared) + " bytes, but only " + N(v.size()) +
                    " are there to read");
  if (declared < v.size())
    Note(notes, std::string("the ") + name + " script says it is " + N(declared) + " bytes: the " +
                    N(v.size() - declared) + " behind them are not part of it");
  // Below three bytes v[2] may not exist or is not part of the script. The script still counts as
  // present, with no steps.
  if (use < 3) {
    s.replyLength = use > 1 ? v[1] : 0;
    Note(notes, std::string("the ") + name + " script is only " + N(use) +
                    " byte(s) long: it holds no step count, so it runs no step");
    return s;
  }
  s.replyLength = v[1];
  const std::size_t count = v[2];
  std::size_t p = 3;
  for (std::size_t k2 = 0; k2 < count; ++k2) {
    std::size_t q = p;
    Step st;
    if (q >= use) {
      Note(notes, std::string("the ") + name + " script says it has " + N(count) + " steps, but its " + N(use) +
                      " bytes end after " + N(k2));
      return s;
    }
    const std::size_t l = v[q++];
    // The test is >= because the entry count must still follow the command. With use 11 and q 4, a
    // command of 7 bytes ends at 11 and leaves no byte for the count.
    if (q + l >= use) {
      Note(notes, std::string("step ") + N(k2 + 1) + " of the " + name + " script runs past its " + N(use) +
                      " bytes: the library runs neither it nor the " + N(count - k2 - 1) + " step(s) behind it");
      return s;
    }
    st.command.assign(v.begin() + static_cast<std::ptrdiff_t>(q), v.begin() + static_cast<std::ptrdiff_t>(q + l));
    q += l;
    const std::size_t n = v[q++];
    // Same bound for the entries: one byte must remain behind them for the destination.
    if (q + 3 * n >= use) {
      Note(notes, std::string("step ") + N(k2 + 1) + " of the " + name + " script runs past its " + N(use) +
                      " bytes: the library runs neither it nor the " + N(count - k2 - 1) + " step(s) behind it");
      return s;
    }
    for (std::size_t i = 0; i < n; ++i, q += 3) st.entries.push_back(Entry{v[q], v[q + 1], v[q + 2], {}, {}});
    st.destination = v[q++];
    s.steps.push_back(std::move(st));
    p = q;
  }
  // Reached only when all counted steps were read whole. The early returns above leave trailing
  // empty.
  s.trailing.assign(v.begin() + static_cast<std::ptrdiff_t>(p), v.begin() + static_cast<std::ptrdiff_t>(use));
  return s;
}

BitMap DecodeBitMap(const std::vector<std::uint8_t>& v, DecodeNotes& notes) {
  BitMap m;
  if (v.empty()) {
    Note(notes, "the bitmap is missing");
    return m;
  }
  m.present = true;
  const std::size_t declared = v[0];
  const std::size_t use = declared < v.size() ? declared : v.size();
  // Must come before the even-length test below: 0 is even, and v[use - 1] would then index far
  // outside the vector.
  if (use == 0) {
    Note(notes, "the bitmap's length byte is 0: it holds no pair");
    return m;
  }
  if (declared > v.size())
    Note(notes, "the bitmap says it is " + N(declared) + " bytes, but only " + N(v.size()) + " are there to read");
  if (declared < v.size())
    Note(notes, "the bitmap says it is " + N(declared) + " bytes: the " + N(v.size() - declared) +
                    " behind them are not part of it");
  // The length byte counts itself, so whole pairs give an odd length. With use 6, pairs start at 1
  // and 3, and byte 5 is left over as trailing.
  for (std::size_t i = 1; i + 1 < use; i += 2) m.pairs.push_back(BitPair{v[i], v[i + 1], {}});
  if (use % 2 == 0) m.trailing = v[use - 1];
  return m;
}

// Low byte first: 34 12 gives 0x1234. The caller must make sure that at + 1 is inside the view.
std::uint16_t U16(const std::uint8_t* b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

// The bytes of an area as this process may read them: from `offset`, `length`
// long, cut at the end of the view.
std::vector<std::uint8_t> AreaAt(const std::uint8_t* view, std::size_t size, std::size_t offset, std::size_t length) {
  // This test comes first because size - offset would wrap around for an offset beyond the end.
  if (offset >= size) return {};
  const std::size_t n = length < size - offset ? length : size - offset;
  return std::vector<std::uint8_t>(view + offset, view + offset + n);
}

// A script as the library reads it: its byte 0 long, cut at the view.
std::vector<std::uint8_t> ScriptIn(const std::uint8_t* view, std::size_t size, std::size_t offset, const char* name,
                                   DecodeNotes& notes) {
  if (offset >= size) {
    Note(notes, std::string("the ") + name + " offset " + N(offset) + " lies outside the " + N(size) +
                    " bytes mapped");
    return {};
  }
  if (offset < kHeaderSize)
    Note(notes, std::string("the ") + name + " offset " + N(offset) + " points into the header", false);
  // A zero length yields an empty vector, which the decoders later treat as missing. For the
  // cancel script this note is the only trace, since DecodeScript accepts its absence silently.
  if (view[offset] == 0) Note(notes, std::string("the ") + name + "'s length byte is 0");
  return AreaAt(view, size, offset, view[offset]);
}

}  // namespace

Profile Decode(const Compiled& c, DecodeNotes& notes) {
  Profile p;
  p.monitorInterval = c.monitorInterval;
  p.extAreaLength = c.extAreaLength;
  // Left unset at the default value, so Explain writes no read-wait-timeout line for it.
  if (c.readWaitTimeout != kDefaultReadWaitTimeout) p.readWaitTimeout = c.readWaitTimeout;
  if (!c.tag.empty()) p.tag = c.tag;
  for (ScriptKind k : {ScriptKind::RealTimeStatus, ScriptKind::Status, ScriptKind::Prelude, ScriptKind::Cancel})
    p.Get(k) = DecodeScript(k, c.Get(k), notes);
  p.bitMap = DecodeBitMap(c.bitMap, notes);
  DecodeMeanings(c.meanings, p, notes);
  return p;
}

// Fails only when there is no view or it is shorter than the header. Other defects become notes,
// and whatever lies within the mapped size is still copied out.
bool DecodeBlock(const std::uint8_t* view, std::size_t size, BlockImage& out, DecodeNotes& notes) {
  out = BlockImage{};
  out.mappedSize = size;
  if (!view || size < kHeaderSize) {
    Note(notes, "only " + N(size) + " bytes are mapped: not even the " + N(kHeaderSize) + "-byte header");
    return false;
  }
  for (std::size_t i = 0; i < sizeof out.version - 1; ++i) {
    // Bytes from 0x80 up become '?' whether char is signed or not: they are either negative or
    // above 0x7E.
    const char ch = static_cast<char>(view[VQL_OFS_VERSION + i]);
    out.version[i] = (ch >= 0x20 && ch <= 0x7E) ? ch : '?';
  }
  out.blockSize = U16(view, VQL_OFS_BLOCK_SIZE);
  out.requestFlags = U16(view, VQL_OFS_REQUEST_FLAGS);
  out.stateFlags = U16(view, VQL_OFS_STATE_FLAGS);
  out.monitorInterval = U16(view, VQL_OFS_MONITOR_INTERVAL);
  out.rtsReplyOffset = U16(view, VQL_OFS_RTS_REPLY_OFFSET);
  out.rtsScriptOffset = U16(view, VQL_OFS_RTS_SCRIPT_OFFSET);
  out.statusReplyOffset = U16(view, VQL_OFS_STATUS_REPLY_OFFSET);
  out.statusScriptOffset = U16(view, VQL_OFS_STATUS_SCRIPT_OFFSET);
  out.preludeOffset = U16(view, VQL_OFS_PRELUDE_SCRIPT_OFFSET);
  out.bitMapOffset = U16(view, VQL_OFS_BITMAP_OFFSET);
  out.cancelOffset = U16(view, VQL_OFS_CANCEL_SCRIPT_OFFSET);
  out.extAreaOffset = U16(view, VQL_OFS_EXT_AREA_OFFSET);
  out.readWaitTimeout = U16(view, VQL_OFS_READ_WAIT_TIMEOUT);
  out.extAreaLength = U16(view, VQL_OFS_EXT_AREA_LENGTH);
  if (std::memcmp(out.version, kav::kBlockVersion, sizeof kav::ComMemHeader::Version) != 0)
    Note(notes, std::string("the version is '") + out.version + "', not '" + kav::kBlockVersion + "'", false);
  if (out.blockSize > size)
    Note(notes, "the header says " + N(out.blockSize) + " bytes, but only " + N(size) + " are mapped", false);

  Compiled& c = out.scripts;
  c.monitorInterval = out.monitorInterval;
  c.readWaitTimeout = out.readWaitTimeout;
  c.extAreaLength = out.extAreaLength;
  c.realTimeStatus = ScriptIn(view, size, out.rtsScriptOffset, "real-time status script", notes);
  c.status = ScriptIn(view, size, out.statusScriptOffset, "status script", notes);
  c.prelude = ScriptIn(view, size, out.preludeOffset, "prelude script", notes);
  c.bitMap = ScriptIn(view, size, out.bitMapOffset, "bitmap", notes);
  // Only the cancel script has 0 as a sign for "none". A 0 in the other script offsets is followed
  // into the header and noted.
  if (out.cancelOffset != 0) {
    c.cancel = ScriptIn(view, size, out.cancelOffset, "cancel script", notes);
  }
  // The header gives only the offset of a reply area. Its length is byte 1 of the matching script,
  // so the scripts must be copied first.
  out.rtsReply = AreaAt(view, size, out.rtsReplyOffset, c.realTimeStatus.size() > 1 ? c.realTimeStatus[1] : 0);
  out.statusReply = AreaAt(view, size, out.statusReplyOffset, c.status.size() > 1 ? c.status[1] : 0);
  out.extArea = AreaAt(view, size, out.extAreaOffset, out.extAreaLength);
  return true;
}

}  // namespace kav::profile
