// The schema model's read-only queries.
#include "oxa/engine/catalog.hpp"

#include "fail.hpp"
#include "oxa/text/text.hpp"

namespace oxa::engine::catalog {

// The match is exact, case included, unlike the comparison of index and column names. The pointer
// leads into the tables list, so use it before a table is added or dropped.
const Catalog::Table* Catalog::find(std::string_view table) const {
  for (const auto& t : tables)
    if (t.first == table) return &t;
  return nullptr;
}

Catalog::Table* Catalog::find(std::string_view table) {
  for (auto& t : tables)
    if (t.first == table) return &t;
  return nullptr;
}

// Turns a missing table into an error, so the callers below need no null test. The reference is to
// the catalog's own columns and lasts only as long as that table's entry.
const std::vector<ColumnMeta>& Catalog::get(std::string_view table) const {
  const Table* t = find(table);
  if (!t) unknown_table(table);
  return t->second;
}

std::vector<std::string> Catalog::column_names(std::string_view table) const {
  std::vector<std::string> out;
  for (const auto& c : get(table)) out.push_back(c.name);
  return out;
}

// All primary key columns form one set, placed first, and each UNIQUE column adds a set of its
// own. With key (a, b) and b UNIQUE the result is {a, b}, {b}; with key a alone and a UNIQUE it is
// just {a}.
std::vector<std::vector<std::string>> Catalog::unique_keysets(std::string_view table) const {
  const auto& cols = get(table);
  std::vector<std::vector<std::string>> out;
  std::vector<std::string> pk;
  for (const auto& c : cols)
    if (c.primary_key) pk.push_back(c.name);
  if (!pk.empty()) out.push_back(std::move(pk));
  // Column names differ, so a UNIQUE column can only repeat a primary key
  // of that column alone.
  const bool single_pk = out.size() == 1 && out[0].size() == 1;
  for (const auto& c : cols) {
    if (!c.unique) continue;
    if (single_pk && out[0][0] == c.name) continue;
    out.push_back({c.name});
  }
  return out;
}

std::vector<TableInfoRow> Catalog::table_info(std::string_view table) const {
  std::vector<TableInfoRow> out;
  std::int64_t cid = 0;
  // A column without a default reports NULL, just as one declared DEFAULT NULL does. The last
  // field is 1 for each key column, not its position within the key.
  for (const auto& c : get(table))
    out.push_back({cid++, c.name, c.affinity, c.nullable ? 0 : 1, c.default_value.value_or(Value::null()),
                   c.primary_key ? 1 : 0});
  return out;
}

void Catalog::set_rootpage(std::string_view table, std::int64_t page) { rootpages[std::string(table)] = page; }

// Pairs each indexed column, in name order, with a flag that is true only while all its indexes
// are partial.
std::vector<std::pair<std::string, bool>> Catalog::indexed_columns(std::string_view table) const {
  auto it = indexes.find(std::string(table));
  if (it == indexes.end()) return {};
  std::map<std::string, bool> cols;
  for (const auto& e : it->second) {
    // The first index on a column sets its flag, and a later full index can only clear it: partial
    // then full gives false, and so does full then partial.
    auto [pos, inserted] = cols.emplace(e.column, e.partial);
    if (!inserted && !e.partial) pos->second = false;
  }
  return {cols.begin(), cols.end()};
}

bool Catalog::has_index(std::string_view table, std::string_view index_name) const {
  auto it = indexes.find(std::string(table));
  if (it == indexes.end()) return false;
  for (const auto& e : it->second)
    if (oxa::text::iequals_ascii(e.name, index_name)) return true;
  return false;
}

std::vector<IndexListRow> Catalog::index_list(std::string_view table) const {
  auto it = indexes.find(std::string(table));
  if (it == indexes.end()) return {};
  std::vector<IndexListRow> out;
  std::int64_t seq = 0;
  // Walked backwards, so the index added last gets number 0.
  for (auto e = it->second.rbegin(); e != it->second.rend(); ++e)
    out.push_back({seq++, e->name, e->unique, "c", e->partial});
  return out;
}

std::vector<SchemaRow> Catalog::sqlite_master_rows() const {
  std::vector<SchemaRow> out;
  for (const auto& [name, cols] : tables) {
    // Tables under this prefix, in lower case, stay out of the listing.
    if (name.compare(0, 7, "sqlite_") == 0) continue;
    auto root = rootpages.find(name);
    auto sql = table_sql.find(name);
    // A table with no recorded root page lists 0, and one with no stored CREATE text lists NULL.
    out.push_back({"table", name, name, root == rootpages.end() ? 0 : root->second,
                   sql == table_sql.end() ? Value::null() : Value::text(sql->second)});
  }
  // Names are written as the lexer reads them back (plain words bare, any
  // other name bracketed), so the listed text re-runs to the same index.
  for (const auto& [table, entries] : indexes)
    for (const auto& e : entries)
      out.push_back({"index", e.name, table, 0,
                     Value::text("CREATE " + std::string(e.unique ? "UNIQUE " : "") + "INDEX " +
                                 lexer::relexable_name(e.name) + " ON " + lexer::relexable_name(table) + " (" +
                                 lexer::relexable_name(e.column) + ")")});
  return out;
}

}  // namespace oxa::engine::catalog
