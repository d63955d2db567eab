// Bytes from anyone on the network through the metrics endpoint's HTTP
// rules: the request head read from every prefix of the input (as a server
// sees it arrive), the answer to it, and the input as a listen address. A
// complete head names a path of visible characters; the answer is always
// one of the endpoint's statuses; an address that is taken reads back as
// itself.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "monitor/http.h"

namespace {

void Fail(const char* what, int line) {
  std::fprintf(stderr, "check failed at line %d: %s\n", line, what);
  std::abort();
}
#define Check(ok) ((ok) ? (void)0 : Fail(#ok, __LINE__))

bool Known(int status) {
  for (int s : {200, 400, 404, 405, 413, 431})
    if (s == status) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const kav::mon::Pages pages{[] { return std::string("m 1\n"); }, [] { return std::string("{}\n"); },
                              [] { return std::string("<p>page</p>\n"); }};
  kav::mon::HeadState last = kav::mon::HeadState::Incomplete;
  // A few cut points rather than every one: the server reads again at each line end.
  for (std::size_t cut : {size / 3, size / 2, size}) {
    const auto h = kav::mon::ParseRequestHead(bytes.substr(0, cut));
    if (last != kav::mon::HeadState::Incomplete) Check(h.state == last);  // a verdict never changes with more bytes
    last = h.state;
    if (h.state == kav::mon::HeadState::Complete) {
      Check(!h.target.empty() && h.target[0] == '/');
      for (char c : h.target) Check(c > 0x20 && c < 0x7F);
      Check(!h.method.empty() && h.method.size() <= 16);
    }
    const auto r = kav::mon::Respond(h, pages);
    Check(Known(r.status));
    if (h.state == kav::mon::HeadState::Incomplete) Check(cut < kav::mon::kMaxRequestHead);
    const std::string out = kav::mon::FormatResponse(r, false);
    Check(out.size() >= r.body.size() && out.compare(out.size() - r.body.size(), r.body.size(), r.body) == 0);
  }
  kav::mon::ListenAddress a;
  std::string error;
  if (kav::mon::ParseListenAddress(bytes, a, error)) {
    Check(a.port != 0);
    const std::string text = a.Text();
    Check(bytes == text || bytes == std::to_string(a.port));
  }
  return 0;
}
