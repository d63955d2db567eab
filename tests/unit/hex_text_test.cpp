// Bytes as hex text and back (base/hex_text.h), as the monitor's log, the
// tools and the printer simulator write and read them.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/hex_text.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(HexText, WritesUpperCasePairs) {
  struct Case {
    const char* name;
    Bytes bytes;
    kav::HexGap gap;
    std::string want;
  };
  const Case cases[] = {
      {"nothing", {}, kav::HexGap::Space, ""},
      {"one byte has no gap", {0x0A}, kav::HexGap::Space, "0A"},
      {"packed", {0x10, 0x04, 0x01, 0xFF}, kav::HexGap::None, "100401FF"},
      {"spaced", {0x10, 0x04, 0x01, 0xFF}, kav::HexGap::Space, "10 04 01 FF"},
      {"every nibble value", {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}, kav::HexGap::None, "0123456789ABCDEF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kav::HexText(c.bytes.data(), c.bytes.size(), c.gap), c.want);
  }
  EXPECT_EQ(kav::HexText(std::string("\x37\x00\xFF", 3)), "3700FF");
}

TEST(HexText, ReadsPairsWithOrWithoutSeparators) {
  struct Case {
    const char* text;
    bool ok;
    Bytes want;  // what was appended (up to the fault when not ok)
  };
  const Case cases[] = {
      {"", true, {}},
      {"1D6102", true, {0x1D, 0x61, 0x02}},
      {"1d 61,02:ff.0A", true, {0x1D, 0x61, 0x02, 0xFF, 0x0A}},
      {" ,:. ", true, {}},
      {"1D6", false, {0x1D}},       // a broken pair
      {"1D 6 1", false, {0x1D}},    // a pair split by a separator
      {"1G", false, {}},            // not a digit
      {"10-04", false, {0x10}},     // not a separator
      {"0x10", false, {}},          // no prefix
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Bytes out{0x99};  // appended to, never replaced
    EXPECT_EQ(kav::AppendHexBytes(c.text, out), c.ok);
    Bytes want{0x99};
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(out, want);
  }
}

TEST(HexText, ReadsBackWhatItWrites) {
  Bytes all(256);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i);
  for (kav::HexGap gap : {kav::HexGap::None, kav::HexGap::Space}) {
    Bytes back;
    EXPECT_TRUE(kav::AppendHexBytes(kav::HexText(all.data(), all.size(), gap), back));
    EXPECT_EQ(back, all);
  }
}

// The buffer form fills exactly the digits it reports, with no terminator,
// so that the trace writer can put its own behind them; the single byte is
// the same pair that every longer text is made of.
TEST(HexText, WritesIntoABufferNoFurtherThanItsLength) {
  struct Case {
    const char* name;
    Bytes bytes;
    kav::HexGap gap;
    std::string want;
  };
  const Case cases[] = {
      {"nothing", {}, kav::HexGap::Space, ""},
      {"one byte, spaced", {0xA5}, kav::HexGap::Space, "A5"},
      {"packed", {0x1B, 0x40, 0x0A}, kav::HexGap::None, "1B400A"},
      {"spaced", {0x1B, 0x40, 0x0A}, kav::HexGap::Space, "1B 40 0A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string buffer(16, '#');
    const std::size_t n = kav::WriteHexText(c.bytes.data(), c.bytes.size(), buffer.data(), c.gap);
    EXPECT_EQ(buffer.substr(0, n), c.want);
    EXPECT_EQ(buffer.substr(n), std::string(16 - n, '#'));
    EXPECT_EQ(kav::HexText(c.bytes, c.gap), c.want);
  }
  for (int b = 0; b < 256; ++b) {
    const auto byte = static_cast<std::uint8_t>(b);
    ASSERT_EQ(kav::HexByte(byte), kav::HexText(&byte, 1));
  }
  EXPECT_EQ(kav::HexByte(0x0A), "0A");
}

}  // namespace
