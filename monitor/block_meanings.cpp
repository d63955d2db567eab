#include "monitor/block_meanings.h"

#include <algorithm>

#include "KavLoifProfile.h"
#include "commem/block_layout.h"

namespace kav::mon {
namespace {

// The stock profiles, compiled once.
const std::vector<profile::Compiled>& StockProfilesCompiled() {
  static const std::vector<profile::Compiled> all = [] {
    std::vector<profile::Compiled> out;
    for (const profile::StockProfile& p : profile::StockProfiles()) {
      profile::Compiled c;
      std::vector<profile::Diagnostic> errors;
      if (profile::CompileText(p.text, c, errors)) out.push_back(std::move(c));
    }
    return out;
  }();
  return all;
}

// The bytes at the block's offset `field` are `want`, within the view.
bool Holds(const BlockView& v, std::uint32_t field, const std::vector<std::uint8_t>& want) {
  const Area a = v.At(v.U16(field), static_cast<std::uint32_t>(want.size()));
  return a && !want.empty() && std::equal(want.begin(), want.end(), a.data);
}

// What fills the record: the real-time status and status scripts and the
// bit-map table (each begins with its length, so equal bytes are equal wholes).
bool FillsRecordAs(const BlockView& v, const std::vector<std::uint8_t>& rts, const std::vector<std::uint8_t>& status,
                   const std::vector<std::uint8_t>& bitMap) {
  return Holds(v, ofs::RtsScriptOffset, rts) && Holds(v, ofs::StatusScriptOffset, status) &&
         Holds(v, ofs::BitMapOffset, bitMap);
}

}  // namespace

std::vector<std::uint8_t> MeaningsOf(const BlockView& v, const BlockRecipe* own) {
  if (own && !own->Meanings.empty() && FillsRecordAs(v, own->Rts, own->Status, own->BitMap)) return own->Meanings;
  for (const profile::Compiled& c : StockProfilesCompiled())
    if (!c.meanings.empty() && FillsRecordAs(v, c.realTimeStatus, c.status, c.bitMap)) return c.meanings;
  return {};
}

}  // namespace kav::mon
