// A second process for the system tests: it opens named shared memory that
// another process made and prints or changes it.
//   kavpeer dump NAME            the whole mapping as hex, one line
//   kavpeer size NAME            the mapping's size as this process sees it
//   kavpeer poke NAME OFS HEX..  writes the bytes at OFS
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "KavLoif.h"
#include "commem/named_mapping.h"
#include "base/hex_text.h"

namespace {

// The block's own size field, where the name is a communication block.
SIZE_T UsefulSize(const kav::NamedMapping& m, const char* name) {
  constexpr std::size_t kPrefixLength = sizeof VQL_BLOCK_PREFIX - 1;
  if (std::strncmp(name, VQL_BLOCK_PREFIX, kPrefixLength) == 0 && m.Size() >= VQL_OFS_BLOCK_SIZE + 2) {
    SIZE_T n = static_cast<SIZE_T>(m.View()[VQL_OFS_BLOCK_SIZE] | (m.View()[VQL_OFS_BLOCK_SIZE + 1] << 8));
    if (n <= m.Size()) return n;
  }
  return m.Size();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: kavpeer dump|size|poke NAME ...\n");
    return 2;
  }
  const kav::NamedMapping m(argv[2]);
  if (!m) {
    std::printf("missing %lu\n", static_cast<unsigned long>(m.Error()));
    return 1;
  }
  if (std::strcmp(argv[1], "size") == 0) {
    std::printf("%lu\n", static_cast<unsigned long>(UsefulSize(m, argv[2])));
    return 0;
  }
  if (std::strcmp(argv[1], "dump") == 0) {
    const SIZE_T n = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : UsefulSize(m, argv[2]);
    std::printf("%s\n", kav::HexText(m.View(), n < m.Size() ? n : m.Size()).c_str());
    return 0;
  }
  if (std::strcmp(argv[1], "poke") == 0 && argc > 3) {
    SIZE_T at = std::strtoul(argv[3], nullptr, 10);
    for (int i = 4; i < argc && at < m.Size(); ++i, ++at)
      m.View()[at] = static_cast<unsigned char>(std::strtoul(argv[i], nullptr, 16));
    FlushViewOfFile(m.View(), 0);
    return 0;
  }
  return 2;
}
