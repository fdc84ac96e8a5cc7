/*
 * Decodes a stored record into engine values, whole or by wanted columns, into a new vector or
 * into storage the caller supplies. Each function hands its bytes to the store's codec from offset
 * 0 and turns a StoreError into an operational EngineError, so callers handle bad records as
 * engine errors. Other exceptions, such as std::bad_alloc, pass through unchanged.
 */
#include "oxa/engine/rowcodec.hpp"

#include <cstdint>
#include <cstring>
#include <string>

#include "oxa/engine/error.hpp"
#include "oxa/store/error.hpp"

namespace oxa::engine::rowcodec {

namespace {

using error::EngineError;
using oxa::store::codec::Bytes;
using oxa::store::error::StoreError;

// Keeps the store's text behind a prefix that tells which step failed.
EngineError decode_error(const StoreError& e) { return EngineError::operational("row decode: " + e.text()); }

}  // namespace

std::vector<Value> decode_row(ByteView bytes) {
  try {
    return oxa::store::codec::decode_record(bytes, 0).values;
  } catch (const StoreError& e) {
    throw decode_error(e);
  }
}

std::vector<Value> decode_row_columns(ByteView bytes, const std::vector<bool>& wanted) {
  try {
    return oxa::store::codec::decode_record_columns(bytes, 0, wanted);
  } catch (const StoreError& e) {
    throw decode_error(e);
  }
}

void decode_row_into(ByteView bytes, std::vector<Value>& out) {
  try {
    oxa::store::codec::decode_record_into(bytes, 0, out);
  } catch (const StoreError& e) {
    throw decode_error(e);
  }
}

std::size_t decode_row_columns_into(ByteView bytes, const std::vector<bool>& wanted, std::span<Value* const> slots) {
  try {
    return oxa::store::codec::decode_record_columns_into(bytes, 0, wanted, slots);
  } catch (const StoreError& e) {
    throw decode_error(e);
  }
}

}  // namespace oxa::engine::rowcodec
