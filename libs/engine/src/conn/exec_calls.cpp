/*
 * Forwards the connection's selects, writes and column drops to the executor and turns the results
 * into the connection's own types. Each call spreads the connection data into the store, catalog
 * and table roots the executor takes. Indexes are handed on by pointer, so the executor works on
 * the caller's objects and not on copies.
 */
#include "conn/exec_calls.hpp"

#include "oxa/engine/exec/select.hpp"
#include "oxa/engine/exec/write.hpp"

namespace oxa::engine::conn::calls {

namespace {

WriteResult from_exec(const exec::WriteResult& r) { return WriteResult{r.last_row_id, r.rows_changed}; }

exec::WriteIndexes to_exec(const Indexes& i) { return exec::WriteIndexes{i.id, i.conflict, i.col, i.ordered}; }

}  // namespace

SelectOutput select(ConnectionData& c, const plan::SelectPlan& plan, exec::IdIndex& ids, exec::ColIndex* cols,
                    exec::OrderedColIndex* ordered) {
  exec::SelectResult r = exec::execute_select(plan, *c.store, c.catalog, c.table_roots, &ids, cols, ordered);
  SelectOutput out;
  out.names = std::move(r.names);
  out.rows.reserve(r.rows.size());
  // Each executor row pairs names with values. Only the values are kept, in their order, since
  // out.names already carries the names once for the whole result.
  for (exec::ResultRow& row : r.rows) {
    std::vector<Value> values;
    values.reserve(row.size());
    for (auto& [name, value] : row) values.push_back(std::move(value));
    out.rows.push_back(std::move(values));
  }
  return out;
}

WriteResult write(ConnectionData& c, const ast::Stmt& statement, const std::vector<Value>& positional,
                  const std::optional<NamedParams>& named, bool in_transaction, const Indexes& indexes) {
  if (statement.is<ast::Stmt::Insert>())
    return from_exec(exec::execute_insert(statement.as<ast::Stmt::Insert>(), *c.store, c.meta, c.catalog,
                                          c.table_roots, positional, named, in_transaction, to_exec(indexes)));
  if (statement.is<ast::Stmt::Update>())
    return from_exec(exec::execute_update(statement.as<ast::Stmt::Update>(), *c.store, c.meta, c.catalog,
                                          c.table_roots, positional, named, in_transaction, to_exec(indexes)));
  // Whatever is neither an INSERT nor an UPDATE is taken for a DELETE, so callers must pass only
  // these three kinds. run_write is reached with no others.
  return from_exec(exec::execute_delete(statement.as<ast::Stmt::Delete>(), *c.store, c.meta, c.catalog,
                                        c.table_roots, positional, named, in_transaction, to_exec(indexes)));
}

WriteResult insert_many(ConnectionData& c, const ast::InsertStmt& statement,
                        const std::vector<std::vector<Value>>& rows,
                        const Indexes& indexes) {
  return from_exec(
      exec::execute_insert_many(statement, *c.store, c.meta, c.catalog, c.table_roots, rows, to_exec(indexes)));
}

void drop_column_rows(ConnectionData& c, std::uint32_t root, std::size_t position) {
  (void)exec::rewrite_rows_drop_column(*c.store, root, position);
}

}  // namespace oxa::engine::conn::calls
