// INSERT: one row (execute_insert) or one per parameter row in a single
// transaction (execute_insert_many), with ON CONFLICT, OR IGNORE / OR
// REPLACE, the automatic vec_label and the UNIQUE and NOT NULL checks.
#include <limits>
#include <unordered_set>

#include "exec/lists.hpp"
#include "exec/write_shared.hpp"
#include "oxa/engine/error.hpp"
#include "oxa/engine/plan.hpp"

namespace oxa::engine::exec {

using error::EngineError;

namespace {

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

std::vector<Value> build_payload(std::span<const ColumnMeta> columns, const ValueMap& incoming,
                                 std::string_view table) {
  return payload_of(columns, table, [&](std::size_t i) {
    auto it = incoming.find(columns[i].name);
    return it == incoming.end() ? Value::null() : it->second;
  });
}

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
  std::optional<StatementScope> scope;
  auto open_scope = [&] {
    if (scope || batch) return;
    scope.emplace(store, meta, p.table, in_transaction);
  };
  if (in_transaction) open_scope();

  WriteResult result;
  if (p.auto_label) result.last_row_id = meta.bump_vec_label(store, p.table, !in_transaction);

  const std::vector<Value> payload = insert_payload(p, plain, positional, values, result.last_row_id);
  const ValueMap stored = keyed_values(p, payload);

  auto write = [&](RowKey key, std::span<const Value> record_values) {
    open_scope();
    run.record.clear();
    oxa::store::codec::encode_record_into(record_values, run.record);
    error::store_call([&] { tree.insert(key, run.record); });
    if (p.names_label) raise_label_mark(store, meta, p.table, explicit_label(p.names, record_values));
    if (p.generation && !batch) meta.bump_col_generation(store, p.table);
    if (scope) scope->commit();
  };

  if (!p.target.empty()) {
    std::optional<std::pair<RowKey, eval::Row>> owner =
        find_conflict_owner(tree, ix.conflict, p.target, stored, p.names);
    if (owner) {
      const RowKey k = owner->first;
      const eval::Row& old_row = owner->second;
      if (p.action == InsertPlan::Action::Skip) {
        if (scope) scope->commit();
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
      if (scope) scope->commit();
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
  StatementScope scope(store, meta, plan.table, false);
  WriteResult total;
  InsertRun run;
  try {
    for (const std::vector<Value>& row : rows) {
      const WriteResult r = run_insert(plan, store, meta, row, std::nullopt, true, true, indexes, run);
      total.last_row_id = r.last_row_id;
      total.rows_changed += r.rows_changed;
    }
    if (plan.generation) meta.bump_col_generation(store, plan.table);
    scope.commit();
  } catch (...) {
    // The scope, dropped as this leaves, rolls the whole batch back.
    invalidate_all(indexes);
    throw;
  }
  return total;
}

}  // namespace oxa::engine::exec
