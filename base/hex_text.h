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

// Writes the digits of `count` bytes to `out`, which has room for them
// (2 * count, or 3 * count - 1 with gaps), and gives the number written. No
// terminator and no allocation: the trace writer fills its own buffer so.
inline std::size_t WriteHexText(const std::uint8_t* bytes, std::size_t count, char* out, HexGap gap = HexGap::None) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  char* p = out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0 && gap == HexGap::Space) *p++ = ' ';
    *p++ = kDigits[bytes[i] >> 4];
    *p++ = kDigits[bytes[i] & 15];
  }
  return static_cast<std::size_t>(p - out);
}

inline std::string HexText(const std::uint8_t* bytes, std::size_t count, HexGap gap = HexGap::None) {
  std::string s(count == 0 ? 0 : (gap == HexGap::Space ? 3 * count - 1 : 2 * count), '\0');
  WriteHexText(bytes, count, s.data(), gap);
  return s;
}

inline std::string HexText(std::string_view bytes, HexGap gap = HexGap::None) {
  return HexText(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), gap);
}

inline std::string HexText(const std::vector<std::uint8_t>& bytes, HexGap gap = HexGap::None) {
  return HexText(bytes.data(), bytes.size(), gap);
}

// One byte as its two digits ("0A").
inline std::string HexByte(std::uint8_t b) { return HexText(&b, 1); }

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
