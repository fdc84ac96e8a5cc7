// The engine's connection to one database file: the store, the schema read
// from the metadata tree, the built in-memory indexes and caches, and the
// transaction flags. Statements come in as SQL text and leave as fully
// materialised results (CursorState).
//
// A Connection is a plain single-threaded object: it has no lock of its own,
// and its owner serialises every call (the Python face keeps it behind one
// mutex). It owns its store; nothing it hands out refers back into it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "oxa/engine/ast.hpp"
#include "oxa/engine/catalog.hpp"
#include "oxa/engine/conn/sidecar.hpp"
#include "oxa/engine/error.hpp"
#include "oxa/engine/exec/indexes.hpp"
#include "oxa/engine/meta.hpp"
#include "oxa/store/codec.hpp"
#include "oxa/store/store.hpp"

namespace oxa::engine::conn {

using oxa::store::codec::Value;
using Names = std::shared_ptr<const std::vector<std::string>>;
using NamedParams = std::unordered_map<std::string, Value>;

// The two closed-handle texts the Python face raises as ProgrammingError.
inline constexpr std::string_view kClosedDatabase = "Cannot operate on a closed database.";
inline constexpr std::string_view kClosedCursor = "Cannot operate on a closed cursor.";

// One result row: its values in column order and the result's shared names.
struct Row {
  std::vector<Value> values;
  Names keys;
};

// A fully materialised result, read front to back by a cursor.
struct CursorState {
  Names keys;
  std::vector<Row> rows;
  std::size_t pos = 0;
  std::int64_t rowcount = -1;  // rows affected by a write; -1 otherwise
  std::optional<std::int64_t> lastrowid;

  static CursorState empty();
  static CursorState from_rows(std::vector<std::string> names, std::vector<std::vector<Value>> rows);
  static CursorState query_only_report(bool flag);
};

// The executor's answer to a write: the INSERT's row id and the rows affected.
struct WriteResult {
  std::optional<std::int64_t> lastrowid;
  std::int64_t affected = 0;
};
CursorState write_cursor(const WriteResult& result);

// An unfiltered COUNT(*) answer: valid while the write generation holds.
struct ReadModel {
  std::int64_t generation = 0;
  std::int64_t row_count = 0;
};
// A filtered COUNT(*) answer without parameters.
struct CountEntry {
  std::int64_t generation = 0;
  std::int64_t content_generation = 0;
  std::int64_t count = 0;
};

inline constexpr std::size_t kParseCacheLimit = 256;
inline constexpr std::size_t kCountCacheLimit = 64;

// Both caches are bounded by the bytes their entries hold as well as by
// their counts: a run of large distinct texts would otherwise pin hundreds
// of MiB. An entry larger than its cache's budget is not kept; one that does
// not fit beside the others empties the cache first, as the count limit
// does. The statements a service repeats are short: one of 200 bytes counts
// for about 14 KiB below, so 256 of them stay under 4 MiB. The parse cache's
// 32 MiB still keeps a text of up to about half a MiB; a longer one is
// parsed each time it comes, which costs little next to running it. A cached
// count holds only its key text, and 8 MiB gives each of 64 entries 128 KiB.
inline constexpr std::size_t kParseCacheByteBudget = std::size_t{32} << 20;
inline constexpr std::size_t kCountCacheByteBudget = std::size_t{8} << 20;
// A statement tree's bytes per byte of its text, conservatively: a chain of
// comparisons as short as "OR a=1" (or "OR?") makes two heap nodes, about 53
// bytes of tree per byte of text; a literal takes about its own length.
inline constexpr std::size_t kTreeBytesPerTextByte = 64;
// The bytes of an entry besides its texts and its tree's nodes: the map
// node, the string headers, the shared pointer's control block, allocator
// overhead (the statement's top record is counted by its size).
inline constexpr std::size_t kCacheEntryOverhead = 256;
// The bytes a cache entry is counted for.
std::size_t parse_cache_entry_bytes(std::string_view sql);
std::size_t count_cache_entry_bytes(std::string_view table, std::string_view sql);

struct Statement;

class Connection {
 public:
  // Opens or creates the file read-write (the one writer of the file).
  static Connection open(const std::string& path);
  // Opens an existing file for lock-free reading of its committed state.
  static Connection open_read_only(const std::string& path);
  static Connection from_store(std::unique_ptr<oxa::store::Store> store, bool read_only);

  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;
  ~Connection() = default;

  // Moves a read-only connection to the newest committed state; true when
  // its view (or its schema, after an earlier failed rebuild) moved.
  bool refresh_read_view();
  // The columns a table's ColIndex covers, in byte order.
  std::vector<std::string> catalog_col_index_columns(std::string_view table) const;
  std::optional<std::string> catalog_ordered_index_column(std::string_view table,
                                                          const std::optional<std::string>& candidate) const;

  CursorState execute_inner(std::string_view sql, const std::vector<Value>& positional,
                            const std::optional<NamedParams>& named);
  CursorState executemany(std::string_view sql, const std::vector<std::vector<Value>>& rows);
  void commit();
  void rollback();
  // Rolls back an open transaction, flushes a writer and releases the file.
  // Every step runs; the first failure is thrown afterwards.
  void close();
  bool is_closed() const { return closed_; }

