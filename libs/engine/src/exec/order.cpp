// Ordering, limits and projection of gathered rows, and the SELECT with
// computed items.
#include <algorithm>
#include <numeric>

#include "exec/scan.hpp"
#include "exec/select.hpp"
#include "oxa/engine/eval/expr.hpp"

namespace oxa::engine::exec {

using ast::Expr;
using eval::DirectedKey;
using eval::Row;

// Has to agree with resolve_rowid, which makes the same choice on a single row.
std::string Query::rowid_column() const {
  return std::find(table_columns.begin(), table_columns.end(), "vec_label") != table_columns.end() ? "vec_label"
                                                                                                     : "_rowkey";
}

// ------------------------------------------------------------------ names and masks

void collect_expr_columns(const Expr& e, std::unordered_set<std::string>& out) {
  // Adds to `out` without clearing it, so calls can accumulate. Names go in as the expression
  // spells them, qualifier included; decoding_mask strips that later.
  ast::walk(
      e, [&](const Expr::Column& c) { out.insert(c.name); }, [&](const Expr::Excluded& x) { out.insert(x.column); });
}

std::unordered_set<std::string> predicate_columns(const std::optional<Expr>& where) {
  std::unordered_set<std::string> out;
  if (where) collect_expr_columns(*where, out);
  return out;
}

std::vector<bool> decoding_mask(std::span<const std::string> columns, const std::unordered_set<std::string>& names) {
  std::unordered_set<std::string> bare;
  for (const std::string& n : names) {
    // Cuts at the last dot, so "t.a" becomes "a". Names that differ only in their qualifier fall
    // together, which can decode a column too many but not one too few.
    const std::size_t dot = n.rfind('.');
    bare.insert(dot == std::string::npos ? n : n.substr(dot + 1));
  }
  return wanted_mask(columns, bare);
}

// ------------------------------------------------------------------ ordering

namespace {

DirectedKey directed(const Row& row, std::string_view column, bool desc, const functions::Function* function) {
  // A static Null lets a missing column be passed by reference like a present one; such a row
  // sorts as if the column held Null.
  static const Value null;
  const Value* v = row.get(column);
  return eval::sort_value(v ? *v : null, desc, function);
}

// Stable sort by precomputed keys: the keys of a row never change during
// the sort, so computing them once gives the same order as per comparison.
template <class Item, class KeyOf>
void stable_sort_by_keys(std::vector<Item>& items, KeyOf&& key_of) {
  using Key = decltype(key_of(items.front()));
  std::vector<Key> keys;
  keys.reserve(items.size());
  for (const Item& i : items) keys.push_back(key_of(i));
  std::vector<std::size_t> order(items.size());
  std::iota(order.begin(), order.end(), 0);
  // Sorts positions, not items, so that keys[a] still belongs to items[a]. First keys 3, 1, 3 give
  // the order 1, 0, 2: the tied rows stay in input order.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const auto c = keys[a].first <=> keys[b].first;
    if (c != 0) return c < 0;
    // Checking one side is enough, as composite_key fills the second key for all rows of a query
    // or for none.
    if (!keys[a].second) return false;
    return (*keys[a].second <=> *keys[b].second) < 0;
  });
  std::vector<Item> sorted;
  sorted.reserve(items.size());
  // Each position occurs once in `order`, so no item is moved from twice.
  for (std::size_t i : order) sorted.push_back(std::move(items[i]));
  items = std::move(sorted);
}

}  // namespace

std::pair<DirectedKey, std::optional<DirectedKey>> composite_key(const Row& row, std::string_view column_1,
                                                                 bool desc_1, const functions::Function* function_1,
                                                                 const std::optional<ast::OrderKey>& key_2,
                                                                 std::string_view column_2) {
  std::optional<DirectedKey> second;
  // The second column's name comes from column_2; key_2 supplies only the direction and the
  // function.
  if (key_2) second = directed(row, column_2, key_2->desc, key_2->function);
  return {directed(row, column_1, desc_1, function_1), std::move(second)};
}

void order_rows(std::vector<Row>& rows, const Query& q) {
  if (!q.order_by || rows.size() < 2) return;
  const std::string& c1 = q.order_by->column;
  const std::string c2 = q.order_by_2 ? q.order_by_2->column : std::string();
  stable_sort_by_keys(rows, [&](const Row& r) {
    return composite_key(r, c1, q.order_by->desc, q.order_by->function, q.order_by_2, c2);
  });
}

