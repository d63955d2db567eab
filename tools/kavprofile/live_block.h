// A live communication block of another process, read without changing it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kav::profile {

// Copies the block `name` out of its mapping, opened read-only: every byte
// that this process mapped (the view's size as the system reports it), never
// more. False with a message when there is no such block or it cannot be mapped.
bool ReadLiveBlock(const std::string& name, std::vector<std::uint8_t>& bytes, std::string& error);

}  // namespace kav::profile
