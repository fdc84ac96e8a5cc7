/*
 * Opens a store, replays its metadata into a catalog and a map of table roots, and looks after
 * both until the connection closes. Both ways of opening meet in from_store, which sets the mode
 * flags before running the hooks. Indexes, read models and counts are cached by table; a reader's
 * refresh keeps an index only while its table's write generation stands still. A failed schema
 * rebuild is remembered in schema_error_, which require_schema raises again for a reader and
 * retries for a writer. Teardown runs its steps in order even when one fails, then throws the
 * first failure.
 */
#include "oxa/engine/conn/connection.hpp"

#include <utility>

#include "oxa/store/pager.hpp"

namespace oxa::engine::conn {

using error::EngineError;
using error::store_call;

CursorState CursorState::empty() { return CursorState{}; }

CursorState CursorState::from_rows(std::vector<std::string> names, std::vector<std::vector<Value>> rows) {
  CursorState s;
  // One shared list of names serves the cursor and each of its rows, so a row can still be read by
  // name after the cursor is gone.
  s.keys = std::make_shared<const std::vector<std::string>>(std::move(names));
  s.rows.reserve(rows.size());
  for (auto& r : rows) s.rows.push_back(Row{std::move(r), s.keys});
  return s;
}

CursorState CursorState::query_only_report(bool flag) {
  std::vector<std::vector<Value>> rows;
  rows.push_back({Value::integer(flag ? 1 : 0)});
  return from_rows({"query_only"}, std::move(rows));
}

CursorState write_cursor(const WriteResult& result) {
  CursorState s;
  s.rowcount = result.rows_changed;
  s.lastrowid = result.last_row_id;
  return s;
}

Connection Connection::open(const std::string& path) {
  auto store = store_call([&] { return oxa::store::Store::from_pager(oxa::store::pager::Pager::open(path)); });
  return from_store(std::move(store), false);
}

Connection Connection::open_read_only(const std::string& path) {
  auto store =
      store_call([&] { return oxa::store::Store::from_pager(oxa::store::pager::Pager::open_read_only(path)); });
  return from_store(std::move(store), true);
}

// Takes ownership of the store. If the replay throws, the half-built connection and the store are
// destroyed with it and the caller gets nothing.
Connection Connection::from_store(std::unique_ptr<oxa::store::Store> store, bool read_only) {
  Connection c;
  store_call([&] {
    c.meta = meta::MetaTable::open(*store);
    c.meta.replay(*store, c.catalog, c.table_roots);
  });
  // Moved only now because the replay above reads through the local pointer; the store itself
  // stays at the same address.
  c.store = std::move(store);
  // The sidecar step treats readers and writers differently.
  c.query_only = read_only;
  c.read_only = read_only;
  c.sidecar_adopt_hook();
  if (read_only) c.publication_adopt_hook();
  return c;
}

std::vector<std::string> Connection::catalog_col_index_columns(std::string_view table) const {
  std::vector<std::string> out;
  // A column counts when at least one full index covers it; embedding_pending counts even if all
  // its indexes are partial.
  for (auto& [name, all_partial] : catalog.indexed_columns(table))
    if (!all_partial || name == "embedding_pending") out.push_back(name);
  return out;
}

// Hands the candidate back only if a full index covers it. Here embedding_pending gets no
// exception.
std::optional<std::string> Connection::catalog_ordered_index_column(
    std::string_view table, const std::optional<std::string>& candidate) const {
  if (!candidate) return std::nullopt;
  for (auto& [name, all_partial] : catalog.indexed_columns(table))
    if (name == *candidate && !all_partial) return candidate;
  return std::nullopt;
}

namespace testing {
ConnectionData& data(Connection& c) { return c; }
}  // namespace testing

// Goes by the root map, so a table with indexes but no recorded root is not listed.
std::vector<std::string> Connection::col_indexed_tables() const {
  std::vector<std::string> out;
  for (const auto& [table, root] : table_roots)
    if (!catalog_col_index_columns(table).empty()) out.push_back(table);
  return out;
}

// A generation that cannot be read comes back as no value instead of an error, so callers must
// handle its absence.
std::optional<std::int64_t> Connection::write_generation(std::string_view table) {
  try {
    return store_call([&] { return meta.col_generation(*store, table); });
  } catch (const EngineError&) {
  }
  return std::nullopt;
}

// An entry may be in the map before its index is built, so being present is not enough.
bool Connection::index_built(IndexKind kind, std::string_view table) const {
  if (kind == IndexKind::Col) {
    auto it = col_indexes.find(table);
    return it != col_indexes.end() && it->second.built();
  }
  auto it = id_indexes.find(table);
  return it != id_indexes.end() && it->second.built();
}

void Connection::set_vec_label_hwm(const std::string& table, std::int64_t value) {
  // Either flag alone refuses the write, before the metadata is touched.
  if (read_only || query_only) throw EngineError::operational(std::string(kReadonlyDatabase));
  meta.set_vec_label_hwm(*store, table, value, !in_transaction);
}

std::uint64_t Connection::scan_count(ScanCounter counter) const {
  return counter == ScanCounter::FullScans ? store->full_scan_count() : store->cells_visited_count();
}

void Connection::reset_scan_count(ScanCounter counter) {
  if (counter == ScanCounter::FullScans) {
    store->reset_full_scan_count();
  } else {
    store->reset_cells_visited_count();
  }
}

bool Connection::file_open() const { return store->is_open(); }

void Connection::unlock_file() { store->unlock(); }

void Connection::drop_six_caches() {
  id_indexes.clear();
  conflict_indexes.clear();
  col_indexes.clear();
  ordered_indexes.clear();
  read_models.clear();
  count_cache.clear();
}

// Must not throw, so each map is searched with the view itself and erased by iterator, without
// making a string for the key. Counts are keyed by a pair that starts with the table, and one
// table may have several, hence the sweep.
void Connection::drop_table_caches(std::string_view table) noexcept {
  if (auto it = id_indexes.find(table); it != id_indexes.end()) id_indexes.erase(it);
  if (auto it = conflict_indexes.find(table); it != conflict_indexes.end()) conflict_indexes.erase(it);
  if (auto it = col_indexes.find(table); it != col_indexes.end()) col_indexes.erase(it);
  if (auto it = ordered_indexes.find(table); it != ordered_indexes.end()) ordered_indexes.erase(it);
  if (auto it = read_models.find(table); it != read_models.end()) read_models.erase(it);
  std::erase_if(count_cache, [&](const auto& e) { return e.first.first == table; });
}

// The stored error is cleared only after a full reload. On failure the new error replaces it, so
// the next require_schema tries again.
void Connection::reload_schema() {
  try {
    store_call([&] { meta.reload_after_rollback(*store, catalog, table_roots); });
    schema_error_.reset();
  } catch (const EngineError& e) {
    schema_error_ = e;
    throw;
  }
}

void Connection::require_schema() {
  if (!schema_error_) return;
  // A reader's schema belongs to its snapshot: only a refresh rebuilds it.
  if (read_only) throw *schema_error_;
  reload_schema();
}

// Moves a reader to the newest committed snapshot. Returns false when nothing changed and the
// schema was sound, true once schema and caches match the new snapshot.
bool Connection::refresh_read_view() {
  if (closed_) throw EngineError::programming(std::string(kClosedDatabase));
  if (!read_only) throw EngineError::operational("refresh_read_view: connection is not read-only");
  // Generations are noted before the store moves, since afterwards the old snapshot's values can
  // no longer be read. A table whose read fails is left out and so loses its indexes below; after
  // an earlier schema failure nothing is noted and none are kept.
  std::map<std::string, std::int64_t, std::less<>> noted;
  if (!schema_error_) {
    for (const auto& [table, root] : table_roots) {
      try {
        noted.emplace(table, store_call([&] { return meta.col_generation(*store, table); }));
      } catch (const EngineError&) {
      }
    }
  }
  const bool moved = store_call([&] { return store->refresh_read_only(); });
  // After a failed rebuild the store already stands on the new snapshot, so
  // the rebuild is retried even when nothing new was committed.
  if (!moved && !schema_error_) return false;

  // The rebuild goes into fresh objects, so a replay that fails halfway leaves the current
  // metadata, catalog and roots whole.
  meta::MetaTable fresh_meta;
  catalog::Catalog fresh_catalog;
  meta::TableRoots fresh_roots;
  try {
    store_call([&] {
      fresh_meta = meta::MetaTable::open(*store);
      fresh_meta.replay(*store, fresh_catalog, fresh_roots);
    });
  } catch (const EngineError& e) {
    schema_error_ = e;
    // The metadata layer reports a read the writer's next commit or
    // checkpoint broke as a storage error of its own; when the fence has
    // moved, the caller is told so, refreshes again, and that refresh
    // retries the rebuild.
    store_call([&] { store->file_pager()->validate_ro_snapshot_fence(); });
    throw;
  }
  meta = std::move(fresh_meta);
  catalog = std::move(fresh_catalog);
  table_roots = std::move(fresh_roots);
  schema_error_.reset();
  // Read models and counts are not checked against generations, so they are all dropped.
  read_models.clear();
  count_cache.clear();

  for (const auto& [table, root] : table_roots) {
    // Indexes survive only if the table still has an indexed column and its generation is the one
    // noted: 7 before and 7 now keeps them, 7 before and 8 now drops them. A failed read counts as
    // a change.
    bool keep = !catalog_col_index_columns(table).empty();
    if (keep) {
      auto it = noted.find(table);
      keep = it != noted.end();
      if (keep) {
        try {
          keep = store_call([&] { return meta.col_generation(*store, table); }) == it->second;
        } catch (const EngineError&) {
          keep = false;
        }
      }
    }
    if (!keep) {
      id_indexes.erase(table);
      col_indexes.erase(table);
      ordered_indexes.erase(table);
    }
  }
  // The loop above visits only tables in the new root map, so entries for tables that were dropped
  // or renamed away are removed here.
  auto gone = [&](const auto& e) { return !table_roots.contains(e.first); };
  std::erase_if(id_indexes, gone);
  std::erase_if(col_indexes, gone);
  std::erase_if(ordered_indexes, gone);
  publication_adopt_hook();
  return true;
}

// The connection's own transaction state is given up even if the store's rollback fails. If both
// steps fail, the store's error is the one thrown.
void Connection::rollback_open_transaction() {
  std::optional<EngineError> failure;
  try {
    store_call([&] { store->rollback(); });
  } catch (const EngineError& e) {
    failure = e;
  }
  try {
    forget_transaction();
  } catch (const EngineError& e) {
    if (!failure) failure = e;
  }
  if (failure) throw *failure;
}

namespace {

// Runs every step of a teardown, keeping the first failure to throw once
// all have run.
class FirstFailure {
 public:
  template <class F>
  void operator()(F&& step) {
    try {
      // Only an EngineError is held back; another kind of exception leaves at once and skips the
      // remaining steps.
      store_call(step);
    } catch (const EngineError& e) {
      if (!failure_) failure_ = e;
    }
  }
  void rethrow() const {
    if (failure_) throw *failure_;
  }

