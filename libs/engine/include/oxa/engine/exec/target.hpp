// What the statement executor is given and what it gives back. A statement
// runs against one target: the connection's store, metadata, schema and
// table roots, the connection's in-memory indexes over the statement's
// table, and whether the connection has a transaction open. The answers are
// the connection's own: a write's row id and count, a SELECT's names and
// rows of values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "oxa/engine/catalog.hpp"
#include "oxa/engine/exec/indexes.hpp"
#include "oxa/engine/meta.hpp"
#include "oxa/store/codec.hpp"
#include "oxa/store/store.hpp"

namespace oxa::engine::exec {

// The connection's indexes over the statement's table; each may be absent.
struct Indexes {
  IdIndex* id = nullptr;
  ConflictIndex* conflict = nullptr;
  ColIndex* col = nullptr;
  OrderedColIndex* ordered = nullptr;
};

// Everything but the statement and its parameters. It refers to what the
// caller owns, which outlives the call; a SELECT reads the store, the schema,
// the roots and the id, column and ordered indexes only.
struct Target {
  oxa::store::Store& store;
  meta::MetaTable& meta;
  const catalog::Catalog& catalog;
  const meta::TableRoots& roots;
  Indexes indexes;
  bool in_transaction = false;
};

// (last row id, rows changed). The last row id is the automatic vec_label
// an INSERT received, absent otherwise.
struct WriteResult {
  std::optional<std::int64_t> last_row_id;
  std::int64_t rows_changed = 0;
  friend bool operator==(const WriteResult&, const WriteResult&) = default;
};

// A SELECT's rows and its output column names, each row in that column
// order.
struct SelectResult {
  std::vector<std::vector<oxa::store::codec::Value>> rows;
  std::vector<std::string> names;
};

}  // namespace oxa::engine::exec
