// The engine's connection to one database file: the store, the schema read
// from the metadata tree, the built in-memory indexes and caches, and the
// transaction flags. Statements come in as SQL text and leave as fully
// materialised results (CursorState).
//
// A Connection is a plain single-threaded object: it has no lock of its own,
// and its owner serialises every call (the Python face keeps it behind one
// mutex). It owns its store; nothing it hands out refers back into it. Its
// state is its own: callers use its verbs, and only the index sharing
// (shared_indexes.hpp), the sidecar (sidecar.hpp) and the PRAGMA handlers
// reach into the fields.
//
// The states of a connection, with the flags that mark each and the
// function that makes each move:
//
//   open, open_read_only, from_store --------------------------------> IDLE
//   IDLE --BEGIN (dispatch), or a batch's own transaction (executemany,
//          execute_rows) [in_transaction]-----------------------------> IN A TRANSACTION
//   IN A TRANSACTION --a write or a batch row fails (run_write,
//          executemany, execute_rows) [caches_dirty]------------------> AFTER A FAILED STATEMENT
//   IN A TRANSACTION, AFTER A FAILED STATEMENT --COMMIT (commit): the
//          built indexes and counts dropped when caches_dirty---------> IDLE
//   IN A TRANSACTION, AFTER A FAILED STATEMENT --ROLLBACK
//          (rollback_open_transaction): indexes and counts dropped,
//          the schema rebuilt when a write or DDL ran
//          [txn_touched_meta_]----------------------------------------> IDLE
//   any of them --a rebuild of the schema fails (reload_schema after a
//          rollback or a failed DDL, refresh_read_view on a reader)
//          [schema_error_]--------------------------------------------> SCHEMA STALE
//   SCHEMA STALE --the next statement rebuilds it (require_schema, a
//          writer), or the next refresh (refresh_read_view, a reader)--> IDLE
//   any state --close: rolls back, flushes a writer, unlocks
//          [closed_]--------------------------------------------------> CLOSED
//
// SCHEMA STALE refuses every statement but BEGIN, COMMIT and ROLLBACK with
// the rebuild's error; CLOSED refuses every statement, COMMIT and ROLLBACK
// with kClosedDatabase. A
// reader (read_only) never leaves IDLE but for SCHEMA STALE and CLOSED: it
// refuses BEGIN and every write.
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
#include "oxa/engine/conn/shared_indexes.hpp"
#include "oxa/engine/conn/sidecar.hpp"
#include "oxa/engine/error.hpp"
#include "oxa/engine/exec/indexes.hpp"
#include "oxa/engine/exec/target.hpp"
#include "oxa/engine/meta.hpp"
#include "oxa/engine/txn_scope.hpp"
#include "oxa/store/codec.hpp"
#include "oxa/store/store.hpp"

namespace oxa::engine::conn {

using oxa::store::codec::Value;
using Names = std::shared_ptr<const std::vector<std::string>>;
using NamedParams = std::unordered_map<std::string, Value>;

// The two closed-handle texts the Python face raises as ProgrammingError.
inline constexpr std::string_view kClosedDatabase = "Cannot operate on a closed database.";
inline constexpr std::string_view kClosedCursor = "Cannot operate on a closed cursor.";
// The refusal of a write on a read-only or query-only connection.
inline constexpr std::string_view kReadonlyDatabase = "attempt to write a readonly database";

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
using exec::WriteResult;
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

// The parameters of one statement call: a positional list, or an empty one
// with a named map.
struct Params {
  std::vector<Value> positional;
  std::optional<NamedParams> named;
};

struct Statement;
class Connection;

// What a connection holds, in the order it is dropped after the store.
// Private to the connection (its private base); the friends named in it
// and the tests (through testing::data) use the fields directly.
struct ConnectionData {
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
};

namespace testing {
// For tests: the fields of a connection.
ConnectionData& data(Connection& c);
}  // namespace testing

// The two counters of whole-tree scans and visited leaf cells the store
// keeps for tests and benchmarks.
enum class ScanCounter { FullScans, CellsVisited };
// The two built indexes a caller may ask about.
enum class IndexKind { Col, Id };

class Connection : private ConnectionData {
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

  // Runs one statement per row, each positional or named, all in one
  // transaction: the caller's open one, else one of its own begun and ended
  // as BEGIN and COMMIT would (ROLLBACK when a row fails). A reader's rows,
  // and a query-only connection's outside a transaction, run without one.
  // `sql` is trimmed first.
  CursorState execute_rows(std::string_view sql, const std::vector<Params>& rows);

  // One holder of a connection shared with others lets go: an open
  // transaction is rolled back and a writer flushed; the file stays open
  // and locked for the others. Every step runs; the first failure is
  // thrown afterwards.
  void release_holder();
  // Gives up the file and its lock ahead of the connection's destruction.
  void unlock_file();
  // Whether the store still holds the file (not after close or unlock_file).
  bool file_open() const;

