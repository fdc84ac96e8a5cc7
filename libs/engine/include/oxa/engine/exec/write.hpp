// INSERT, UPDATE and DELETE against a table's tree, with ON CONFLICT, OR
// IGNORE / OR REPLACE and the UNIQUE and NOT NULL constraints; and the row
// rewrite of ALTER TABLE ... DROP COLUMN.
//
// Every statement is all or nothing (txn_scope.hpp): without an open
// transaction it runs in one of its own; inside one it runs under a
// statement savepoint, so a failure leaves the transaction (pages, cached
// cell counts, metadata rows and the MetaTable's caches for the table)
// exactly as before the statement. The in-memory indexes given change only
// after the statement succeeded. All of it runs on the connection's thread,
// under its mutex.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "oxa/engine/ast.hpp"
#include "oxa/engine/catalog.hpp"
#include "oxa/engine/eval/row.hpp"
#include "oxa/engine/exec/indexes.hpp"
#include "oxa/engine/exec/target.hpp"
#include "oxa/engine/meta.hpp"
#include "oxa/store/codec.hpp"
#include "oxa/store/store.hpp"

namespace oxa::engine::exec {

using oxa::store::codec::Value;
using NamedParams = std::optional<std::unordered_map<std::string, Value>>;

// The declared columns of a stored record, padded with NULL; no _rowkey.
eval::Row decode_to_row(oxa::store::codec::ByteView record, std::span<const std::string> names);

// The stored values of a new row in column order: the incoming value, or the
// column's DEFAULT (then NULL) when it is missing or NULL, through the
// column's affinity; then the NOT NULL test.
std::vector<Value> build_payload(std::span<const catalog::ColumnMeta> columns,
                                 const std::unordered_map<std::string, Value>& incoming, std::string_view table);

// Operational "NOT NULL constraint failed: t.c" for the first NULL in a
// column that is not nullable.
void enforce_not_null(std::span<const catalog::ColumnMeta> columns, std::span<const Value> values,
                      std::string_view table);

// Integrity "UNIQUE constraint failed: t.a, t.b".
error::EngineError integrity_unique_error(std::string_view table, std::span<const std::string> keyset);

// Whether `expression` holds a bare rowid reference below its top level.
bool set_rhs_wraps_rowid(const ast::Expr& expression);

// The statement against the target's table with the target's indexes.
WriteResult execute_insert(const ast::InsertStmt& statement, const Target& target,
                           const std::vector<Value>& positional, const NamedParams& named);

// The INSERT once per parameter row, in one transaction of its own (the
// target's transaction flag is not read). The first failure rolls the whole
// batch back and makes the given indexes unbuilt (the conflict index empty).
WriteResult execute_insert_many(const ast::InsertStmt& statement, const Target& target,
                                const std::vector<std::vector<Value>>& rows);

WriteResult execute_update(const ast::UpdateStmt& statement, const Target& target,
                           const std::vector<Value>& positional, const NamedParams& named);

WriteResult execute_delete(const ast::DeleteStmt& statement, const Target& target,
                           const std::vector<Value>& positional, const NamedParams& named);

// ALTER TABLE ... DROP COLUMN: every row of the tree rewritten without the
// value at `position`, inside the caller's open write transaction (the
// DDL's). Rows too short to hold that position stay as they are. Returns
// the number of rows rewritten.
std::int64_t rewrite_rows_drop_column(oxa::store::Store& store, std::uint32_t root, std::size_t position);

}  // namespace oxa::engine::exec
