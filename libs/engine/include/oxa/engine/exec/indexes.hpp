// The executor's in-memory indexes over one table: built lazily by one
// streaming scan of the table's tree, then kept current by the statement
// executors' explicit calls after each commit, or made unbuilt again.
//
// None is stored in the database file. All of them are used on one thread at
// a time, under the owning connection's mutex, and have no locks of their
// own. The maps of IdIndex and ColIndex are shared between copies by an
// atomic reference count (other connections, published snapshots); a holder
// that changes its map copies it first when it is shared, so no copy ever
// sees another holder's later changes. The one lock here is a PendingIdMap's,
// taken last (after the connection's mutex) and only while its map is filled
// or handed out.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "oxa/engine/eval/row.hpp"
#include "oxa/engine/eval/sort_key.hpp"
#include "oxa/store/codec.hpp"
#include "oxa/store/store.hpp"

namespace oxa::engine::exec {

using oxa::store::codec::Value;
using RowKey = std::int64_t;

// The text that stands for one non-NULL value in the column index and in
// conflict keys: a class letter and a payload ("i-5", "f4607182418800017408",
// "tabc", "b00ab10"); none for NULL. Integer 1, Real 1.0 and Text '1' differ,
// and so do 0.0 and -0.0.
std::optional<std::string> scalar_index_tag(const Value& value);
// Appends the tag to `out`; false (and nothing appended) for NULL.
bool append_scalar_index_tag(const Value& value, std::string& out);
std::string hex_lower(std::span<const std::uint8_t> bytes);

// The tags of the keyset's columns in keyset order, joined by one NUL byte;
// none when a keyset column is NULL or absent from `values`.
std::optional<std::string> conflict_key_string(std::span<const std::string> keyset,
                                               const std::unordered_map<std::string, Value>& values);
std::optional<std::string> row_conflict_key(std::span<const std::string> keyset, const eval::Row& row);

// Hashing for the heterogeneous lookups below (std::string_view probes into
// maps keyed by std::string, without building a key).
//
// Deliberately not noexcept: libstdc++ then keeps each key's hash in its
// node, as it does for std::hash<std::string>. Without it every step along a
// bucket's chain hashes that node's key again, which made filling a map of a
// million ids (decoding the sidecar) several times slower.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

// ------------------------------------------------------------------ IdIndex

// The rows of one id: the key `lookup` answers with (the latest row entered,
// the largest key after a build) and every other row holding the same id.
struct IdRows {
  RowKey last = 0;
  std::vector<RowKey> others;  // in the order they were entered
  friend bool operator==(const IdRows&, const IdRows&) = default;
};

struct IdMap {
  TextMap<IdRows> ids;
  // Some row holds an id that is not Text (such a row is in no entry, so an
  // id lookup alone cannot find every row an id comparison may match).
  bool non_text = false;
  friend bool operator==(const IdMap&, const IdMap&) = default;
};

// An id map kept in a form already checked in full (the sidecar's bytes)
// until someone needs it: a million ids cost far more to put in a hash map
// than to check, and a reader that never looks up an id never pays for it.
// Shared by the copies of the IdIndex holding it; any thread may call get,
// which fills the map once under the object's own lock.
class PendingIdMap {
 public:
  virtual ~PendingIdMap() = default;
  // The filled map, the same one at every call. Filling fails only for want
  // of memory; that is thrown and the next call tries again.
  virtual std::shared_ptr<IdMap> get() const = 0;
};

// The Text value of the column named exactly "id" to the rows holding it.
// Copies share the map (see the file comment), or the pending map it is
// still to be filled from.
class IdIndex {
 public:
  IdIndex();

