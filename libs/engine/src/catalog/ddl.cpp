// The DDL reader: applies CREATE TABLE, CREATE INDEX, DROP TABLE and the
// ALTER TABLE forms to the schema model. It also replays the stored DDL at
// open, so what it reads, skips and ignores is part of the stored format.
#include "oxa/engine/catalog.hpp"

#include <algorithm>

#include "fail.hpp"
#include "oxa/text/text.hpp"

namespace oxa::engine::catalog {

using lexer::TokenKind;
using parser::Walker;

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string strip_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '\'') s.remove_prefix(1);
  while (!s.empty() && s.back() == '\'') s.remove_suffix(1);
  return std::string(s);
}

Value blob_of_hex(std::string_view s) {
  auto bytes = decode_hex(s);
  return Value::blob(bytes ? std::move(*bytes) : oxa::store::codec::Bytes{});
}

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

Value parse_default(parser::Walker& w) {
  const lexer::Token* t = w.peek_token();
  if (t && t->is_punct('(')) {
    // DEFAULT (0): read as a whole, so that the group's tokens do not turn
    // into columns and end the column list early. One literal inside gives
    // its value; anything longer is kept as its text.
    std::vector<lexer::Token> inner;
    w.advance();
    std::size_t open = 1;
    while (!w.at_end()) {
      const lexer::Token& cur = *w.peek_token();
      if (cur.is_punct('(')) {
        ++open;
      } else if (cur.is_punct(')') && --open == 0) {
        w.advance();
        break;
      }
      inner.push_back(cur);
      w.advance();
    }
    if (inner.size() == 1) {
      inner.push_back(lexer::Token::eof());
      parser::Walker one(inner);
      return parse_default(one);
    }
    std::string text;
    for (const auto& tok : inner) {
      if (!text.empty()) text += ' ';
      text += tok.display();
    }
    return Value::text(std::move(text));
  }
  if (t && t->kind == TokenKind::Blob) {
    std::string_view s = t->text;
    w.advance();
    if (!s.empty() && (s[0] == 'x' || s[0] == 'X')) s.remove_prefix(1);
    return blob_of_hex(strip_quotes(s));
  }
  std::string raw = w.peek_raw();
  w.advance();
  if (raw == "x" || raw == "X") {
    const lexer::Token* next = w.peek_token();
    if (next && next->kind == TokenKind::Str) {
      std::string s = next->text;
      w.advance();
      return blob_of_hex(strip_quotes(s));
    }
  }
  if (raw.size() >= 2 && raw.front() == '\'' && raw.back() == '\'') return Value::text(raw.substr(1, raw.size() - 2));
  if (oxa::text::iequals_ascii(raw, "NULL")) return Value::null();
  if (auto i = oxa::text::parse_int64(raw)) return Value::integer(*i);
  if (auto f = oxa::text::parse_real(raw)) return Value::real(*f);
  return Value::text(std::move(raw));
}

// ------------------------------------------------------------ DDL

void Catalog::apply_ddl(const ast::Stmt& statement, DdlOrigin origin) {
  if (statement.is<ast::Stmt::Ddl>()) apply_ddl(statement.as<ast::Stmt::Ddl>(), origin);
}

