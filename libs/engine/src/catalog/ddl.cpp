// The DDL reader: applies CREATE TABLE, CREATE INDEX, DROP TABLE and the
// ALTER TABLE forms to the schema model. It also replays the stored DDL at
// open, so what it reads, skips and ignores is part of the stored format.
#include "oxa/engine/catalog.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <variant>

#include "fail.hpp"
#include "oxa/text/text.hpp"

namespace oxa::engine::catalog {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string rewrite_ddl_table_name(std::string_view sql, std::string_view old_name, std::string_view new_name) {
  const std::string upper = oxa::text::ascii_upper(sql);
  std::size_t p = upper.find("CREATE TABLE");
  if (p == std::string::npos) return std::string(sql);
  p += 12;
  auto skip_ws = [&](std::size_t q) {
    while (q < sql.size() && (sql[q] == ' ' || (sql[q] >= '\t' && sql[q] <= '\r'))) ++q;
    return q;
  };
  p = skip_ws(p);
  if (upper.compare(p, 13, "IF NOT EXISTS") == 0) p = skip_ws(p + 13);
  const std::size_t name_begin = p;
  std::size_t rest;
  std::string_view name;
  if (p < sql.size() && sql[p] == '[') {
    std::size_t close = sql.find(']', p + 1);
    if (close == std::string_view::npos || close == p + 1) return std::string(sql);
    name = sql.substr(p + 1, close - p - 1);
    rest = close + 1;
  } else {
    auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
    if (p >= sql.size() || !alpha(sql[p])) return std::string(sql);
    std::size_t q = p + 1;
    while (q < sql.size() && (alpha(sql[q]) || is_digit(sql[q]))) ++q;
    name = sql.substr(p, q - p);
    rest = q;
  }
  if (!oxa::text::iequals_ascii(name, old_name)) return std::string(sql);
  // The new name is written so that the stored text lexes back to it.
  return std::string(sql.substr(0, name_begin)) + lexer::relexable_name(new_name) + std::string(sql.substr(rest));
}

// ------------------------------------------------------------ DDL

void Catalog::apply_ddl(const ast::Stmt& statement, DdlOrigin origin) {
  if (statement.is<ast::Stmt::Ddl>()) apply_ddl(statement.as<ast::Stmt::Ddl>(), origin);
}

void Catalog::apply_ddl(const ast::Stmt::Ddl& d, DdlOrigin origin) {
  if (d.kind == "create_table") return apply_create_table(d, origin);
  if (d.kind == "create_index") return apply_create_index(d);
  if (d.kind == "drop_table") return apply_drop_table(d);
  if (d.kind == "alter_add_column") return apply_add_column(d, origin);
  if (d.kind == "alter_drop_column") return apply_drop_column(d, origin);
  if (d.kind == "alter_rename_table") return apply_rename_table(d);
}

namespace {

// A CREATE TABLE text as the reader takes it: the name, the columns, and the
// names of every table-level PRIMARY KEY and UNIQUE group, including those
// after CONSTRAINT name, which mark no column.
struct TableDefinition {
  std::string name;
  std::vector<ColumnMeta> columns;
  std::vector<std::string> key_group_names;
  std::vector<std::string> unique_group_names;
};

// The table the parser read, with each column's affinity and default
// applied. The refusals the parser kept are raised where the reading met
// them: a column's after the columns before it are in.
TableDefinition definition_of(const ast::Stmt::Ddl& d, DdlOrigin origin) {
  if (d.definition_refusal) fail(*d.definition_refusal);
  TableDefinition def;
  def.name = d.defined_table;
  std::vector<ColumnMeta>& cols = def.columns;
  // The columns so far by lower-cased name: a table of thousands of columns
  // is read in time linear in its width.
  std::unordered_map<std::string, std::size_t> folded;
  for (const auto& element : d.elements) {
    if (const auto* k = std::get_if<ast::Stmt::Ddl::Constraint>(&element)) {
      if (k->marks_columns)
        for (const auto& n : k->names)
          if (auto it = folded.find(oxa::text::ascii_lower(n)); it != folded.end()) {
            cols[it->second].nullable = false;
            cols[it->second].primary_key = true;
          }
      std::vector<std::string>* group = k->kind == "PRIMARY"  ? &def.key_group_names
                                        : k->kind == "UNIQUE" ? &def.unique_group_names
                                                              : nullptr;
      if (group) group->insert(group->end(), k->names.begin(), k->names.end());
      continue;
    }
    const auto& read = std::get<ast::Stmt::Ddl::Column>(element);
    if (read.refusal) fail(*read.refusal);
    if (origin == DdlOrigin::New && read.stray) fail(*read.stray);
    ColumnMeta col;
    col.name = read.name;
    col.affinity = read.type ? affinity_for(*read.type) : "TEXT";
    col.nullable = !read.not_null;
    col.primary_key = read.primary_key;
    col.unique = read.unique;
    if (read.default_value) col.default_value = coerce_affinity(*read.default_value, col.affinity);
    if (!folded.emplace(oxa::text::ascii_lower(col.name), cols.size()).second)
      fail("duplicate column name: " + col.name);
    cols.push_back(std::move(col));
  }
  return def;
}

}  // namespace

void Catalog::apply_create_table(const ast::Stmt::Ddl& d, DdlOrigin origin) {
  TableDefinition def = definition_of(d, origin);
  table_sql[def.name] = oxa::text::trim_white_space(d.sql);
  if (Table* t = find(def.name)) {
    t->second = std::move(def.columns);
  } else {
    tables.emplace_back(def.name, std::move(def.columns));
  }
}

void Catalog::apply_create_index(const ast::Stmt::Ddl& d) {
  auto& entries = indexes[d.table];
  for (const auto& e : entries)
    if (oxa::text::iequals_ascii(e.name, d.name)) return;
  entries.push_back({d.name, d.column, d.partial, d.unique});
}

void Catalog::apply_drop_table(const ast::Stmt::Ddl& d) {
  if (d.refusal) fail(*d.refusal);
  const std::string& name = d.table;
  if (!find(name)) {
    if (d.if_exists) return;
    unknown_table(name, " in DROP TABLE");
  }
  for (auto it = tables.begin(); it != tables.end(); ++it)
    if (it->first == name) {
      tables.erase(it);
      break;
    }
  indexes.erase(name);
  table_sql.erase(name);
  rootpages.erase(name);
}

void Catalog::apply_add_column(const ast::Stmt::Ddl& d, DdlOrigin origin) {
  if (d.refusal) fail(*d.refusal);
  const std::string& table = d.table;
  ColumnMeta col;
  col.name = d.name;
  col.affinity = d.type ? affinity_for(*d.type) : "TEXT";
  if (origin == DdlOrigin::New && d.stray) fail(*d.stray);
  Table* t = find(table);
  if (!t) unknown_table(table, " in ALTER TABLE");
  for (const auto& c : t->second)
    if (oxa::text::iequals_ascii(c.name, col.name)) fail("duplicate column name: " + col.name);
  t->second.push_back(std::move(col));
}

void Catalog::apply_drop_column(const ast::Stmt::Ddl& d, DdlOrigin origin) {
  if (d.refusal) fail(*d.refusal);
  const std::string& table = d.table;
  const std::string& column = d.name;
  Table* t = find(table);
  if (!t) return;
  auto named = [&](const ColumnMeta& c) { return c.name == column; };
  // The rest of a key would become the key while rows share it, and every
  // later write to the table would fail its UNIQUE test. Files that dropped
  // such a column before this refusal replay as they were written.
  if (origin == DdlOrigin::New) {
    const auto col = std::find_if(t->second.begin(), t->second.end(), named);
    if (col != t->second.end()) {
      std::optional<TableDefinition> def;
      if (auto text = table_sql.find(table); text != table_sql.end()) {
        const ast::Stmt stored = parser::parse(text->second);
        if (stored.is<ast::Stmt::Ddl>()) def = definition_of(stored.as<ast::Stmt::Ddl>(), DdlOrigin::Replay);
      }
      auto in_group = [&](const std::vector<std::string>& names) {
        return std::any_of(names.begin(), names.end(),
                           [&](const std::string& n) { return oxa::text::iequals_ascii(n, column); });
      };
      if (col->primary_key || (def && in_group(def->key_group_names)))
        fail("cannot drop PRIMARY KEY column: " + column);
      if (col->unique || (def && in_group(def->unique_group_names))) fail("cannot drop UNIQUE column: " + column);
    }
  }
  std::erase_if(t->second, named);
}

void Catalog::apply_rename_table(const ast::Stmt::Ddl& d) {
  if (d.refusal) fail(*d.refusal);
  const std::string& old_name = d.table;
  const std::string& new_name = d.name;
  Table* t = find(old_name);
  if (!t) unknown_table(old_name, " in ALTER TABLE RENAME");
  // The stored CREATE text is rewritten with the new name; a name that no
  // text can hold (none at all, or one with a "]") is refused.
  if (new_name.empty() || new_name.find(']') != std::string::npos)
    fail("DDL: expected a table name after RENAME TO, got " + oxa::text::debug_quote(new_name));
  // Taking an existing name would leave two tables under it and make the
  // other's rows unreachable.
  if (new_name != old_name && find(new_name))
    fail("catalog: table " + oxa::text::debug_quote(new_name) + " already exists in ALTER TABLE RENAME");
  if (new_name == old_name) return;
  t->first = new_name;
  if (auto it = indexes.find(old_name); it != indexes.end()) {
    auto entries = std::move(it->second);
    indexes.erase(it);
    indexes[new_name] = std::move(entries);
  }
  if (auto it = rootpages.find(old_name); it != rootpages.end()) {
    auto page = it->second;
    rootpages.erase(it);
    rootpages[new_name] = page;
  }
  if (auto it = table_sql.find(old_name); it != table_sql.end()) {
    std::string rewritten = rewrite_ddl_table_name(it->second, old_name, new_name);
    table_sql.erase(it);
    table_sql[new_name] = std::move(rewritten);
  }
}

}  // namespace oxa::engine::catalog
