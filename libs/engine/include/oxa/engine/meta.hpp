// The metadata tree at page 3: the engine's persistent schema. It keeps the
// DDL history ("ddl" rows: sequence number, statement text), the root page of
// every table ever created ("root": table, page), each table's write
// generation ("colgen": table, generation), each table's label high-water
// mark ("hwm": table, last label) and the database's identity ("dbid":
// random text, 1), which the column-index sidecar records. Every row is a
// stored record of exactly three values under an integer key, the first of
// them its kind; readers pass over rows of any other shape, so the format
// can grow without breaking older files.
//
// A connection opens the tree, replays it into an empty catalog and an empty
// table-to-root map, and afterwards records every DDL statement here. The
// `in_txn` flag tells an operation that the caller holds the write
// transaction; without it the operation runs in a scope of its own
// (txn_scope.hpp), rolled back whatever fails, its commit included. Every error is an EngineError::Operational; store
// failures read "meta-table storage error: " and the store's message.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "oxa/engine/catalog.hpp"
#include "oxa/engine/error.hpp"
#include "oxa/engine/lexer.hpp"
#include "oxa/engine/txn_scope.hpp"
#include "oxa/store/codec.hpp"
#include "oxa/store/error.hpp"
#include "oxa/store/store.hpp"

namespace oxa::engine::meta {

using oxa::store::codec::Value;

inline constexpr std::uint32_t META_ROOT_PAGE = 3;

// The kinds of row, each row's first value.
namespace row_kind {
inline constexpr std::string_view kDdl = "ddl";
inline constexpr std::string_view kRoot = "root";
inline constexpr std::string_view kColgen = "colgen";
inline constexpr std::string_view kHwm = "hwm";
inline constexpr std::string_view kDbId = "dbid";
}  // namespace row_kind

// Whether `row` has at least three values and the first is the text `kind`.
bool is_kind(const std::vector<Value>& row, std::string_view kind);

// Table name to the root page of its tree.
using TableRoots = std::map<std::string, std::uint32_t, std::less<>>;
// Table name to a counter or to the key of the counter's row.
using CounterMap = std::map<std::string, std::int64_t, std::less<>>;

// The handle on the metadata tree plus the per-table counter caches. One
// belongs to one connection and is used under that connection's mutex; it
// holds no reference to the store, which each call receives.
class MetaTable {
 public:
  CounterMap vec_label_hwm;        // last label handed out
  CounterMap vec_label_hwm_keys;   // key of the table's "hwm" row
  CounterMap col_generations;      // write generation
  CounterMap col_generation_keys;  // key of the table's "colgen" row

  // Makes sure page 3 holds a tree: an all-zero page (a new file) gets an
  // empty leaf in a transaction of its own; any other page that is not a
  // tree page is refused, never overwritten.
  static MetaTable open(oxa::store::Store& store);

  // The largest key plus one; 1 in an empty tree.
  static std::int64_t next_key(oxa::store::Store& store);
  // Every row's values in key order.
  static std::vector<std::vector<Value>> read_rows(oxa::store::Store& store);
  // Stores the row under a new key and returns that key.
  static std::int64_t append_row(oxa::store::Store& store, const std::array<Value, 3>& values, bool in_txn);
  static void record_ddl(oxa::store::Store& store, std::string_view sql, bool in_txn);
  static void record_root(oxa::store::Store& store, std::string_view table, std::uint32_t root_page, bool in_txn);

  // The whole of CREATE TABLE: checks the statement against a copy of the
  // catalog, creates the table's tree, records the statement and the root
  // page, and only then changes `catalog` and `table_roots`. A statement the
  // catalog refuses writes nothing, except for a repeated column name, whose
  // rows and tree are written and which replay later passes over. Returns
  // the root page (the existing one for IF NOT EXISTS of a known table).
  std::uint32_t create_table_scoped(oxa::store::Store& store, catalog::Catalog& catalog, TableRoots& table_roots,
                                    std::string_view sql, bool in_txn);
  // The same, with `statement` what parse_create_table made of `sql`.
  std::uint32_t create_table_scoped(oxa::store::Store& store, catalog::Catalog& catalog, TableRoots& table_roots,
                                    std::string_view sql, const ast::Stmt::Ddl& statement, bool in_txn);