void Catalog::apply_ddl(const ast::Stmt::Ddl& d, DdlOrigin origin) {
  if (d.kind == "create_table") return apply_create_table(d.sql, origin);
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

TableDefinition read_create_table(std::string_view sql, DdlOrigin origin) {
  const auto tokens = lexer::tokenize(sql);
  Walker w(tokens);
  w.expect("CREATE");
  w.expect("TABLE");
  if (w.peek_upper() == "IF") {
    w.advance();
    w.expect("NOT");
    w.expect("EXISTS");
  }
  TableDefinition def;
  def.name = w.peek_raw();
  w.advance();
  w.expect("(");
  std::vector<ColumnMeta>& cols = def.columns;
  for (;;) {
    const std::string first = w.peek_raw();
    if (first == ")" || first.empty()) break;
    const std::string upper = oxa::text::ascii_upper(first);
    const bool pk_form = upper == "PRIMARY";
    if (pk_form || upper == "CHECK" || upper == "UNIQUE" || upper == "FOREIGN" || upper == "CONSTRAINT") {
      // The constraint's kind is its first word, or the word after
      // CONSTRAINT and its name.
      std::vector<std::string> head;
      while (!w.at_end() && w.peek_raw() != "(") {
        head.push_back(w.peek_upper());
        w.advance();
      }
      const std::string kind = upper == "CONSTRAINT" ? (head.size() > 2 ? head[2] : std::string()) : upper;
      if (!w.at_end()) {
        w.advance();
        std::size_t depth = 1;
        std::vector<std::string> names;
        while (!w.at_end() && depth > 0) {
          std::string t = w.peek_raw();
          w.advance();
          if (t == "(") {
            ++depth;
          } else if (t == ")") {
            if (depth == 1) break;
            --depth;
          } else if (t != "," && depth == 1) {
            names.push_back(std::move(t));
          }
        }
        if (w.peek_raw() == ",") w.advance();
        if (pk_form)
          for (auto& c : cols)
            for (const auto& k : names)
              if (oxa::text::iequals_ascii(c.name, k)) {
                c.nullable = false;
                c.primary_key = true;
              }
        std::vector<std::string>* group = kind == "PRIMARY"  ? &def.key_group_names
                                          : kind == "UNIQUE" ? &def.unique_group_names
                                                             : nullptr;
        if (group) group->insert(group->end(), names.begin(), names.end());
      }
      continue;
    }
    ColumnMeta col;
    col.name = first;
    w.advance();
    col.affinity = "TEXT";
    if (w.peek_is_type_token()) {
      col.affinity = affinity_for(w.peek_raw());
      w.advance();
      // A size such as VARCHAR(10) or DECIMAL(10,2) belongs to the type.
      if (w.peek_raw() == "(") w.skip_group();
    }
    for (;;) {
      const std::string u = w.peek_upper();
      if (u == "," || u == ")" || u.empty()) break;
      if (u == "NOT") {
        w.advance();
        if (w.peek_upper() == "NULL") {
          w.advance();
          col.nullable = false;
        }
      } else if (u == "UNIQUE") {
        w.advance();
        col.unique = true;
      } else if (u == "PRIMARY") {
        w.advance();
        w.advance();
        col.primary_key = true;
      } else if (u == "DEFAULT") {
        w.advance();
        col.default_value = parse_default(w);
        // 'it''s' is two string literals here, not an escaped quote; reading
        // the second as a column would shift every later value.
        const lexer::Token* next = w.peek_token();
        if (next && next->kind == TokenKind::Str)
          fail("DDL: unexpected string literal " + oxa::text::debug_quote(next->text) + " after the DEFAULT of column " +
               oxa::text::debug_quote(col.name) + " (a doubled quote does not escape a quote)");
      } else if (u == "REFERENCES") {
        w.advance();
        w.advance();
        if (w.peek_raw() == "(") {
          w.advance();
          w.advance();
          w.advance();
        }
      } else if (u == "AUTOINCREMENT") {
        w.advance();
      } else {
        break;
      }
    }
    if (origin == DdlOrigin::New && w.peek_raw() != "," && w.peek_raw() != ")") {
      if (w.at_end())
        fail("DDL: unexpected end of statement in the definition of column " + oxa::text::debug_quote(col.name) +
             " (expected \",\" or \")\")");
      fail("DDL: unexpected " + oxa::text::debug_quote(w.peek_raw()) + " in the definition of column " +
           oxa::text::debug_quote(col.name) +
           " (a column takes one type word with an optional size, then only NOT NULL, UNIQUE, PRIMARY KEY, "
           "DEFAULT, REFERENCES or AUTOINCREMENT)");
    }
    if (col.default_value) col.default_value = coerce_affinity(std::move(*col.default_value), col.affinity);
    for (const auto& c : cols)
      if (oxa::text::iequals_ascii(c.name, col.name)) fail("duplicate column name: " + col.name);
    cols.push_back(std::move(col));
    if (w.peek_raw() == ",") w.advance();
  }
  return def;
}

}  // namespace

void Catalog::apply_create_table(std::string_view sql, DdlOrigin origin) {
  TableDefinition def = read_create_table(sql, origin);
  table_sql[def.name] = oxa::text::trim_white_space(sql);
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
      if (auto text = table_sql.find(table); text != table_sql.end())
        def = read_create_table(text->second, DdlOrigin::Replay);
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
