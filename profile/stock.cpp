// The stock profiles, built into the library from profile/stock/*.prof.
#include <string>

#include "KavLoifProfile.h"

namespace kav::profile {

// Holds one process-wide table of named profile texts, built on first use; lookups return pointers
// into it, good until exit.
const std::vector<StockProfile>& StockProfiles() {
  static const std::vector<StockProfile> kAll = {
#include "stock_profiles.inc"
  };
  return kAll;
}

const StockProfile* FindStockProfile(std::string_view name) {
  for (const StockProfile& p : StockProfiles())
    if (p.name == name) return &p;
  return nullptr;
}

// False when the table lacks the name or the text does not compile; the diagnostics are dropped.
bool ModelPrinter(Compiled& out) {
  const StockProfile* p = FindStockProfile("model-printer");
  std::vector<Diagnostic> errors;
  return p && CompileText(p->text, out, errors);
}

}  // namespace kav::profile
