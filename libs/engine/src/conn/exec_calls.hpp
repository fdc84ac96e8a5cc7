// The connection's only calls into the statement executor, in one place so
// that the executor's own signatures meet the connection here alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "oxa/engine/ast.hpp"
#include "oxa/engine/conn/connection.hpp"
#include "oxa/engine/exec/indexes.hpp"
#include "oxa/engine/plan.hpp"

namespace oxa::engine::conn::calls {

struct SelectOutput {
  std::vector<std::string> names;
  std::vector<std::vector<Value>> rows;
};

SelectOutput select(ConnectionData& c, const plan::SelectPlan& plan, exec::IdIndex& ids, exec::ColIndex* cols,
                    exec::OrderedColIndex* ordered);

// The indexes a write is given; each may be absent.
struct Indexes {
  exec::IdIndex* id = nullptr;
  exec::ConflictIndex* conflict = nullptr;
  exec::ColIndex* col = nullptr;
  exec::OrderedColIndex* ordered = nullptr;
};

WriteResult write(ConnectionData& c, const ast::Stmt& statement, const std::vector<Value>& positional,
                  const std::optional<NamedParams>& named, bool in_transaction, const Indexes& indexes);
// The whole batch in one transaction of its own, rolled back on failure.
WriteResult insert_many(ConnectionData& c, const ast::InsertStmt& statement,
                        const std::vector<std::vector<Value>>& rows,
                        const Indexes& indexes);

// Rewrites every stored row of the tree without the value at `position`,
// inside the caller's open write transaction.
void drop_column_rows(ConnectionData& c, std::uint32_t root, std::size_t position);

}  // namespace oxa::engine::conn::calls
