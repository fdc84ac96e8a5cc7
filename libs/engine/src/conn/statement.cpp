#include "conn/statement.hpp"

#include <array>

#include "oxa/text/text.hpp"

namespace oxa::engine::conn {

namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool is_word_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// Passes over white space and comments from `i`; returns the next position.
std::size_t skip_gaps(std::string_view u, std::size_t i) {
  for (;;) {
    while (i < u.size() && ascii_space(u[i])) ++i;
    if (u.substr(i, 2) == "--") {
      const std::size_t nl = u.find('\n', i);
      i = nl == std::string_view::npos ? u.size() : nl + 1;
    } else if (u.substr(i, 2) == "/*") {
      const std::size_t end = u.find("*/", i + 2);
      i = end == std::string_view::npos ? u.size() : end + 2;
    } else {
      return i;
    }
  }
}

// The bytes of a White_Space character other than ASCII at `i`; 0 if none.
std::size_t unicode_space_at(std::string_view u, std::size_t i) {
  if (i >= u.size()) return 0;
  const auto lead = static_cast<unsigned char>(u[i]);
  const std::size_t n = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (n == 0 || i + n > u.size()) return 0;
  const std::vector<char32_t> c = oxa::text::decode_lossy(u.substr(i, n));
  return c.size() == 1 && oxa::text::is_white_space(c[0]) ? n : 0;
}

// The statement's first keyword, past white space and comments. The parser
// passes over every White_Space character, so this does too: a keyword
// behind a comment and a non-ASCII space is still the statement's. The
// parser also takes a bracketed name for the word inside it ('[DELETE] FROM
// t' deletes), so a bracketed first word is read as its content.
std::string_view first_keyword(std::string_view upper) {
  std::size_t i = skip_gaps(upper, 0);
  while (const std::size_t n = unicode_space_at(upper, i)) i = skip_gaps(upper, i + n);
  if (i < upper.size() && upper[i] == '[') {
    const std::size_t close = upper.find(']', i + 1);
    if (close != std::string_view::npos) return upper.substr(i + 1, close - i - 1);
  }
  const std::size_t start = i;
  while (i < upper.size() && is_word_char(upper[i])) ++i;
  return upper.substr(start, i - start);
}

bool is_write_keyword(std::string_view w) {
  return w == "INSERT" || w == "UPDATE" || w == "DELETE" || w == "CREATE" || w == "ALTER" || w == "DROP";
}

// The first three words, passing over white space and comments between
// them: DDL is routed by its words, whatever lies between.
using LeadingWords = std::array<std::string_view, 3>;
LeadingWords leading_words(std::string_view upper) {
  LeadingWords words;
  std::size_t i = 0;
  for (std::string_view& word : words) {
    i = skip_gaps(upper, i);
    if (i >= upper.size()) break;
    const std::size_t start = i;
    while (i < upper.size() && !ascii_space(upper[i]) && upper.substr(i, 2) != "--" && upper.substr(i, 2) != "/*")
      ++i;
    word = upper.substr(start, i - start);
  }
  return words;
}

// The maintenance words stand alone: the first word up to ASCII white
// space, once every trailing ';' and the white space before them are gone,
// so 'VACUUM;' and 'vacuum ;' are VACUUM.
std::string_view maintenance_word(std::string_view upper) {
  while (!upper.empty() && upper.back() == ';') upper.remove_suffix(1);
  while (!upper.empty() && ascii_space(upper.back())) upper.remove_suffix(1);
  std::size_t e = 0;
  while (e < upper.size() && !ascii_space(upper[e])) ++e;
  return upper.substr(0, e);
}

StatementKind kind_of(std::string_view upper) {
  if (upper == "BEGIN" || upper == "BEGIN DEFERRED" || upper == "BEGIN IMMEDIATE" || upper == "BEGIN EXCLUSIVE")
    return StatementKind::Begin;
  if (upper == "COMMIT") return StatementKind::Commit;
  if (upper == "ROLLBACK") return StatementKind::Rollback;
  const std::string_view word = maintenance_word(upper);
  if (word == "VACUUM") return StatementKind::Vacuum;
  if (word == "ANALYZE" || word == "REINDEX") return StatementKind::Ignored;
  if (starts_with(upper, "PRAGMA ")) return StatementKind::Pragma;
  const LeadingWords w = leading_words(upper);
  if (w[0] == "CREATE" && w[1] == "TABLE") return StatementKind::CreateTable;
  if ((w[0] == "CREATE" && (w[1] == "INDEX" || (w[1] == "UNIQUE" && w[2] == "INDEX"))) ||
      ((w[0] == "ALTER" || w[0] == "DROP") && w[1] == "TABLE"))
    return StatementKind::Ddl;
  // BEGIN and VACUUM in forms the connection does not take go to the
  // parser, which refuses them; a read-only mode refuses them first.
  const std::string_view first = first_keyword(upper);
  if (is_write_keyword(first) || first == "BEGIN" || first == "VACUUM") return StatementKind::ParsedWrite;
  return StatementKind::Parsed;
}

}  // namespace

Statement read_statement(std::string_view sql) {
  Statement s;
  s.text = oxa::text::trim_white_space(sql);
  s.upper = oxa::text::ascii_upper(s.text);
  s.kind = kind_of(s.upper);
  if (s.kind == StatementKind::Pragma) {
    s.pragma = find_pragma(s.upper);
    s.assigns = s.upper.find('=') != std::string::npos;
  }
  return s;
}

bool Statement::changes_file() const {
  switch (kind) {
    // Every BEGIN form opens a write transaction, which in rollback-journal
    // mode creates the journal beside the file at once and whose commit
    // stamps the file even when nothing changed; VACUUM rewrites the DDL
    // history.
    case StatementKind::Begin:
    case StatementKind::Vacuum:
    case StatementKind::CreateTable:
    case StatementKind::Ddl:
    case StatementKind::ParsedWrite:
      return true;
    case StatementKind::Commit:
    case StatementKind::Rollback:
    case StatementKind::Ignored:
    case StatementKind::Parsed:
      return false;
    case StatementKind::Pragma:
      return pragma && pragma->changes_file(assigns);
  }
  return true;
}

bool is_write_sql(std::string_view upper) { return is_write_keyword(first_keyword(upper)); }

bool may_write_file(std::string_view upper) { return read_statement(upper).changes_file(); }

}  // namespace oxa::engine::conn