  std::shared_ptr<const ast::Stmt> parse_cached(const std::string& sql);
  // The bytes the two caches are counted for, summed over their entries.
  std::size_t parse_cache_bytes() const;
  std::size_t count_cache_bytes() const;
  void bump_content_generation(std::string_view table);

  // The PRAGMA handlers (pragma.cpp) and the DDL the connection records
  // itself (ddl.cpp), each given the statement's trimmed text.
  CursorState execute_pragma(const Statement& statement);
  void run_create_table(const std::string& sql);
  void run_ddl_passthrough(const std::string& sql);

  // Fields, in the order they are dropped after the store.
  std::unique_ptr<oxa::store::Store> store;
  meta::MetaTable meta;
  catalog::Catalog catalog;
  meta::TableRoots table_roots;
  std::map<std::string, exec::IdIndex, std::less<>> id_indexes;
  std::map<std::string, exec::ConflictIndex, std::less<>> conflict_indexes;
  std::map<std::string, exec::ColIndex, std::less<>> col_indexes;
  std::map<std::string, exec::OrderedColIndex, std::less<>> ordered_indexes;
  std::map<std::string, ReadModel, std::less<>> read_models;
  std::map<std::pair<std::string, std::string>, CountEntry> count_cache;
  std::map<std::string, std::int64_t, std::less<>> content_generations;
  std::unordered_map<std::string, std::shared_ptr<const ast::Stmt>> parse_cache;
  std::int64_t busy_timeout = 0;
  bool in_transaction = false;
  bool caches_dirty = false;
  bool query_only = false;
  bool read_only = false;
  // The database's file name and random identity; empty for a store over
  // memory or a file a reader found without one.
  DbIdentity db_identity;

  // Empties id_indexes, conflict_indexes, col_indexes, ordered_indexes,
  // read_models and count_cache.
  void drop_six_caches();
  // Drops every cached index and count of one table.
  void drop_table_caches(std::string_view table);

 private:
  Connection() = default;

  // Statements are refused while the schema in memory may not match the
  // file: after a failed rebuild following a rollback (retried here on a
  // writer) or a refresh (retried by the next refresh on a reader).
  void require_schema();
  // Rebuilds catalog, roots and the metadata caches from the tree after the
  // store put back changes that may have included DDL or metadata rows.
  void reload_schema();
  // Store rollback of the open transaction with the flags and caches that go
  // with it; the store's failure is thrown after the connection is idle.
  void rollback_open_transaction();
  // Begins a write transaction of its own (none open) for DDL; runs `steps`;
  // commits or, on failure, puts everything back and rethrows.
  template <class F>
  void in_ddl_transaction(F&& steps);

  CursorState dispatch(std::string_view sql, const std::vector<Value>& positional,
                       const std::optional<NamedParams>& named);
  CursorState run_select(const std::string& sql, const ast::Stmt& statement, const std::vector<Value>& positional,
                         const std::optional<NamedParams>& named);
  CursorState run_write(const ast::Stmt& statement, const std::vector<Value>& positional,
                        const std::optional<NamedParams>& named);

  // Hooks of the index sharing between connections (shared_indexes.cpp)
  // and of the sidecar file (sidecar.cpp).
  void publication_drain_pending_hook();
  void publication_on_commit_hook();
  void publication_after_read_hook(std::string_view table);
  void publication_adopt_hook();
  void sidecar_adopt_hook();

  // Set when a rebuild of the schema failed; statements fail with it.
  std::optional<error::EngineError> schema_error_;
  // The open transaction ran a write or DDL, so a rollback must rebuild the
  // schema and the metadata caches.
  bool txn_touched_meta_ = false;
  bool closed_ = false;
};

// Keyword tests over an ASCII upper-cased copy (statement.cpp). The write
// test: the first keyword is INSERT, UPDATE, DELETE, CREATE, ALTER or DROP.
bool is_write_sql(std::string_view upper);
// Whether a statement may change the database file or create a file beside
// it: the writes of is_write_sql, the BEGIN forms, VACUUM, PRAGMA
// journal_mode with a value and PRAGMA wal_checkpoint. A read-only or
// query-only connection and a read-only raw adapter refuse exactly these.
bool may_write_file(std::string_view upper);
// The value part of a PRAGMA (after the first '='), trimmed, ';' removed.
std::string pragma_rhs(std::string_view text);
// The argument between the first '(' and the last ')', unquoted.
std::string pragma_paren_arg(std::string_view text);
// The page budget of PRAGMA cache_size = v: v pages when positive, the
// default when 0, |v| KiB in 8192-byte pages (at least 1) when negative.
std::optional<std::size_t> cache_pages_for(std::int64_t v);

// The verdict of the raw adapter's pre-filter.
struct WriteGate {
  enum class Kind { Set, Report, ReadOnlyViolation, Delegate };
  Kind kind = Kind::Delegate;
  bool flag = false;  // Report
  std::string sql;    // Delegate: the trimmed text
};
// The raw adapter's own query-only flag is set, reported or enforced here
// without the connection; `flag` belongs to the caller.
WriteGate raw_conn_gate(bool& flag, std::string_view sql);

}  // namespace oxa::engine::conn
