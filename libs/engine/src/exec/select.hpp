// The steps of SELECT execution: the statement after binding and name
// resolution, the WHERE-shape recognisers, the row sources, ordering and
// projection, and the aggregates. Private to the executor and its tests.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "exec/lists.hpp"
#include "oxa/engine/ast.hpp"
#include "oxa/engine/eval/row.hpp"
#include "oxa/engine/eval/sort_key.hpp"
#include "oxa/engine/exec/indexes.hpp"
#include "oxa/engine/exec/select.hpp"
#include "oxa/store/store.hpp"

namespace oxa::engine::exec {

using oxa::store::Tree;

// A grouped ORDER BY key: an output column when one is so named, else a
// table column read from the group's first row.
struct GroupOrderKey {
  std::optional<std::size_t> output;
  std::string column;
  bool desc = false;
  const functions::Function* function = nullptr;  // written F(column)
};

// A SELECT after binding and name resolution. Every column name below is a
// declared name, "_rowkey" or "rowid"; output names stay as written.
struct Query {
  std::vector<std::string> table_columns;  // declared order
  std::optional<ast::Expr> where;          // "rowid" already replaced by its column
  std::vector<Projection> items;           // computed items
  std::vector<std::string> out_names;      // plain select list ("*" expanded)
  std::vector<std::string> out_sources;    // the column each output name reads
  std::optional<ast::OrderKey> order_by;
  std::optional<ast::OrderKey> order_by_2;
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> offset;
  // Aggregates: the column resolved, the output name as written.
  std::optional<std::string> aggregate;
  std::optional<std::string> aggregate_column;  // resolved
  std::string aggregate_name;                   // output name
  // Grouping. A grouped COUNT(*) list without GROUP BY is one group of
  // every row, as in SQL; only a GROUP BY splits it.
  bool grouped = false;
  std::optional<std::string> group_by;
  std::vector<ast::GroupSelectItem> group_items;  // columns resolved
  std::vector<GroupOrderKey> group_order;
  std::optional<std::string> having_op;
  std::optional<std::int64_t> having_value;

