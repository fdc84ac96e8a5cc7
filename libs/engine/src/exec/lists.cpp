/*
 * Builds the small lists that the other stages of execution pass around: filtered rows, column
 * names, name and value pairs, projected rows and decoding masks. The functions share no state and
 * touch no storage. The filters and record_pairs take their input by value and move out what they
 * keep, while the projections read rows through const spans and copy, so the source rows stay
 * usable. Names are matched by exact text, and in the projections a name that a row lacks gives
 * Null instead of an error.
 */
#include "exec/lists.hpp"

#include <algorithm>

#include "oxa/engine/eval/expr.hpp"

namespace oxa::engine::exec {

std::vector<eval::Row> where_filter(std::vector<eval::Row> rows, const ast::Expr* where) {
  if (where == nullptr) return rows;
  std::vector<eval::Row> kept;
  for (eval::Row& row : rows) {
    // Tests for True instead of "not False", so a row whose predicate is unknown, as SQL
    // comparisons with NULL are, is dropped too.
    if (eval::eval_predicate(*where, row) == eval::Truth::True) kept.push_back(std::move(row));
  }
  return kept;
}

bool compare_int(std::string_view op, std::int64_t a, std::int64_t b) {
  if (op == "=" || op == "==") return a == b;
  if (op == "!=" || op == "<>") return a != b;
  if (op == "<") return a < b;
  if (op == ">") return a > b;
  if (op == "<=") return a <= b;
  if (op == ">=") return a >= b;
  // In having_filter an unrecognised operator therefore drops every group.
  return false;
}

std::vector<OutputRow> having_filter(std::vector<std::pair<std::int64_t, OutputRow>> groups,
                                     const std::optional<std::string>& op, std::optional<std::int64_t> n) {
  std::vector<OutputRow> out;
  for (auto& [count, row] : groups) {
    // Both the operator and the number must be present for a group to be tested. With ">" and 2,
    // groups counting 1, 2 and 3 leave only the last.
    if (op && n && !compare_int(*op, count, *n)) continue;
    out.push_back(std::move(row));
  }
  return out;
}

// Names come out in table column order; a table without a primary key gives an empty list.
std::vector<std::string> primary_key_names(std::span<const catalog::ColumnMeta> columns) {
  std::vector<std::string> out;
  for (const catalog::ColumnMeta& c : columns) {
    if (c.primary_key) out.push_back(c.name);
  }
  return out;
}

std::vector<std::string> column_names(std::span<const catalog::ColumnMeta> columns) {
  std::vector<std::string> out;
  out.reserve(columns.size());
  for (const catalog::ColumnMeta& c : columns) out.push_back(c.name);
  return out;
}

std::vector<std::pair<std::size_t, std::string>> index_column_positions(std::span<const std::string> names,
                                                                         std::span<const std::string> columns) {
  std::vector<std::pair<std::size_t, std::string>> out;
  for (const std::string& n : names) {
    // Names {"b", "x"} against columns {"a", "b"} give {(1, "b")}. The result can be shorter than
    // `names`, which is how build_keyset_owners notices that a keyset column is missing.
    const auto it = std::find(columns.begin(), columns.end(), n);
    if (it != columns.end()) out.emplace_back(std::size_t(it - columns.begin()), n);
  }
  return out;
}

std::vector<std::string> qualified_names(std::string_view table, std::span<const std::string> keyset) {
  std::vector<std::string> out;
  out.reserve(keyset.size());
  for (const std::string& c : keyset) {
    std::string q(table);
    q.push_back('.');
    q.append(c);
    out.push_back(std::move(q));
  }
  return out;
}

std::vector<std::string> projection_names(std::span<const Projection> projections) {
  std::vector<std::string> out;
  out.reserve(projections.size());
  for (const Projection& p : projections) out.push_back(p.second);
  return out;
}

// These must match the names that schema_rows gives its pairs, since a lookup by any other name
// would read Null.
std::vector<std::string> schema_column_names() { return {"type", "name", "tbl_name", "rootpage", "sql"}; }

std::vector<ast::GroupSelectItem> group_output_items(const ast::SelectStmt& statement) {
  if (!statement.group_items.empty()) return statement.group_items;
  std::vector<ast::GroupSelectItem> out;
  out.reserve(statement.columns.size());
  for (const std::string& n : statement.columns) out.push_back(ast::GroupSelectItem{"col", n, n});
  return out;
}

std::vector<std::string> group_output_names(std::span<const ast::GroupSelectItem> items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const ast::GroupSelectItem& i : items) out.push_back(i.name);
  return out;
}

