#include "live_block.h"

#include "commem/named_mapping.h"

namespace kav::profile {

bool ReadLiveBlock(const std::string& name, std::vector<std::uint8_t>& bytes, std::string& error) {
  bytes.clear();
  // The header's own size field belongs to whoever wrote it last; only the
  // size of what was mapped here bounds the copy.
  const NamedMapping block(name, MapAccess::Read);
  if (block) {
    bytes.assign(block.View(), block.View() + block.Size());
    return true;
  }
  const char* what = "the size of the mapped block cannot be found";
  if (block.Failure() == MapFailure::NoSuchName) what = "no such block";
  if (block.Failure() == MapFailure::CannotMap) what = "the block cannot be mapped";
  error = name + ": " + what + " (error " + std::to_string(block.Error()) + ")";
  return false;
}

}  // namespace kav::profile
