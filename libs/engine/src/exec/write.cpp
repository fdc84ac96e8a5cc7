#include "oxa/engine/exec/write.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "exec/bind.hpp"
#include "exec/conflict.hpp"
#include "exec/lists.hpp"
#include "exec/scan.hpp"
#include "exec/select.hpp"
#include "oxa/engine/error.hpp"
#include "oxa/engine/eval/expr.hpp"
#include "oxa/engine/plan.hpp"
#include "oxa/engine/rowcodec.hpp"
#include "oxa/store/error.hpp"
#include "oxa/text/text.hpp"

namespace oxa::engine::exec {

using catalog::ColumnMeta;
using error::EngineError;
using oxa::store::Store;
using oxa::store::Tree;
using oxa::store::error::StoreError;

namespace {

bool is_vec_label(std::string_view name) { return oxa::text::iequals_ascii(name, "vec_label"); }

const std::vector<ColumnMeta>& table_columns(const catalog::Catalog& catalog, const std::string& table) {
  for (const auto& [name, columns] : catalog.tables)
    if (name == table) return columns;
  throw EngineError::operational("catalog: unknown table " + oxa::text::debug_quote(table));
}

std::uint32_t table_root(const meta::TableRoots& roots, const std::string& table, std::string_view verb) {
  auto it = roots.find(table);
  if (it == roots.end()) throw EngineError::operational(std::string(verb) + ": unknown table " + oxa::text::debug_quote(table));
  return it->second;
}

// Writes to a table whose columns other connections index must move the
// table's write generation, so their built indexes are known stale.
bool has_col_index_columns(const catalog::Catalog& catalog, std::string_view table, const Indexes& indexes) {
  if (indexes.col != nullptr) return true;
  for (const auto& [column, all_partial] : catalog.indexed_columns(table))
    if (!all_partial || column == "embedding_pending") return true;
  return false;
}

// The pseudo columns a statement's expressions read.
struct Pseudo {
  bool rowid = false;
  bool rowkey = false;
};

// Rewrites column references to the declared names; unknown names fail
// before anything is read or written.
void resolve_expr(ast::Expr& e, const ColumnResolver& resolver, Pseudo& pseudo) {
  ast::walk(
      e,
      [&](ast::Expr::Column& c) {
        const std::string_view r = resolver.resolve(c.name);
        if (!resolver.position(c.name)) (r == "rowid" ? pseudo.rowid : pseudo.rowkey) = true;
        c.name = std::string(r);
      },
      [&](ast::Expr::Excluded& x) {
        if (!resolver.position(x.column)) throw EngineError::operational("no such column: " + x.column);
        x.column = std::string(resolver.resolve(x.column));
      });
}

// VALUES has no row in scope: every column reference is unknown.
void reject_columns(const ast::Expr& e) {
  ast::walk(
      e, [](const ast::Expr::Column& c) { throw EngineError::operational("no such column: " + c.name); },
      [](const ast::Expr::Excluded& x) { throw EngineError::operational("no such column: excluded." + x.column); });
}

// EXCLUDED.c anywhere in a DO UPDATE right side reads the new row's stored
// value of c.
void substitute_excluded(ast::Expr& e, const ValueMap& payload) {
  if (const auto* x = e.get_if<ast::Expr::Excluded>()) {
    auto it = payload.find(x->column);
    e = ast::Expr::literal(it == payload.end() ? Value::null() : it->second);
    return;
  }
  ast::for_each_child(e, [&](ast::Expr& child) { substitute_excluded(child, payload); });
}

Binder make_binder(const std::vector<Value>& positional, const NamedParams& named) {
  Binder b;
  b.positional.assign(positional.begin(), positional.end());
  b.named = named;
  return b;
}

// The value a SET or DO UPDATE right side stores: booleans as 0/1/NULL.
Value evaluate(const ast::Expr& e, const eval::Row& row) { return eval::to_value(eval::eval_expr(e, row)); }

const ColumnMeta* find_column(std::span<const ColumnMeta> columns, std::string_view name) {
  for (const ColumnMeta& c : columns)
    if (c.name == name) return &c;
  return nullptr;
}

// The pair rowid reads in a row of the table's columns: the last one whose
// name is vec_label, none when the table has no such column.
std::optional<std::size_t> label_pair(const eval::Row& row) {
  std::optional<std::size_t> at;
  for (std::size_t i = 0; i < row.size(); ++i)
    if (is_vec_label(row.pairs()[i].first)) at = i;
  return at;
}

// The row a WHERE clause or right side is evaluated over: the declared
// columns plus the pseudo columns it reads.
void add_pseudo(eval::Row& row, const Pseudo& pseudo, RowKey key, bool has_vec_label) {
  if (pseudo.rowkey) row.set("_rowkey", Value::integer(key));
  if (pseudo.rowid) {
    const std::optional<std::size_t> label = has_vec_label ? label_pair(row) : std::nullopt;
    row.set("rowid", label ? row.value_at(*label) : Value::integer(key));
  }
}

ValueMap value_map(std::span<const std::string> names, std::span<const Value> values) {
  ValueMap m;
  m.reserve(names.size());
  for (std::size_t i = 0; i < names.size() && i < values.size(); ++i) m.emplace(names[i], values[i]);
  return m;
}

eval::Row row_of(std::span<const std::string> names, std::span<const Value> values) {
  std::vector<eval::Row::Pair> pairs;
  pairs.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i)
    pairs.emplace_back(names[i], i < values.size() ? values[i] : Value::null());
  return eval::Row::from_pairs(std::move(pairs));
}

// The row a scan that rewrites or removes rows as it reaches them tests the
// WHERE over (and UPDATE's right sides read), refilled from record after
// record: the row decode_to_row and add_pseudo give the gathering path, but
// with only the columns the expressions read filled (the others stay NULL),
// so a record that fails the test costs no row of its own.
class WhereProbe {
 public:
  WhereProbe(std::span<const std::string> names, std::span<const ast::Expr* const> reads, const Pseudo& pseudo) {
    row_ = row_of(names, {});
    add_pseudo(row_, pseudo, 0, false);
    if (pseudo.rowkey) rowkey_ = row_.position("_rowkey");
    if (pseudo.rowid) {
      rowid_ = row_.position("rowid");
      label_ = label_pair(row_);
    }
    const std::vector<bool> every(names.size(), true);
    std::vector<bool> read(names.size(), false);
    for (const ast::Expr* e : reads) {
      const std::vector<bool> mask = scan::read_by(*e, names, every);
      for (std::size_t i = 0; i < names.size(); ++i) read[i] = read[i] || mask[i];
    }
    // Columns sharing a name share its pair, which holds the last one's
    // value, as in decode_to_row: only that one is filled.
    std::unordered_map<std::string_view, std::size_t> last;
    for (std::size_t i = 0; i < names.size(); ++i) last[names[i]] = i;
    read_.assign(names.size(), false);
    for (std::size_t i = 0; i < names.size(); ++i)
      if (read[i]) read_[last[names[i]]] = true;
    if (label_) read_[last[row_.pairs()[*label_].first]] = true;
    slots_.reserve(names.size());
    for (const std::string& n : names) slots_.push_back(&row_.value_at(*row_.position(n)));
  }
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

std::optional<std::string> text_id(const eval::Row& row) {
  const Value* v = row.get("id");
  if (v != nullptr && v->is_text()) return v->as_text();
  return std::nullopt;
}

// The id index after one row changed from `old_row` to `new_row` (either
// may be absent) under `key`.
void id_index_move(IdIndex& index, RowKey key, const eval::Row* old_row, const eval::Row* new_row) {
  const Value* before = old_row ? old_row->get("id") : nullptr;
  const Value* after = new_row ? new_row->get("id") : nullptr;
  if (before && after && *before == *after) return;
  if (before && before->is_text()) index.remove(before->as_text(), key);
  if (after && after->is_text()) index.insert(after->as_text(), key);
  else if (after && !after->is_null()) index.note_non_text();
}

// The largest Integer stored in a vec_label column, for the label mark.
std::optional<std::int64_t> explicit_label(std::span<const std::string> names, std::span<const Value> values) {
  for (std::size_t i = 0; i < names.size() && i < values.size(); ++i)
    if (is_vec_label(names[i]) && values[i].is_integer()) return values[i].as_integer();
  return std::nullopt;
}

void raise_label_mark(Store& store, meta::MetaTable& meta, const std::string& table, std::optional<std::int64_t> label) {
  if (label && *label > 0) meta.set_vec_label_hwm(store, table, *label, /*own_txn=*/false);
}

// The column index after the row under `key` changed from `old_row` to
// `new_row`.
void col_index_move(ColIndex& index, RowKey key, const eval::Row& old_row, const eval::Row& new_row) {
  if (!index.built()) return;
  index.remove_row(old_row, key);
  index.insert_row(new_row, key);
}

void invalidate_all(const Indexes& ix) {
  if (ix.id) ix.id->invalidate();
  if (ix.conflict) ix.conflict->clear();
  if (ix.col) ix.col->invalidate();
  if (ix.ordered) ix.ordered->clear();
}

}  // namespace

// ------------------------------------------------------------------ TxnGuard

TxnGuard::TxnGuard(Store& store, bool outer) : store_(&store), outer_(outer) {}

TxnGuard TxnGuard::begin(Store& store, bool in_transaction) {
  TxnGuard g(store, in_transaction);
  error::store_call([&] {
    if (in_transaction)
      g.savepoint_ = std::make_unique<Store::StatementSavepoint>(store);
    else
      store.begin_write();
  });
  return g;
}

TxnGuard::TxnGuard(TxnGuard&& o) noexcept
    : store_(o.store_),
      outer_(o.outer_),
      done_(o.done_),
      savepoint_(std::move(o.savepoint_)),
      meta_(std::move(o.meta_)) {
  o.done_ = true;
}

void TxnGuard::keep_meta(meta::MetaTable& meta, std::string_view table) {
  MetaCounters c;
  c.meta = &meta;
  c.table = std::string(table);
  const meta::CounterMap* maps[4] = {&meta.vec_label_hwm, &meta.vec_label_hwm_keys, &meta.col_generations,
                                     &meta.col_generation_keys};
  for (int i = 0; i < 4; ++i) {
    auto it = maps[i]->find(table);
    if (it != maps[i]->end()) c.values[i] = it->second;
  }
  meta_ = std::move(c);
}

void TxnGuard::commit() {
  if (done_) return;
  if (outer_) {
    if (savepoint_) savepoint_->release();
    done_ = true;
    return;
  }
  try {
    store_->commit();
  } catch (const StoreError& e) {
    rollback();
    throw EngineError::from_store(e);
  }
  done_ = true;
}

void TxnGuard::rollback() noexcept {
  if (done_) return;
  done_ = true;
  try {
    if (outer_) {
      if (savepoint_) savepoint_->rollback();
    } else {
      store_->rollback();
    }
  } catch (...) {
    // The statement's own error is the one reported.
  }
  if (meta_) {
    meta::CounterMap* maps[4] = {&meta_->meta->vec_label_hwm, &meta_->meta->vec_label_hwm_keys,
                                 &meta_->meta->col_generations, &meta_->meta->col_generation_keys};
    for (int i = 0; i < 4; ++i) {
      if (meta_->values[i])
        (*maps[i])[meta_->table] = *meta_->values[i];
      else
        maps[i]->erase(meta_->table);
    }
  }
}

TxnGuard::~TxnGuard() { rollback(); }

// ------------------------------------------------------------------ rows

eval::Row decode_to_row(oxa::store::codec::ByteView record, std::span<const std::string> names) {
  std::vector<Value> values = rowcodec::decode_row(record);
  return row_of(names, values);
}

void enforce_not_null(std::span<const ColumnMeta> columns, std::span<const Value> values, std::string_view table) {
  for (std::size_t i = 0; i < columns.size() && i < values.size(); ++i)
    if (!columns[i].nullable && values[i].is_null())
      throw EngineError::operational("NOT NULL constraint failed: " + std::string(table) + "." + columns[i].name);
}

namespace {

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

}  // namespace

std::vector<Value> build_payload(std::span<const ColumnMeta> columns, const ValueMap& incoming,
                                 std::string_view table) {
  return payload_of(columns, table, [&](std::size_t i) {
    auto it = incoming.find(columns[i].name);
    return it == incoming.end() ? Value::null() : it->second;
  });
}

bool set_rhs_wraps_rowid(const ast::Expr& expression) {
  // A bare column is no wrapper; below any other node, every column is.
  bool found = false;
  if (!expression.is<ast::Expr::Column>())
    ast::walk(expression,
              [&](const ast::Expr::Column& c) { found = found || oxa::text::iequals_ascii(c.name, "rowid"); });
  return found;
}

// ------------------------------------------------------------------ INSERT

namespace {

// What an INSERT statement means for its table, worked out once per
// statement (once per batch), so that each row costs no search by name.
struct InsertPlan {
  // Where a column's incoming value comes from when it is no statement value.
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  static constexpr std::size_t kLabel = static_cast<std::size_t>(-2);

