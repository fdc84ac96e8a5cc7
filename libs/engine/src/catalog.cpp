/*
 * Keeps the schema in memory by replaying DDL text. apply_ddl picks a handler by kind; the handler
 * tokenizes the statement, reads it through a Walker, and updates the containers keyed by table
 * name: tables, indexes, rootpages and table_sql. The query methods derive column lists, key sets
 * and schema rows from these containers on each call, so a drop or rename has to carry its change
 * through all four. Tables are looked up by exact name, while the duplicate checks on column and
 * index names ignore ASCII case. The free functions turn declared types into affinities and
 * literals into typed values, which CREATE TABLE uses for column defaults.
 */
#include "oxa/engine/catalog.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "text.hpp"
#include "oxa/engine/error.hpp"

namespace oxa::engine::catalog {

using error::EngineError;
using lexer::TokenKind;

namespace {

// Being noreturn lets callers go straight on after a failed check: get, for one, dereferences its
// table pointer right after the call to unknown_table.
[[noreturn]] void fail(std::string message) { throw EngineError::operational(std::move(message)); }

[[noreturn]] void unknown_table(std::string_view table, std::string_view where = {}) {
  fail("catalog: unknown table " + error::quote(table) + std::string(where));
}

struct AffinityPattern {
  std::string_view pattern;
  std::string_view affinity;
};

// Order decides the result, since affinity_for takes the first pattern found anywhere in the name.
// CHARINT holds both CHAR and INT and becomes INTEGER because INT stands earlier; moving rows can
// change the affinity of such mixed names.
constexpr std::array<AffinityPattern, 16> kAffinities = {{
    {"INTEGER", "INTEGER"},
    {"INT", "INTEGER"},
    {"REAL", "REAL"},
    {"FLOAT", "REAL"},
    {"DOUBLE", "REAL"},
    {"BLOB", "BLOB"},
    {"NONE", "BLOB"},
    {"NUMERIC", "NUMERIC"},
    {"DECIMAL", "NUMERIC"},
    {"BOOLEAN", "NUMERIC"},
    {"DATE", "NUMERIC"},
    {"DATETIME", "NUMERIC"},
    {"TEXT", "TEXT"},
    {"CHAR", "TEXT"},
    {"CLOB", "TEXT"},
    {"VARCHAR", "TEXT"},
}};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The integer a real denotes exactly, if it has one in the signed 64-bit
// range; anything else (fraction, NaN, infinity, 2^63 and beyond) has none.
std::optional<std::int64_t> exact_integer(double x) {
  if (!std::isfinite(x) || std::trunc(x) != x) return std::nullopt;
  // The bounds are lopsided because -2^63 fits a signed 64-bit integer and 2^63 does not. Both are
  // exact as doubles, while 2^63 - 1 is not, hence >= at the top. A cast outside this range would
  // be undefined behaviour.
  if (x < -9223372036854775808.0 || x >= 9223372036854775808.0) return std::nullopt;
  return static_cast<std::int64_t>(x);
}

// Removes every quote at both ends, not just one pair, so it works on token text whether or not
// the quotes are still there.
std::string strip_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '\'') s.remove_prefix(1);
  while (!s.empty() && s.back() == '\'') s.remove_suffix(1);
  return std::string(s);
}

// Odd-length or non-hex input gives an empty blob, not an error.
Value blob_of_hex(std::string_view s) {
  auto bytes = decode_hex(s);
  return Value::blob(bytes ? std::move(*bytes) : oxa::store::codec::Bytes{});
}

// Skips one balanced parenthesised group starting at the current "(".
void skip_group(Walker& w) {
  // The walker must stand on "(" at entry, because the count is unsigned and a ")" first would
  // wrap it. The body runs once before the test, which lifts the count to 1. For (10,2) the loop
  // ends just after the ")"; an unclosed group ends with the input.
  std::size_t open = 0;
  do {
    std::string t = w.peek_raw();
    if (t == "(") ++open;
    if (t == ")") --open;
    w.advance();
  } while (open > 0 && !w.at_end());
}

}  // namespace

// ------------------------------------------------------------ free functions

