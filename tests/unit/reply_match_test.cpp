// The reply-match rule (commem/reply_match.h) and the two places that expose
// it: the interpreter's MatchReplyByte over an entry's bytes and the profile
// library's Matches, which explains and checks profiles. A profile that the
// explainer says matches must match in the library, so both are held to the
// same rule for every type and every received byte.
#include <gtest/gtest.h>

#include <cstdint>

#include "KavLoifProfile.h"
#include "commem/reply_match.h"
#include "engine/script.h"

namespace {

TEST(ReplyMatch, EachTypeTestsTheByteByItsOwnRule) {
  struct Case {
    const char* name;
    std::uint8_t type, a, b, received;
    bool match;
  };
  const Case cases[] = {
      {"equal: the byte itself", kav::MATCH_EQUAL, 0x90, 0x00, 0x90, true},
      {"equal: any other byte", kav::MATCH_EQUAL, 0x90, 0x00, 0x91, false},
      {"equal: B plays no part", kav::MATCH_EQUAL, 0x90, 0x55, 0x90, true},
      {"not-equal: the byte itself", kav::MATCH_NOT_EQUAL, 0x90, 0x00, 0x90, false},
      {"not-equal: any other byte", kav::MATCH_NOT_EQUAL, 0x90, 0x00, 0x10, true},
      {"or-mask: the bits outside A", kav::MATCH_OR_MASK, 0x0F, 0x1F, 0x10, true},
      {"or-mask: A's bits are free", kav::MATCH_OR_MASK, 0x0F, 0x1F, 0x1F, true},
      {"or-mask: a bit of B missing", kav::MATCH_OR_MASK, 0x0F, 0x1F, 0x0F, false},
      {"or-mask: a bit beyond B", kav::MATCH_OR_MASK, 0x0F, 0x1F, 0x30, false},
      {"and-mask: A's bits as B", kav::MATCH_AND_MASK, 0x93, 0x12, 0x16, true},
      {"and-mask: a bit of A differs", kav::MATCH_AND_MASK, 0x93, 0x12, 0x17, false},
      {"text: as and-mask", kav::MATCH_TEXT, 0x93, 0x12, 0x16, true},
      {"skip: as and-mask", kav::MATCH_SKIP, 0xFF, 0x5F, 0x5F, true},
      {"scanner: as and-mask", kav::MATCH_SCANNER, 0xFF, 0x37, 0x36, false},
      {"first unknown type", 7, 0x00, 0x00, 0x00, false},
      {"last unknown type", 255, 0xFF, 0xFF, 0xFF, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kav::ReplyByteMatches(c.type, c.a, c.b, c.received), c.match);
  }
}

TEST(ReplyMatch, TheInterpreterAndTheProfileLibraryAgreeOnEveryByte) {
  const std::uint8_t operands[][2] = {{0x00, 0x00}, {0x90, 0x00}, {0x0F, 0x1F}, {0x93, 0x12}, {0xFF, 0x37}};
  for (int type = 0; type < 10; ++type) {
    for (const auto& ab : operands) {
      const std::uint8_t entry[3] = {static_cast<std::uint8_t>(type), ab[0], ab[1]};
      for (int x = 0; x < 256; ++x) {
        const auto b = static_cast<std::uint8_t>(x);
        const bool rule = kav::ReplyByteMatches(entry[0], ab[0], ab[1], b);
        ASSERT_EQ(kav::MatchReplyByte(b, entry), rule ? 1 : 0) << type << " " << x;
        ASSERT_EQ(kav::profile::Matches(entry[0], ab[0], ab[1], b), rule) << type << " " << x;
      }
    }
  }
  EXPECT_EQ(kav::profile::kMatchTypeCount, kav::kMatchTypes);
}

}  // namespace