  // Builds once by a scan of `tree`; `columns` are the table's column names
  // in declared order. A failure is thrown; the index keeps its previous map
  // and stays unbuilt.
  void ensure_built(oxa::store::Tree& tree, std::span<const std::string> columns);
  // The latest row entered for the id; consults the map whether built or not.
  std::optional<RowKey> lookup(std::string_view id) const;
  // Every row holding the id, ascending.
  std::vector<RowKey> rows(std::string_view id) const;
  bool has_non_text() const { return map().non_text; }
  // When built: the row `key` now holds `id`, and lookup answers with it.
  void insert(std::string id, RowKey key);
  // When built: a row whose id is not Text was added.
  void note_non_text();
  // Whether built or not: the row `key` no longer holds `id`.
  void remove(std::string_view id, RowKey key);
  void invalidate();

  bool built() const { return built_; }
  const IdMap& map() const {
    resolve();
    return *map_;
  }
  // Puts a decoded or adopted map in place.
  void assign(std::shared_ptr<IdMap> map, bool built);
  // Puts a map in place that is filled at first use.
  void assign_pending(std::shared_ptr<const PendingIdMap> pending, bool built);
  const std::shared_ptr<IdMap>& shared_map() const {
    resolve();
    return map_;
  }
  // Whether the map is still to be filled.
  bool pending() const { return pending_ != nullptr; }
  // Stops sharing the map with anyone: copies it when shared, but leaves a
  // pending map that no one else holds pending.
  void own_map();

 private:
  IdMap& unique_map();
  // Takes the filled map from pending_ (and drops pending_) when there is
  // one. Const because filling changes no answer.
  void resolve() const {
    if (pending_) take_pending();
  }
  void take_pending() const;
  mutable std::shared_ptr<IdMap> map_;
  mutable std::shared_ptr<const PendingIdMap> pending_;
  bool built_ = false;
};

// ------------------------------------------------------------------ ColIndex

// Ascending, distinct row keys.
using Postings = std::vector<RowKey>;
// Column name to (index tag to the row keys holding that value).
using ColMap = TextMap<TextMap<Postings>>;

// The value an index tag stands for; none for text that is not a tag.
std::optional<Value> value_of_index_tag(std::string_view tag);

// One distinct indexed value of a column: its ordering key and the postings
// under its tag in the map the view was made from.
struct SortedEntry {
  eval::OrderingKey key;
  const Postings* postings = nullptr;
};
// A column's indexed values in value order (class, then the value order);
// values that compare equal (1 and 1.0, 0.0 and -0.0) sit side by side in
// no particular order.
using SortedColumn = std::vector<SortedEntry>;

// Equality postings for a table's column-index columns. Copies share the map
// (see the file comment).
class ColIndex {
 public:
  ColIndex();
  explicit ColIndex(std::vector<std::string> columns);
  static ColIndex new_(std::vector<std::string> columns) { return ColIndex(std::move(columns)); }

  void ensure_built(oxa::store::Tree& tree, std::span<const std::string> columns);
  // The keys under (column, tag of value); empty for NULL or when absent. The
  // span lives until this index's map next changes.
  std::span<const RowKey> probe(std::string_view column, const Value& value) const;
  // When built: the row `key` (now) holds the row's values; each posting
  // stays ascending whatever the key.
  void insert_row(const eval::Row& row, RowKey key);
  void remove_row(const eval::Row& row, RowKey key);
  // One row of a statement that changes many: `before` null for a row
  // added, `after` null for a row removed.
  struct RowChange {
    RowKey key = 0;
    const eval::Row* before = nullptr;
    const eval::Row* after = nullptr;
  };
  // When built: every change at once, each posting touched rewritten once,
  // so a statement over many rows costs no more than a rebuild.
  void apply(std::span<const RowChange> changes);
  void invalidate();
  // The column's indexed values in value order, for range and cross-class
  // lookups. Made from the map on first need and kept until the map changes
  // or is replaced; the reference and the postings it points to live until
  // then.
  const SortedColumn& sorted(std::string_view column);

