// Parses a few statements, applies DDL to an in-memory catalog, plans a
// SELECT and shows how refusals read.

#include <cstdio>

#include "oxa/engine/catalog.hpp"
#include "oxa/engine/error.hpp"
#include "oxa/engine/parser.hpp"
#include "oxa/engine/plan.hpp"

using namespace oxa::engine;

int main() {
  catalog::Catalog cat;
  // The order matters: the index and the added column both name a table that the first statement
  // creates. The brackets let a column name hold a space.
  for (const char* ddl : {"CREATE TABLE notes (id TEXT PRIMARY KEY, title VARCHAR(80) NOT NULL, score REAL DEFAULT 0)",
                          "CREATE INDEX notes_score ON notes (score)",
                          "ALTER TABLE notes ADD COLUMN [created at] TEXT"}) {
    ast::Stmt st = parser::parse(ddl);
    const auto& d = st.as<ast::Stmt::Ddl>();
    std::printf("%-14s %s\n", d.kind.c_str(), d.sql.c_str());
    cat.apply_ddl(st, catalog::DdlOrigin::New);
  }
  std::printf("\ncolumns of notes:\n");
  for (const auto& row : cat.table_info("notes"))
    std::printf("  %lld %-10s %-8s notnull=%lld pk=%lld\n", static_cast<long long>(row.cid), row.name.c_str(),
                row.type.c_str(), static_cast<long long>(row.notnull), static_cast<long long>(row.pk));
  std::printf("\nschema rows:\n");
  for (const auto& row : cat.sqlite_master_rows())
    std::printf("  %-5s %-11s %s\n", row.type.c_str(), row.name.c_str(), row.sql.as_text().c_str());

  // Nothing is executed here. Planning takes the parsed statement, the catalog built above and 0.5
  // as the value for the single `?`.
  ast::Stmt sel = parser::parse("SELECT id, title FROM notes WHERE score >= ? ORDER BY score DESC LIMIT 5");
  plan::SelectPlan p = plan::plan_select(sel.as<ast::SelectStmt>(), cat, {ast::Value::real(0.5)}, {});
  // The limit is dereferenced without a test, which relies on the statement having its LIMIT 5.
  std::printf("\nplanned SELECT on %s: %zu columns, limit %lld, %zu parameter(s)\n", p.table.c_str(),
              p.columns.size(), static_cast<long long>(*p.limit), p.params.size());

  std::printf("\nrefusals:\n");
  for (const char* bad : {"SELECT a + b FROM notes", "SELECT * FROM notes;", "SELECT * FROM t JOIN u ON 1",
                          "SELECT * FROM missing"}) {
    // The try sits inside the loop so that one refusal does not end the run.
    try {
      ast::Stmt st = parser::parse(bad);
      // The parser is not given the catalog, so an unknown table such as `missing` can only be
      // found by planning. A text that passes both steps would print nothing.
      if (st.is<ast::SelectStmt>()) plan::plan_select(st.as<ast::SelectStmt>(), cat, {}, {});
    } catch (const error::EngineError& e) {
      std::printf("  %-30s -> %s\n", bad, e.what());
    }
  }
  return 0;
}
