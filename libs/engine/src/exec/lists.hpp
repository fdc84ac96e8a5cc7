// The executor's small list computations: filters, name lists, pairs of
// names and values, projections and masks. Each keeps the order of its input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "oxa/engine/ast.hpp"
#include "oxa/engine/catalog.hpp"
#include "oxa/engine/eval/row.hpp"
#include "oxa/store/codec.hpp"

namespace oxa::engine::exec {

using oxa::store::codec::Value;

// An output row: (column name, value) pairs in output-column order.
using OutputRow = std::vector<std::pair<std::string, Value>>;
// A bound computed projection: (expression, output name).
using Projection = std::pair<ast::Expr, std::string>;

// ------------------------------------------------------------------ filters

// The rows for which `where` is true; all of them without a WHERE clause.
std::vector<eval::Row> where_filter(std::vector<eval::Row> rows, const ast::Expr* where);
// "=" "==" "!=" "<>" "<" ">" "<=" ">=" on two integers; any other operator
// is false.
bool compare_int(std::string_view op, std::int64_t a, std::int64_t b);
// The output rows of the groups whose row count passes HAVING COUNT(*) op n
// (every group without a HAVING clause), counts dropped.
std::vector<OutputRow> having_filter(std::vector<std::pair<std::int64_t, OutputRow>> groups,
                                     const std::optional<std::string>& op, std::optional<std::int64_t> n);

// ------------------------------------------------------------------ names

std::vector<std::string> primary_key_names(std::span<const catalog::ColumnMeta> columns);
std::vector<std::string> column_names(std::span<const catalog::ColumnMeta> columns);
// For each name, (position of the first table column so named, name); names
// the table lacks are left out.
std::vector<std::pair<std::size_t, std::string>> index_column_positions(std::span<const std::string> names,
                                                                         std::span<const std::string> columns);
// "table.column" for each column of the keyset.
std::vector<std::string> qualified_names(std::string_view table, std::span<const std::string> keyset);
std::vector<std::string> projection_names(std::span<const Projection> projections);
std::vector<std::string> schema_column_names();
// The statement's own output items, or ("col", n, n) for each plain column.
std::vector<ast::GroupSelectItem> group_output_items(const ast::SelectStmt& statement);
std::vector<std::string> group_output_names(std::span<const ast::GroupSelectItem> items);

// ------------------------------------------------------------------ rows and values

// (names[i], values[i]) for every i below the shorter length.
std::vector<std::pair<std::string, Value>> record_pairs(std::span<const std::string> names,
                                                        std::vector<Value> values);
// (columns[i], values[i]) for every i below the shorter length; the surplus
// is dropped.
std::vector<std::pair<std::string, Value>> insert_pairs(std::span<const std::string> columns,
                                                        std::span<const Value> values);
// The row's value for each name, Null for a name the row lacks.
std::vector<Value> values_in_column_order(std::span<const std::string> names, const eval::Row& row);
// (n, the row's value or Null) for each output name n.
std::vector<OutputRow> project_rows(std::span<const eval::Row> rows, std::span<const std::string> names);
// (output name, value of the expression over the row) for each projection.
std::vector<OutputRow> project_computed(std::span<const eval::Row> rows, std::span<const Projection> projections);
// The rows of sqlite_master: type, name, tbl_name, rootpage, sql.
std::vector<eval::Row> schema_rows(std::span<const catalog::SchemaRow> schema);
// Per table column: its name is needed, or it is "vec_label".
std::vector<bool> wanted_mask(std::span<const std::string> columns, const std::unordered_set<std::string>& needed);

// ------------------------------------------------------------------ binding

// Binds each item in order with `bind`; the first failure is thrown and the
// items bound so far are released.
template <class Bind>
std::vector<ast::Expr> bind_list(const std::vector<ast::Expr>& items, Bind&& bind) {
  std::vector<ast::Expr> out;
  out.reserve(items.size());
  for (const ast::Expr& item : items) out.push_back(bind(item));
  return out;
}

template <class Bind>
std::vector<Projection> bind_projections(std::span<const ast::SelectExpr> projections, Bind&& bind) {
  std::vector<Projection> out;
  out.reserve(projections.size());
  for (const ast::SelectExpr& p : projections) out.emplace_back(bind(p.expr), p.name);
  return out;
}

}  // namespace oxa::engine::exec
