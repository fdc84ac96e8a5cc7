// The CBOR form of the id, column and ordered indexes and of the sort keys
// inside the ordered index, as the column-index sidecar file keeps them. The
// writer and the reader are those of cbor.hpp, with its rules.
//
//   IdIndex          {"map": {id text: row key, ...}, "built": bool}
//   ColIndex         {"columns": [name, ...],
//                     "map": {[column, index tag]: [row key, ...], ...},
//                     "built": bool}
//   OrderedColIndex  {"column": name,
//                     "map": {[value class, SortKey]: [row key, ...], ...},
//                     "built": bool}
//   SortKey          "Null" | {"Int": int} | {"Float": float}
//                    | {"Text": text} | {"Blob": [byte as uint, ...]}
//
// Structure fields come in the order shown; hash maps' pairs in no
// particular order; the ordered index's buckets ascending, each bucket's row
// keys ascending. An id index in which some id is held by several rows, or
// some row holds a non-Text id, is written as {"map": {}, "built": false}:
// the one-key map cannot say so, and a reader must not take it as complete.
//
// Beyond what cbor.hpp's reader accepts, a Blob may come as a byte string.
// Beyond what it refuses, the reader refuses an item of the wrong type here
// (a "built" of 1, an integer Float), a value class above 255 and pair keys
// that are not 2-item arrays; also what no writer produces and the in-memory
// indexes cannot hold: a bucket whose value class does not match its sort
// key, a bucket's row keys not strictly ascending, a posting list holding a
// key twice. Empty lists are dropped. Within a "map", a later pair with an
// equal key replaces the earlier one. Every refusal is an
// EngineError::Operational whose message begins "cbor: ".
#pragma once

#include "oxa/engine/eval/sort_key.hpp"
#include "oxa/engine/exec/cbor.hpp"
#include "oxa/engine/exec/indexes.hpp"

namespace oxa::engine::exec {

void encode_id_index(const IdIndex& index, cbor::Bytes& out);
void encode_col_index(const ColIndex& index, cbor::Bytes& out);
void encode_ordered_col_index(const OrderedColIndex& index, cbor::Bytes& out);
void encode_sort_key(const eval::SortKey& key, cbor::Bytes& out);

IdIndex decode_id_index(cbor::Reader& in);
// Accepts and refuses exactly as decode_id_index, checking the whole item
// now, but keeps a copy of the map's bytes and fills the map at first use.
IdIndex decode_id_index_pending(cbor::Reader& in);
ColIndex decode_col_index(cbor::Reader& in);
OrderedColIndex decode_ordered_col_index(cbor::Reader& in);
eval::SortKey decode_sort_key(cbor::Reader& in);

}  // namespace oxa::engine::exec
