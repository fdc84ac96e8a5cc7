// The DDL the connection records itself: CREATE TABLE, and the CREATE
// [UNIQUE] INDEX, ALTER TABLE and DROP TABLE statements it runs through the
// catalog, keeping the metadata tree, the root map and the per-table caches
// in step with the schema.
#include <algorithm>
#include <string>
#include <utility>

#include "oxa/engine/catalog.hpp"
#include "oxa/engine/conn/connection.hpp"
#include "oxa/engine/exec/write.hpp"
#include "oxa/engine/parser.hpp"
#include "oxa/text/text.hpp"

namespace oxa::engine::conn {

using error::EngineError;

namespace {

// The names a DDL statement touches, when the statement has the form of its
// kind; one that has not is refused by the catalog below.
struct DdlNames {
  std::optional<std::string> rename_from, rename_to;
  std::optional<std::string> dropped_table;
  std::optional<std::string> column_table, dropped_column;
  std::optional<std::string> altered_table;
};

DdlNames names_of(const ast::Stmt::Ddl& d) {
  DdlNames n;
  if (d.kind == "create_index") {
    n.altered_table = d.table;
    return n;
  }
  if (d.refusal) return n;
  if (d.kind == "alter_rename_table") {
    if (!d.table.empty() && !d.name.empty()) {
      n.rename_from = d.table;
      n.rename_to = d.name;
    }
  } else if (d.kind == "drop_table") {
    if (!d.table.empty()) n.dropped_table = d.table;
  } else if (d.kind == "alter_drop_column" || d.kind == "alter_add_column") {
    n.altered_table = d.table;
    if (d.kind == "alter_drop_column") {
      n.column_table = d.table;
      n.dropped_column = d.name;
    }
  }
  return n;
}

bool name_taken(const catalog::Catalog& catalog, std::string_view name) {
  for (const auto& t : catalog.tables)
    if (oxa::text::iequals_ascii(t.first, name)) return true;
  for (const auto& [table, entries] : catalog.indexes)
    for (const auto& e : entries)
      if (oxa::text::iequals_ascii(e.name, name)) return true;
  return false;
}

}  // namespace

template <class F>
void Connection::in_ddl_transaction(F&& steps) {
  if (in_transaction) txn_touched_meta_ = true;
  Follower follower(*this, ScopeRole::Ddl);
  TxnScope scope(*store, in_transaction, TxnScope::Join::Savepoint, &follower);
  error::store_call(steps);
  scope.commit();
}

void Connection::run_create_table(const std::string& sql) {
  const ast::Stmt::Ddl statement = meta::parse_create_table(sql);
  const std::optional<std::string>& name = statement.declared_table;
  const bool fresh = name && !table_roots.contains(*name);
  in_ddl_transaction([&] {
    meta.create_table_scoped(*store, catalog, table_roots, sql, statement, true);
    // Readers keep built indexes while a table's generation holds; a table
    // made anew under an old name must not inherit them.
    if (fresh && table_roots.contains(*name)) meta.bump_col_generation(*store, *name);
  });
  if (fresh) drop_table_caches(*name);
}

void Connection::run_ddl_passthrough(const std::string& sql) {
  const ast::Stmt statement = parser::parse(sql);
  if (!statement.is<ast::Stmt::Ddl>())
    throw EngineError::operational("expected a DDL statement, got: " + oxa::text::debug_quote(sql));
  const ast::Stmt::Ddl& ddl = statement.as<ast::Stmt::Ddl>();
  const std::string& kind = ddl.kind;
  if (kind != "create_index" && kind != "drop_table" && kind != "alter_add_column" && kind != "alter_drop_column" &&
      kind != "alter_rename_table") {
    catalog::Catalog scratch = catalog;
    scratch.apply_ddl(statement, catalog::DdlOrigin::New);
    throw EngineError::operational("unsupported DDL statement: " + oxa::text::debug_quote(sql));
  }

  if (kind == "create_index" && catalog.has_index(ddl.table, ddl.name)) {
    if (ddl.if_exists) return;
    throw EngineError::operational("index " + ddl.name + " already exists");
  }

  const DdlNames names = names_of(ddl);
  if (names.rename_to && name_taken(catalog, *names.rename_to))
    throw EngineError::operational("there is already another table or index with this name: " + *names.rename_to);

  // The statement is tried on a copy first: the file and the connection
  // change only once it is known to apply.
  catalog::Catalog applied = catalog;
  applied.apply_ddl(statement, catalog::DdlOrigin::New);

  std::vector<std::size_t> dropped_positions;
  if (names.dropped_column && names.column_table) {
    const std::string& table = *names.column_table;
    const bool known = std::any_of(catalog.tables.begin(), catalog.tables.end(),
                                   [&](const auto& t) { return t.first == table; });
    if (known) {
      const auto& cols = catalog.get(table);
      for (std::size_t i = cols.size(); i-- > 0;)
        if (cols[i].name == *names.dropped_column) dropped_positions.push_back(i);  // descending
    }
  }

  std::vector<std::string> touched;
  in_ddl_transaction([&] {
    meta::MetaTable::record_ddl(*store, sql, true);
    meta::TableRoots roots = table_roots;
    if (names.rename_from) {
      if (auto it = roots.find(*names.rename_from); it != roots.end()) {
        const std::uint32_t root = it->second;
        roots.erase(it);
        roots[*names.rename_to] = root;
        meta::MetaTable::record_root(*store, *names.rename_to, root, true);
        touched = {*names.rename_from, *names.rename_to};
      }
    }
    if (names.dropped_table) {
      if (auto it = roots.find(*names.dropped_table); it != roots.end()) {
        roots.erase(it);
        touched = {*names.dropped_table};
      }
    }
    if (!dropped_positions.empty()) {
      if (auto it = roots.find(*names.column_table); it != roots.end()) {
        for (std::size_t pos : dropped_positions) (void)exec::rewrite_rows_drop_column(*store, it->second, pos);
        touched = {*names.column_table};
      }
    }
    // Every table whose rows or name changed gets a new write generation, so
    // no reader keeps an index or count built before.
    for (const std::string& t : touched) meta.bump_col_generation(*store, t);
    catalog = std::move(applied);
    table_roots = std::move(roots);
  });

  for (const std::string& t : touched) drop_table_caches(t);
  if (names.altered_table) drop_table_caches(*names.altered_table);
}

}  // namespace oxa::engine::conn
