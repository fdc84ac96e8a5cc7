// What a statement is to the connection, read from its text before any
// parsing. One classifier decides it, trying the forms in the order the
// connection runs them (the transaction keywords, the maintenance words,
// the PRAGMAs, the DDL the connection records itself, then the parser), and
// the first form that fits wins; the connection's dispatch and the raw
// adapter's gate both switch on its answer, and the read-only modes refuse
// by it alone.
//
// Every test reads the upper copy: the text trimmed of White_Space with
// only the ASCII letters upper-cased, compared byte for byte.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "oxa/engine/conn/connection.hpp"

namespace oxa::engine::conn {

enum class StatementKind : std::uint8_t {
  Begin,        // exactly BEGIN, BEGIN DEFERRED, BEGIN IMMEDIATE or BEGIN EXCLUSIVE
  Commit,       // exactly COMMIT
  Rollback,     // exactly ROLLBACK
  Vacuum,       // first word VACUUM, trailing ';' aside
  Ignored,      // first word ANALYZE or REINDEX: nothing to do
  Pragma,       // "PRAGMA " and anything: answered by the PRAGMA table
  CreateTable,  // the words CREATE TABLE
  Ddl,          // the words CREATE INDEX, CREATE UNIQUE INDEX, ALTER TABLE or DROP TABLE
  ParsedWrite,  // for the parser, led by a keyword of a statement that changes the file
  Parsed,       // for the parser, anything else
};

struct PragmaRow;

// A statement as the connection receives it.
struct Statement {
  std::string text;   // trimmed: what the parser, the caches and the handlers read
  std::string upper;  // its upper copy: what every keyword test reads
  StatementKind kind = StatementKind::Parsed;
  // Pragma: the row that answers it, none for a PRAGMA answered by nothing.
  const PragmaRow* pragma = nullptr;
  bool assigns = false;  // Pragma: the upper copy holds '=' somewhere

  // Whether running it may change the database file or create a file beside
  // it: what a read-only or query-only connection and a read-only raw
  // adapter refuse.
  bool changes_file() const;
};

Statement read_statement(std::string_view sql);

// ---------------------------------------------------------------- PRAGMAs

// How a row's name meets the upper copy.
enum class PragmaMatch : std::uint8_t { Prefix, Exact };
// When running the PRAGMA changes the file.
enum class PragmaWrites : std::uint8_t { Never, WithValue, Always };
// What the handler is given, read from the statement: nothing, the value
// after '=' as a word, as a signed 64-bit integer or as a flag, or the
// table named in parentheses.
enum class PragmaValue : std::uint8_t { None, Word, Integer, Flag, Table };
// Whether the handler's rows are the result (under the row's columns) or
// the result is empty.
enum class PragmaAnswer : std::uint8_t { Empty, Rows, RowsWithoutValue };

// A PRAGMA's value, read as its row says. The value after '=' is read from
// the upper copy, so it is upper-cased; a table name keeps its case. A
// value that does not parse is no value: it is ignored, never reported.
struct PragmaArg {
  bool assigns = false;
  std::string word;                     // Word, with '='
  std::optional<std::int64_t> integer;  // Integer, with '=' and a number
  bool flag = false;                    // Flag, with '=': "1", "TRUE" or "ON"
  std::string table;                    // Table
};

using PragmaRows = std::vector<std::vector<Value>>;
using PragmaHandler = PragmaRows (*)(ConnectionData&, const PragmaArg&);

struct PragmaRow {
  std::string_view name;  // as the upper copy spells it
  PragmaMatch match;
  PragmaWrites writes;
  PragmaValue value;
  PragmaHandler handler;
  PragmaAnswer answer;
  std::span<const std::string_view> columns;

  bool changes_file(bool assigns) const {
    return writes == PragmaWrites::Always || (writes == PragmaWrites::WithValue && assigns);
  }
};

// The name of the row the raw adapter answers with its own flag.
inline constexpr std::string_view kQueryOnlyPragma = "PRAGMA QUERY_ONLY";

// The PRAGMAs the connection answers, in the order they are tried.
std::span<const PragmaRow> pragma_table();
// The first row whose name meets `upper`; none when no row does.
const PragmaRow* find_pragma(std::string_view upper);
PragmaArg read_pragma_arg(const PragmaRow& row, const Statement& s);

}  // namespace oxa::engine::conn
