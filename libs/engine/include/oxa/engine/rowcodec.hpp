// Stored table rows to values. A table row is one stored record holding the
// declared columns' values in column order (the B-tree key is not part of
// it); a row written before an ADD COLUMN simply holds fewer values. Every
// failure is an EngineError::Operational "row decode: " followed by the
// codec's message, so a damaged row surfaces as an engine error of its own.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "oxa/store/codec.hpp"

namespace oxa::engine::rowcodec {

using oxa::store::codec::ByteView;
using oxa::store::codec::Value;

// Every value in stored order.
std::vector<Value> decode_row(ByteView bytes);

// One value per stored column, Null in the place of every column whose
// `wanted` flag is false or missing; those bodies are not examined.
std::vector<Value> decode_row_columns(ByteView bytes, const std::vector<bool>& wanted);

// decode_row into `out`, reusing the storage of the values already there
// (texts and blobs keep their buffers), so a scan that decodes row after row
// into one vector allocates only when a value outgrows its buffer. On
// failure `out` holds unspecified values.
void decode_row_into(ByteView bytes, std::vector<Value>& out);

// The wanted columns written over the values the slots point to (see
// oxa::store::codec::decode_record_columns_into); the number of values the
// record holds.
std::size_t decode_row_columns_into(ByteView bytes, const std::vector<bool>& wanted, std::span<Value* const> slots);

// Where column `index` lies in a row the single-pass decoder reads (see
// oxa::store::codec::ordinary_record_column), without decoding it; none for
// any other row, which only the decoders above read or refuse.
using oxa::store::codec::RecordColumn;
inline std::optional<RecordColumn> ordinary_column(ByteView bytes, std::size_t index) noexcept {
  return oxa::store::codec::ordinary_record_column(bytes, 0, index);
}

}  // namespace oxa::engine::rowcodec
