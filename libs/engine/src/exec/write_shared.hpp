// What INSERT (insert.cpp), UPDATE (update.cpp) and DELETE (delete.cpp)
// share: the table a statement names, the pseudo columns rowid and _rowkey,
// rows made of values, the label mark, the statement's write scope; and the
// first part of UPDATE and DELETE, which is one: the table's root and
// columns, the column-name resolver and the parameter binder, the WHERE
// bound, and the rows the WHERE selects. Private to the write executor and
// its tests; everything runs on the connection's thread, under its mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exec/bind.hpp"
#include "exec/conflict.hpp"
#include "oxa/engine/ast.hpp"
#include "oxa/engine/catalog.hpp"
#include "oxa/engine/eval/expr.hpp"
#include "oxa/engine/eval/row.hpp"
#include "oxa/engine/exec/indexes.hpp"
#include "oxa/engine/exec/target.hpp"
#include "oxa/engine/exec/write.hpp"
#include "oxa/engine/meta.hpp"
#include "oxa/engine/rowcodec.hpp"
#include "oxa/engine/txn_scope.hpp"
#include "oxa/store/codec.hpp"
#include "oxa/store/store.hpp"
#include "oxa/text/text.hpp"

namespace oxa::engine::exec {

using catalog::ColumnMeta;
using oxa::store::Store;
using oxa::store::Tree;

inline bool is_vec_label(std::string_view name) { return oxa::text::iequals_ascii(name, "vec_label"); }

// The table's columns; "catalog: unknown table" when it has none.
const std::vector<ColumnMeta>& table_columns(const catalog::Catalog& catalog, const std::string& table);
// The table's root page; "<verb>: unknown table" when it has none.
std::uint32_t table_root(const meta::TableRoots& roots, const std::string& table, std::string_view verb);
// Whether writes to the table move its write generation: other connections
// index its columns, and their built indexes must be known stale.
bool has_col_index_columns(const catalog::Catalog& catalog, std::string_view table, const Indexes& indexes);
bool has_vec_label_column(std::span<const ColumnMeta> cols);

// The pseudo columns a statement's expressions read.
struct Pseudo {
  bool rowid = false;
  bool rowkey = false;
};

// Rewrites column references to the declared names; unknown names fail
// before anything is read or written.
void resolve_expr(ast::Expr& e, const ColumnResolver& resolver, Pseudo& pseudo);

inline Binder make_binder(const std::vector<Value>& positional, const NamedParams& named) {
  Binder b;
  b.positional.assign(positional.begin(), positional.end());
  b.named = named;
  return b;
}

// The value a SET or DO UPDATE right side stores: booleans as 0/1/NULL.
inline Value evaluate(const ast::Expr& e, const eval::Row& row) { return eval::to_value(eval::eval_expr(e, row)); }

inline const ColumnMeta* find_column(std::span<const ColumnMeta> columns, std::string_view name) {
  for (const ColumnMeta& c : columns)
    if (c.name == name) return &c;
  return nullptr;
}

// The pair rowid reads in a row of the table's columns: the last one whose
// name is vec_label, none when the table has no such column.
inline std::optional<std::size_t> label_pair(const eval::Row& row) {
  std::optional<std::size_t> at;
  for (std::size_t i = 0; i < row.size(); ++i)
    if (is_vec_label(row.pairs()[i].first)) at = i;
  return at;
}

// The row a WHERE clause or right side is evaluated over: the declared
// columns plus the pseudo columns it reads.
inline void add_pseudo(eval::Row& row, const Pseudo& pseudo, RowKey key, bool has_vec_label) {
  if (pseudo.rowkey) row.set("_rowkey", Value::integer(key));
  if (pseudo.rowid) {
    const std::optional<std::size_t> label = has_vec_label ? label_pair(row) : std::nullopt;
    row.set("rowid", label ? row.value_at(*label) : Value::integer(key));
  }
}

inline ValueMap value_map(std::span<const std::string> names, std::span<const Value> values) {
  ValueMap m;
  m.reserve(names.size());
  for (std::size_t i = 0; i < names.size() && i < values.size(); ++i) m.emplace(names[i], values[i]);
  return m;
}

inline eval::Row row_of(std::span<const std::string> names, std::span<const Value> values) {
  std::vector<eval::Row::Pair> pairs;
  pairs.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i)
    pairs.emplace_back(names[i], i < values.size() ? values[i] : Value::null());
  return eval::Row::from_pairs(std::move(pairs));
}

// The largest Integer stored in a vec_label column, for the label mark.
inline std::optional<std::int64_t> explicit_label(std::span<const std::string> names, std::span<const Value> values) {
  for (std::size_t i = 0; i < names.size() && i < values.size(); ++i)
    if (is_vec_label(names[i]) && values[i].is_integer()) return values[i].as_integer();
  return std::nullopt;
}

// Raises the table's label mark to an explicitly stored label, inside the
// statement's transaction.
void raise_label_mark(Store& store, meta::MetaTable& meta, const std::string& table, std::optional<std::int64_t> label);

// The stored values of a new row: `incoming(i)` gives column i's value, NULL
// when it has none; a NULL takes the column's DEFAULT.
template <class Incoming>
std::vector<Value> payload_of(std::span<const ColumnMeta> columns, std::string_view table, Incoming&& incoming) {
  std::vector<Value> out;
  out.reserve(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const ColumnMeta& c = columns[i];
    Value v = incoming(i);
    if (v.is_null() && c.default_value) v = *c.default_value;
    out.push_back(catalog::coerce_affinity(std::move(v), c.affinity));
  }
  enforce_not_null(columns, out, table);
  return out;
}