  // Fills the caches, `catalog` and `table_roots` (all expected empty) from
  // the tree. On failure the objects hold partial state and must be
  // discarded.
  void replay(oxa::store::Store& store, catalog::Catalog& catalog, TableRoots& table_roots);

  // Brings the caches, `catalog` and `table_roots` back in line with the tree
  // after the store rolled back a transaction that may have written DDL or
  // metadata rows: replays into fresh objects and swaps them in. On failure
  // nothing is changed and the error is thrown; the connection's schema is
  // then stale and the connection must not write through it.
  void reload_after_rollback(oxa::store::Store& store, catalog::Catalog& catalog, TableRoots& table_roots);

  // Deletes every "ddl" row whose text repeats an earlier one, unless the
  // history holds a destructive statement; returns how many it deleted.
  static std::size_t compact_ddl_history(oxa::store::Store& store);

  // Write generations: 0 until the first raise. The raise runs in the
  // caller's write transaction.
  std::int64_t col_generation(oxa::store::Store& store, std::string_view table);
  std::int64_t bump_col_generation(oxa::store::Store& store, std::string_view table);
  void load_col_generation_from_disk(oxa::store::Store& store, std::string_view table);

  // Labels: the next one, persisted (in a transaction of its own when
  // `own_txn`); and raising the mark, only when `value` is larger than the
  // current mark (in a transaction of its own when `own_txn`).
  std::int64_t bump_vec_label(oxa::store::Store& store, std::string_view table, bool own_txn);
  void set_vec_label_hwm(oxa::store::Store& store, std::string_view table, std::int64_t value,
                         bool own_txn = true);

  // One table's entries of the four counter caches (none where absent), in
  // the order of the members above.
  struct CounterMark {
    std::string table;
    std::array<std::optional<std::int64_t>, 4> values;
  };
  CounterMark mark_counters(std::string_view table) const;
  // Puts the table's entries back as marked.
  void restore_counters(const CounterMark& mark) noexcept;

 private:
  // The four counter caches of `m` (const or not), in the order a
  // CounterMark keeps them.
  template <class Self>
  static auto counter_maps(Self& m) noexcept {
    return std::array{&m.vec_label_hwm, &m.vec_label_hwm_keys, &m.col_generations, &m.col_generation_keys};
  }
};

// Keeps one table's counter caches in step with a write scope: when the
// scope's writes are undone, the rows that raised the counters are gone
// from the tree, so the entries go back to what they were when the keeper
// was made. Refers to the MetaTable, which must outlive it; the
// connection's thread.
class CounterKeeper final : public TxnFollower {
 public:
  CounterKeeper(MetaTable& meta, std::string_view table) : meta_(meta), mark_(meta.mark_counters(table)) {}
  void failed(Undone undone) noexcept override {
    if (undone != Undone::Nothing) meta_.restore_counters(mark_);
  }

 private:
  MetaTable& meta_;
  MetaTable::CounterMark mark_;
};

// One more than the largest Integer sequence number of the "ddl" rows; 0
// when there is none.
std::int64_t next_ddl_seq(const std::vector<std::vector<Value>>& rows);

// DROP ... and ALTER TABLE ... DROP / RENAME: statements after which a
// repeated text in the history may mean something new.
bool ddl_is_destructive(std::string_view sql);

// What the parser reads of a CREATE TABLE text; an empty statement, which
// names no table, when the text does not begin with the word CREATE.
// Throws EngineError::Operational for a text that does not lex.
ast::Stmt::Ddl parse_create_table(std::string_view sql);

// "meta-table storage error: " and the store's message; a moved snapshot
// fence stays the fence error.
error::EngineError store_err(const oxa::store::error::StoreError& e);

}  // namespace oxa::engine::meta
