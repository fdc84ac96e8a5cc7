/*
 * Turns a parsed SELECT into a self-contained plan: the table name is resolved to a source kind
 * first, then the statement's clauses are copied and the bound values moved in.
 */
#include "oxa/engine/plan.hpp"

#include "oxa/text/text.hpp"
#include "oxa/engine/catalog.hpp"

namespace oxa::engine::plan {

SelectPlan plan_select(const ast::SelectStmt& statement, const catalog::Catalog& catalog, std::vector<Value> params,
                       std::unordered_map<std::string, Value> named_params) {
  SourceKind source = SourceKind::Table;
  // These names match in any ASCII case and skip the catalog lookup, so they win over a catalog
  // table of the same name.
  if (oxa::text::iequals_ascii(statement.table, "sqlite_master") ||
      oxa::text::iequals_ascii(statement.table, "sqlite_schema")) {
    source = SourceKind::Schema;
  } else if (oxa::text::iequals_ascii(statement.table, "dbstat")) {
    source = SourceKind::Dbstat;
  } else {
    catalog.get(statement.table);  // throws the catalog's unknown-table error
  }
  SelectPlan p;
  // Keeps the statement's spelling: "DBSTAT" gives SourceKind::Dbstat, yet table stays "DBSTAT",
  // so branch on source instead.
  p.table = statement.table;
  p.columns = statement.columns;
  p.where_clause = statement.where_clause;
  p.params = std::move(params);
  p.named_params = std::move(named_params);
  p.aggregate = statement.aggregate;
  p.aggregate_column = statement.aggregate_column;
  p.count_alias = statement.count_alias;
  p.order_by = statement.order_by;
  p.order_by_2 = statement.order_by_2;
  p.select_exprs = statement.select_exprs;
  p.group_by = statement.group_by;
  p.group_items = statement.group_items;
  p.having_op = statement.having_op;
  p.limit = statement.limit;
  p.offset = statement.offset;
  p.having_value = statement.having_value;
  // Parameter-driven limits are only flagged here, not resolved against params.
  p.limit_is_param = statement.limit_is_param;
  p.offset_is_param = statement.offset_is_param;
  p.source = source;
  return p;
}

// Builds the error without throwing it; surplus is the excess, not the total supplied.
error::EngineError too_many_bindings_error(std::size_t surplus) {
  return error::EngineError::programming("Incorrect number of bindings supplied: " + std::to_string(surplus) +
                                         " surplus parameter(s)");
}

}  // namespace oxa::engine::plan
