// VQLDecodeStatus in the real DLL: found by its undecorated name, called as
// cdecl, and field for field what the static decoder says of the same
// records, with the caller's struct honoured by its size.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "KavLoif.h"
#include "KavLoifProfile.h"
#include "support.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A 611-byte record with `head` from offset 0 and an automatic status `at4` from offset 4.
Bytes Record(Bytes head, Bytes at4) {
  Bytes r(611, 0);
  std::copy(head.begin(), head.end(), r.begin());
  std::copy(at4.begin(), at4.end(), r.begin() + 4);
  return r;
}

TEST(DecodeExport, TheDllDecodesAsTheStaticDecoder) {
  HMODULE dll = LoadLibraryA((systest::HereDir() + "KavLoif.dll").c_str());
  ASSERT_NE(dll, nullptr);
  const auto decode = systest::Export<decltype(&VQLDecodeStatus)>(dll, "VQLDecodeStatus");
  ASSERT_NE(decode, nullptr);
  kav::profile::Compiled c;
  ASSERT_TRUE(kav::profile::ModelPrinter(c));
  const Bytes& m = c.meanings;
  const auto ml = static_cast<unsigned>(m.size());
  const Bytes records[] = {
      Record({}, {}),                   // never filled
      Record({}, {0x10, 0, 0, 0}),      // all well
      Record({}, {0x38, 0, 0, 0}),      // cover open
      Record({0x02}, {0x18, 0x20, 0x0C, 0}),  // paper out, notice
      Record({0x08, 0x02}, {}),         // the real-time status of the opening only
  };
  for (const Bytes& r : records) {
    KavStatus want{};
    want.size = sizeof want;
    const int wantResult = KavDecodeStatus(m.data(), ml, r.data(), 611, &want);
    VQL_STATUS_FIELDS got;
    std::memset(&got, 0x5A, sizeof got);
    got.size = sizeof got;
    EXPECT_EQ(decode(m.data(), ml, r.data(), 611, &got), wantResult);
    EXPECT_EQ(got.version, unsigned{VQL_STATUS_FIELDS_VERSION});
    EXPECT_EQ((std::vector<int>{got.report, got.online, got.coverOpen, got.paper, got.error, got.drawerOpen,
                                got.notice}),
              (std::vector<int>{want.report, want.online, want.coverOpen, want.paper, want.error, want.drawerOpen,
                                want.notice}));
  }
  VQL_STATUS_FIELDS shorter;
  std::memset(&shorter, 0x5A, sizeof shorter);
  shorter.size = sizeof shorter - 4;
  EXPECT_EQ(decode(m.data(), ml, records[1].data(), 611, &shorter), KAV_DECODE_BAD_ARGUMENT);
  EXPECT_EQ(shorter.version, 0x5A5A5A5Au) << "nothing written";
  FreeLibrary(dll);
}

}  // namespace
