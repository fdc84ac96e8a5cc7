/*
 * Shares built column and id indexes, with row counts, among the connections of one process, so
 * that one can adopt what another has built. An adopting connection takes what is published for
 * the write generation it sees and records a demand for the table. A commit publishes the tables
 * in demand, or marks them pending when the table's last commit was too recent, and a later
 * statement drains those marks. Five registries hold this state, each under its own lock, and no
 * two locks are held at once. A full registry is cleared whole, since its contents can be built or
 * noted again.
 */
#include "oxa/engine/conn/shared_indexes.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <limits>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include "oxa/base/mutex.hpp"
#include "oxa/engine/conn/connection.hpp"
#include "oxa/engine/conn/sidecar.hpp"
#include "oxa/engine/error.hpp"
#include "oxa/store/error.hpp"
#include "oxa/text/text.hpp"

namespace oxa::engine::conn {

using error::EngineError;
using oxa::store::error::StoreError;
using Clock = std::chrono::steady_clock;

namespace {

using TableKey = std::tuple<DbKey, std::string>;
using GenKey = std::tuple<DbKey, std::string, std::int64_t>;

TableKey table_key(const DbKey& db, std::string_view table) { return {db, std::string(table)}; }

// What is offered for one table at one write generation. `col` is built before an entry is made,
// but `id` may be unbuilt and `row_count` absent, so adopters must test both.
struct Publication {
  exec::ColIndex col;
  exec::IdIndex id;
  std::optional<std::int64_t> row_count;
};

// One process-wide registry: any thread, only under `mu`; never destroyed,
// so connections may still use it while the process exits.
template <class Map>
struct Registry {
  oxa::base::Mutex mu;
  Map map OXA_GUARDED_BY(mu);
};

template <class Map>
Registry<Map>& registry() {
  // A function-local static is set up once even when several threads arrive together, and there is
  // one for each Map type.
  static auto* r = new Registry<Map>;
  return *r;
}

// The five registries are distinct types so that each gets its own instance.
struct PublishedMap : std::map<GenKey, Publication> {};
// The numbers in these three maps are now_ns() times: the latest demand, the latest commit that
// looked at the table, and the latest attempt made by a drain.
struct DemandMap : std::map<TableKey, std::int64_t> {};
struct LastPublishMap : std::map<TableKey, std::int64_t> {};
struct DeferredMap : std::map<TableKey, std::int64_t> {};
struct PendingSet : std::set<TableKey> {};

auto& published_registry() { return registry<PublishedMap>(); }
auto& demand_registry() { return registry<DemandMap>(); }
auto& last_publish_registry() { return registry<LastPublishMap>(); }
auto& deferred_registry() { return registry<DeferredMap>(); }
auto& pending_registry() { return registry<PendingSet>(); }

// In all three, -1 means no override, which leaves 0 usable as a real setting.
std::atomic<std::int64_t> g_fake_now{-1};
std::atomic<std::int64_t> g_ttl_override{-1};
std::atomic<std::int64_t> g_interval_override{-1};

std::int64_t now_ns() {
  const std::int64_t fake = g_fake_now.load(std::memory_order_relaxed);
  if (fake >= 0) return fake;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Saturating, so a huge setting means "never" rather than overflowing.
std::int64_t to_ns(std::uint64_t v, std::uint64_t ns_per_unit) {
  // With seconds, 10'000'000'000 exceeds kMax / 1'000'000'000 = 9'223'372'036, so the result is
  // kMax. The test divides because the product itself could wrap.
  constexpr auto kMax = std::uint64_t(std::numeric_limits<std::int64_t>::max());
  return v > kMax / ns_per_unit ? std::int64_t(kMax) : std::int64_t(v * ns_per_unit);
}

std::int64_t ttl_ns() {
  const std::int64_t o = g_ttl_override.load(std::memory_order_relaxed);
  return o >= 0 ? o : demand_ttl().count();
}

std::int64_t interval_ns() {
  const std::int64_t o = g_interval_override.load(std::memory_order_relaxed);
  return o >= 0 ? o : publish_interval().count();
}

// Elapsed time from `then` to now is at least `span` (a clock that went
// backwards counts as no time elapsed).
bool elapsed_at_least(std::int64_t then, std::int64_t span) {
  const std::int64_t now = now_ns();
  if (now < then) return span <= 0;
  // Reaching the span exactly counts: then 100, now 150 and span 50 give true. Both settings are
  // zero or more, so the cast of `span` keeps its value.
  return std::uint64_t(now) - std::uint64_t(then) >= std::uint64_t(span);
}

}  // namespace

// A connection without an identity, a store or a path gets no key and takes no part in the
// sharing. The key joins path and identity, so a different database at the same path does not meet
// the old entries.
std::optional<DbKey> db_key_of(Connection& c) {
  if (c.db_identity.empty() || !c.store) return std::nullopt;
  const std::string path = db_path_of(*c.store);
  if (path.empty()) return std::nullopt;
  return DbKey{path_key(path), c.db_identity.id};
}

// An unset variable and one that does not parse both give the fallback.
std::uint64_t parse_setting(const char* value, std::uint64_t fallback) {
  if (value == nullptr) return fallback;
  return oxa::text::parse_uint64(value).value_or(fallback);
}

std::chrono::nanoseconds demand_ttl() {
  // The environment is read at the first call only; a later change to the variable has no effect
  // in this process.
  static const std::int64_t ns =
      to_ns(parse_setting(std::getenv("VESKA_INDEX_DEMAND_TTL_SEC"), kDefaultDemandTtlSec), 1'000'000'000);
  return std::chrono::nanoseconds(ns);
}

std::chrono::nanoseconds publish_interval() {
  static const std::int64_t ns = to_ns(
      parse_setting(std::getenv("VESKA_INDEX_PUBLISH_MIN_INTERVAL_MS"), kDefaultPublishIntervalMs), 1'000'000);
  return std::chrono::nanoseconds(ns);
}

bool ro_index_demand_active(const DbKey& db, std::string_view table) {
  auto& r = demand_registry();
  oxa::base::MutexLock lock(r.mu);
  const auto it = r.map.find(table_key(db, table));
  if (it == r.map.end()) return false;
  // Demand ends when its age reaches the limit: with 10 s, one noted at second 100 is live at 109
  // and gone at 110.
  return !elapsed_at_least(it->second, ttl_ns());
}

void clear_publish_pending(const DbKey& db, std::string_view table) {
  auto& r = pending_registry();
  oxa::base::MutexLock lock(r.mu);
  r.map.erase(table_key(db, table));
}

// Order is ignored but repeats count: {a, b} equals {b, a}, while {a, a, b} differs from {a, b,
// b}. Sorting views leaves the callers' lists as they are.
bool same_column_set(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  std::vector<std::string_view> x(a.begin(), a.end()), y(b.begin(), b.end());
  std::sort(x.begin(), x.end());
  std::sort(y.begin(), y.end());
  return x == y;
}

// Builds the indexes a later maybe_publish_built_indexes call will share. It leaves silently when
// there is nothing to do, and also inside a transaction, whose uncommitted rows must not reach
// other connections.
void ensure_read_model_built(Connection& c, std::string_view table) {
  if (c.read_only || c.in_transaction) return;
  const auto root = c.table_roots.find(table);
  if (root == c.table_roots.end()) return;
  std::vector<std::string> columns = c.catalog_col_index_columns(table);
  if (columns.empty()) return;
  const std::vector<std::string> declared = c.catalog.column_names(table);
  oxa::store::Tree tree = c.store->tree(root->second);
  // try_emplace keeps an existing entry, and `fresh` tells the two cases apart. `columns` is
  // copied here because the check below still needs it.
  auto [ci, fresh] = c.col_indexes.try_emplace(std::string(table), exec::ColIndex(columns));
  // An entry over another column set (left from an older schema) would
  // publish postings for the wrong columns.
  if (!fresh && !same_column_set(ci->second.columns(), columns)) ci->second = exec::ColIndex(std::move(columns));
  // Captured through a name of its own: the Clang of the lock check
  // (scripts/lockcheck) cannot capture a structured binding.
  error::store_call([&, ci = ci] { ci->second.ensure_built(tree, declared); });
  // The id index is built only for a table that declares a column named exactly "id".
  if (std::find(declared.begin(), declared.end(), "id") != declared.end()) {
    exec::IdIndex& ids = c.id_indexes.try_emplace(std::string(table)).first->second;
    error::store_call([&] { ids.ensure_built(tree, declared); });
  }
}

// Publishes what the connection has already built and builds nothing itself. Both a reader after a
// select and a writer after a commit come through here.
void maybe_publish_built_indexes(Connection& c, std::string_view table) {
  const std::optional<DbKey> db = db_key_of(c);
  if (!db) return;
  const auto ci = c.col_indexes.find(table);
  if (ci == c.col_indexes.end() || !ci->second.built()) return;
  // The generation is part of the key: without one, nobody could tell which state of the table the
  // index shows.
  const std::optional<std::int64_t> g = c.write_generation(table);
  if (!g) return;
  std::optional<std::int64_t> row_count;
  // A reader offers the count it already holds, if that is of this same generation. A writer
  // counts the cells of the tree instead.
  if (c.read_only) {
    if (auto rm = c.read_models.find(table); rm != c.read_models.end() && rm->second.generation == *g)
      row_count = rm->second.row_count;
  } else if (auto root = c.table_roots.find(table); root != c.table_roots.end()) {
    try {
      const std::uint64_t n = c.store->tree(root->second).count_cells();
      // The generation is read again after counting. If the table was written meanwhile, the count
      // may belong to neither state and is left out; the indexes are still published.
      if (c.write_generation(table) == g && n <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
        row_count = std::int64_t(n);
    } catch (const StoreError&) {
    } catch (const EngineError&) {
    }
  }
  // Copies made before the lock: they share the maps, so only the column
  // list is copied.
  Publication fresh{ci->second, exec::IdIndex(), row_count};
  if (auto id = c.id_indexes.find(table); id != c.id_indexes.end()) fresh.id = id->second;

  auto& r = published_registry();
  oxa::base::MutexLock lock(r.mu);
  GenKey key{*db, std::string(table), *g};
  if (auto it = r.map.find(key); it != r.map.end()) {
    Publication& stored = it->second;
    // A second publication of a generation replaces the first only when it brings an id index or a
    // row count the first lacks.
    if ((fresh.id.built() && !stored.id.built()) || (fresh.row_count && !stored.row_count))
      stored = std::move(fresh);
    return;
  }
  // Entries of older generations are not removed one by one, so this clearing is what bounds the
  // map.
  if (r.map.size() >= kRegistryLimit) r.map.clear();
  r.map.emplace(std::move(key), std::move(fresh));
}

void publish_indexes_on_demand(Connection& c) {
  const std::optional<DbKey> db = db_key_of(c);
  if (!db) return;
  std::vector<std::string> demanded;
  // Tables nobody has asked for lately are passed over here, before any index is built.
  for (std::string& table : c.col_indexed_tables())
    if (ro_index_demand_active(*db, table)) demanded.push_back(std::move(table));
  for (const std::string& table : demanded) {
    bool due = false;
    {
      auto& r = last_publish_registry();
      oxa::base::MutexLock lock(r.mu);
      TableKey key = table_key(*db, table);
      const auto it = r.map.find(key);
      // Settled before the map may be cleared below, because clearing makes `it` invalid.
      due = it == r.map.end() || elapsed_at_least(it->second, interval_ns());
      if (r.map.size() >= kRegistryLimit) r.map.clear();
      // The time is stamped even when the table is not due, so the wait runs from the last commit.
      // With an interval of 1000 ms, commits at 0, 600 and 1200 publish only at 0; the other two
      // leave the table pending.
      r.map.insert_or_assign(std::move(key), now_ns());
    }
    if (due) {
      try {
        ensure_read_model_built(c, table);
      } catch (const EngineError&) {
        // One table that cannot be built does not keep the others from being published.
        continue;
      }
      maybe_publish_built_indexes(c, table);
      clear_publish_pending(*db, table);
    } else {
      auto& r = pending_registry();
      oxa::base::MutexLock lock(r.mu);
      if (r.map.size() >= kRegistryLimit) r.map.clear();
      r.map.insert(table_key(*db, table));
    }
  }
}

// Publishes tables that commits held back. dispatch calls it before a statement outside a
// transaction, so a table can still be published when no further commit comes.
void drain_publish_pending(Connection& c) {
  if (c.read_only || c.in_transaction) return;
  const std::optional<DbKey> db = db_key_of(c);
  if (!db) return;
  std::vector<std::string> tables;
  {
    // The names are copied out first, because clear_publish_pending takes this same lock and index
    // building should not run under it.
    auto& r = pending_registry();
    oxa::base::MutexLock lock(r.mu);
    for (const auto& [key_db, table] : r.map)
      if (key_db == *db) tables.push_back(table);
  }
  for (const std::string& table : tables) {
    // The demand ran out while the table waited, so the mark goes without a publication.
    if (!ro_index_demand_active(*db, table)) {
      clear_publish_pending(*db, table);
      continue;
    }
    bool due = false;
    {
      auto& r = deferred_registry();
      oxa::base::MutexLock lock(r.mu);
      TableKey key = table_key(*db, table);
      const auto it = r.map.find(key);
      due = it == r.map.end() || elapsed_at_least(it->second, interval_ns());
      // Unlike on commit, the time is stamped only when the table is due, so frequent statements
      // cannot push it back: with 1000 ms, drains at 0, 600 and 1200 act at 0 and 1200.
      if (due) {
        if (r.map.size() >= kRegistryLimit) r.map.clear();
        r.map.insert_or_assign(std::move(key), now_ns());
      }
    }
    if (!due) continue;
    try {
      ensure_read_model_built(c, table);
    } catch (const EngineError&) {
      // The pending mark stays, so a drain after the interval tries again.
      continue;
    }
    maybe_publish_built_indexes(c, table);
    clear_publish_pending(*db, table);
  }
}

// Publishes every indexed table at once, whatever the demand or interval. Here a failed build
// reaches the caller and ends the loop, leaving earlier tables published.
void publish_read_models(Connection& c) {
  if (c.read_only) throw EngineError::operational("publish_read_models: connection is not read-write");
  if (c.in_transaction) throw EngineError::operational("publish_read_models: cannot run inside an open transaction");
  for (const std::string& table : c.col_indexed_tables()) {
    ensure_read_model_built(c, table);
    maybe_publish_built_indexes(c, table);
  }
}

void adopt_from_built_cache_or_demand(Connection& c) {
  // A reader that refreshed may now see the identity a writer added.
  if (c.read_only && c.db_identity.empty() && c.store) {
    try {
      // If this fails, the identity stays empty, db_key_of gives no key, and the connection goes
      // on without sharing.
      if (auto found = read_db_identity(*c.store, db_path_of(*c.store))) c.db_identity = *found;
    } catch (const EngineError&) {
    }
  }
  const std::optional<DbKey> db = db_key_of(c);
  if (!db) return;
  for (const std::string& table : c.col_indexed_tables()) {
    const auto ci = c.col_indexes.find(table);
    const auto id = c.id_indexes.find(table);
    const bool complete = ci != c.col_indexes.end() && ci->second.built() && id != c.id_indexes.end() &&
                          id->second.built() && c.read_models.contains(table);
    if (!complete) {
      // Without a generation nothing can be looked up, and no demand is noted for the table
      // either.
      const std::optional<std::int64_t> g = c.write_generation(table);
      if (!g) continue;
      std::optional<Publication> found;
      {
        auto& r = published_registry();
        oxa::base::MutexLock lock(r.mu);
        // Copied under the lock, so the entry may be replaced or cleared while this connection
        // adopts it.
        if (auto it = r.map.find(GenKey{*db, table, *g}); it != r.map.end()) found = it->second;
      }
      if (found) {
        const std::vector<std::string> columns = c.catalog_col_index_columns(table);
        // An index the connection built itself is kept. The column check refuses one published
        // under a different set of indexed columns.
        if ((ci == c.col_indexes.end() || !ci->second.built()) && same_column_set(columns, found->col.columns()))
          c.col_indexes.insert_or_assign(table, found->col);
        if ((id == c.id_indexes.end() || !id->second.built()) && found->id.built())
          c.id_indexes.insert_or_assign(table, found->id);
        // Checked again so that a count is not taken over when the table has moved on since the
        // lookup. run_select compares the generation once more before it answers from it.
        if (found->row_count && c.write_generation(table) == g)
          c.read_models.insert_or_assign(table, ReadModel{*g, *found->row_count});
      }
    }
    auto& r = demand_registry();
    oxa::base::MutexLock lock(r.mu);
    if (r.map.size() >= kRegistryLimit) r.map.clear();
    // Noted even when the connection already has everything, which keeps the demand alive for the
    // next generation.
    r.map.insert_or_assign(table_key(*db, table), now_ns());
  }
}

std::vector<IndexSnapshotEntry> export_built_indexes(Connection& c) {
  std::vector<IndexSnapshotEntry> out;
  // Inside a transaction the indexes may show uncommitted rows, so none are handed out.
  if (c.in_transaction) return out;
  const std::optional<DbKey> db = db_key_of(c);
  for (const auto& [table, col] : c.col_indexes) {
    if (!col.built()) continue;
    const std::optional<std::int64_t> g = c.write_generation(table);
    if (!g) continue;
    // An exporter without a key leaves a default DbKey here, and adopt_built_indexes compares it
    // with its own key before taking anything.
    IndexSnapshotEntry e{table, *g, col, exec::IdIndex(), exec::OrderedColIndex(), db.value_or(DbKey{})};
    if (auto id = c.id_indexes.find(table); id != c.id_indexes.end()) e.id = id->second;
    if (auto o = c.ordered_indexes.find(table); o != c.ordered_indexes.end()) e.ordered = o->second;
    out.push_back(std::move(e));
  }
  return out;
}

// Takes an entry only when database, column set and generation all agree, and does not replace an
// index already built here.
void adopt_built_indexes(Connection& c, const std::vector<IndexSnapshotEntry>& entries) {
  const std::optional<DbKey> db = db_key_of(c);
  for (const IndexSnapshotEntry& e : entries) {
    // Generations of different databases say nothing about each other.
    if (!db || e.db != *db) continue;
    if (auto ci = c.col_indexes.find(e.table); ci != c.col_indexes.end() && ci->second.built()) continue;
    const std::vector<std::string> columns = c.catalog_col_index_columns(e.table);
    if (columns.empty() || !same_column_set(columns, e.col.columns())) continue;
    const std::optional<std::int64_t> g = c.write_generation(e.table);
    // Only the exact generation will do: an entry of generation 7 is refused at 8, since its
    // postings may miss the later write.
    if (!g || *g != e.generation) continue;
    c.col_indexes.insert_or_assign(e.table, e.col);
    if (e.id.built()) {
      auto id = c.id_indexes.find(e.table);
      if (id == c.id_indexes.end() || !id->second.built()) c.id_indexes.insert_or_assign(e.table, e.id);
    }
    if (e.ordered.built()) {
      auto o = c.ordered_indexes.find(e.table);
      if (o == c.ordered_indexes.end() || !o->second.built()) c.ordered_indexes.insert_or_assign(e.table, e.ordered);
    }
  }
}

namespace testing {

void set_settings(std::optional<std::uint64_t> ttl_sec, std::optional<std::uint64_t> interval_ms) {
  // An empty option brings back the environment's setting. A limit of 0 makes every demand lapse
  // at once.
  g_ttl_override.store(ttl_sec ? to_ns(*ttl_sec, 1'000'000'000) : -1);
  g_interval_override.store(interval_ms ? to_ns(*interval_ms, 1'000'000) : -1);
}

// Negative times are raised to 0, because a value below zero would switch back to the real clock.
void set_now(std::optional<std::int64_t> ns) { g_fake_now.store(ns ? std::max<std::int64_t>(*ns, 0) : -1); }

void clear_registries() {
  auto clear = [](auto& r) {
    oxa::base::MutexLock lock(r.mu);
    r.map.clear();
  };
  clear(published_registry());
  clear(demand_registry());
  clear(last_publish_registry());
  clear(deferred_registry());
  clear(pending_registry());
}

// The sizes are read one lock after another, so they need not belong to a single moment while
// other threads are at work.
RegistrySizes registry_sizes() {
  auto size = [](auto& r) {
    oxa::base::MutexLock lock(r.mu);
    return r.map.size();
  };
  return RegistrySizes{size(published_registry()), size(demand_registry()), size(last_publish_registry()),
                       size(deferred_registry()), size(pending_registry())};
}

bool is_pending(const DbKey& db, std::string_view table) {
  auto& r = pending_registry();
  oxa::base::MutexLock lock(r.mu);
  return r.map.contains(table_key(db, table));
}

std::optional<Published> published(const DbKey& db, std::string_view table, std::int64_t generation) {
  auto& r = published_registry();
  oxa::base::MutexLock lock(r.mu);
  const auto it = r.map.find(GenKey{db, std::string(table), generation});
  if (it == r.map.end()) return std::nullopt;
  return Published{it->second.col, it->second.id, it->second.row_count};
}

}  // namespace testing

}  // namespace oxa::engine::conn

namespace oxa::engine::conn {

void Connection::publication_drain_pending_hook() { drain_publish_pending(*this); }
void Connection::publication_on_commit_hook() { publish_indexes_on_demand(*this); }
// run_select calls this only on a read-only connection outside a transaction, so readers share the
// indexes their own queries built.
void Connection::publication_after_read_hook(std::string_view table) { maybe_publish_built_indexes(*this, table); }
void Connection::publication_adopt_hook() { adopt_from_built_cache_or_demand(*this); }

}  // namespace oxa::engine::conn