std::vector<std::pair<std::string, Value>> record_pairs(std::span<const std::string> names,
                                                        std::vector<Value> values) {
  // Three names with two values give two pairs, and the third name is absent, not Null.
  // decoded_row pads its values beforehand for this reason.
  const std::size_t n = std::min(names.size(), values.size());
  std::vector<std::pair<std::string, Value>> out;
  out.reserve(n + 1);  // room for the _rowkey pair the scans add
  for (std::size_t i = 0; i < n; ++i) out.emplace_back(names[i], std::move(values[i]));
  return out;
}

std::vector<std::pair<std::string, Value>> insert_pairs(std::span<const std::string> columns,
                                                        std::span<const Value> values) {
  const std::size_t n = std::min(columns.size(), values.size());
  std::vector<std::pair<std::string, Value>> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.emplace_back(columns[i], values[i]);
  return out;
}

std::vector<Value> values_in_column_order(std::span<const std::string> names, const eval::Row& row) {
  std::vector<Value> out;
  out.reserve(names.size());
  // One value is pushed per name, found or not, so position i of the result belongs to names[i].
  for (const std::string& n : names) out.push_back(row.get_or_null(n));
  return out;
}

std::vector<OutputRow> project_rows(std::span<const eval::Row> rows, std::span<const std::string> names) {
  std::vector<OutputRow> out;
  out.reserve(rows.size());
  for (const eval::Row& row : rows) {
    OutputRow o;
    o.reserve(names.size());
    // A name listed twice yields two pairs, because an output row is a list and not a map.
    for (const std::string& n : names) o.emplace_back(n, row.get_or_null(n));
    out.push_back(std::move(o));
  }
  return out;
}

std::vector<OutputRow> project_computed(std::span<const eval::Row> rows, std::span<const Projection> projections) {
  std::vector<OutputRow> out;
  out.reserve(rows.size());
  for (const eval::Row& row : rows) {
    OutputRow o;
    o.reserve(projections.size());
    for (const auto& [expr, name] : projections) o.emplace_back(name, eval::to_value(eval::eval_expr(expr, row)));
    out.push_back(std::move(o));
  }
  return out;
}

std::vector<eval::Row> schema_rows(std::span<const catalog::SchemaRow> schema) {
  std::vector<eval::Row> out;
  out.reserve(schema.size());
  for (const catalog::SchemaRow& s : schema) {
    // The sql field goes in as it is, while the other fields are wrapped as text or integer
    // values.
    out.push_back(eval::Row::from_pairs({{"type", Value::text(s.type)},
                                         {"name", Value::text(s.name)},
                                         {"tbl_name", Value::text(s.tbl_name)},
                                         {"rootpage", Value::integer(s.rootpage)},
                                         {"sql", s.sql}}));
  }
  return out;
}

std::vector<bool> wanted_mask(std::span<const std::string> columns, const std::unordered_set<std::string>& needed) {
  std::vector<bool> out;
  out.reserve(columns.size());
  // vec_label is decoded even when nobody asks for it, because resolve_rowid prefers it as the row
  // id. Columns {"vec_label", "a", "b"} with {"b"} needed give {true, false, true}.
  for (const std::string& c : columns) out.push_back(c == "vec_label" || needed.count(c) != 0);
  return out;
}

}  // namespace oxa::engine::exec
