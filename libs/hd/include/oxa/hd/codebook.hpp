// Seed derivation for reproducible pseudo-random choices.
#pragma once

#include <cstdint>
#include <string_view>

namespace oxa::hd::codebook {

// The first 8 bytes, big-endian, of SHA-256(domain ":" text).
std::uint64_t seed_from_str(std::string_view domain, std::string_view text);

}  // namespace oxa::hd::codebook