  const std::vector<std::string>& columns() const { return columns_; }
  bool built() const { return built_; }
  const ColMap& map() const { return *map_; }
  void assign(std::shared_ptr<ColMap> map, bool built);
  const std::shared_ptr<ColMap>& shared_map() const { return map_; }

 private:
  ColMap& unique_map();
  // Puts another map in place and drops the views of the old one.
  void replace_map(std::shared_ptr<ColMap> map);
  std::vector<std::string> columns_;
  std::shared_ptr<ColMap> map_;
  bool built_ = false;
  // The sorted views of map_. Every change goes through unique_map or
  // replace_map, which drop them; a copy of the index shares them with the
  // map they point into.
  TextMap<SortedColumn> sorted_;
};

// ------------------------------------------------------------------ OrderedColIndex

using eval::OrderingKey;

// One column's values in value order to the ascending, distinct row keys
// holding each. Owns its map: a copy is a full copy.
class OrderedColIndex {
 public:
  using Map = std::map<OrderingKey, std::vector<RowKey>, std::less<>>;
  using Bucket = Map::value_type;

  OrderedColIndex() = default;
  explicit OrderedColIndex(std::string column) : column_(std::move(column)) {}

  // A failure is thrown and leaves the index empty and unbuilt.
  void ensure_built(oxa::store::Tree& tree, std::span<const std::string> columns);
  void insert_row(const eval::Row& row, RowKey key);
  void remove_row(const eval::Row& row, RowKey key);
  // remove_row for many rows at once, each bucket touched rewritten once.
  void remove_rows(std::span<const std::pair<RowKey, const eval::Row*>> rows);
  // The buckets from `lower` (inclusive; the smallest when none) upwards,
  // reversed when `descending`. The pointers live until the map next changes.
  std::vector<const Bucket*> walk_buckets(bool descending, const std::optional<OrderingKey>& lower) const;
  // Whole buckets from the largest key down (from the Text `lower` upwards
  // when given) until they hold `k` keys; at least one bucket when any is
  // visited.
  std::vector<RowKey> candidates_desc(std::size_t k, const std::optional<std::string>& lower) const;
  // Empties the map and clears `built`.
  void clear();

  const std::string& column() const { return column_; }
  bool built() const { return built_; }
  const Map& map() const { return map_; }
  void assign(Map map, bool built) {
    map_ = std::move(map);
    built_ = built;
  }

 private:
  std::string column_;
  Map map_;
  bool built_ = false;
};

// ------------------------------------------------------------------ ConflictIndex

struct KeysetMap {
  TextMap<RowKey> owners;  // conflict key to row key
  bool built = false;
};

struct KeysetHash {
  std::size_t operator()(const std::vector<std::string>& keyset) const noexcept;
};

// Per keyset (an ordered list of column names), the conflict key of each row
// to that row's key. Private to its connection; never shared or serialised.
class ConflictIndex {
 public:
  // Builds the keyset's entry once. The build starts from an empty map; a
  // failure is thrown and leaves the entry empty and unbuilt.
  void ensure_built(oxa::store::Tree& tree, const std::vector<std::string>& keyset,
                    std::span<const std::string> columns);
  bool built_for(const std::vector<std::string>& keyset) const;
  std::optional<RowKey> lookup(const std::vector<std::string>& keyset, std::string_view key) const;
  // Maps key to row_key (creating an unbuilt entry when needed); the
  // previous owner when there was one.
  std::optional<RowKey> insert(const std::vector<std::string>& keyset, std::string key, RowKey row_key);
  void remove(const std::vector<std::string>& keyset, std::string_view key);
  // Drops every keyset entry.
  void clear() { keysets_.clear(); }

  const std::unordered_map<std::vector<std::string>, KeysetMap, KeysetHash>& keysets() const { return keysets_; }

 private:
  std::unordered_map<std::vector<std::string>, KeysetMap, KeysetHash> keysets_;
};

}  // namespace oxa::engine::exec
