// A second process for the system tests: it opens named shared memory that
// another process made and prints or changes it.
//   kavpeer dump NAME            the whole mapping as hex, one line
//   kavpeer size NAME            the mapping's size as this process sees it
//   kavpeer poke NAME OFS HEX..  writes the bytes at OFS
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/win32.h"

namespace {

struct Mapping {
  HANDLE h = nullptr;
  unsigned char* v = nullptr;
  SIZE_T size = 0;
  explicit Mapping(const char* name) {
    h = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name);
    if (!h) return;
    v = static_cast<unsigned char*>(MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    if (!v) return;
    MEMORY_BASIC_INFORMATION info{};
    if (VirtualQuery(v, &info, sizeof info)) size = info.RegionSize;
  }
  ~Mapping() {
    if (v) UnmapViewOfFile(v);
    if (h) CloseHandle(h);
  }
};

// The block's own size field, where the name is a communication block.
SIZE_T UsefulSize(const Mapping& m, const char* name) {
  if (std::strncmp(name, "VQSTMComMem", 11) == 0 && m.size >= 6) {
    SIZE_T n = static_cast<SIZE_T>(m.v[4] | (m.v[5] << 8));
    if (n <= m.size) return n;
  }
  return m.size;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: kavpeer dump|size|poke NAME ...\n");
    return 2;
  }
  Mapping m(argv[2]);
  if (!m.v) {
    std::printf("missing %lu\n", static_cast<unsigned long>(GetLastError()));
    return 1;
  }
  if (std::strcmp(argv[1], "size") == 0) {
    std::printf("%lu\n", static_cast<unsigned long>(UsefulSize(m, argv[2])));
    return 0;
  }
  if (std::strcmp(argv[1], "dump") == 0) {
    const SIZE_T n = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : UsefulSize(m, argv[2]);
    for (SIZE_T i = 0; i < n && i < m.size; ++i) std::printf("%02X", m.v[i]);
    std::printf("\n");
    return 0;
  }
  if (std::strcmp(argv[1], "poke") == 0 && argc > 3) {
    SIZE_T at = std::strtoul(argv[3], nullptr, 10);
    for (int i = 4; i < argc && at < m.size; ++i, ++at) m.v[at] = static_cast<unsigned char>(std::strtoul(argv[i], nullptr, 16));
    FlushViewOfFile(m.v, 0);
    return 0;
  }
  return 2;
}
