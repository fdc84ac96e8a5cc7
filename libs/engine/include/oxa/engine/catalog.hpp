// The in-memory schema of one connection: tables with their ordered columns
// and affinities, single-column index declarations, the CREATE TABLE texts
// and root pages; plus the affinity rules and the text form of reals that
// the whole engine shares. The DDL reader here is also what replays stored
// DDL at open, so what it reads, skips and ignores is part of the stored
// format's meaning.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "oxa/store/codec.hpp"
#include "oxa/engine/ast.hpp"
#include "oxa/engine/lexer.hpp"
#include "oxa/engine/parser.hpp"
#include "oxa/text/text.hpp"

namespace oxa::engine::catalog {

using oxa::store::codec::Value;

struct ColumnMeta {
  std::string name;
  std::string affinity;  // "INTEGER", "REAL", "NUMERIC", "TEXT" or "BLOB"
  bool nullable = true;
  bool primary_key = false;
  bool unique = false;
  std::optional<Value> default_value;  // already coerced to the affinity
  friend bool operator==(const ColumnMeta&, const ColumnMeta&) = default;
};

struct IndexEntry {
  std::string name;
  std::string column;
  bool partial = false;
  bool unique = false;
  friend bool operator==(const IndexEntry&, const IndexEntry&) = default;
};

struct SchemaRow {
  std::string type;  // "table" or "index"
  std::string name;
  std::string tbl_name;
  std::int64_t rootpage = 0;
  Value sql;  // Text, or Null when no text is known
  friend bool operator==(const SchemaRow&, const SchemaRow&) = default;
};

struct TableInfoRow {
  std::int64_t cid;
  std::string name;
  std::string type;
  std::int64_t notnull;
  Value dflt_value;
  std::int64_t pk;
  friend bool operator==(const TableInfoRow&, const TableInfoRow&) = default;
};

struct IndexListRow {
  std::int64_t seq;
  std::string name;
  bool unique;
  std::string origin;  // always "c"
  bool partial;
  friend bool operator==(const IndexListRow&, const IndexListRow&) = default;
};

// Declared type to affinity, by the first of 16 patterns found in the
// upper-cased text; "TEXT" when none is.
std::string affinity_for(std::string_view declared_type);

// Applies an affinity to a value; never fails (what does not convert stays).
Value coerce_affinity(Value value, std::string_view affinity);

// The one text form of a real: "0.0" for NaN, "Inf"/"-Inf", otherwise the
// shortest round-trip decimal without exponent and with at least one
// fractional digit.
std::string render_float_text(double x);

// The numbers the coercions accept are the shared decimal forms.
inline std::optional<std::int64_t> parse_int_text(std::string_view s) { return oxa::text::parse_int64(s); }
inline std::optional<double> parse_float_text(std::string_view s) { return oxa::text::parse_real(s); }

// Pairs of hexadecimal digits to bytes; none for an odd length or a non-digit.
std::optional<oxa::store::codec::Bytes> decode_hex(std::string_view s);

// Renames the table in a stored CREATE TABLE text when the name there is
// old_name (ASCII case-insensitive); otherwise the text is returned unchanged.
std::string rewrite_ddl_table_name(std::string_view sql, std::string_view old_name, std::string_view new_name);

// Where a DDL statement comes from. A statement a user issues now is held to
// the rule that each column definition ends at "," or ")" (or, in ADD
// COLUMN, after the type and its size): the reader would otherwise start a
// further column at the first word it does not know, so DOUBLE PRECISION or
// a COLLATE clause would add columns and shift positional INSERT values.
// Stored statements replay exactly as they were first applied, so that
// files written before the rule open with the columns their rows have.
enum class DdlOrigin { New, Replay };

class Catalog {
 public:
  using Table = std::pair<std::string, std::vector<ColumnMeta>>;

  std::vector<Table> tables;
  std::map<std::string, std::vector<IndexEntry>> indexes;
  std::map<std::string, std::string> table_sql;
  std::map<std::string, std::int64_t> rootpages;

  // Throw EngineError::Operational "catalog: unknown table \"t\"".
  std::vector<std::string> column_names(std::string_view table) const;
  const std::vector<ColumnMeta>& get(std::string_view table) const;
  std::vector<std::vector<std::string>> unique_keysets(std::string_view table) const;
  std::vector<TableInfoRow> table_info(std::string_view table) const;

  void set_rootpage(std::string_view table, std::int64_t page);
  std::vector<std::pair<std::string, bool>> indexed_columns(std::string_view table) const;
  bool has_index(std::string_view table, std::string_view index_name) const;
  std::vector<IndexListRow> index_list(std::string_view table) const;
  std::vector<SchemaRow> sqlite_master_rows() const;

  // Applies one pass-through statement; other statement kinds and unknown
  // DDL kinds change nothing. A refused statement leaves the catalog as it
  // was. Throws EngineError::Operational.
  void apply_ddl(const ast::Stmt& statement, DdlOrigin origin);
  void apply_ddl(const ast::Stmt::Ddl& statement, DdlOrigin origin);

  friend bool operator==(const Catalog&, const Catalog&) = default;

 private:
  const Table* find(std::string_view table) const;
  Table* find(std::string_view table);
  void apply_create_table(const ast::Stmt::Ddl& d, DdlOrigin origin);
  void apply_create_index(const ast::Stmt::Ddl& d);
  void apply_drop_table(const ast::Stmt::Ddl& d);
  void apply_add_column(const ast::Stmt::Ddl& d, DdlOrigin origin);
  void apply_drop_column(const ast::Stmt::Ddl& d, DdlOrigin origin);
  void apply_rename_table(const ast::Stmt::Ddl& d);
};

}  // namespace oxa::engine::catalog