 private:
  std::optional<EngineError> failure_;
};

// A writer's teardown writes what was changed outside any transaction. With
// nothing changed a flush would only create, sync and remove an empty
// journal, and fail for a file replaced at its path since it was opened.
void flush_changes(oxa::store::Store& store) {
  // A store with no file pager has no list of dirty pages to consult, so it is flushed regardless.
  oxa::store::pager::Pager* file = store.file_pager();
  if (!file || !file->dirty_pages().empty()) store.flush();
}

}  // namespace

// Rollback comes before the flush so that an open transaction's changes are undone first, and the
// unlock comes last so that the writing happens under the lock. A second call does nothing.
void Connection::close() {
  if (closed_) return;
  FirstFailure keep_first;
  if (in_transaction) keep_first([&] { rollback_open_transaction(); });
  // A reader holds no changes, and its store refuses to begin a write.
  if (!read_only) keep_first([&] { flush_changes(*store); });
  keep_first([&] { store->unlock(); });
  // Set before the rethrow: a close that reports a failure still leaves the connection closed, and
  // calling it again will not repeat the steps.
  closed_ = true;
  keep_first.rethrow();
}

// Settles the transaction and pending changes as close does, but neither unlocks the file nor
// marks the connection closed.
void Connection::release_holder() {
  FirstFailure keep_first;
  if (in_transaction) keep_first([&] { rollback(); });
  if (!read_only) keep_first([&] { flush_changes(*store); });
  keep_first.rethrow();
}

}  // namespace oxa::engine::conn
