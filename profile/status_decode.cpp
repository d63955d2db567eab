// The status decoder behind KavLoifStatus.h: a profile's meanings applied to
// a caller's status record. Both come from outside (the record from shared
// memory that other processes write), so every read is checked against the
// length given, and a meanings string that does not parse to its end gives
// "unknown" as a whole rather than half a decoding.
//
// Freestanding C++: no standard library beyond <cstdint>, no exceptions, so
// that a C program links it without a C++ runtime.
#include <cstdint>

#include "KavLoifStatus.h"
#include "commem/reply_match.h"
#include "meanings_format.h"

// Here the name is the first issue's symbol, defined below for the objects
// compiled against that header.
#undef KavDecodeStatus

namespace {

namespace km = kav::meanings;

class Reader {
 public:
  Reader(const std::uint8_t* p, std::uint32_t n) : p_(p), n_(n) {}
  bool U8(std::uint8_t& v) {
    if (at_ + 1 > n_) return ok_ = false;
    v = p_[at_++];
    return true;
  }
  bool U16(std::uint16_t& v) {
    if (at_ + 2 > n_) return ok_ = false;
    v = static_cast<std::uint16_t>(p_[at_] | (p_[at_ + 1] << 8));
    at_ += 2;
    return true;
  }
  bool Skip(std::uint32_t count) {
    if (count > n_ - at_) return ok_ = false;
    at_ += count;
    return true;
  }
  bool Ok() const { return ok_; }
  std::uint32_t At() const { return at_; }

 private:
  const std::uint8_t* p_;
  std::uint32_t n_;
  std::uint32_t at_ = 0;
  bool ok_ = true;
};

// A meaning tests a byte that the record holds, so only the storing types
// apply; the compiler writes no other, and a test it cannot run never holds.
bool Matches(std::uint8_t type, std::uint8_t a, std::uint8_t b, std::uint8_t x) {
  return type <= kav::MATCH_AND_MASK && kav::ReplyByteMatches(type, a, b, x);
}

// What one report's meanings say, kind by kind: declared, and held.
struct Tally {
  bool declared[km::kMeaningKindCount] = {};
  bool holds[km::kMeaningKindCount] = {};
};

struct Record {
  const std::uint8_t* bytes;
  std::uint32_t size;
};

// Reads the alternatives of one report; `present` when one of them holds.
bool ReadPresence(Reader& r, const Record& rec, bool& present) {
  std::uint8_t alternatives = 0;
  if (!r.U8(alternatives)) return false;
  for (std::uint8_t k = 0; k < alternatives; ++k) {
    std::uint8_t origin = 0, tests = 0;
    if (!r.U8(origin) || !r.U8(tests)) return false;
    bool all = tests > 0;
    for (std::uint8_t t = 0; t < tests; ++t) {
      std::uint16_t index = 0;
      std::uint8_t type = 0, a = 0, b = 0;
      if (!r.U16(index) || !r.U8(type) || !r.U8(a) || !r.U8(b)) return false;
      all = all && index < rec.size && Matches(type, a, b, rec.bytes[index]);
    }
    present = present || all;
  }
  return true;
}

bool ReadMeanings(Reader& r, const Record& rec, Tally& tally) {
  std::uint8_t count = 0;
  if (!r.U8(count)) return false;
  for (std::uint8_t k = 0; k < count; ++k) {
    std::uint8_t kind = 0, bit = 0;
    std::uint16_t index = 0;
    if (!r.U8(kind) || !r.U16(index) || !r.U8(bit)) return false;
    // A kind from a newer profile, or a byte this record does not have, says nothing.
    if (kind == 0 || kind >= km::kMeaningKindCount || index >= rec.size || (bit & 0x7F) > 7) continue;
    const bool set = (rec.bytes[index] >> (bit & 7)) & 1;
    tally.declared[kind] = true;
    if (set != ((bit & km::kBitIsZero) != 0)) tally.holds[kind] = true;
  }
  return true;
}

int YesNo(const Tally& t, km::MeaningKind k) {
  const auto i = static_cast<std::uint8_t>(k);
  return !t.declared[i] ? KAV_UNKNOWN : t.holds[i] ? KAV_YES : KAV_NO;
}

bool Declared(const Tally& t, km::MeaningKind k) { return t.declared[static_cast<std::uint8_t>(k)]; }
bool Holds(const Tally& t, km::MeaningKind k) { return t.holds[static_cast<std::uint8_t>(k)]; }

void Fill(const Tally& t, int report, KavStatus& out) {
  using K = km::MeaningKind;
  out.report = report;
  const int offLine = YesNo(t, K::OffLine);
  out.online = offLine == KAV_UNKNOWN ? KAV_UNKNOWN : offLine == KAV_YES ? KAV_NO : KAV_YES;
  out.coverOpen = YesNo(t, K::CoverOpen);
  out.drawerOpen = YesNo(t, K::DrawerOpen);
  if (Declared(t, K::PaperOut) || Declared(t, K::PaperNearEnd))
    out.paper = Holds(t, K::PaperOut) ? KAV_PAPER_OUT : Holds(t, K::PaperNearEnd) ? KAV_PAPER_NEAR_END : KAV_PAPER_OK;
  if (Declared(t, K::ErrorRecoverable) || Declared(t, K::ErrorUnrecoverable) || Declared(t, K::ErrorAutoRecoverable))
    out.error = Holds(t, K::ErrorUnrecoverable)     ? KAV_ERROR_UNRECOVERABLE
                : Holds(t, K::ErrorAutoRecoverable) ? KAV_ERROR_AUTO_RECOVERABLE
                : Holds(t, K::ErrorRecoverable)     ? KAV_ERROR_RECOVERABLE
                                                    : KAV_ERROR_NONE;
}

void Clear(KavStatus& out, const Record& rec) {
  const unsigned size = out.size;
  out = KavStatus{};
  out.size = size;
  out.online = out.coverOpen = out.paper = out.error = out.drawerOpen = KAV_UNKNOWN;
  out.notice = KAV_NO;
  out.ageMs = KAV_AGE_UNKNOWN;
  // The notice bit is the library's own, whatever the profile.
  if (rec.bytes && rec.size > 0) out.notice = (rec.bytes[0] & 0x02) ? KAV_YES : KAV_NO;
}

}  // namespace

