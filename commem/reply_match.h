// How a script's reply entry tests a received byte: the entry's three bytes
// (type, A, B) and the one rule that decides a match. The in-process
// interpreter, the monitor's status reader, the profile compiler and the
// status decoder all ask this rule, so that a profile's explanation and the
// library never disagree. Header only, plain C++ on <cstdint>, so that the
// freestanding status decoder includes it too.
#pragma once

#include <cstdint>

namespace kav {

enum MatchType : std::uint8_t {
  MATCH_EQUAL = 0,      // b == A
  MATCH_NOT_EQUAL = 1,  // b != A
  MATCH_OR_MASK = 2,    // (b | A) == B
  MATCH_AND_MASK = 3,   // (b & A) == B
  MATCH_TEXT = 4,       // (b & A) == B; the status reader: b starts a zero-terminated text
  MATCH_SKIP = 5,       // (b & A) == B; the status reader: accepted, not stored
  MATCH_SCANNER = 6,    // (b & A) == B; the status reader: a scanner-data marker
};
inline constexpr std::uint8_t kMatchTypes = 7;  // any other type never matches

constexpr bool ReplyByteMatches(std::uint8_t type, std::uint8_t a, std::uint8_t b, std::uint8_t received) {
  switch (type) {
    case MATCH_EQUAL: return received == a;
    case MATCH_NOT_EQUAL: return received != a;
    case MATCH_OR_MASK: return static_cast<std::uint8_t>(received | a) == b;
    case MATCH_AND_MASK:
    case MATCH_TEXT:
    case MATCH_SKIP:
    case MATCH_SCANNER: return static_cast<std::uint8_t>(received & a) == b;
    default: return false;
  }
}

}  // namespace kav