  // "vec_label" when the table declares it, else "_rowkey".
  std::string rowid_column() const;
};

// ------------------------------------------------------------------ names and masks

// Every name the expression reads (columns and EXCLUDED references), as
// written.
void collect_expr_columns(const ast::Expr& expression, std::unordered_set<std::string>& out);
std::unordered_set<std::string> predicate_columns(const std::optional<ast::Expr>& where);
// One flag per declared column: named in `names` directly or as the part
// after the last "."; "vec_label" always.
std::vector<bool> decoding_mask(std::span<const std::string> columns, const std::unordered_set<std::string>& names);

// ------------------------------------------------------------------ recognisers

// The whole WHERE is id = 'text' (either order).
std::optional<std::string> extract_id_eq(const ast::Expr& where);
// The whole WHERE is id IN ('a', ...), Text items only.
std::optional<std::vector<std::string>> extract_id_in(const ast::Expr& where);

// (column, value) pairs whose ColIndex postings cover every row that can
// pass the WHERE. A value may stand for several stored values (1 for 1.0 and
// '1'); those are expanded when probed. The items of IN are compared as
// "column = literal" compares.
struct Probe {
  std::string column;
  Value value;
};
bool collect_indexed_in(const ast::Expr& expression, const ColIndex& index, std::vector<Probe>& probes);
std::optional<std::vector<Probe>> indexed_in_columns(const ast::Expr& where, const ColIndex& index);
// Every stored value equal to `value` as "column = literal" compares them
// (a number matches a stored text only as its own text); none when they
// cannot all be listed.
std::optional<std::vector<Value>> equal_stored_values(const Value& value);

// Servable when the WHERE is column > / >= 'text' joined by AND; the largest
// text bound.
std::optional<std::optional<std::string>> strict_ordered_lower_bound(const ast::Expr& where, std::string_view column);
// The smallest ordering key a row passing column > / >= literal can have.
std::optional<eval::OrderingKey> literal_lower_key(const Value& literal);
// The largest such key among the AND-joined comparisons of the WHERE.
std::optional<eval::OrderingKey> ordered_walk_lower_bound(const std::optional<ast::Expr>& where,
                                                          std::string_view column);
struct TopK {
  std::optional<eval::OrderingKey> lower;
  std::size_t k = 0;
};
std::optional<TopK> extract_ordered_topk(const Query& q, std::string_view column);

// ------------------------------------------------------------------ row sources

// Every row in key order, the masked columns decoded, then the WHERE.
std::vector<eval::Row> scan_rows(Tree& tree, const Query& q, const std::vector<bool>& mask);
std::uint64_t count_rows_no_decode(Tree& tree);
// The rows of the keys (ascending, distinct), fully decoded, WHERE applied
// when given; keys no longer in the tree give nothing.
std::vector<eval::Row> fetch_rows(Tree& tree, std::span<const RowKey> keys, const Query& q,
                                  const ast::Expr* where);
// The column-index candidates of the WHERE in ascending key order, decoded,
// WHERE not applied; none when the index cannot serve it.
std::optional<std::vector<eval::Row>> indexed_candidate_rows(Tree& tree, const Query& q, ColIndex& index);

// Candidate row keys from the column index, ascending and distinct: every
// row the WHERE can pass is among them (the WHERE itself is not applied).
// None when the WHERE has no shape the index serves.
// - equality: column = literal, column IN (literals), OR-joined, or one such
//   term of an AND;
// - range: the <, <=, >, >= comparisons of one indexed column with literals
//   among the AND-joined terms (the column whose bounds hold the fewest
//   distinct values when several qualify).
std::optional<std::vector<RowKey>> equality_candidate_keys(Tree& tree, const Query& q, ColIndex& index);
std::optional<std::vector<RowKey>> range_candidate_keys(Tree& tree, const Query& q, ColIndex& index);
// The keys the built index posts for the probes, ascending and distinct:
// every row holding a value equal to a probe's (1 also finds 1.0 and '1';
// values that cannot all be listed are found in the sorted view).
std::vector<RowKey> probe_keys(ColIndex& index, std::span<const Probe> probes);
// Sorts the keys and drops repeats.
void sort_unique(std::vector<RowKey>& keys);
// Equality first, else range.
std::optional<std::vector<RowKey>> indexed_candidate_keys(Tree& tree, const Query& q, ColIndex& index);
// How many of the keys' rows pass the WHERE, decoding only the columns it
// reads; keys no longer in the tree count nothing.
std::int64_t count_passing(Tree& tree, std::span<const RowKey> keys, const Query& q);

// ------------------------------------------------------------------ ordering and projection

std::pair<eval::DirectedKey, std::optional<eval::DirectedKey>> composite_key(const eval::Row& row,
                                                                             std::string_view column_1, bool desc_1,
                                                                             const functions::Function* function_1,
                                                                             const std::optional<ast::OrderKey>& key_2,
                                                                             std::string_view column_2);
// Stable sort by the query's ORDER BY keys.
void order_rows(std::vector<eval::Row>& rows, const Query& q);
void resolve_rowid(eval::Row& row);
std::vector<std::vector<Value>> project_rows(std::vector<eval::Row> rows, const Query& q);
std::vector<std::string> output_columns(const Query& q);
Value out_get(const OutputRow& row, std::string_view name);
// OFFSET then LIMIT; negative or absent values leave the rows.
template <class T>
void apply_window(std::vector<T>& rows, std::optional<std::int64_t> limit, std::optional<std::int64_t> offset) {
  if (offset && *offset > 0) {
    const std::size_t skip = std::min<std::uint64_t>(static_cast<std::uint64_t>(*offset), rows.size());
    rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(skip));
  }
  if (limit && *limit > 0 && static_cast<std::uint64_t>(*limit) < rows.size()) {
    rows.resize(static_cast<std::size_t>(*limit));
  }
}
// ORDER BY, LIMIT 0, OFFSET, LIMIT and projection of gathered rows.
SelectResult finish_row_pipeline(std::vector<eval::Row> rows, const Query& q);
// A SELECT with computed items, over the candidate rows when given, else
// over a scan that stops once LIMIT + OFFSET rows passed when nothing is
// sorted.
// `tree` may be null when candidates are given.
SelectResult execute_select_exprs(Tree* tree, const Query& q, std::optional<std::vector<eval::Row>> candidates);

// ------------------------------------------------------------------ aggregates

// The exact sum of integers, switching to a compensated float sum at the
// first real.
class SumState {
 public:
  // Throws EngineError::Operational "integer overflow".
  void add(const Value& v);
  Value result() const;

 private:
  void add_float(double x);
  std::int64_t int_sum_ = 0;
  double float_sum_ = 0.0;
  double compensation_ = 0.0;
  bool float_mode_ = false;
  bool seen_ = false;
};

SelectResult aggregate_scalar(const Query& q, std::span<const eval::Row> rows);
// The same over a scan of the table, WHERE applied, each cell read into one
// reused row and no row kept.
SelectResult aggregate_scan(Tree& tree, const Query& q);
SelectResult execute_group_by(Tree& tree, const Query& q);
// The same over rows already read and filtered.
SelectResult execute_group_by_rows(std::vector<eval::Row> rows, const Query& q);

}  // namespace oxa::engine::exec
