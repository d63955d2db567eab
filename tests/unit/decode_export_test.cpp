// VQLDecodeStatus, the decoder as an export of the DLL: field for field what
// KavDecodeStatus says of the same record, and the caller's versioned struct
// honoured (too small: refused and left alone; a newer, larger one: its tail
// left alone, the version written).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "KavLoif.h"
#include "KavLoifProfile.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes StockMeanings() {
  kav::profile::Compiled c;
  EXPECT_TRUE(kav::profile::ModelPrinter(c));
  return c.meanings;
}

// A 611-byte record with `head` from offset 0 and `at4` from offset 4.
Bytes Record(Bytes head, Bytes at4 = {}) {
  Bytes r(611, 0);
  std::copy(head.begin(), head.end(), r.begin());
  std::copy(at4.begin(), at4.end(), r.begin() + 4);
  return r;
}

TEST(DecodeExport, EveryFieldIsTheStaticDecodersField) {
  struct Case {
    const char* name;
    Bytes meanings;
    Bytes record;
  };
  const Bytes m = StockMeanings();
  // Each case sets other fields, so that a field copied into its neighbour's place shows.
  const Case cases[] = {
      {"never filled", m, Record({})},
      {"all well", m, Record({}, {0x10, 0, 0, 0})},
      {"cover open", m, Record({}, {0x38, 0, 0, 0})},
      {"paper out", m, Record({}, {0x18, 0x20, 0x0C, 0})},
      {"paper near end, notice", m, Record({0x02}, {0x10, 0, 0x03, 0})},
      {"error", m, Record({}, {0x18, 0x40, 0, 0})},
      {"real-time status only", m, Record({0x08, 0x02})},
      {"no meanings", {}, Record({0x02}, {0x10, 0, 0, 0})},
      {"no record", m, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KavStatus want{};
    want.size = sizeof want;
    const unsigned char* meanings = c.meanings.empty() ? nullptr : c.meanings.data();
    const void* record = c.record.empty() ? nullptr : c.record.data();
    const auto ml = static_cast<unsigned>(c.meanings.size()), rl = static_cast<unsigned>(c.record.size());
    const int wantResult = KavDecodeStatus(meanings, ml, record, rl, &want);

    VQL_STATUS_FIELDS got;
    std::memset(&got, 0x5A, sizeof got);
    got.size = sizeof got;
    EXPECT_EQ(VQLDecodeStatus(meanings, ml, record, rl, &got), wantResult);
    EXPECT_EQ(got.size, sizeof got);
    EXPECT_EQ(got.version, unsigned{VQL_STATUS_FIELDS_VERSION});
    EXPECT_EQ(got.report, want.report);
    EXPECT_EQ(got.online, want.online);
    EXPECT_EQ(got.coverOpen, want.coverOpen);
    EXPECT_EQ(got.paper, want.paper);
    EXPECT_EQ(got.error, want.error);
    EXPECT_EQ(got.drawerOpen, want.drawerOpen);
    EXPECT_EQ(got.notice, want.notice);
    EXPECT_EQ(got.ageMs, want.ageMs);
  }
}

TEST(DecodeExport, TheCallersStructIsHonouredBySize) {
  const Bytes m = StockMeanings();
  const Bytes record = Record({}, {0x38, 0, 0, 0});
  // A caller's struct with room for fields of a later version behind this one's.
  struct Longer {
    VQL_STATUS_FIELDS fields;
    unsigned char later[16];
  };
  struct Case {
    const char* name;
    unsigned size;
    int result;
    bool written;
  };
  const Case cases[] = {
      {"this version's size", sizeof(VQL_STATUS_FIELDS), KAV_DECODED, true},
      {"a newer, larger struct", sizeof(Longer), KAV_DECODED, true},
      {"one byte short", sizeof(VQL_STATUS_FIELDS) - 1, KAV_DECODE_BAD_ARGUMENT, false},
      {"size not set", 0, KAV_DECODE_BAD_ARGUMENT, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Longer out;
    std::memset(&out, 0x5A, sizeof out);
    out.fields.size = c.size;
    EXPECT_EQ(VQLDecodeStatus(m.data(), static_cast<unsigned>(m.size()), record.data(), 611, &out.fields), c.result);
    EXPECT_EQ(out.fields.size, c.size) << "the caller's size stays";
    for (unsigned char b : out.later) ASSERT_EQ(b, 0x5A) << "nothing past this version's fields";
    if (c.written) {
      EXPECT_EQ(out.fields.version, unsigned{VQL_STATUS_FIELDS_VERSION});
      EXPECT_EQ(out.fields.coverOpen, KAV_YES);
    } else {
      EXPECT_EQ(out.fields.version, 0x5A5A5A5Au) << "nothing written";
    }
  }
  EXPECT_EQ(VQLDecodeStatus(m.data(), static_cast<unsigned>(m.size()), record.data(), 611, nullptr),
            KAV_DECODE_BAD_ARGUMENT);
}

}  // namespace