extern "C" int KavDecodeStatus2(const unsigned char* meanings, unsigned int meaningsLength, const void* record,
                                unsigned int recordSize, KavStatus* out) {
  if (!out || out->size < sizeof(KavStatus)) return KAV_DECODE_BAD_ARGUMENT;
  const Record rec{static_cast<const std::uint8_t*>(record), record ? recordSize : 0};
  Clear(*out, rec);
  if (!record || recordSize == 0) return KAV_DECODE_BAD_ARGUMENT;
  if (!meanings || meaningsLength < km::kHeaderSize) return KAV_DECODE_NO_MEANINGS;

  Reader r(meanings, meaningsLength);
  std::uint8_t magic[3] = {}, version = 0, reports = 0;
  std::uint16_t length = 0;
  r.U8(magic[0]);
  r.U8(magic[1]);
  r.U8(magic[2]);
  r.U8(version);
  r.U16(length);
  r.U8(reports);
  if (magic[0] != km::kMagic[0] || magic[1] != km::kMagic[1] || magic[2] != km::kMagic[2] ||
      version != km::kVersion || length > meaningsLength || length < km::kHeaderSize)
    return KAV_DECODE_NO_MEANINGS;
  r = Reader(meanings, length);
  r.Skip(km::kHeaderSize);

  // Every report is read, so that a string that does not parse to its end is refused as a whole.
  Tally tallies[2];
  bool present[2] = {}, seen[2] = {};
  for (std::uint8_t k = 0; k < reports; ++k) {
    std::uint8_t kind = 0;
    bool here = false;
    Tally t;
    if (!r.U8(kind) || !ReadPresence(r, rec, here) || !ReadMeanings(r, rec, t)) return KAV_DECODE_NO_MEANINGS;
    const int slot = kind == static_cast<std::uint8_t>(km::ReportKind::Automatic)  ? 0
                     : kind == static_cast<std::uint8_t>(km::ReportKind::RealTime) ? 1
                                                                                   : -1;
    if (slot < 0 || seen[slot]) continue;  // a newer kind, or a second report of one kind
    seen[slot] = true;
    present[slot] = here;
    tallies[slot] = t;
  }
  if (r.At() != length) return KAV_DECODE_NO_MEANINGS;
  if (present[0]) Fill(tallies[0], KAV_REPORT_AUTOMATIC, *out);
  else if (present[1]) Fill(tallies[1], KAV_REPORT_REAL_TIME, *out);
  else return KAV_DECODE_NO_REPORT;
  return KAV_DECODED;
}

// The first issue of the header: 0 unknown, then each value one above
// today's (1 no, 2 yes; paper ok 1; no error 1). Its objects call this name.
extern "C" int KavDecodeStatus(const unsigned char* meanings, unsigned int meaningsLength, const void* record,
                               unsigned int recordSize, KavStatus* out) {
  const int result = KavDecodeStatus2(meanings, meaningsLength, record, recordSize, out);
  if (!out || out->size < sizeof(KavStatus)) return result;
  int* const fields[] = {&out->online, &out->coverOpen, &out->paper, &out->error, &out->drawerOpen, &out->notice};
  for (int* field : fields) *field = *field < 0 ? 0 : *field + 1;
  return result;
}