  std::string table;
  std::uint32_t root = 0;
  const std::vector<ColumnMeta>* columns = nullptr;
  std::vector<std::string> names;        // the table's column names
  std::vector<std::string> targets;      // the statement's columns, declared names
  std::vector<ast::Expr> values;         // resolved, unbound
  std::vector<std::pair<std::string, ast::Expr>> conflict_set;  // resolved targets and right sides
  std::vector<std::string_view> set_affinity;                  // each DO UPDATE target's affinity
  std::vector<Keyset> unique_keysets;
  Keyset target;                         // conflict target; empty for a plain insert
  enum class Action { None, Update, Replace, Skip } action = Action::None;
  bool or_ignore = false;
  bool auto_label = false;
  bool names_label = false;
  bool generation = false;
  // Per table column: the statement value it takes (the last one written
  // for it), kLabel for the automatic label, or kNone.
  std::vector<std::size_t> source;
  // Every value a `?` or a literal: a row's values are read from its
  // parameters and the literals in place, without binding or evaluating.
  bool plain_values = false;
  std::size_t placeholders = 0;
  // Per statement value: the parameter a `?` takes, kNone for a literal.
  std::vector<std::size_t> parameter;
  // The columns the conflict keys and EXCLUDED read by name, ascending.
  std::vector<std::size_t> keyed;
  // The column named exactly "id" whose value a row of the names holds
  // (the last such), for the id index.
  std::optional<std::size_t> id_column;
};

InsertPlan plan_insert(const ast::InsertStmt& st, const catalog::Catalog& catalog, const meta::TableRoots& roots,
                       const Indexes& indexes) {
  InsertPlan p;
  p.table = st.table;
  p.root = table_root(roots, st.table, "insert");
  p.columns = &table_columns(catalog, st.table);
  const std::vector<ColumnMeta>& cols = *p.columns;
  p.names.reserve(cols.size());
  for (const ColumnMeta& c : cols) p.names.push_back(c.name);
  for (std::size_t i = 0; i < cols.size(); ++i)
    if (cols[i].name == "id") p.id_column = i;
  const ColumnResolver resolver(cols);
  p.source.assign(cols.size(), InsertPlan::kNone);
  auto declared = [&](const std::string& name) -> std::pair<std::string, std::size_t> {
    const std::optional<std::size_t> at = resolver.position(name);
    if (!at) throw EngineError::operational("no such column: " + name);
    return {cols[*at].name, *at};
  };
  p.targets.reserve(st.columns.size());
  for (std::size_t i = 0; i < st.columns.size(); ++i) {
    auto [name, at] = declared(st.columns[i]);
    p.targets.push_back(std::move(name));
    p.source[at] = i;
  }
  if (st.values.size() != st.columns.size())
    throw EngineError::operational(std::to_string(st.values.size()) + " values for " +
                                   std::to_string(st.columns.size()) + " columns");
  for (const ast::Expr& e : st.values) reject_columns(e);
  p.values = st.values;
  p.plain_values = true;
  for (const ast::Expr& e : p.values) {
    if (e.is<ast::Expr::Placeholder>()) {
      p.parameter.push_back(p.placeholders++);
    } else {
      p.parameter.push_back(InsertPlan::kNone);
      if (!e.is<ast::Expr::Literal>()) p.plain_values = false;
    }
  }
  Pseudo ignored;
  std::vector<std::string> excluded;
  for (const auto& [column, rhs] : st.conflict_set) {
    ast::Expr r = rhs;
    resolve_expr(r, resolver, ignored);
    ast::walk(r, [&](const ast::Expr::Excluded& x) { excluded.push_back(x.column); });
    auto [name, at] = declared(column);
    p.conflict_set.emplace_back(std::move(name), std::move(r));
    p.set_affinity.push_back(cols[at].affinity);
  }
  p.unique_keysets = catalog.unique_keysets(st.table);
  Keyset written;
  for (const std::string& c : st.conflict_columns) written.push_back(declared(c).first);
  ast::InsertStmt shape;
  shape.conflict_columns = written;
  shape.or_ignore = st.or_ignore;
  shape.or_replace = st.or_replace;
  const bool has_clause = st.conflict_action.has_value() || st.or_ignore || st.or_replace;
  if (has_clause) p.target = conflict_target(shape, p.unique_keysets);
  if (!p.target.empty()) {
    if (st.conflict_action == "update")
      p.action = InsertPlan::Action::Update;
    else if (st.or_replace)
      p.action = InsertPlan::Action::Replace;
    else
      p.action = InsertPlan::Action::Skip;
  }
  p.or_ignore = st.or_ignore && p.action == InsertPlan::Action::Skip;
  for (const std::string& t : p.targets) p.names_label = p.names_label || is_vec_label(t);
  if (!p.names_label)
    for (const ColumnMeta& c : cols)
      if (is_vec_label(c.name) && c.primary_key && c.affinity == "INTEGER") p.auto_label = true;
  if (p.auto_label)
    for (std::size_t i = 0; i < cols.size(); ++i)
      if (is_vec_label(cols[i].name)) p.source[i] = InsertPlan::kLabel;
  if (!p.unique_keysets.empty() || !p.target.empty()) {
    std::unordered_set<std::string_view> read;
    for (const Keyset& ks : p.unique_keysets) read.insert(ks.begin(), ks.end());
    read.insert(p.target.begin(), p.target.end());
    read.insert(excluded.begin(), excluded.end());
    for (std::size_t i = 0; i < p.names.size(); ++i)
      if (read.contains(p.names[i])) p.keyed.push_back(i);
  }
  p.generation = has_col_index_columns(catalog, st.table, indexes);
  return p;
}

// One row's statement values, and the DO UPDATE right sides bound after
// them; the binding errors are the binder's. True when nothing needed
// evaluating (plain values, enough parameters): `values` then stays empty
// and the values are read in place (plain_value).
bool bind_row(const InsertPlan& p, const std::vector<Value>& positional, const NamedParams& named,
              std::vector<std::pair<std::string, ast::Expr>>& sets, std::vector<Value>& values) {
  const bool plain = p.plain_values && positional.size() >= p.placeholders;
  std::optional<Binder> binder;
  if (plain) {
    if (p.conflict_set.empty()) {
      if (p.placeholders < positional.size()) throw plan::too_many_bindings_error(positional.size() - p.placeholders);
      return true;
    }
    binder.emplace();
    binder->positional.assign(positional.begin() + static_cast<std::ptrdiff_t>(p.placeholders), positional.end());
    binder->named = named;
    binder->positional_used = p.placeholders > 0;
  } else {
    binder.emplace(make_binder(positional, named));
    values.reserve(p.values.size());
    for (const ast::Expr& e : p.values) values.push_back(evaluate(binder->bind(e), eval::Row()));
  }
  sets.reserve(p.conflict_set.size());
  for (const auto& [c, rhs] : p.conflict_set) sets.emplace_back(c, binder->bind(rhs));
  binder->check_no_surplus();
  return plain;
}

// Statement value i of a row bound without evaluation.
const Value& plain_value(const InsertPlan& p, const std::vector<Value>& positional, std::size_t i) {
  const std::size_t k = p.parameter[i];
  return k == InsertPlan::kNone ? p.values[i].as<ast::Expr::Literal>().value : positional[k];
}

// The stored values of a new row in column order (build_payload over the
// plan's sources); evaluated values are taken.
std::vector<Value> insert_payload(const InsertPlan& p, bool plain, const std::vector<Value>& positional,
                                  std::vector<Value>& values, std::optional<std::int64_t> label) {
  return payload_of(*p.columns, p.table, [&](std::size_t i) {
    const std::size_t from = p.source[i];
    if (from == InsertPlan::kLabel && label) return Value::integer(*label);
    if (from >= p.values.size()) return Value::null();
    if (plain) return Value(plain_value(p, positional, from));
    return std::move(values[from]);
  });
}

// By name, for the conflict keys and EXCLUDED: only the columns they read.
ValueMap keyed_values(const InsertPlan& p, std::span<const Value> payload) {
  ValueMap m;
  if (p.keyed.empty()) return m;
  m.reserve(p.keyed.size());
  for (std::size_t i : p.keyed) m.emplace(p.names[i], payload[i]);
  return m;
}

// After a committed write of `new_row` under `key` (replacing `old_row`
// when given): every given index follows.
void upkeep_after_write(const InsertPlan& p, const Indexes& ix, RowKey key, const eval::Row* old_row,
                        const eval::Row& new_row) {
  if (ix.id && p.id_column) id_index_move(*ix.id, key, old_row, &new_row);
  if (ix.conflict) conflict_index_move(*ix.conflict, key, old_row, new_row, p.unique_keysets);
  if (ix.col) {
    if (old_row)
      col_index_move(*ix.col, key, *old_row, new_row);
    else
      ix.col->insert_row(new_row, key);
  }
  if (ix.ordered) {
    if (old_row) ix.ordered->remove_row(*old_row, key);
    ix.ordered->insert_row(new_row, key);
  }
}

// upkeep_after_write for a fresh row, reading its values in column order:
// an index that is absent or unbuilt takes nothing, so nothing is made for it.
void upkeep_after_insert(const InsertPlan& p, const Indexes& ix, RowKey key, std::span<const Value> payload) {
  if (ix.id && p.id_column && ix.id->built()) {
    const Value& id = payload[*p.id_column];
    if (id.is_text())
      ix.id->insert(id.as_text(), key);
    else if (!id.is_null())
      ix.id->note_non_text();
  }
  if (ix.conflict) conflict_index_add(*ix.conflict, key, p.names, payload);
  const bool col = ix.col && ix.col->built();
  const bool ordered = ix.ordered && ix.ordered->built();
  if (!col && !ordered) return;
  const eval::Row row = row_of(p.names, payload);
  if (col) ix.col->insert_row(row, key);
  if (ordered) ix.ordered->insert_row(row, key);
}

// What the rows of one batch share: the table's largest row key as the
// rows before left it (nothing else in the batch moves it), and the buffer
// records are encoded into.
struct InsertRun {
  bool max_known = false;
  std::optional<RowKey> max;
  oxa::store::Bytes record;
};

// One row of an INSERT. `batch` runs inside execute_insert_many's
// transaction, which undoes everything itself on failure.
WriteResult run_insert(const InsertPlan& p, Store& store, meta::MetaTable& meta, const std::vector<Value>& positional,
                       const NamedParams& named, bool in_transaction, bool batch, const Indexes& ix, InsertRun& run) {
  Tree tree = store.tree(p.root);
  const std::vector<ColumnMeta>& cols = *p.columns;

  // Values and the DO UPDATE right sides, bound in statement order.
  std::vector<std::pair<std::string, ast::Expr>> sets;
  std::vector<Value> values;
  const bool plain = bind_row(p, positional, named, sets, values);

  // Inside a transaction the statement (label included) is undone as a
  // whole; in autocommit the label is committed first and stays used up.
  std::optional<TxnGuard> guard;
  auto open_guard = [&] {
    if (guard || batch) return;
    guard.emplace(TxnGuard::begin(store, in_transaction));
    guard->keep_meta(meta, p.table);
  };
  if (in_transaction) open_guard();

  WriteResult result;
  if (p.auto_label) result.last_row_id = meta.bump_vec_label(store, p.table, !in_transaction);

  const std::vector<Value> payload = insert_payload(p, plain, positional, values, result.last_row_id);
  const ValueMap stored = keyed_values(p, payload);

  auto write = [&](RowKey key, std::span<const Value> record_values) {
    open_guard();
    run.record.clear();
    oxa::store::codec::encode_record_into(record_values, run.record);
    error::store_call([&] { tree.insert(key, run.record); });
    if (p.names_label) raise_label_mark(store, meta, p.table, explicit_label(p.names, record_values));
    if (p.generation && !batch) meta.bump_col_generation(store, p.table);
    if (guard) guard->commit();
  };

  if (!p.target.empty()) {
    std::optional<std::pair<RowKey, eval::Row>> owner =
        find_conflict_owner(tree, ix.conflict, p.target, stored, p.names);
    if (owner) {
      const RowKey k = owner->first;
      const eval::Row& old_row = owner->second;
      if (p.action == InsertPlan::Action::Skip) {
        if (guard) guard->commit();
        return result;
      }
      std::vector<Value> rewritten;
      if (p.action == InsertPlan::Action::Replace) {
        rewritten = payload;
      } else {
        eval::Row updated = old_row;
        for (std::size_t i = 0; i < sets.size(); ++i) {
          ast::Expr e = sets[i].second;
          substitute_excluded(e, stored);
          updated.set(sets[i].first, catalog::coerce_affinity(evaluate(e, old_row), p.set_affinity[i]));
        }
        rewritten = values_in_column_order(p.names, updated);
        enforce_not_null(cols, rewritten, p.table);
      }
      if (auto ks = first_owned_keyset(tree, ix.conflict, p.unique_keysets, value_map(p.names, rewritten), k,
                                       p.names))
        throw integrity_unique_error(p.table, *ks);
      write(k, rewritten);
      upkeep_after_write(p, ix, k, &old_row, row_of(p.names, rewritten));
      return result;
    }
  }

  // A fresh row: no other row may own any of its UNIQUE keysets. An
  // automatic label comes from the label mark, which covers every label
  // stored, so its keyset needs no test.
  const Keyset* skip = nullptr;
  for (const Keyset& ks : p.unique_keysets)
    if (p.auto_label && ks.size() == 1 && is_vec_label(ks[0])) skip = &ks;
  if (auto ks = first_owned_keyset(tree, ix.conflict, p.unique_keysets, stored, std::nullopt, p.names, skip)) {
    if (p.or_ignore) {
      if (guard) guard->commit();
      return result;
    }
    throw integrity_unique_error(p.table, *ks);
  }
  if (!run.max_known) {
    run.max = error::store_call([&] { return tree.max_key(); });
    run.max_known = true;
  }
  if (run.max && *run.max == std::numeric_limits<RowKey>::max())
    throw EngineError::operational("insert: no row key left in table " + oxa::text::debug_quote(p.table));
  const RowKey key = run.max ? *run.max + 1 : 1;
  write(key, payload);
  run.max = key;
  upkeep_after_insert(p, ix, key, payload);
  result.rows_changed = 1;
  return result;
}

}  // namespace

WriteResult execute_insert(const ast::InsertStmt& statement, const Target& target,
                           const std::vector<Value>& positional, const NamedParams& named) {
  const InsertPlan plan = plan_insert(statement, target.catalog, target.roots, target.indexes);
  InsertRun run;
  return run_insert(plan, target.store, target.meta, positional, named, target.in_transaction, false,
                    target.indexes, run);
}

WriteResult execute_insert_many(const ast::InsertStmt& statement, const Target& target,
                                const std::vector<std::vector<Value>>& rows) {
  if (rows.empty()) return {};
  Store& store = target.store;
  meta::MetaTable& meta = target.meta;
  const Indexes& indexes = target.indexes;
  const catalog::Catalog& catalog = target.catalog;
  const meta::TableRoots& roots = target.roots;
  const InsertPlan plan = plan_insert(statement, catalog, roots, indexes);
  TxnGuard guard = TxnGuard::begin(store, false);
  guard.keep_meta(meta, plan.table);
  WriteResult total;
  InsertRun run;
  try {
    for (const std::vector<Value>& row : rows) {
      const WriteResult r = run_insert(plan, store, meta, row, std::nullopt, true, true, indexes, run);
      total.last_row_id = r.last_row_id;
      total.rows_changed += r.rows_changed;
    }
    if (plan.generation) meta.bump_col_generation(store, plan.table);
    guard.commit();
  } catch (...) {
    guard.rollback();
    invalidate_all(indexes);
    throw;
  }
  return total;
}

// ------------------------------------------------------------------ UPDATE and DELETE

namespace {

struct Candidate {
  RowKey key;
  eval::Row row;
};

// `id = 'text'` or `id IN ('a', ...)` over the declared column id.
std::optional<std::vector<std::string>> id_texts(const ast::Expr& where) {
  if (std::optional<std::string> id = extract_id_eq(where)) return std::vector{std::move(*id)};
  return extract_id_in(where);
}

struct Selection {
  std::vector<Candidate> rows;
  bool through_id_index = false;
};

class RowFilter {
 public:
  RowFilter(const std::optional<ast::Expr>& where, Pseudo pseudo, bool has_vec_label)
      : where_(where), pseudo_(pseudo), has_vec_label_(has_vec_label) {}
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

std::vector<Candidate> scan_candidates(Tree& tree, const RowFilter& filter, std::span<const std::string> names) {
  std::vector<Candidate> out;
  for (auto& [key, bytes] : error::store_call([&] { return tree.full_scan(); }))
    if (auto row = filter.keep(key, bytes, names)) out.push_back({key, std::move(*row)});
  return out;
}

// The rows of `keys` (ascending, distinct) that pass the filter; none when
// the tree no longer holds every key, so the index that named them is stale.
std::optional<std::vector<Candidate>> fetch_candidates(Tree& tree, const std::vector<RowKey>& keys,
                                                       const RowFilter& filter, std::span<const std::string> names) {
  std::vector<oxa::store::Pair> got = error::store_call([&] { return tree.get_many(keys); });
  if (got.size() != keys.size()) return std::nullopt;
  std::vector<Candidate> out;
  out.reserve(got.size());
  for (auto& [key, bytes] : got)
    if (auto row = filter.keep(key, bytes, names)) out.push_back({key, std::move(*row)});
  return out;
}

// Every row key the column index posts for the WHERE's equality or IN
// probes (see probe_keys); none when the WHERE has no such shape or a probe
// stands for values that cannot all be listed.
std::optional<std::vector<RowKey>> col_index_keys(Tree& tree, const ast::Expr& where, ColIndex& index,
                                                  std::span<const std::string> names) {
  const std::optional<std::vector<Probe>> probes = indexed_in_columns(where, index);
  if (!probes) return std::nullopt;
  for (const Probe& p : *probes) {
    // rowid and _rowkey read the row key, which no posting holds.
    if (std::find(names.begin(), names.end(), p.column) == names.end()) return std::nullopt;
    if (!equal_stored_values(p.value)) return std::nullopt;
  }
  error::store_call([&] { index.ensure_built(tree, names); });
  return probe_keys(index, *probes);
}

// The rows an UPDATE or DELETE changes: exactly those a scan with its WHERE
// selects. An index narrows the read only when it can miss no row: the id
// index when it is built, every stored id is Text, and it still names live
// rows; the column index when every value the WHERE can match is listed and
// it still names live rows. A stale index is made unbuilt and the table
// scanned. index_candidates is the part before the scan: none when the
// table must be scanned.
std::optional<Selection> index_candidates(Tree& tree, const std::optional<ast::Expr>& where, const RowFilter& filter,
                                          std::span<const std::string> names, IdIndex* id_index,
                                          ColIndex* col_index) {
  Selection sel;
  if (id_index != nullptr && where) {
    if (std::optional<std::vector<std::string>> ids = id_texts(*where)) {
      error::store_call([&] { id_index->ensure_built(tree, names); });
      if (!id_index->has_non_text()) {
        std::vector<RowKey> keys;
        for (const std::string& t : *ids)
          for (RowKey k : id_index->rows(t)) keys.push_back(k);
        sort_unique(keys);
        if (auto rows = fetch_candidates(tree, keys, filter, names)) {
          sel.rows = std::move(*rows);
          sel.through_id_index = true;
          return sel;
        }
        id_index->invalidate();
      }
    }
  }
  if (col_index != nullptr && where) {
    if (std::optional<std::vector<RowKey>> keys = col_index_keys(tree, *where, *col_index, names)) {
      if (auto rows = fetch_candidates(tree, *keys, filter, names)) {
        sel.rows = std::move(*rows);
        return sel;
      }
      col_index->invalidate();
    }
  }
  return std::nullopt;
}

Selection select_candidates(Tree& tree, const std::optional<ast::Expr>& where, const RowFilter& filter,
                            std::span<const std::string> names, IdIndex* id_index, ColIndex* col_index,
                            const std::function<std::vector<Candidate>()>& scan = nullptr) {
  if (std::optional<Selection> sel = index_candidates(tree, where, filter, names, id_index, col_index))
    return std::move(*sel);
  Selection sel;
  sel.rows = scan ? scan() : scan_candidates(tree, filter, names);
  return sel;
}

bool has_vec_label_column(std::span<const ColumnMeta> cols) {
  for (const ColumnMeta& c : cols)
    if (is_vec_label(c.name)) return true;
  return false;
}

// One SET of an UPDATE: the declared target and the bound right side, none
// for a bare rowid (the row key).
struct Assignment {
  std::string target;
  std::optional<ast::Expr> rhs;
};

// An UPDATE bound and resolved against its table.
struct BoundUpdate {
  const std::string& table;
  const std::vector<ColumnMeta>& cols;
  const std::vector<std::string>& names;
  const std::vector<Assignment>& sets;
  const std::optional<ast::Expr>& where;
  Pseudo pseudo;
  bool has_vec_label;
  std::unordered_set<std::string> targets;
};

// Whether the statement moves rows between the column index's postings.
bool moves_col_index(const Indexes& ix, const std::unordered_set<std::string>& targets) {
  if (!ix.col) return false;
  for (const std::string& c : ix.col->columns())
    if (targets.count(c) > 0) return true;
  return false;
}

// The connection's indexes after a committed UPDATE; `changes` are the
// changed rows when the column index is built and moves_col_index.
void indexes_after_update(const Indexes& ix, const std::unordered_set<std::string>& targets, bool through_id_index,
                          std::span<const ColIndex::RowChange> changes) {
  if (!changes.empty()) ix.col->apply(changes);
  if (ix.ordered) ix.ordered->clear();
  if (ix.conflict) ix.conflict->clear();
  if (ix.id && (!through_id_index || targets.count("id"))) ix.id->invalidate();
}

// Whether a scan's rows can be rewritten as the walk reaches them: the
// UNIQUE test needs every new row before the first write, so a statement
// assigning a UNIQUE column gathers its rows first; so does a table whose
// column names repeat, whose rows are pairs by name.
bool rewrites_in_walk(const catalog::Catalog& catalog, const BoundUpdate& u) {
  for (const Keyset& ks : catalog.unique_keysets(u.table))
    for (const std::string& c : ks)
      if (u.targets.count(c) > 0) return false;
  const std::unordered_set<std::string> distinct(u.names.begin(), u.names.end());
  return distinct.size() == u.names.size();
}

// The full-scan UPDATE, each row rewritten as the walk passes it: a new row
// depends on its own old row alone, so rewriting the rows in key order as
// they come leaves what gathering them first and then rewriting them in key
// order leaves (the store's walk keeps the pages those inserts would make).
// The WHERE and the right sides read one row refilled from record after
// record with the columns they name; the new record is the decoded values
// with the assignments put in by position. The transaction begins at the
// first matching row; any failure rolls back what the walk wrote.
WriteResult update_in_walk(const BoundUpdate& u, Tree& tree, const Target& target) {
  Store& store = target.store;
  const Indexes& ix = target.indexes;
  const std::vector<std::string>& names = u.names;
  const std::size_t n = names.size();

  // The old row as the gathering path builds it, with the columns read.
  std::vector<const ast::Expr*> reads;
  if (u.where) reads.push_back(&*u.where);
  for (const Assignment& a : u.sets)
    if (a.rhs) reads.push_back(&*a.rhs);
  WhereProbe probe(names, reads, u.pseudo);
  const std::vector<bool> every(n, true);

  // Each SET's column position (none: not stored) and affinity.
  struct Set {
    const Assignment* a;
    std::optional<std::size_t> position;
    std::string_view affinity;
  };
  std::vector<Set> sets;
  for (const Assignment& a : u.sets) {
    const ColumnMeta* m = find_column(u.cols, a.target);
    std::optional<std::size_t> pos;
    for (std::size_t i = 0; i < n; ++i)
      if (names[i] == a.target) pos = i;
    sets.push_back({&a, pos, m ? std::string_view(m->affinity) : std::string_view("TEXT")});
  }
  const bool sets_label =
      std::any_of(u.targets.begin(), u.targets.end(), [](const std::string& t) { return is_vec_label(t); });
  const bool keep_rows = moves_col_index(ix, u.targets) && ix.col->built();

  std::vector<Value> values(n);  // the record's, then the new row's
  std::vector<Value*> slots;
  for (Value& v : values) slots.push_back(&v);
  std::vector<Value> assigned(sets.size());
  std::optional<TxnGuard> guard;
  std::int64_t changed = 0;
  std::optional<std::int64_t> top_label;
  std::vector<RowKey> kept_keys;
  std::vector<eval::Row> kept_before, kept_after;
  error::store_call([&] {
    tree.rewrite_cells([&](std::int64_t key, oxa::store::codec::ByteView bytes, oxa::store::Bytes& out) -> bool {
      const std::size_t stored = rowcodec::decode_row_columns_into(bytes, every, slots);
      // Values past the declared columns are not stored again, but a damaged
      // one fails the statement as decoding the whole record does.
      if (stored > n) (void)rowcodec::decode_row(bytes);
      for (std::size_t i = stored; i < n; ++i)
        if (!values[i].is_null()) values[i] = Value();
      const eval::Row& row = probe.take(key, values);
      if (u.where && eval::eval_predicate(*u.where, row) != eval::Truth::True) return false;
      if (!guard) {
        guard.emplace(TxnGuard::begin(store, target.in_transaction));
        guard->keep_meta(target.meta, u.table);
      }
      // Every right side over the old row before any value is put in.
      for (std::size_t j = 0; j < sets.size(); ++j) {
        if (!sets[j].position) continue;  // a value no column stores
        Value v = sets[j].a->rhs ? evaluate(*sets[j].a->rhs, row) : Value::integer(key);
        assigned[j] = catalog::coerce_affinity(std::move(v), sets[j].affinity);
      }
      if (keep_rows) {
        kept_before.push_back(row_of(names, values));
        add_pseudo(kept_before.back(), u.pseudo, key, u.has_vec_label);
      }
      for (std::size_t j = 0; j < sets.size(); ++j)
        if (sets[j].position) values[*sets[j].position] = assigned[j];
      enforce_not_null(u.cols, values, u.table);
      if (sets_label)
        if (auto l = explicit_label(names, values)) top_label = std::max(top_label.value_or(*l), *l);
      if (keep_rows) {
        kept_keys.push_back(key);
        kept_after.push_back(row_of(names, values));
      }
      oxa::store::codec::encode_record_into(values, out);
      ++changed;
      return true;
    });
  });
  if (!guard) return {};
  raise_label_mark(store, target.meta, u.table, top_label);
  if (has_col_index_columns(target.catalog, u.table, ix)) target.meta.bump_col_generation(store, u.table);
  guard->commit();

  std::vector<ColIndex::RowChange> changes;
  changes.reserve(kept_keys.size());
  for (std::size_t i = 0; i < kept_keys.size(); ++i) changes.push_back({kept_keys[i], &kept_before[i], &kept_after[i]});
  indexes_after_update(ix, u.targets, false, changes);
  return {std::nullopt, changed};
}

}  // namespace

WriteResult execute_update(const ast::UpdateStmt& statement, const Target& target,
                           const std::vector<Value>& positional, const NamedParams& named) {
  Store& store = target.store;
  meta::MetaTable& meta = target.meta;
  const catalog::Catalog& catalog = target.catalog;
  const meta::TableRoots& roots = target.roots;
  const bool in_transaction = target.in_transaction;
  const Indexes& ix = target.indexes;
  const std::string& table = statement.table;
  const std::uint32_t root = table_root(roots, table, "update");
  const std::vector<ColumnMeta>& cols = table_columns(catalog, table);
  std::vector<std::string> names;
  for (const ColumnMeta& c : cols) names.push_back(c.name);
  const ColumnResolver resolver(cols);
  const bool declares_rowid = find_column(cols, "rowid") != nullptr;

  // Assignments: declared target, bound right side, or the row key.
  std::vector<Assignment> sets;
  Binder binder = make_binder(positional, named);
  Pseudo pseudo;
  for (const auto& [target, rhs] : statement.assignments) {
    if (!resolver.position(target)) throw EngineError::operational("no such column: " + target);
    Assignment a{std::string(resolver.resolve(target)), binder.bind(rhs)};
    const bool bare_rowid = a.rhs->is<ast::Expr::Column>() &&
                            oxa::text::iequals_ascii(a.rhs->as<ast::Expr::Column>().name, "rowid") && !declares_rowid;
    if (bare_rowid) {
      a.rhs.reset();
    } else {
      if (!declares_rowid && set_rhs_wraps_rowid(*a.rhs))
        throw EngineError::execution("rowid is only supported as a bare SET RHS, not wrapped in an expression");
      resolve_expr(*a.rhs, resolver, pseudo);
    }
    sets.push_back(std::move(a));
  }
  std::optional<ast::Expr> where;
  if (statement.where_clause) {
    where = binder.bind(*statement.where_clause);
    resolve_expr(*where, resolver, pseudo);
  }
  binder.check_no_surplus();

  Tree tree = store.tree(root);
  const bool vec_label_col = has_vec_label_column(cols);
  BoundUpdate bound{table, cols, names, sets, where, pseudo, vec_label_col, {}};
  for (const Assignment& a : sets) bound.targets.insert(a.target);
  const std::unordered_set<std::string>& targets = bound.targets;
  const RowFilter filter(where, pseudo, vec_label_col);
  std::optional<Selection> by_index = index_candidates(tree, where, filter, names, ix.id, ix.col);
  if (!by_index && rewrites_in_walk(catalog, bound)) return update_in_walk(bound, tree, target);
  Selection sel;
  if (by_index)
    sel = std::move(*by_index);
  else
    sel.rows = scan_candidates(tree, filter, names);
  if (sel.rows.empty()) return {};

  // Every new row first, each right side over the old row.
  std::vector<std::vector<Value>> new_values;
  new_values.reserve(sel.rows.size());
  bool sets_label = false;
  for (const std::string& t : targets) sets_label = sets_label || is_vec_label(t);
  std::optional<std::int64_t> top_label;
  for (const Candidate& c : sel.rows) {
    eval::Row updated = c.row;
    for (const Assignment& a : sets) {
      Value v = a.rhs ? evaluate(*a.rhs, c.row) : Value::integer(c.key);
      const ColumnMeta* m = find_column(cols, a.target);
      updated.set(a.target, catalog::coerce_affinity(std::move(v), m ? m->affinity : "TEXT"));
    }
    std::vector<Value> vals = values_in_column_order(names, updated);
    enforce_not_null(cols, vals, table);
    if (sets_label)
      if (auto l = explicit_label(names, vals)) top_label = std::max(top_label.value_or(*l), *l);
    new_values.push_back(std::move(vals));
  }

  // UNIQUE over the table as the statement leaves it: the changed rows'
  // new keys among themselves and against every row not changed.
  std::unordered_set<RowKey> changed;
  for (const Candidate& c : sel.rows) changed.insert(c.key);
  for (const Keyset& ks : catalog.unique_keysets(table)) {
    bool touched = false;
    for (const std::string& c : ks) touched = touched || targets.count(c) > 0;
    if (!touched) continue;
    std::unordered_map<std::string, RowKey> fresh;
    for (std::size_t i = 0; i < sel.rows.size(); ++i) {
      std::optional<std::string> k = conflict_key_string(ks, value_map(names, new_values[i]));
      if (k && !fresh.emplace(std::move(*k), sel.rows[i].key).second) throw integrity_unique_error(table, ks);
    }
    if (fresh.empty()) continue;
    if (ix.conflict && ix.conflict->built_for(ks)) {
      for (const auto& [k, _] : fresh) {
        const std::optional<RowKey> owner = ix.conflict->lookup(ks, k);
        if (owner && !changed.count(*owner)) throw integrity_unique_error(table, ks);
      }
    } else {
      for (auto& [key, bytes] : error::store_call([&] { return tree.full_scan(); })) {
        if (changed.count(key)) continue;
        const std::optional<std::string> k = row_conflict_key(ks, decode_to_row(bytes, names));
        if (k && fresh.count(*k)) throw integrity_unique_error(table, ks);
      }
    }
  }

  const bool generation = has_col_index_columns(catalog, table, ix);
  TxnGuard guard = TxnGuard::begin(store, in_transaction);
  guard.keep_meta(meta, table);
  oxa::store::Bytes record;
  for (std::size_t i = 0; i < sel.rows.size(); ++i) {
    record.clear();
    oxa::store::codec::encode_record_into(new_values[i], record);
    error::store_call([&] { tree.insert(sel.rows[i].key, record); });
  }
  raise_label_mark(store, meta, table, top_label);
  if (generation) meta.bump_col_generation(store, table);
  guard.commit();

  std::vector<eval::Row> after;
  std::vector<ColIndex::RowChange> changes;
  if (moves_col_index(ix, targets) && ix.col->built()) {
    after.reserve(sel.rows.size());
    for (const std::vector<Value>& v : new_values) after.push_back(row_of(names, v));
    changes.reserve(sel.rows.size());
    for (std::size_t i = 0; i < sel.rows.size(); ++i) changes.push_back({sel.rows[i].key, &sel.rows[i].row, &after[i]});
  }
  indexes_after_update(ix, targets, sel.through_id_index, changes);
  return {std::nullopt, static_cast<std::int64_t>(sel.rows.size())};
}

namespace {

// The rows DELETE's scan removes: those scan_candidates selects, the WHERE
// tested over one reused row (WhereProbe). A row is made only for a cell
// that goes, and holds just the columns named in `kept` (what the index
// upkeep reads), each with the value decode_to_row gives it.
std::vector<Candidate> scan_doomed(Tree& tree, const ast::Expr& where, const Pseudo& pseudo,
                                   std::span<const std::string> names, std::span<const std::string> kept) {
  const ast::Expr* const reads[] = {&where};
  WhereProbe probe(names, reads, pseudo);
  std::vector<std::pair<std::string, std::size_t>> keep_at;  // name, its last column
  std::vector<bool> keep_mask(names.size(), false);
  for (const std::string& k : kept) {
    for (std::size_t i = names.size(); i-- > 0;) {
      if (names[i] != k) continue;
      if (!keep_mask[i]) {
        keep_mask[i] = true;
        keep_at.emplace_back(k, i);
      }
      break;
    }
  }
  std::vector<Candidate> out;
  std::optional<scan::ScanError> err =
      tree.scan_cells_with<scan::ScanError>([&](RowKey key, oxa::store::codec::ByteView bytes) -> std::optional<scan::ScanError> {
        try {
          if (eval::eval_predicate(where, probe.read(key, bytes)) != eval::Truth::True) return std::nullopt;
          std::vector<Value> values = rowcodec::decode_row_columns(bytes, keep_mask);
          eval::Row row;
          row.reserve(keep_at.size());
          for (const auto& [name, i] : keep_at) row.set(name, i < values.size() ? std::move(values[i]) : Value());
          out.push_back({key, std::move(row)});
          return std::nullopt;
        } catch (const EngineError& e) {
          return scan::ScanError(e);
        } catch (const StoreError& e) {
          return scan::ScanError(e);
        }
      });
  if (err) throw std::move(err->error);
  return out;
}

// DELETE without a WHERE: the table's tree is emptied in one pass instead of
// row by row, and the indexes are left as removing every row leaves them.
WriteResult delete_every_row(Tree& tree, const Target& target, const std::string& table) {
  const Indexes& ix = target.indexes;
  // An empty table (a root leaf without cells; no other leaf is ever left
  // empty) changes nothing and begins no transaction.
  if (!error::store_call([&] { return tree.max_key(); })) return {};
  TxnGuard guard = TxnGuard::begin(target.store, target.in_transaction);
  guard.keep_meta(target.meta, table);
  const std::uint64_t removed = error::store_call([&] { return tree.clear(); });
  if (has_col_index_columns(target.catalog, table, ix)) target.meta.bump_col_generation(target.store, table);
  guard.commit();
  if (ix.id) ix.id->assign(std::make_shared<IdMap>(), ix.id->built());
  if (ix.ordered && ix.ordered->built()) ix.ordered->assign({}, true);
  if (ix.col && ix.col->built()) ix.col->assign(std::make_shared<ColMap>(), true);
  if (ix.conflict) ix.conflict->clear();
  return {std::nullopt, static_cast<std::int64_t>(removed)};
}

}  // namespace

WriteResult execute_delete(const ast::DeleteStmt& statement, const Target& target,
                           const std::vector<Value>& positional, const NamedParams& named) {
  Store& store = target.store;
  meta::MetaTable& meta = target.meta;
  const catalog::Catalog& catalog = target.catalog;
  const meta::TableRoots& roots = target.roots;
  const bool in_transaction = target.in_transaction;
  const Indexes& ix = target.indexes;
  const std::string& table = statement.table;
  const std::uint32_t root = table_root(roots, table, "delete");
  const std::vector<ColumnMeta>& cols = table_columns(catalog, table);
  std::vector<std::string> names;
  for (const ColumnMeta& c : cols) names.push_back(c.name);
  const ColumnResolver resolver(cols);
  Binder binder = make_binder(positional, named);
  Pseudo pseudo;
  std::optional<ast::Expr> where;
  if (statement.where_clause) {
    where = binder.bind(*statement.where_clause);
    resolve_expr(*where, resolver, pseudo);
  }
  binder.check_no_surplus();

  Tree tree = store.tree(root);
  if (!where) return delete_every_row(tree, target, table);
  const bool vec_label_col = has_vec_label_column(cols);
  const RowFilter filter(where, pseudo, vec_label_col);
  // What the index upkeep below reads of a deleted row.
  std::vector<std::string> kept;
  if (ix.id) kept.emplace_back("id");
  if (ix.ordered) kept.push_back(ix.ordered->column());
  if (ix.col) kept.insert(kept.end(), ix.col->columns().begin(), ix.col->columns().end());
  const Selection sel = select_candidates(tree, where, filter, names, ix.id, ix.col, [&] {
    return scan_doomed(tree, *where, pseudo, names, kept);
  });
  const std::vector<Candidate>& doomed = sel.rows;
  if (doomed.empty()) return {};

  TxnGuard guard = TxnGuard::begin(store, in_transaction);
  guard.keep_meta(meta, table);
  {
    std::vector<RowKey> keys;
    keys.reserve(doomed.size());
    for (const Candidate& c : doomed) keys.push_back(c.key);
    error::store_call([&] { tree.erase_many(keys); });
  }
  if (has_col_index_columns(catalog, table, ix)) meta.bump_col_generation(store, table);
  guard.commit();

  for (const Candidate& c : doomed)
    if (ix.id)
      if (std::optional<std::string> id = text_id(c.row)) ix.id->remove(*id, c.key);
  if (ix.ordered && ix.ordered->built()) {
    std::vector<std::pair<RowKey, const eval::Row*>> gone;
    gone.reserve(doomed.size());
    for (const Candidate& c : doomed) gone.emplace_back(c.key, &c.row);
    ix.ordered->remove_rows(gone);
  }
  if (ix.col && ix.col->built()) {
    std::vector<ColIndex::RowChange> changes;
    changes.reserve(doomed.size());
    for (const Candidate& c : doomed) changes.push_back({c.key, &c.row, nullptr});
    ix.col->apply(changes);
  }
  if (ix.conflict) ix.conflict->clear();
  return {std::nullopt, static_cast<std::int64_t>(doomed.size())};
}

// ------------------------------------------------------------------ DROP COLUMN

std::int64_t rewrite_rows_drop_column(Store& store, std::uint32_t root, std::size_t position) {
  Tree tree = store.tree(root);
  std::int64_t n = 0;
  oxa::store::Bytes record;
  for (auto& [key, bytes] : error::store_call([&] { return tree.full_scan(); })) {
    std::vector<Value> values = rowcodec::decode_row(bytes);
    if (position >= values.size()) continue;
    values.erase(values.begin() + static_cast<std::ptrdiff_t>(position));
    record.clear();
    oxa::store::codec::encode_record_into(values, record);
    error::store_call([&] { tree.insert(key, record); });
    ++n;
  }
  return n;
}

}  // namespace oxa::engine::exec
