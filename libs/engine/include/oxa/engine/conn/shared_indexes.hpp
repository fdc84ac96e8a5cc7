// Built column and id indexes handed between the connections of one
// process, so a reader does not scan a table the writer already indexed.
//
// Only tables with column-index columns take part. Publications are keyed by
// database (its path compared by components, nothing resolved, plus the
// random identity kept in the file, so a file re-created at the same path
// never matches), table (exact bytes) and write generation. Every write to a
// taking-part table raises its generation, so a publication, an adopted
// snapshot or a row count of one generation always describes that table's
// current contents. Maps travel shared (a holder copies before changing);
// ordered indexes are copied whole.
//
// Five process-wide registries, each behind its own mutex and never
// destroyed: published indexes, reader demand, last on-demand attempt, last
// deferred publication and the pending set. Each holds at most 32 entries:
// it is emptied just before an insertion that finds it full. Lock order:
// the caller's connection mutex, then at most one registry mutex, held only
// for one lookup or update; no index is ever built under a registry mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "oxa/engine/exec/indexes.hpp"

namespace oxa::engine::conn {

class Connection;

inline constexpr std::size_t kRegistryLimit = 32;
inline constexpr std::uint64_t kDefaultDemandTtlSec = 900;
inline constexpr std::uint64_t kDefaultPublishIntervalMs = 250;

// A database as the registries name it; none for a store over memory or a
// file without identity, which then shares nothing.
struct DbKey {
  std::string path;  // path_key of the database path
  std::string id;
  friend auto operator<=>(const DbKey&, const DbKey&) = default;
};
std::optional<DbKey> db_key_of(Connection& c);

// An optional single '+' then one or more ASCII digits fitting in 64 bits;
// anything else (including no value) gives `fallback`.
std::uint64_t parse_setting(const char* value, std::uint64_t fallback);
// VESKA_INDEX_DEMAND_TTL_SEC and VESKA_INDEX_PUBLISH_MIN_INTERVAL_MS, each
// read once per process at first use.
std::chrono::nanoseconds demand_ttl();
std::chrono::nanoseconds publish_interval();

bool ro_index_demand_active(const DbKey& db, std::string_view table);
void clear_publish_pending(const DbKey& db, std::string_view table);
// The same names with the same multiplicities, in any order.
bool same_column_set(const std::vector<std::string>& a, const std::vector<std::string>& b);

// Builds the table's column index, and its id index when it has a column
// "id"; a writer outside a transaction only. Failures are thrown.
void ensure_read_model_built(Connection& c, std::string_view table);
void maybe_publish_built_indexes(Connection& c, std::string_view table);
void publish_indexes_on_demand(Connection& c);
void drain_publish_pending(Connection& c);
void publish_read_models(Connection& c);
void adopt_from_built_cache_or_demand(Connection& c);

struct IndexSnapshotEntry {
  std::string table;
  std::int64_t generation = 0;
  exec::ColIndex col;
  exec::IdIndex id;
  exec::OrderedColIndex ordered;
  // The database the entry came from; adoption into another one is refused.
  DbKey db;
};
std::vector<IndexSnapshotEntry> export_built_indexes(Connection& c);
void adopt_built_indexes(Connection& c, const std::vector<IndexSnapshotEntry>& entries);

// Exports under `mu` when it is free at once; none when another thread
// holds it.
template <class Mutex>
std::optional<std::vector<IndexSnapshotEntry>> try_export_built_indexes(Mutex& mu, Connection& c) {
  std::unique_lock lock(mu, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  return export_built_indexes(c);
}

// For tests.
namespace testing {
// Replaces the settings (none: back to the environment's values).
void set_settings(std::optional<std::uint64_t> ttl_sec, std::optional<std::uint64_t> interval_ms);
// A fixed monotonic time in nanoseconds (none: the real clock).
void set_now(std::optional<std::int64_t> ns);
void clear_registries();
struct RegistrySizes {
  std::size_t published, demand, last_publish, deferred, pending;
};
RegistrySizes registry_sizes();
bool is_pending(const DbKey& db, std::string_view table);
// The published (column index, id index, row count) for a key, if any.
struct Published {
  exec::ColIndex col;
  exec::IdIndex id;
  std::optional<std::int64_t> row_count;
};
std::optional<Published> published(const DbKey& db, std::string_view table, std::int64_t generation);
}  // namespace testing

}  // namespace oxa::engine::conn
