// Bytes as hex text and back: how the monitor's log, the tools and the test
// programs spell the bytes of the line, in one place. Header only and plain
// C++, so that the native programs of the tests (the printer simulator) use
// it as well as the Windows builds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kav {

enum class HexGap { None, Space };  // "0A1B" or "0A 1B"

inline std::string HexText(const std::uint8_t* bytes, std::size_t count, HexGap gap = HexGap::None) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string s;
  s.reserve(3 * count);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0 && gap == HexGap::Space) s += ' ';
    s += kDigits[bytes[i] >> 4];
    s += kDigits[bytes[i] & 15];
  }
  return s;
}

inline std::string HexText(std::string_view bytes, HexGap gap = HexGap::None) {
  return HexText(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), gap);
}

// The value of a hex digit of either case, or -1.
inline int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends the bytes that `text` spells as pairs of hex digits; a space, ',',
// ':' or '.' may stand between the pairs. False when a pair is broken or a
// character is neither a digit nor a separator (`out` then holds the bytes
// before it).
inline bool AppendHexBytes(std::string_view text, std::vector<std::uint8_t>& out) {
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == ' ' || c == ',' || c == ':' || c == '.') {
      ++i;
      continue;
    }
    if (i + 1 >= text.size()) return false;
    const int high = HexDigit(c), low = HexDigit(text[i + 1]);
    if (high < 0 || low < 0) return false;
    out.push_back(static_cast<std::uint8_t>(high * 16 + low));
    i += 2;
  }
  return true;
}

}  // namespace kav
