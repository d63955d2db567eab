// The `meanings` sections of a profile, between the text and the byte string
// of meanings_format.h: compiled against the status script and the record
// size they describe, and read back for the explainer. Used by compile.cpp
// and decode.cpp; the decoder of applications is status_decode.cpp.
#pragma once

#include <cstdint>
#include <vector>

#include "KavLoifProfile.h"

namespace kav::profile {

// The meanings' byte string (empty when the profile has no meanings
// section), every breach reported in `errors`. `status` is the compiled
// status script, `recordSize` the size every caller's record holds.
std::vector<std::uint8_t> CompileMeanings(const Profile& p, const std::vector<std::uint8_t>& status,
                                          std::uint32_t recordSize, std::vector<Diagnostic>& errors);

// Reads a byte string back into the profile's sections; `p.status` is
// already decoded. Whatever a profile cannot write goes into the notes.
void DecodeMeanings(const std::vector<std::uint8_t>& bytes, Profile& p, DecodeNotes& notes);

// The tests that `present from status step K` stands for: each byte that
// step stores, at its place in the record, against its pattern. Empty when
// the step is not there or stores nothing it can test.
std::vector<PresenceTest> StepTests(const Script& status, std::uint8_t step);

}  // namespace kav::profile
