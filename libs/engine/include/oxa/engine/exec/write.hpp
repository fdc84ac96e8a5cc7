// INSERT, UPDATE and DELETE against a table's tree, with ON CONFLICT, OR
// IGNORE / OR REPLACE and the UNIQUE and NOT NULL constraints; and the row
// rewrite of ALTER TABLE ... DROP COLUMN.
//
// Every statement is all or nothing: without an open transaction it runs in
// one of its own; inside one it runs under a statement savepoint, so a
// failure leaves the transaction (pages, cached cell counts, metadata rows
// and the MetaTable's caches for the table) exactly as before the statement.
// The in-memory indexes given change only after the statement succeeded.
// All of it runs on the connection's thread, under its mutex.
#pragma once

#include <cstdint>
#include <memory>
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

// The write transaction of one statement. Without an open transaction it
// begins one and rolls it back when dropped uncommitted; inside one it holds
// a statement savepoint instead and rolls back to it. It may also keep the
// MetaTable's cached counters of one table, put back on rollback. Holds
// references: the store and the MetaTable must outlive it; one thread.
class TxnGuard {
 public:
  static TxnGuard begin(oxa::store::Store& store, bool in_transaction);
  TxnGuard(TxnGuard&& other) noexcept;
  TxnGuard& operator=(TxnGuard&&) = delete;
  ~TxnGuard();

  // Puts `meta`'s cached counters of `table` back as they are now when the
  // guard rolls back.
  void keep_meta(meta::MetaTable& meta, std::string_view table);
  // Ends the statement successfully: commits an own transaction (rolling it
  // back when the commit fails) or releases the savepoint.
  void commit();
  void rollback() noexcept;

  bool outer() const { return outer_; }
  bool done() const { return done_; }

 private:
  struct MetaCounters {
    meta::MetaTable* meta = nullptr;
    std::string table;
    std::optional<std::int64_t> values[4];
  };
  TxnGuard(oxa::store::Store& store, bool outer);

  oxa::store::Store* store_;
  bool outer_;
  bool done_ = false;
  std::unique_ptr<oxa::store::Store::StatementSavepoint> savepoint_;
  std::optional<MetaCounters> meta_;
};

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