// The write scope of one statement: a transaction of its own, or a
// savepoint in the caller's (the statement is all or nothing either way),
// with the table's label and generation caches put back when it is undone.
// Refers to the store and the metadata, which must outlive it.
class StatementScope {
 public:
  StatementScope(Store& store, meta::MetaTable& meta, std::string_view table, bool in_transaction)
      : counters_(meta, table), scope_(store, in_transaction, TxnScope::Join::Savepoint, &counters_) {}
  void commit() { scope_.commit(); }

 private:
  meta::CounterKeeper counters_;
  TxnScope scope_;
};

// The row a scan that rewrites or removes rows as it reaches them tests the
// WHERE over (and UPDATE's right sides read), refilled from record after
// record: the row decode_to_row and add_pseudo give the gathering path, but
// with only the columns the expressions read filled (the others stay NULL),
// so a record that fails the test costs no row of its own.
class WhereProbe {
 public:
  WhereProbe(std::span<const std::string> names, std::span<const ast::Expr* const> reads, const Pseudo& pseudo);
  WhereProbe(const WhereProbe&) = delete;
  WhereProbe& operator=(const WhereProbe&) = delete;

  // The record's row, its read columns decoded. Valid until the next call.
  const eval::Row& read(RowKey key, oxa::store::codec::ByteView bytes) {
    const std::size_t stored = rowcodec::decode_row_columns_into(bytes, read_, slots_);
    // The columns past a short record read NULL, after every stored one.
    for (std::size_t i = stored; i < slots_.size(); ++i)
      if (read_[i] && !slots_[i]->is_null()) *slots_[i] = Value();
    return set_pseudo(key);
  }
  // The same from the record's values, already decoded and padded with NULL
  // to the column count.
  const eval::Row& take(RowKey key, std::span<const Value> values) {
    for (std::size_t i = 0; i < slots_.size(); ++i)
      if (read_[i]) *slots_[i] = values[i];
    return set_pseudo(key);
  }

 private:
  const eval::Row& set_pseudo(RowKey key) {
    if (rowkey_) row_.value_at(*rowkey_) = Value::integer(key);
    if (rowid_ && label_) row_.value_at(*rowid_) = row_.value_at(*label_);
    else if (rowid_) row_.value_at(*rowid_) = Value::integer(key);
    return row_;
  }

  eval::Row row_;
  std::vector<bool> read_;     // per column: filled from the record
  std::vector<Value*> slots_;  // per column: the value of its name's pair
  std::optional<std::size_t> rowkey_, rowid_, label_;
};

// ------------------------------------------------------------------ UPDATE and DELETE

// The first part of UPDATE and DELETE: the statement's table, its tree and
// columns, the resolver of its column names and the binder of the
// parameters. The caller binds what comes before the WHERE (UPDATE's right
// sides) and then calls bind_where. Refers to the target's schema, which
// outlives it.
struct RowStatement {
  RowStatement(const std::string& table, std::string_view verb, const Target& target,
               const std::vector<Value>& positional, const NamedParams& named);
  RowStatement(const RowStatement&) = delete;
  RowStatement& operator=(const RowStatement&) = delete;

  // Binds and resolves the WHERE, when there is one, then refuses the
  // parameters left over.
  void bind_where(const std::optional<ast::Expr>& where_clause);

  const std::string& table;
  Tree tree;
  const std::vector<ColumnMeta>& cols;
  std::vector<std::string> names;
  ColumnResolver resolver;
  Binder binder;
  Pseudo pseudo;
  std::optional<ast::Expr> where;
  bool has_vec_label;
};

struct Candidate {
  RowKey key;
  eval::Row row;
};

// The rows an UPDATE or DELETE changes, and whether the id index named them.
struct Selection {
  std::vector<Candidate> rows;
  bool through_id_index = false;
};

// The WHERE over a decoded record, with the pseudo columns it reads. Refers
// to the statement's WHERE, which outlives it.
class RowFilter {
 public:
  explicit RowFilter(const RowStatement& s) : where_(s.where), pseudo_(s.pseudo), has_vec_label_(s.has_vec_label) {}
  // The row (with the pseudo columns the statement reads) when it passes.
  std::optional<eval::Row> keep(RowKey key, oxa::store::codec::ByteView bytes,
                                std::span<const std::string> names) const {
    eval::Row row = decode_to_row(bytes, names);
    add_pseudo(row, pseudo_, key, has_vec_label_);
    if (where_ && eval::eval_predicate(*where_, row) != eval::Truth::True) return std::nullopt;
    return row;
  }

 private:
  const std::optional<ast::Expr>& where_;
  Pseudo pseudo_;
  bool has_vec_label_;
};

// Every row the filter keeps, by a full scan.
std::vector<Candidate> scan_candidates(Tree& tree, const RowFilter& filter, std::span<const std::string> names);

// The rows an UPDATE or DELETE changes: exactly those a scan with its WHERE
// selects. An index narrows the read only when it can miss no row: the id
// index when it is built, every stored id is Text, and it still names live
// rows; the column index when every value the WHERE can match is listed and
// it still names live rows. A stale index is made unbuilt and the table
// scanned. index_candidates is the part before the scan: none when the
// table must be scanned.
std::optional<Selection> index_candidates(RowStatement& s, const RowFilter& filter, IdIndex* id_index,
                                          ColIndex* col_index);
// index_candidates, else `scan` (scan_candidates when none is given).
Selection select_candidates(RowStatement& s, const RowFilter& filter, IdIndex* id_index, ColIndex* col_index,
                            const std::function<std::vector<Candidate>()>& scan = nullptr);

}  // namespace oxa::engine::exec
