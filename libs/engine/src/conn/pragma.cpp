#include <algorithm>
#include <exception>
#include <limits>
#include <string>
#include <utility>

#include "conn/exec_calls.hpp"
#include "oxa/engine/catalog.hpp"
#include "oxa/engine/conn/connection.hpp"
#include "oxa/engine/lexer.hpp"
#include "oxa/engine/parser.hpp"
#include "oxa/text/text.hpp"

namespace oxa::engine::conn {

using error::EngineError;
using oxa::store::error::StoreError;

namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

CursorState one_row(std::string name, Value v) {
  std::vector<std::vector<Value>> rows;
  rows.push_back({std::move(v)});
  return CursorState::from_rows({std::move(name)}, std::move(rows));
}

bool truthy(std::string_view v) { return v == "1" || v == "TRUE" || v == "ON"; }

// The names a DDL statement touches, read with the catalog's own token reader
// so that both agree on quoting and brackets.
struct DdlNames {
  std::optional<std::string> rename_from, rename_to;
  std::optional<std::string> dropped_table;
  std::optional<std::string> column_table, dropped_column;
  std::optional<std::string> altered_table;
};

DdlNames read_names(std::string_view kind, std::string_view sql) {
  DdlNames n;
  try {
    const auto tokens = lexer::tokenize(sql);
    catalog::Walker w(tokens);
    if (kind == "alter_rename_table") {
      w.expect("ALTER");
      w.expect("TABLE");
      std::string from = w.peek_raw();
      w.advance();
      w.expect("RENAME");
      w.expect("TO");
      std::string to = w.peek_raw();
      if (!from.empty() && !to.empty()) {
        n.rename_from = std::move(from);
        n.rename_to = std::move(to);
      }
    } else if (kind == "drop_table") {
      w.expect("DROP");
      w.expect("TABLE");
      if (w.peek_upper() == "IF") {
        w.advance();
        w.expect("EXISTS");
      }
      if (std::string t = w.peek_raw(); !t.empty()) n.dropped_table = std::move(t);
    } else if (kind == "alter_drop_column" || kind == "alter_add_column") {
      w.expect("ALTER");
      w.expect("TABLE");
      std::string t = w.peek_raw();
      w.advance();
      n.altered_table = t;
      if (kind == "alter_drop_column") {
        w.expect("DROP");
        if (w.peek_upper() == "COLUMN") w.advance();
        n.column_table = std::move(t);
        n.dropped_column = w.peek_raw();
      }
    } else if (kind == "create_index") {
      n.altered_table = catalog::Catalog::parse_create_index(sql).table;
    }
  } catch (const EngineError&) {
    // A statement the reader cannot follow is refused by the catalog below.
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

std::string pragma_rhs(std::string_view text) {
  const std::size_t eq = text.find('=');
  if (eq == std::string_view::npos) return {};
  std::string v = oxa::text::trim_white_space(text.substr(eq + 1));
  while (!v.empty() && v.back() == ';') v.pop_back();
  return oxa::text::trim_white_space(v);
}

std::string pragma_paren_arg(std::string_view text) {
  const std::size_t open = text.find('(');
  const std::size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || open >= close) return {};
  std::string v = oxa::text::trim_white_space(text.substr(open + 1, close - open - 1));
  auto strip = [](char c) { return c == '"' || c == '\'' || c == '[' || c == ']'; };
  std::size_t b = 0, e = v.size();
  while (b < e && strip(v[b])) ++b;
  while (e > b && strip(v[e - 1])) --e;
  return v.substr(b, e - b);
}

std::optional<std::int64_t> parse_pragma_int(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  const std::uint64_t limit = negative ? std::uint64_t(std::numeric_limits<std::int64_t>::max()) + 1
                                       : std::uint64_t(std::numeric_limits<std::int64_t>::max());
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = std::uint64_t(c - '0');
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  if (!negative) return static_cast<std::int64_t>(v);
  return v == limit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(v);
}

std::optional<std::size_t> cache_pages_for(std::int64_t v) {
  if (v > 0) return static_cast<std::size_t>(v);
  if (v == 0) return std::nullopt;
  // |v| KiB in 8 KiB pages: |v| * 1024 >> 13 is |v| >> 3, without the
  // product that overflows for large |v|.
  const std::uint64_t magnitude = std::uint64_t(-(v + 1)) + 1;
  return static_cast<std::size_t>(std::max<std::uint64_t>(magnitude >> 3, 1));
}

CursorState Connection::execute_pragma(const std::string& sql, const std::string& upper) {
  const std::size_t n = upper.size();
  if (n < 17) return CursorState::empty();
  const bool assigns = upper.find('=') != std::string::npos;
  try {
    if (starts_with(upper, "PRAGMA JOURNAL_MODE")) {
      if (assigns && pragma_rhs(upper) == "WAL") {
        if (in_transaction) throw EngineError::operational("cannot change into wal mode from within a transaction");
        store->enable_wal_mode();
      }
      return one_row("journal_mode", Value::text("wal"));
    }
    if (upper == "PRAGMA FOREIGN_KEYS") return one_row("foreign_keys", Value::integer(1));
    if (starts_with(upper, "PRAGMA CACHE_SIZE")) {
      if (assigns) {
        if (auto v = parse_pragma_int(pragma_rhs(upper))) store->set_cache_pages(cache_pages_for(*v));
      }
      return CursorState::empty();
    }
    if (starts_with(upper, "PRAGMA WAL_CHECKPOINT")) {
      store->checkpoint();
      return CursorState::empty();
    }
    if (starts_with(upper, "PRAGMA QUERY_ONLY")) {
      if (assigns) {
        query_only = truthy(pragma_rhs(upper));
        return CursorState::empty();
      }
      return CursorState::query_only_report(query_only);
    }
    if (starts_with(upper, "PRAGMA INDEX_LIST")) {
      std::vector<std::vector<Value>> rows;
      for (const auto& r : catalog.index_list(pragma_paren_arg(sql)))
        rows.push_back({Value::integer(r.seq), Value::text(r.name), Value::integer(r.unique ? 1 : 0),
                        Value::text(r.origin), Value::integer(r.partial ? 1 : 0)});
      return CursorState::from_rows({"seq", "name", "unique", "origin", "partial"}, std::move(rows));
    }
    if (starts_with(upper, "PRAGMA TABLE_INFO")) {
      std::vector<std::vector<Value>> rows;
      try {
        for (const auto& r : catalog.table_info(pragma_paren_arg(sql)))
          rows.push_back({Value::integer(r.cid), Value::text(r.name), Value::text(r.type), Value::integer(r.notnull),
                          r.dflt_value, Value::integer(r.pk)});
      } catch (const EngineError&) {
        rows.clear();
      }
      return CursorState::from_rows({"cid", "name", "type", "notnull", "dflt_value", "pk"}, std::move(rows));
    }
    if (starts_with(upper, "PRAGMA BUSY_TIMEOUT")) {
      if (assigns) {
        if (auto v = parse_pragma_int(pragma_rhs(upper))) busy_timeout = *v;
      }
      return one_row("busy_timeout", Value::integer(busy_timeout));
    }
  } catch (const StoreError& e) {
    throw EngineError::from_store(e);
  }
  return CursorState::empty();
}

template <class F>
void Connection::in_ddl_transaction(F&& steps) {
  auto converted = [](std::exception_ptr p) -> EngineError {
    try {
      std::rethrow_exception(p);
    } catch (const EngineError& e) {
      return e;
    } catch (const StoreError& e) {
      return EngineError::from_store(e);
    }
  };
  if (!in_transaction) {
    try {
      store->begin_write();
    } catch (const StoreError& e) {
      throw EngineError::from_store(e);
    }
    try {
      steps();
      store->commit();
    } catch (...) {
      std::exception_ptr failure = std::current_exception();
      try {
        store->rollback();
      } catch (...) {
      }
      try {
        reload_schema();
      } catch (...) {
      }
      throw converted(failure);
    }
    return;
  }
  txn_touched_meta_ = true;
  std::optional<oxa::store::Store::StatementSavepoint> savepoint;
  try {
    savepoint.emplace(*store);
  } catch (const StoreError& e) {
    throw EngineError::from_store(e);
  }
  try {
    steps();
    savepoint->release();
  } catch (...) {
    std::exception_ptr failure = std::current_exception();
    bool restored = true;
    try {
      savepoint->rollback();
    } catch (...) {
      restored = false;
    }
    savepoint.reset();
    if (restored) {
      try {
        reload_schema();
      } catch (...) {
      }
    } else {
      // The transaction's pages are in an unknown state: all of it goes.
      try {
        rollback_open_transaction();
      } catch (...) {
      }
    }
    throw converted(failure);
  }
}

void Connection::run_create_table(const std::string& sql) {
  const std::optional<std::string> name = meta::extract_table_name(lexer::tokenize(sql));
  const bool fresh = name && !table_roots.contains(*name);
  in_ddl_transaction([&] {
    meta.create_table_scoped(*store, catalog, table_roots, sql, true);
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
  const std::string& kind = statement.as<ast::Stmt::Ddl>().kind;
  if (kind != "create_index" && kind != "drop_table" && kind != "alter_add_column" && kind != "alter_drop_column" &&
      kind != "alter_rename_table") {
    catalog::Catalog scratch = catalog;
    scratch.apply_ddl(statement, catalog::DdlOrigin::New);
    throw EngineError::operational("unsupported DDL statement: " + oxa::text::debug_quote(sql));
  }

  if (kind == "create_index") {
    const catalog::CreateIndexDecl decl = catalog::Catalog::parse_create_index(sql);
    if (catalog.has_index(decl.table, decl.index_name)) {
      if (decl.if_not_exists) return;
      throw EngineError::operational("index " + decl.index_name + " already exists");
    }
  }

  const DdlNames names = read_names(kind, sql);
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
        for (std::size_t pos : dropped_positions) calls::drop_column_rows(*this, it->second, pos);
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
