// The length of a name that a caller passes in: names are read no further
// than the longest one there can be, so that a text without its terminator
// (ending, say, at an unreadable page) is refused as too long instead of
// being read past its end.
#pragma once

#include <cstddef>

namespace kav {

// The length of `text`, reading at most `limit` + 1 characters: a result
// above `limit` means "longer than `limit`", and nothing past that was read.
inline std::size_t BoundedLength(const char* text, std::size_t limit) {
  std::size_t n = 0;
  while (n <= limit && text[n] != 0) ++n;
  return n;
}

}  // namespace kav