std::string affinity_for(std::string_view declared_type) {
  // Patterns match as substrings of the upper-cased name, so bigint becomes BIGINT, contains INT
  // and gives INTEGER. A name with no pattern in it, such as UUID, falls through to TEXT.
  std::string upper = text::ascii_upper(declared_type);
  for (const auto& p : kAffinities)
    if (upper.find(p.pattern) != std::string::npos) return std::string(p.affinity);
  return "TEXT";
}

// Accepts an optional sign and then digits only, over the whole text; spaces, a lone sign and
// values outside the signed 64-bit range give nullopt. Callers then try parse_float_text, so an
// integer too large for 64 bits can still become a real.
std::optional<std::int64_t> parse_int_text(std::string_view s) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return std::nullopt;
  for (char c : body)
    if (!is_digit(c)) return std::nullopt;
  std::uint64_t v = 0;
  // The magnitude is gathered unsigned, and its limit is one higher for negatives so that -2^63
  // can be read.
  const std::uint64_t limit = neg ? 9223372036854775808ULL : 9223372036854775807ULL;
  for (char c : body) {
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v never passes the limit. For positives with v =
    // 922337203685477580, a digit 7 gives a bound of 922337203685477580 and passes, while 8 gives
    // 922337203685477579 and is refused.
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  // Negating in unsigned arithmetic keeps 2^63 defined: it wraps to itself and converts to the
  // smallest signed value.
  if (neg) return static_cast<std::int64_t>(0 - v);
  return static_cast<std::int64_t>(v);
}

// Checks the grammar by hand and leaves the conversion to from_chars. The sign is taken off first,
// since from_chars does not accept a leading plus, and is put back on the result at the end.
std::optional<double> parse_float_text(std::string_view s) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (text::iequals_ascii(body, "inf") || text::iequals_ascii(body, "infinity"))
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (text::iequals_ascii(body, "nan")) return neg ? -std::numeric_limits<double>::quiet_NaN()
                                                   : std::numeric_limits<double>::quiet_NaN();
  std::size_t i = 0, n = body.size();
  std::size_t int_begin = i;
  while (i < n && is_digit(body[i])) ++i;
  std::string_view int_part = body.substr(int_begin, i - int_begin);
  std::string_view frac_part;
  if (i < n && body[i] == '.') {
    std::size_t b = ++i;
    while (i < n && is_digit(body[i])) ++i;
    frac_part = body.substr(b, i - b);
  }
  // One digit on either side of the point is enough: "5." and ".5" pass, "." does not.
  if (int_part.empty() && frac_part.empty()) return std::nullopt;
  long long exp = 0;
  if (i < n && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    bool eneg = false;
    if (i < n && (body[i] == '+' || body[i] == '-')) eneg = body[i++] == '-';
    std::size_t b = i;
    while (i < n && is_digit(body[i])) {
      // Stops accumulating at six digits, so a very long exponent cannot overflow; the remaining
      // digits are still consumed. The capped value is needed only to tell huge from tiny below.
      if (exp < 100000) exp = exp * 10 + (body[i] - '0');
      ++i;
    }
    if (i == b) return std::nullopt;
    if (eneg) exp = -exp;
  }
  // Trailing characters, blanks included, make the whole text a non-number instead of being
  // ignored.
  if (i != n) return std::nullopt;
  double v = 0.0;
  auto r = std::from_chars(body.data(), body.data() + n, v, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // Beyond the range: infinity when the magnitude is huge, zero when tiny.
    std::size_t nz = int_part.find_first_not_of('0');
    // from_chars leaves v untouched when out of range, so the direction is worked out from the
    // position of the first nonzero digit plus the exponent. 1e400 gives 1 + 400 = 401 and becomes
    // infinity; 0.001e-400 gives -2 - 400 = -402 and becomes zero.
    long long magnitude;
    if (nz != std::string_view::npos) {
      magnitude = static_cast<long long>(int_part.size() - nz) + exp;
    } else {
      std::size_t fz = frac_part.find_first_not_of('0');
      magnitude = fz == std::string_view::npos ? -1000000 : -static_cast<long long>(fz) + exp;
    }
    v = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (r.ec != std::errc() || r.ptr != body.data() + n) {
    return std::nullopt;
  }
  return neg ? -v : v;
}

