// The locked projection: a 384-value float32 embedding becomes a 10,000-bit
// packed binary code, bit j being the sign of the embedding's dot product
// with column j of a fixed 384 x 10000 float32 matrix. The matrix is built
// into the library and locked by its SHA-256 digest; an override file named
// by OXA_MCP_HDC_FIXTURES is accepted only when byte-identical.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "oxa/hd/errors.hpp"

namespace oxa::hd::projection {

inline constexpr std::size_t EMBED_DIM = 384;
inline constexpr std::size_t HV_BITS = 10000;
inline constexpr std::size_t HV_BYTES = HV_BITS / 8;
inline constexpr std::size_t MATRIX_VALUES = EMBED_DIM * HV_BITS;
inline constexpr std::size_t MATRIX_BYTES = MATRIX_VALUES * 4;

// SHA-256 of the serialised matrix (row-major, little-endian binary32).
inline constexpr char LOCKED_DIGEST[] = "0a8d62c773e24f7523b18928f8bb8cb8b8d618f4011cc03729f8ded79238f176";

using Code = std::array<std::uint8_t, HV_BYTES>;

// The serialised matrix built into the library.
std::span<const std::uint8_t> builtin_bytes();

// The bytes of OXA_MCP_HDC_FIXTURES/projection.bin, or nothing when the
// variable is unset or the file cannot be read.
std::optional<std::vector<std::uint8_t>> override_bytes();

// Lower-case hex SHA-256.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

// Checks length and digest (MatrixFault otherwise) and decodes the values,
// row-major.
std::vector<float> decode_matrix(std::span<const std::uint8_t> bytes);

// LengthMismatch{384, n}, then NonFinite, then the code. The first call
// builds the matrix (MatrixFault when the override is not the locked matrix;
// the next call tries again).
// Spreads the columns over the shared pool unless the machine has one core
// or another call is already spread; the code is the same either way.
Code project_impl(std::span<const float> values);

// The same code, computed on the calling thread alone.
Code project_serial(std::span<const float> values);

}  // namespace oxa::hd::projection
