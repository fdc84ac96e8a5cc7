// UPDATE: the rows the WHERE selects (through the id index, the column
// index or a scan) rewritten under their own keys, each right side read
// over the old row, with NOT NULL and UNIQUE tested first; a scan whose rows
// can be rewritten as it reaches them is done in one walk.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "exec/lists.hpp"
#include "exec/write_shared.hpp"
#include "oxa/engine/error.hpp"

namespace oxa::engine::exec {

using error::EngineError;

bool set_rhs_wraps_rowid(const ast::Expr& expression) {
  // A bare column is no wrapper; below any other node, every column is.
  bool found = false;
  if (!expression.is<ast::Expr::Column>())
    ast::walk(expression,
              [&](const ast::Expr::Column& c) { found = found || oxa::text::iequals_ascii(c.name, "rowid"); });
  return found;
}

namespace {

// One SET of an UPDATE: the declared target and the bound right side, none
// for a bare rowid (the row key).
struct Assignment {
  std::string target;
  std::optional<ast::Expr> rhs;
};

// An UPDATE bound and resolved against its table.
struct BoundUpdate {
  RowStatement& s;
  std::vector<Assignment> sets;
  std::unordered_set<std::string> targets;  // the SET targets' declared names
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
  for (const Keyset& ks : catalog.unique_keysets(u.s.table))
    for (const std::string& c : ks)
      if (u.targets.count(c) > 0) return false;
  const std::unordered_set<std::string> distinct(u.s.names.begin(), u.s.names.end());
  return distinct.size() == u.s.names.size();
}

// The full-scan UPDATE, each row rewritten as the walk passes it: a new row
// depends on its own old row alone, so rewriting the rows in key order as
// they come leaves what gathering them first and then rewriting them in key
// order leaves (the store's walk keeps the pages those inserts would make).
// The WHERE and the right sides read one row refilled from record after
// record with the columns they name; the new record is the decoded values
// with the assignments put in by position. The transaction begins at the
// first matching row; any failure rolls back what the walk wrote.
WriteResult update_in_walk(const BoundUpdate& u, const Target& target) {
  Store& store = target.store;
  const Indexes& ix = target.indexes;
  const RowStatement& s = u.s;
  const std::vector<std::string>& names = s.names;
  const std::size_t n = names.size();

  // The old row as the gathering path builds it, with the columns read.
  std::vector<const ast::Expr*> reads;
  if (s.where) reads.push_back(&*s.where);
  for (const Assignment& a : u.sets)
    if (a.rhs) reads.push_back(&*a.rhs);
  WhereProbe probe(names, reads, s.pseudo);
  const std::vector<bool> every(n, true);

  // Each SET's column position (none: not stored) and affinity.
  struct Set {
    const Assignment* a;
    std::optional<std::size_t> position;
    std::string_view affinity;
  };
  std::vector<Set> sets;
  for (const Assignment& a : u.sets) {
    const ColumnMeta* m = find_column(s.cols, a.target);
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
  std::optional<StatementScope> scope;
  std::int64_t changed = 0;
  std::optional<std::int64_t> top_label;
  std::vector<RowKey> kept_keys;
  std::vector<eval::Row> kept_before, kept_after;
  error::store_call([&] {
    u.s.tree.rewrite_cells([&](std::int64_t key, oxa::store::codec::ByteView bytes, oxa::store::Bytes& out) -> bool {
      const std::size_t stored = rowcodec::decode_row_columns_into(bytes, every, slots);
      // Values past the declared columns are not stored again, but a damaged
      // one fails the statement as decoding the whole record does.
      if (stored > n) (void)rowcodec::decode_row(bytes);
      for (std::size_t i = stored; i < n; ++i)
        if (!values[i].is_null()) values[i] = Value();
      const eval::Row& row = probe.take(key, values);
      if (s.where && eval::eval_predicate(*s.where, row) != eval::Truth::True) return false;
      if (!scope) scope.emplace(store, target.meta, s.table, target.in_transaction);
      // Every right side over the old row before any value is put in.
      for (std::size_t j = 0; j < sets.size(); ++j) {
        if (!sets[j].position) continue;  // a value no column stores
        Value v = sets[j].a->rhs ? evaluate(*sets[j].a->rhs, row) : Value::integer(key);
        assigned[j] = catalog::coerce_affinity(std::move(v), sets[j].affinity);
      }
      if (keep_rows) {
        kept_before.push_back(row_of(names, values));
        add_pseudo(kept_before.back(), s.pseudo, key, s.has_vec_label);
      }
      for (std::size_t j = 0; j < sets.size(); ++j)
        if (sets[j].position) values[*sets[j].position] = assigned[j];
      enforce_not_null(s.cols, values, s.table);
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
  if (!scope) return {};
  raise_label_mark(store, target.meta, s.table, top_label);
  if (has_col_index_columns(target.catalog, s.table, ix)) target.meta.bump_col_generation(store, s.table);
  scope->commit();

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
  const Indexes& ix = target.indexes;
  RowStatement s(statement.table, "update", target, positional, named);
  const std::string& table = s.table;
  const std::vector<ColumnMeta>& cols = s.cols;
  const std::vector<std::string>& names = s.names;
  const bool declares_rowid = find_column(cols, "rowid") != nullptr;

  // Assignments: declared target, bound right side, or the row key; the
  // WHERE after them, as the parameters come in that order.
  BoundUpdate bound{s, {}, {}};
  std::vector<Assignment>& sets = bound.sets;
  for (const auto& [target, rhs] : statement.assignments) {
    if (!s.resolver.position(target)) throw EngineError::operational("no such column: " + target);
    Assignment a{std::string(s.resolver.resolve(target)), s.binder.bind(rhs)};
    const bool bare_rowid = a.rhs->is<ast::Expr::Column>() &&
                            oxa::text::iequals_ascii(a.rhs->as<ast::Expr::Column>().name, "rowid") && !declares_rowid;
    if (bare_rowid) {
      a.rhs.reset();
    } else {
      if (!declares_rowid && set_rhs_wraps_rowid(*a.rhs))
        throw EngineError::execution("rowid is only supported as a bare SET RHS, not wrapped in an expression");
      resolve_expr(*a.rhs, s.resolver, s.pseudo);
    }
    sets.push_back(std::move(a));
  }
  s.bind_where(statement.where_clause);

  for (const Assignment& a : sets) bound.targets.insert(a.target);
  const std::unordered_set<std::string>& targets = bound.targets;
  const RowFilter filter(s);
  std::optional<Selection> by_index = index_candidates(s, filter, ix.id, ix.col);
  if (!by_index && rewrites_in_walk(catalog, bound)) return update_in_walk(bound, target);
  Selection sel;
  if (by_index)
    sel = std::move(*by_index);
  else
    sel.rows = scan_candidates(s.tree, filter, names);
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
      for (auto& [key, bytes] : error::store_call([&] { return s.tree.full_scan(); })) {
        if (changed.count(key)) continue;
        const std::optional<std::string> k = row_conflict_key(ks, decode_to_row(bytes, names));
        if (k && fresh.count(*k)) throw integrity_unique_error(table, ks);
      }
    }
  }

  const bool generation = has_col_index_columns(catalog, table, ix);
  StatementScope scope(store, meta, table, target.in_transaction);
  oxa::store::Bytes record;
  for (std::size_t i = 0; i < sel.rows.size(); ++i) {
    record.clear();
    oxa::store::codec::encode_record_into(new_values[i], record);
    error::store_call([&] { s.tree.insert(sel.rows[i].key, record); });
  }
  raise_label_mark(store, meta, table, top_label);
  if (generation) meta.bump_col_generation(store, table);
  scope.commit();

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

}  // namespace oxa::engine::exec