  bool is_in_transaction() const { return in_transaction; }
  bool is_read_only() const { return read_only; }
  bool is_query_only() const { return query_only; }
  // The flag PRAGMA query_only sets; a read-only raw adapter holds it on
  // around each of its statements.
  void set_query_only(bool on) { query_only = on; }

  // Sets a table's vec_label high-water mark (kept in the file) to `value`;
  // a read-only or query-only connection refuses it.
  void set_vec_label_hwm(const std::string& table, std::int64_t value);
  // Whether the connection holds a built index of that kind for `table`.
  bool index_built(IndexKind kind, std::string_view table) const;
  // The table's write generation; none when it cannot be read.
  std::optional<std::int64_t> write_generation(std::string_view table);
  // The tables with column-index columns, in name order.
  std::vector<std::string> col_indexed_tables() const;

  std::uint64_t scan_count(ScanCounter counter) const;
  void reset_scan_count(ScanCounter counter);

  // Empties id_indexes, conflict_indexes, col_indexes, ordered_indexes,
  // read_models and count_cache.
  void drop_six_caches();
  // Drops every cached index and count of one table; allocates nothing.
  void drop_table_caches(std::string_view table) noexcept;

  // The DDL the connection records itself (ddl.cpp), given the statement's
  // trimmed text.
  void run_ddl_passthrough(const std::string& sql);

 private:
  friend ConnectionData& testing::data(Connection& c);
  // The index sharing and the sidecar keep the built indexes.
  friend std::optional<DbKey> db_key_of(Connection& c);
  friend void ensure_read_model_built(Connection& c, std::string_view table);
  friend void maybe_publish_built_indexes(Connection& c, std::string_view table);
  friend void drain_publish_pending(Connection& c);
  friend void publish_read_models(Connection& c);
  friend void adopt_from_built_cache_or_demand(Connection& c);
  friend std::vector<IndexSnapshotEntry> export_built_indexes(Connection& c);
  friend void adopt_built_indexes(Connection& c, const std::vector<IndexSnapshotEntry>& entries);
  friend void persist_col_indexes(Connection& c);
  friend std::uint64_t sidecar_size_limit(Connection& c);
  friend void adopt_persisted_col_indexes(Connection& c) noexcept;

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
  // The flags of an open transaction, as BEGIN sets them.
  void enter_transaction();
  // The flags and caches once the open transaction committed: the six
  // caches dropped after a failed statement, else, when `publish`, the
  // indexes published on demand.
  void leave_committed(bool publish);
  // The flags and caches once the open transaction was rolled back, the
  // schema rebuilt when a write or DDL ran in it; a failing rebuild is
  // thrown after the connection is idle.
  void forget_transaction();

  // What a write scope the connection holds runs, which decides how its
  // outcome reaches the connection's flags, caches and schema.
  enum class ScopeRole : std::uint8_t {
    Statement,  // an INSERT, UPDATE or DELETE inside the open transaction
    Ddl,        // DDL: the schema is rebuilt from the tree when undone
    Batch,      // executemany's rows: the flags follow its own transaction
    Rows,       // execute_rows: as Batch, its own transaction begun and
                // committed as BEGIN and COMMIT are (publication included)
  };
  // Passes a scope's outcome on to the connection (dispatch.cpp). Refers to
  // the connection, which outlives it; the connection's thread.
  class Follower final : public TxnFollower {
   public:
    Follower(Connection& c, ScopeRole role) : c_(c), role_(role) {}
    void began() override;
    void committed() override;
    void failed(Undone undone) noexcept override;

   private:
    Connection& c_;
    ScopeRole role_;
  };
  // Runs `steps` (DDL) in the open transaction under a savepoint, or in a
  // transaction of its own; whatever fails is undone with the schema.
  template <class F>
  void in_ddl_transaction(F&& steps);
  // Runs `rows` (a batch's statements) in the open transaction, or in a
  // transaction of its own that a failing row rolls back whole.
  template <class F>
  void in_rows_transaction(ScopeRole role, F&& rows);

  CursorState dispatch(std::string_view sql, const std::vector<Value>& positional,
                       const std::optional<NamedParams>& named);
  // The PRAGMA handlers (pragma.cpp) and CREATE TABLE (ddl.cpp).
  CursorState execute_pragma(const Statement& statement);
  void run_create_table(const std::string& sql);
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
// without the connection; `flag` belongs to the caller. An adapter made
// `read_only` is handed to code its host does not trust, so its flag is a
// hard mode: no statement clears it, and it ends no transaction, which
// would be the shared connection's (COMMIT makes another handle's writes
// durable, ROLLBACK drops them).
WriteGate raw_conn_gate(bool& flag, std::string_view sql, bool read_only = false);

}  // namespace oxa::engine::conn
