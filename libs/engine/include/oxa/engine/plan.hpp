// SELECT planning: names the statement's source and packages the statement
// with its parameter values for execution.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "oxa/engine/ast.hpp"
#include "oxa/engine/error.hpp"

namespace oxa::engine::catalog {
class Catalog;
}

namespace oxa::engine::plan {

using ast::Value;

enum class SourceKind : std::uint8_t { Table = 0, Dbstat = 1, Schema = 2 };

struct SelectPlan {
  std::string table;
  std::vector<std::string> columns;
  std::optional<ast::Expr> where_clause;
  std::vector<Value> params;
  std::unordered_map<std::string, Value> named_params;
  std::optional<std::string> aggregate;
  std::optional<std::string> aggregate_column;
  std::optional<std::string> count_alias;
  std::optional<ast::OrderKey> order_by;
  std::optional<ast::OrderKey> order_by_2;
  std::vector<ast::SelectExpr> select_exprs;
  std::optional<std::string> group_by;
  std::vector<ast::GroupSelectItem> group_items;
  std::optional<std::string> having_op;
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> offset;
  std::optional<std::int64_t> having_value;
  bool limit_is_param = false;
  bool offset_is_param = false;
  SourceKind source = SourceKind::Table;
};

// Throws the catalog's "unknown table" error for a name that is neither a
// catalog table nor one of sqlite_master, sqlite_schema and dbstat.
SelectPlan plan_select(const ast::SelectStmt& statement, const catalog::Catalog& catalog, std::vector<Value> params,
                       std::unordered_map<std::string, Value> named_params);

// "Incorrect number of bindings supplied: N surplus parameter(s)".
error::EngineError too_many_bindings_error(std::size_t surplus);

}  // namespace oxa::engine::plan