void resolve_rowid(Row& row) {
  const Value* v = row.get("vec_label");
  if (v == nullptr) v = row.get("_rowkey");
  // The conditional yields a copy, so the value no longer depends on the pointer into the row when
  // set() changes that row. A vec_label that is present but Null still wins over _rowkey.
  row.set("rowid", v ? *v : Value());
}

// ------------------------------------------------------------------ projection

std::vector<std::string> output_columns(const Query& q) { return q.out_names; }

std::vector<std::vector<Value>> project_rows(std::vector<Row> rows, const Query& q) {
  const std::vector<std::string>& sources = q.out_sources;
  std::vector<std::vector<Value>> out;
  out.reserve(rows.size());
  for (Row& row : rows) {
    std::vector<Value> o;
    o.reserve(sources.size());
    for (std::size_t i = 0; i < sources.size(); ++i) {
      const std::optional<std::size_t> p = row.position(sources[i]);
      // Copied, not moved, because the same source column may be listed twice, as in SELECT a, a.
      o.push_back(p ? row.value_at(*p) : Value());
    }
    out.push_back(std::move(o));
  }
  return out;
}

Value out_get(const OutputRow& row, std::string_view name) {
  for (const auto& [n, v] : row)
    if (n == name) return v;
  return Value();
}

SelectResult finish_row_pipeline(std::vector<Row> rows, const Query& q) {
  // LIMIT 0 skips the sort but still reports the column names.
  if (q.limit && *q.limit == 0) return {{}, output_columns(q)};
  // Sorting must precede the window, or LIMIT would pick rows in arrival order. Projection comes
  // last because a sort column need not be among the output columns.
  order_rows(rows, q);
  apply_window(rows, q.limit, q.offset);
  return {project_rows(std::move(rows), q), output_columns(q)};
}

// ------------------------------------------------------------------ computed items

SelectResult execute_select_exprs(Tree* tree, const Query& q, std::optional<std::vector<Row>> candidates) {
  SelectResult result;
  // Filled before any return, so an empty result still carries its names.
  for (const Projection& p : q.items) result.names.push_back(p.second);
  std::vector<Row> rows;
  if (candidates) {
    // The candidates still go through the whole WHERE here. `tree` is dereferenced only in the
    // other branch.
    rows = where_filter(std::move(*candidates), q.where ? &*q.where : nullptr);
  } else {
    // Columns are decoded in two steps: `first` holds what the filter and the sort read, `second`
    // what only the items need, decoded just for rows that pass. For a + b with WHERE a > 1 ORDER
    // BY c, first is {a, c} and second {b}.
    std::unordered_set<std::string> first = predicate_columns(q.where);
    for (const auto* key : {&q.order_by, &q.order_by_2})
      if (*key) first.insert((*key)->column);
    std::unordered_set<std::string> second;
    for (const Projection& p : q.items) collect_expr_columns(p.first, second);
    for (const std::string& n : first) second.erase(n);
    scan::EarlyStop stop;
    // With an ORDER BY the last row scanned may sort first, so the scan can stop early only
    // without one. LIMIT 10 OFFSET 5 stops at 15 matching rows, of which the window then skips 5.
    if (!q.order_by && q.limit && *q.limit >= 1) {
      stop.enabled = true;
      const std::int64_t off = q.offset && *q.offset > 0 ? *q.offset : 0;
      // Saturates: a target beyond any table reads it all.
      std::int64_t target = 0;
      if (__builtin_add_overflow(*q.limit, off, &target)) target = INT64_MAX;
      stop.threshold = static_cast<std::size_t>(target);
    }
    rows = scan::collect_filtered_rows(*tree, q.table_columns, decoding_mask(q.table_columns, first),
                                       decoding_mask(q.table_columns, second), q.where ? &*q.where : nullptr, stop);
  }
  // Tested after the rows are gathered, so an error raised by the WHERE still surfaces under LIMIT
  // 0.
  if (q.limit && *q.limit == 0) return result;
  order_rows(rows, q);
  apply_window(rows, q.limit, q.offset);
  result.rows.reserve(rows.size());
  // Items are evaluated only for rows inside the window, so an expression that would fail on a row
  // cut off by LIMIT raises nothing.
  for (const Row& row : rows) {
    std::vector<Value> o;
    o.reserve(q.items.size());
    for (const Projection& p : q.items) o.push_back(eval::to_value(eval::eval_expr(p.first, row)));
    result.rows.push_back(std::move(o));
  }
  return result;
}

}  // namespace oxa::engine::exec
