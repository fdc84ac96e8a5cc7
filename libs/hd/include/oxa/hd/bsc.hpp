// Packed binary hypervectors: L bytes hold 8*L bits, most significant bit of
// byte 0 first. Binding is exclusive or, bundling the bitwise majority (ties
// give 1), permutation a cyclic bit rotation, and similarity the normalised
// Hamming distance or the bipolar cosine.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "oxa/hd/errors.hpp"

namespace oxa::hd::bsc {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

// One byte (0 or 1) per bit, most significant bit of each byte first.
Bytes unpack_bits_msb(ByteSpan bytes);
// Value i sets bit i when its lowest bit is 1; bits of a last partial byte
// that no value covers stay 0.
Bytes pack_bits_msb(ByteSpan values);

// a XOR b; OperandsDiffer when the lengths differ.
Bytes bind(ByteSpan a, ByteSpan b);

// Bitwise majority of `vectors`, each d/8 bytes long, ties set. d must be a
// multiple of 8 (LengthMismatch{d rounded up past the next multiple, d}),
// checked before any vector; then the first vector of another length fails
// with LengthMismatch{d/8, its length}. An empty list gives d/8 zero bytes.
Bytes bundle_impl(const std::vector<ByteSpan>& vectors, std::uint64_t d);
inline Bytes bundle_impl(const std::vector<Bytes>& vectors, std::uint64_t d) {
  return bundle_impl(std::vector<ByteSpan>(vectors.begin(), vectors.end()), d);
}

// Result bit i = input bit (i - shift) mod 8L.
Bytes permute_impl(ByteSpan hv, std::int64_t shift);

// Differing bits / 8L; 1.0 for unequal lengths, 0.0 for two empty vectors.
double hamming(ByteSpan a, ByteSpan b);
// (D - 2h) / D; 0.0 when `a` is empty or the lengths differ.
double cosine_packed(ByteSpan a, ByteSpan b);

}  // namespace oxa::hd::bsc
