// The profile library on inputs from anyone: the first byte chooses whether
// the rest is a profile's text or a block as another process left it.
//   text:  whatever parses and compiles must explain back to the same bytes;
//   block: decoding and explaining stay inside the bytes given, and a
//          decoding called exact compiles, when it compiles, to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "KavLoifProfile.h"

namespace kp = kav::profile;

namespace {

bool Same(const kp::Compiled& a, const kp::Compiled& b) {
  return a.realTimeStatus == b.realTimeStatus && a.status == b.status && a.prelude == b.prelude &&
         a.bitMap == b.bitMap && a.cancel == b.cancel && a.extAreaLength == b.extAreaLength &&
         a.monitorInterval == b.monitorInterval;
}

void Text(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  kp::Compiled c;
  std::vector<kp::Diagnostic> errors;
  if (!kp::CompileText(text, c, errors)) return;
  kp::Compiled back;
  errors.clear();
  if (!kp::CompileText(kp::ExplainCompiled(c), back, errors) || !Same(back, c)) std::abort();
}

void Block(const std::uint8_t* data, std::size_t size) {
  // A copy of exactly the input's size, so that a read past it is caught.
  std::vector<std::uint8_t> view(data, data + size);
  kp::BlockImage image;
  kp::DecodeNotes notes;
  if (!kp::DecodeBlock(view.data(), view.size(), image, notes)) return;
  kp::ExplainBlock(image, notes);
  kp::DecodeNotes again;
  const kp::Profile p = kp::Decode(image.scripts, again);
  kp::Compiled back;
  std::vector<kp::Diagnostic> errors;
  if (again.exact && kp::CompileText(kp::Explain(p), back, errors) && !Same(back, image.scripts)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if (data[0] & 1) Text(data + 1, size - 1);
  else Block(data + 1, size - 1);
  return 0;
}