// NaN and the infinities are settled before real_display is asked. A rendering without a point
// gets ".0", so 3 reads as 3.0 and differs from the text of an integer. Inf and -Inf can be read
// back by parse_float_text.
std::string render_float_text(double x) {
  if (std::isnan(x)) return "0.0";
  if (std::isinf(x)) return x > 0 ? "Inf" : "-Inf";
  std::string s = lexer::real_display(x);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

// Conversion never fails: a value that does not fit the affinity comes back unchanged, so text
// "abc" stays text in an INTEGER column. Affinity names must be upper case, as affinity_for
// returns them; BLOB and unknown names leave the value alone.
Value coerce_affinity(Value value, std::string_view affinity) {
  const bool integer = affinity == "INTEGER";
  const bool numeric = affinity == "NUMERIC";
  const bool real = affinity == "REAL";
  const bool textual = affinity == "TEXT";
  if (!(integer || numeric || real || textual)) return value;
  switch (value.tag()) {
    case Value::Tag::Integer:
      if (real) return Value::real(static_cast<double>(value.as_integer()));
      if (textual) return Value::text(std::to_string(value.as_integer()));
      return value;
    case Value::Tag::Real:
      if (integer || numeric) {
        // Only an exact conversion: a real at or beyond 2^63 would otherwise
        // be stored as a different number.
        if (auto i = exact_integer(value.as_real())) return Value::integer(*i);
        return value;
      }
      if (textual) return Value::text(render_float_text(value.as_real()));
      return value;
    case Value::Tag::Text: {
      const std::string& s = value.as_text();
      if (integer || numeric) {
        // The integer reading comes first because going through a double would round large values:
        // 9007199254740993 would turn into 9007199254740992.
        if (auto i = parse_int_text(s)) return Value::integer(*i);
        if (auto f = parse_float_text(s)) {
          // Here the two affinities part: the text "3.0" becomes integer 3 under INTEGER but stays
          // real 3.0 under NUMERIC.
          if (integer)
            if (auto i = exact_integer(*f)) return Value::integer(*i);
          return Value::real(*f);
        }
        return value;
      }
      if (real)
        if (auto f = parse_float_text(s)) return Value::real(*f);
      return value;
    }
    default: return value;
  }
}

// All or nothing: one bad digit or an odd length gives nullopt, never a partial result. Empty
// input is valid and gives an empty byte list, which callers can tell from a failure.
std::optional<oxa::store::codec::Bytes> decode_hex(std::string_view s) {
  if (s.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  oxa::store::codec::Bytes out;
  out.reserve(s.size() / 2);
  for (std::size_t i = 0; i < s.size(); i += 2) {
    int hi = nibble(s[i]), lo = nibble(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

// Replaces only the characters of the name and copies the text on both sides as it stands, so
// column definitions and spacing survive. Text in which the old name is not found where expected
// is returned unchanged.
std::string rewrite_ddl_table_name(std::string_view sql, std::string_view old_name, std::string_view new_name) {
  // Searching an upper-cased copy ignores case, while ASCII folding keeps the length, so offsets
  // found in the copy also hold in the original text.
  const std::string upper = text::ascii_upper(sql);
  std::size_t p = upper.find("CREATE TABLE");
  if (p == std::string::npos) return std::string(sql);
  p += 12;
  auto skip_ws = [&](std::size_t q) {
    while (q < sql.size() && (sql[q] == ' ' || (sql[q] >= '\t' && sql[q] <= '\r'))) ++q;
    return q;
  };
  p = skip_ws(p);
  // compare throws if its start lies past the end; skip_ws stops at the end at the latest, so a
  // text that breaks off here is simply a mismatch. 13 is the length of the phrase.
  if (upper.compare(p, 13, "IF NOT EXISTS") == 0) p = skip_ws(p + 13);
  const std::size_t name_begin = p;
  std::size_t rest;
  std::string_view name;
  if (p < sql.size() && sql[p] == '[') {
    std::size_t close = sql.find(']', p + 1);
    // An unclosed or empty bracket holds no name to replace.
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
  if (!text::iequals_ascii(name, old_name)) return std::string(sql);
  // The new name is written so that the stored text lexes back to it.
  return std::string(sql.substr(0, name_begin)) + lexer::relexable_name(new_name) + std::string(sql.substr(rest));
}

// ------------------------------------------------------------ walker

const lexer::Token* Walker::peek_token() const {
  return pos_ < tokens_.size() ? &tokens_[pos_] : nullptr;
}

// The end is either past the last token or on an Eof token, so callers may pass a list with or
// without a closing Eof.
bool Walker::at_end() const { return pos_ >= tokens_.size() || tokens_[pos_].kind == TokenKind::Eof; }

// Gives an empty string past the last token; the parsing loops take that as a stop.
std::string Walker::peek_raw() const { return pos_ < tokens_.size() ? tokens_[pos_].display() : std::string(); }

std::string Walker::peek_upper() const { return text::ascii_upper(peek_raw()); }

// Tells a type name from the start of a constraint, since a column may have no type. In "a NOT
// NULL" the word NOT is refused here, so the column keeps the TEXT affinity and NOT is left for
// the constraint loop.
bool Walker::peek_is_type_token() const {
  const lexer::Token* t = peek_token();
  if (!t || !t->is_word()) return false;
  std::string u = text::ascii_upper(t->text);
  for (std::string_view w : {"NOT", "CHECK", "UNIQUE", "PRIMARY", "DEFAULT", "REFERENCES", "CONSTRAINT",
                             "AUTOINCREMENT"})
    if (u == w) return false;
  return true;
}

// The token is consumed before it is compared, so on success the walker stands on the next one.
// Case is ignored on both sides.
void Walker::expect(std::string_view keyword) {
  std::string got = peek_upper();
  advance();
  if (got != text::ascii_upper(keyword))
    fail("DDL: expected " + error::quote(keyword) + ", got " + error::quote(got));
}

// Consumes just the tokens of the default, leaving the walker on the next constraint, comma or
// parenthesis. Forms are tried from the most specific to the least, and whatever matches none is
// kept as text. The value is not yet fitted to the column; apply_create_table does that.
Value parse_default(Walker& w) {
  const lexer::Token* t = w.peek_token();
  if (t && t->is_punct('(')) {
    // DEFAULT (0): read as a whole, so that the group's tokens do not turn
    // into columns and end the column list early. One literal inside gives
    // its value; anything longer is kept as its text.
    std::vector<lexer::Token> inner;
    w.advance();
    // Starts at 1 for the parenthesis just consumed. Nested parentheses are kept in inner, while
    // the closing one that brings the count to 0 is consumed and dropped.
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
      // The closing Eof gives the nested walker a proper end, and the recursion then reads (0)
      // just like a bare 0.
      inner.push_back(lexer::Token::eof());
      Walker one(inner);
      return parse_default(one);
    }
    std::string text;
    // Tokens are joined by single spaces whatever the original spacing: 1, + and 2 give "1 + 2",
    // unevaluated.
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
  // Covers a blob literal that arrives as two tokens, the x and then a string. An x with no string
  // after it goes on to the plain text case.
  if (raw == "x" || raw == "X") {
    const lexer::Token* next = w.peek_token();
    if (next && next->kind == TokenKind::Str) {
      std::string s = next->text;
      w.advance();
      return blob_of_hex(strip_quotes(s));
    }
  }
  // The length test keeps a lone quote from counting as both the opening and the closing one.
  if (raw.size() >= 2 && raw.front() == '\'' && raw.back() == '\'') return Value::text(raw.substr(1, raw.size() - 2));
  if (text::iequals_ascii(raw, "NULL")) return Value::null();
  // Integer before real, since the real parser would also accept 1 and make it 1.0.
  if (auto i = parse_int_text(raw)) return Value::integer(*i);
  if (auto f = parse_float_text(raw)) return Value::real(*f);
  return Value::text(std::move(raw));
}

// ------------------------------------------------------------ queries

const Catalog::Table* Catalog::find(std::string_view table) const {
  // The result points into tables, so adding or erasing a table can leave it dangling; finish
  // using it before such a change.
  for (const auto& t : tables)
    if (t.first == table) return &t;
  return nullptr;
}

Catalog::Table* Catalog::find(std::string_view table) {
  for (auto& t : tables)
    if (t.first == table) return &t;
  return nullptr;
}

// Throws for an unknown table, and so do column_names, unique_keysets and table_info, which start
// from it. The reference is into tables and shares the lifetime of its entry.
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

// The primary key comes first as one set, in column order, however many columns it has; each
// UNIQUE column then forms a set of its own.
std::vector<std::vector<std::string>> Catalog::unique_keysets(std::string_view table) const {
  const auto& cols = get(table);
  std::vector<std::vector<std::string>> out;
  std::vector<std::string> pk;
  for (const auto& c : cols)
    if (c.primary_key) pk.push_back(c.name);
  if (!pk.empty()) out.push_back(std::move(pk));
  for (const auto& c : cols) {
    if (!c.unique) continue;
    bool dup = false;
    // Only a set of one column makes a UNIQUE column redundant. With key (a, b) and b UNIQUE, the
    // result is {a, b} and {b}, as b alone is the stronger rule.
    for (const auto& k : out)
      if (k.size() == 1 && k[0] == c.name) dup = true;
    if (!dup) out.push_back({c.name});
  }
  return out;
}

std::vector<TableInfoRow> Catalog::table_info(std::string_view table) const {
  std::vector<TableInfoRow> out;
  std::int64_t cid = 0;
  for (const auto& c : get(table))
    out.push_back({cid++, c.name, c.affinity, c.nullable ? 0 : 1, c.default_value.value_or(Value::null()),
                   c.primary_key ? 1 : 0});
  return out;
}

// Does not check that the table exists. A table with no entry is reported with page 0 by
// sqlite_master_rows.
void Catalog::set_rootpage(std::string_view table, std::int64_t page) { rootpages[std::string(table)] = page; }

std::vector<std::pair<std::string, bool>> Catalog::indexed_columns(std::string_view table) const {
  auto it = indexes.find(std::string(table));
  if (it == indexes.end()) return {};
  std::map<std::string, bool> cols;
  for (const auto& e : it->second) {
    // A column counts as partial only if all its indexes are: the first one sets the flag and a
    // later full index clears it, in whichever order they come. The map also sorts the result by
    // column name.
    auto [pos, inserted] = cols.emplace(e.column, e.partial);
    if (!inserted && !e.partial) pos->second = false;
  }
  return {cols.begin(), cols.end()};
}

bool Catalog::has_index(std::string_view table, std::string_view index_name) const {
  auto it = indexes.find(std::string(table));
  if (it == indexes.end()) return false;
  for (const auto& e : it->second)
    if (text::iequals_ascii(e.name, index_name)) return true;
  return false;
}

std::vector<IndexListRow> Catalog::index_list(std::string_view table) const {
  auto it = indexes.find(std::string(table));
  if (it == indexes.end()) return {};
  std::vector<IndexListRow> out;
  std::int64_t seq = 0;
  // Walks backwards, so number 0 is the index added last.
  for (auto e = it->second.rbegin(); e != it->second.rend(); ++e)
    out.push_back({seq++, e->name, e->unique, "c", e->partial});
  return out;
}

// Tables come first, in catalog order, then indexes. Names starting with sqlite_ are left out, and
// a table without stored SQL gets a null there.
std::vector<SchemaRow> Catalog::sqlite_master_rows() const {
  std::vector<SchemaRow> out;
  for (const auto& [name, cols] : tables) {
    if (name.compare(0, 7, "sqlite_") == 0) continue;
    auto root = rootpages.find(name);
    auto sql = table_sql.find(name);
    out.push_back({"table", name, name, root == rootpages.end() ? 0 : root->second,
                   sql == table_sql.end() ? Value::null() : Value::text(sql->second)});
  }
  // No text is stored for an index, so its statement is put together from the recorded fields.
  for (const auto& [table, entries] : indexes)
    for (const auto& e : entries)
      out.push_back({"index", e.name, table, 0,
                     Value::text("CREATE " + std::string(e.unique ? "UNIQUE " : "") + "INDEX " + e.name + " ON " +
                                 table + " (" + e.column + ")")});
  return out;
}

// ------------------------------------------------------------ DDL

void Catalog::apply_ddl(const ast::Stmt& statement) {
  if (!statement.is<ast::Stmt::Ddl>()) return;
  const auto& d = statement.as<ast::Stmt::Ddl>();
  apply_ddl(d.kind, d.sql);
}

void Catalog::apply_ddl(std::string_view kind, std::string_view sql) {
  // A kind that matches none of these leaves the catalog as it was, without an error.
  if (kind == "create_table") return apply_create_table(sql);
  if (kind == "create_index") return apply_create_index(sql);
  if (kind == "drop_table") return apply_drop_table(sql);
  if (kind == "alter_add_column") return apply_add_column(sql);
  if (kind == "alter_drop_column") return apply_drop_column(sql);
  if (kind == "alter_rename_table") return apply_rename_table(sql);
}

// Columns are gathered in a local list and stored only after the whole text has been read, so a
// statement that fails midway changes nothing.
void Catalog::apply_create_table(std::string_view sql) {
  const auto tokens = lexer::tokenize(sql);
  Walker w(tokens);
  w.expect("CREATE");
  w.expect("TABLE");
  if (w.peek_upper() == "IF") {
    w.advance();
    w.expect("NOT");
    w.expect("EXISTS");
  }
  const std::string name = w.peek_raw();
  w.advance();
  w.expect("(");
  std::vector<ColumnMeta> cols;
  for (;;) {
    const std::string first = w.peek_raw();
    if (first == ")" || first.empty()) break;
    const std::string upper = text::ascii_upper(first);
    const bool pk_form = upper == "PRIMARY";
    // These words at the start of an item mark a table constraint, not a column. All share one
    // path that skips to the parenthesis and over the group; keys are collected for PRIMARY alone.
    if (pk_form || upper == "CHECK" || upper == "UNIQUE" || upper == "FOREIGN" || upper == "CONSTRAINT") {
      while (!w.at_end() && w.peek_raw() != "(") w.advance();
      if (!w.at_end()) {
        w.advance();
        // Counts the group's own parenthesis, so names are taken at depth 1 only. PRIMARY KEY (a,
        // b) yields a and b, and anything nested deeper is passed over.
        std::size_t depth = 1;
        std::vector<std::string> keys;
        while (!w.at_end() && depth > 0) {
          std::string t = w.peek_raw();
          w.advance();
          if (t == "(") {
            ++depth;
          } else if (t == ")") {
            if (depth == 1) break;
            --depth;
          } else if (t != "," && pk_form && depth == 1) {
            keys.push_back(std::move(t));
          }
        }
        if (w.peek_raw() == ",") w.advance();
        // Marks columns already read, so the constraint has to come after the columns it names.
        for (auto& c : cols)
          for (const auto& k : keys)
            if (text::iequals_ascii(c.name, k)) {
              c.nullable = false;
              c.primary_key = true;
            }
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
      if (w.peek_raw() == "(") skip_group(w);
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
          fail("DDL: unexpected string literal " + error::quote(next->text) + " after the DEFAULT of column " +
               error::quote(col.name) + " (a doubled quote does not escape a quote)");
      } else if (u == "REFERENCES") {
        w.advance();
        w.advance();
        // Steps over a single referenced column, as in (id), so that its parenthesis does not end
        // the column list. The reference itself is not recorded.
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
    // Stores the default in the form the column would hold: DEFAULT '5' on an INTEGER column is
    // read as text and becomes integer 5.
    if (col.default_value) col.default_value = coerce_affinity(std::move(*col.default_value), col.affinity);
    for (const auto& c : cols)
      if (text::iequals_ascii(c.name, col.name)) fail("duplicate column name: " + col.name);
    cols.push_back(std::move(col));
    if (w.peek_raw() == ",") w.advance();
  }
  // Kept for sqlite_master_rows, and rewritten when the table is renamed.
  table_sql[name] = text::trim(sql);
  if (Table* t = find(name)) {
    // A known name keeps its place in the table order and only has its columns replaced.
    t->second = std::move(cols);
  } else {
    tables.emplace_back(name, std::move(cols));
  }
}

// Reads by position without checking the words it steps over, so the text must already have the
// form CREATE [UNIQUE] INDEX [IF NOT EXISTS] name ON table (column) [WHERE ...], with one column.
CreateIndexDecl Catalog::parse_create_index(std::string_view sql) {
  const auto tokens = lexer::tokenize(sql);
  Walker w(tokens);
  CreateIndexDecl d;
  w.advance();
  if (w.peek_upper() == "UNIQUE") {
    d.unique = true;
    w.advance();
  }
  w.advance();
  if (w.peek_upper() == "IF") {
    d.if_not_exists = true;
    w.advance();
    w.advance();
    w.advance();
  }
  d.index_name = w.peek_raw();
  w.advance();
  w.advance();
  d.table = w.peek_raw();
  w.advance();
  w.advance();
  d.column = w.peek_raw();
  w.advance();
  w.advance();
  d.partial = w.peek_upper() == "WHERE";
  return d;
}

void Catalog::apply_create_index(std::string_view sql) {
  CreateIndexDecl d = parse_create_index(sql);
  auto& entries = indexes[d.table];
  // A name already listed for this table, in any case, leaves the first entry in force and adds
  // nothing.
  for (const auto& e : entries)
    if (text::iequals_ascii(e.name, d.index_name)) return;
  entries.push_back({d.index_name, d.column, d.partial, d.unique});
}

void Catalog::apply_drop_table(std::string_view sql) {
  const auto tokens = lexer::tokenize(sql);
  Walker w(tokens);
  w.expect("DROP");
  w.expect("TABLE");
  bool if_exists = false;
  if (w.peek_upper() == "IF") {
    w.advance();
    w.expect("EXISTS");
    if_exists = true;
  }
  const std::string name = w.peek_raw();
  if (!find(name)) {
    if (if_exists) return;
    unknown_table(name, " in DROP TABLE");
  }
  for (auto it = tables.begin(); it != tables.end(); ++it)
    if (it->first == name) {
      tables.erase(it);
      break;
    }
  // Everything else kept under the name goes too, or a later table of the same name would inherit
  // old indexes, SQL and root page.
  indexes.erase(name);
  table_sql.erase(name);
  rootpages.erase(name);
}

void Catalog::apply_add_column(std::string_view sql) {
  const auto tokens = lexer::tokenize(sql);
  Walker w(tokens);
  w.expect("ALTER");
  w.expect("TABLE");
  const std::string table = w.peek_raw();
  w.advance();
  w.expect("ADD");
  if (w.peek_upper() == "COLUMN") w.advance();
  ColumnMeta col;
  col.name = w.peek_raw();
  w.advance();
  col.affinity = w.peek_is_type_token() ? affinity_for(w.peek_raw()) : "TEXT";
  Table* t = find(table);
  if (!t) unknown_table(table, " in ALTER TABLE");
  for (const auto& c : t->second)
    if (text::iequals_ascii(c.name, col.name)) fail("duplicate column name: " + col.name);
  // Goes last, so existing columns keep their positions and their numbers in table_info.
  t->second.push_back(std::move(col));
}

void Catalog::apply_drop_column(std::string_view sql) {
  const auto tokens = lexer::tokenize(sql);
  Walker w(tokens);
  w.expect("ALTER");
  w.expect("TABLE");
  const std::string table = w.peek_raw();
  w.advance();
  w.expect("DROP");
  if (w.peek_upper() == "COLUMN") w.advance();
  const std::string column = w.peek_raw();
  // The column name must match in case; with no match nothing changes. Columns after the removed
  // one move up a place.
  if (Table* t = find(table)) std::erase_if(t->second, [&](const ColumnMeta& c) { return c.name == column; });
}

void Catalog::apply_rename_table(std::string_view sql) {
  const auto tokens = lexer::tokenize(sql);
  Walker w(tokens);
  w.expect("ALTER");
  w.expect("TABLE");
  const std::string old_name = w.peek_raw();
  w.advance();
  w.expect("RENAME");
  w.expect("TO");
  const std::string new_name = w.peek_raw();
  Table* t = find(old_name);
  if (!t) unknown_table(old_name, " in ALTER TABLE RENAME");
  // The stored CREATE text is rewritten with the new name; a name that no
  // text can hold (none at all, or one with a "]") is refused.
  if (new_name.empty() || new_name.find(']') != std::string::npos)
    fail("DDL: expected a table name after RENAME TO, got " + error::quote(new_name));
  // Taking an existing name would leave two tables under it and make the
  // other's rows unreachable.
  if (new_name != old_name && find(new_name))
    fail("catalog: table " + error::quote(new_name) + " already exists in ALTER TABLE RENAME");
  // All refusals lie above this point, so a rejected rename leaves every container untouched.
  if (new_name == old_name) return;
  t->first = new_name;
  if (auto it = indexes.find(old_name); it != indexes.end()) {
    // The entries are moved out before the erase, which destroys the element they live in.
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
    // Computed before the erase, since it reads the stored text, and given the old name so that
    // only a matching name is replaced.
    std::string rewritten = rewrite_ddl_table_name(it->second, old_name, new_name);
    table_sql.erase(it);
    table_sql[new_name] = std::move(rewritten);
  }
}

}  // namespace oxa::engine::catalog
