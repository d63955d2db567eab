// Which meanings a block's record has, the one decision the metrics and the
// event log both decode by. A record means what the block's profile says,
// and the block does not name its profile: the monitor knows the meanings
// of a block that fills its record as a profile it knows does, its own
// --create profile first (an application may build its own block into that
// section), then each stock profile. Any other block has none: nothing is
// said of its paper or cover.
#pragma once

#include <cstdint>
#include <vector>

#include "commem/block_view.h"
#include "monitor/block_finder.h"

namespace kav::mon {

// `own`: the monitor's --create recipe, or null.
std::vector<std::uint8_t> MeaningsOf(const BlockView& v, const BlockRecipe* own);

}  // namespace kav::mon
