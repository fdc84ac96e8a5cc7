/*
 * Keeps in-memory lookups from column values to row keys for one table: by id text, by tagged
 * column value, by sort order, and by conflict keyset. Each index is filled from the stored tree
 * by ensure_built, or handed a map through an assign call where it has one, and then follows row
 * changes through its insert and remove methods. The id and column indexes may share their maps
 * with other holders, so they change them only through unique_map, which copies a shared map
 * first. Values are compared as tag strings, except in the ordered index, which uses order keys.
 * Invalidating or clearing an index makes the next ensure_built scan again.
 */
#include "oxa/engine/exec/indexes.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <cstring>
#include <iterator>

#include "exec/lists.hpp"
#include "exec/scan.hpp"

namespace oxa::engine::exec {

namespace {

// Copy on change: a map another holder still references is copied before
// this holder changes it. A count of 1 means no other holder can appear
// meanwhile (copies are made only from this holder, on this thread); the
// fence orders our writes after the other holders' last reads, whose release
// of the count was a release operation.
template <class M>
M& make_unique(std::shared_ptr<M>& map) {
  if (map.use_count() != 1) map = std::make_shared<M>(*map);
  std::atomic_thread_fence(std::memory_order_acquire);
  return *map;
}

// Writes the high half of each byte first, so 0xAF becomes "af". Existing content of `out` is
// kept.
void append_hex(std::span<const std::uint8_t> bytes, std::string& out) {
  static constexpr char digits[] = "0123456789abcdef";
  for (std::uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
}

template <class T>
void append_decimal(std::string& out, T v) {
  // The longest results, the smallest signed and the largest unsigned 64-bit integers, take 20
  // characters, so the conversion cannot run out of room and its error code is not tested.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}


}  // namespace

// ------------------------------------------------------------------ tags and keys

bool append_scalar_index_tag(const Value& value, std::string& out) {
  // The leading letter keeps types apart: integer 1 gives "i1" and text "1" gives "t1". A real is
  // written as the decimal form of its bit pattern, so it reads back exactly, but 0.0 ("f0") and
  // -0.0 get different tags. Null has no tag and leaves `out` untouched, which callers rely on
  // when they compare or reuse the buffer.
  switch (value.tag()) {
    case Value::Tag::Null: return false;
    case Value::Tag::Integer:
      out.push_back('i');
      append_decimal(out, value.as_integer());
      return true;
    case Value::Tag::Real:
      out.push_back('f');
      append_decimal(out, std::bit_cast<std::uint64_t>(value.as_real()));
      return true;
    case Value::Tag::Text:
      out.push_back('t');
      out.append(value.as_text());
      return true;
    case Value::Tag::Blob:
      out.push_back('b');
      append_hex(value.as_blob(), out);
      return true;
  }
  return false;
}

std::optional<std::string> scalar_index_tag(const Value& value) {
  std::string out;
  if (!append_scalar_index_tag(value, out)) return std::nullopt;
  return out;
}

std::optional<Value> value_of_index_tag(std::string_view tag) {
  // Inverse of append_scalar_index_tag. A malformed tag gives nullopt rather than a partial value;
  // a bare "t" is valid and means empty text.
  if (tag.empty()) return std::nullopt;
  const std::string_view body = tag.substr(1);
  const char* end = body.data() + body.size();
  switch (tag[0]) {
    case 'i': {
      std::int64_t n = 0;
      const auto r = std::from_chars(body.data(), end, n);
      // Requiring the parse to stop at `end` rejects trailing characters, so "i12x" is not read as
      // 12.
      if (r.ec != std::errc() || r.ptr != end) return std::nullopt;
      return Value::integer(n);
    }
    case 'f': {
      std::uint64_t bits = 0;
      const auto r = std::from_chars(body.data(), end, bits);
      if (r.ec != std::errc() || r.ptr != end) return std::nullopt;
      return Value::real(std::bit_cast<double>(bits));
    }
    case 't': return Value::text(std::string(body));
    case 'b': {
      if (body.size() % 2 != 0) return std::nullopt;
      oxa::store::codec::Bytes bytes(body.size() / 2);
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto r = std::from_chars(body.data() + 2 * i, body.data() + 2 * i + 2, bytes[i], 16);
        // The end pointer must be tested too: for "4g" the parse succeeds with 4 and stops after
        // one digit.
        if (r.ec != std::errc() || r.ptr != body.data() + 2 * i + 2) return std::nullopt;
      }
      return Value::blob(std::move(bytes));
    }
    default: return std::nullopt;
  }
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  append_hex(bytes, out);
  return out;
}

std::optional<std::string> conflict_key_string(std::span<const std::string> keyset,
                                               const std::unordered_map<std::string, Value>& values) {
  // Joins the column tags in keyset order with a zero byte between them, so values 1 and "a" give
  // "i1", a zero byte, then "ta". A missing or Null column yields no key at all, so such a row can
  // never match another through this index.
  std::string out;
  for (std::size_t i = 0; i < keyset.size(); ++i) {
    const auto it = values.find(keyset[i]);
    if (it == values.end()) return std::nullopt;
    if (i > 0) out.push_back('\0');
    if (!append_scalar_index_tag(it->second, out)) return std::nullopt;
  }
  return out;
}

std::optional<std::string> row_conflict_key(std::span<const std::string> keyset, const eval::Row& row) {
  // Must produce exactly the same format as conflict_key_string, because keys made from a stored
  // row and from a new row's values are compared with each other.
  std::string out;
  for (std::size_t i = 0; i < keyset.size(); ++i) {
    const Value* v = row.get(keyset[i]);
    if (v == nullptr) return std::nullopt;
    if (i > 0) out.push_back('\0');
    if (!append_scalar_index_tag(*v, out)) return std::nullopt;
  }
  return out;
}

// ------------------------------------------------------------------ IdIndex

IdIndex::IdIndex() : map_(std::make_shared<IdMap>()) {}

IdMap& IdIndex::unique_map() {
  // A pending map has to be taken before any change; taken later, it would replace map_ and lose
  // the change.
  resolve();
  return make_unique(map_);
}

void IdIndex::take_pending() const {
  std::shared_ptr<const PendingIdMap> pending = pending_;
  // pending_ is dropped only after get() has returned, so if get() throws, this index still holds
  // the pending map and can try again.
  map_ = pending->get();
  pending_.reset();
  // When this index held the pending map alone, dropping it here leaves the
  // filled map to this index alone as well.
  pending.reset();
}

void IdIndex::own_map() {
  // A pending map held by this index alone is already private, so it stays pending and nothing is
  // filled in here.
  if (pending_ && pending_.use_count() == 1) return;
  resolve();
  if (map_.use_count() != 1) map_ = std::make_shared<IdMap>(*map_);
}

void IdIndex::ensure_built(oxa::store::Tree& tree, std::span<const std::string> columns) {
  if (built_) return;
  const auto it = std::find(columns.begin(), columns.end(), std::string_view("id"));
  // The map is filled aside and installed only when complete, so a failed scan leaves the index
  // unbuilt with its earlier state. A table without an "id" column counts as built with an empty
  // map.
  auto fresh = std::make_shared<IdMap>();
  if (it != columns.end()) {
    *fresh = scan::build_id_map(tree, std::size_t(it - columns.begin()));
  }
  map_ = std::move(fresh);
  pending_.reset();
  built_ = true;
}

std::optional<RowKey> IdIndex::lookup(std::string_view id) const {
  resolve();
  const auto it = map_->ids.find(id);
  if (it == map_->ids.end()) return std::nullopt;
  // When several rows share an id, this is the one most recently inserted into the index, not the
  // one with the largest key; rows() returns them all in ascending order.
  return it->second.last;
}

std::vector<RowKey> IdIndex::rows(std::string_view id) const {
  resolve();
  const auto it = map_->ids.find(id);
  if (it == map_->ids.end()) return {};
  std::vector<RowKey> out = it->second.others;
  out.push_back(it->second.last);
  std::sort(out.begin(), out.end());
  return out;
}

void IdIndex::insert(std::string id, RowKey key) {
  if (!built_) return;
  IdMap& m = unique_map();
  // `last` holds the newest row for the id and `others` the earlier ones, with no key in both.
  // Inserting 3 when last is 5 and others is {3} removes 3 from others, appends 5, and leaves last
  // as 3 and others as {5}.
  const auto [it, fresh] = m.ids.try_emplace(std::move(id));
  IdRows& r = it->second;
  if (fresh) {
    r.last = key;
    return;
  }
  if (r.last == key) return;
  const auto old = std::find(r.others.begin(), r.others.end(), key);
  if (old != r.others.end()) r.others.erase(old);
  r.others.push_back(r.last);
  r.last = key;
}

void IdIndex::note_non_text() {
  // Testing the flag first avoids copying a shared map just to set it again. Removing rows does
  // not reset it; only replacing the map does.
  if (!built_ || map().non_text) return;
  unique_map().non_text = true;
}

void IdIndex::remove(std::string_view id, RowKey key) {
  resolve();
  // Looks before calling unique_map, so an unknown id never causes a copy. The search is repeated
  // afterwards because the copy may have replaced the map this iterator points into.
  if (map_->ids.find(id) == map_->ids.end()) return;
  IdMap& m = unique_map();
  const auto it = m.ids.find(id);
  IdRows& r = it->second;
  if (r.last == key) {
    if (r.others.empty()) {
      m.ids.erase(it);
      return;
    }
    // The most recently displaced row becomes the newest again. An id whose final row goes is
    // erased above, so every id present has a valid `last`.
    r.last = r.others.back();
    r.others.pop_back();
    return;
  }
  r.others.erase(std::remove(r.others.begin(), r.others.end(), key), r.others.end());
}

void IdIndex::invalidate() {
  // A new map is installed instead of emptying the old one, which other holders may still be
  // reading.
  map_ = std::make_shared<IdMap>();
  pending_.reset();
  built_ = false;
}

void IdIndex::assign(std::shared_ptr<IdMap> map, bool built) {
  map_ = map ? std::move(map) : std::make_shared<IdMap>();
  pending_.reset();
  built_ = built;
}

void IdIndex::assign_pending(std::shared_ptr<const PendingIdMap> pending, bool built) {
  if (!pending) {
    assign(nullptr, built);
    return;
  }
  // map_ keeps its old content for now; take_pending overwrites it when the pending map is
  // resolved.
  pending_ = std::move(pending);
  built_ = built;
}

// ------------------------------------------------------------------ ColIndex

ColIndex::ColIndex() : map_(std::make_shared<ColMap>()) {}

ColIndex::ColIndex(std::vector<std::string> columns)
    : columns_(std::move(columns)), map_(std::make_shared<ColMap>()) {}

ColMap& ColIndex::unique_map() {
  // The sorted views hold pointers to postings inside the map, so they must go before the map is
  // changed or copied.
  sorted_.clear();
  return make_unique(map_);
}

void ColIndex::replace_map(std::shared_ptr<ColMap> map) {
  map_ = std::move(map);
  sorted_.clear();
}

void ColIndex::ensure_built(oxa::store::Tree& tree, std::span<const std::string> columns) {
  if (built_) return;
  replace_map(std::make_shared<ColMap>(scan::build_col_map(tree, index_column_positions(columns_, columns))));
  built_ = true;
}

// The match is by exact tag, so integer 1 does not find rows holding real 1.0, and Null finds
// nothing. The returned span points into the map and is valid only until the index changes.
std::span<const RowKey> ColIndex::probe(std::string_view column, const Value& value) const {
  const auto c = map_->find(column);
  if (c == map_->end()) return {};
  std::string tag;
  if (!append_scalar_index_tag(value, tag)) return {};
  const auto t = c->second.find(tag);
  if (t == c->second.end()) return {};
  return t->second;
}

namespace {

// Calls f(column, tag) for each indexed column whose value in `row` has a
// tag; `tag` is reused between calls.
template <class F>
void each_row_tag(const std::vector<std::string>& columns, const eval::Row& row, F&& f) {
  std::string tag;
  for (const std::string& name : columns) {
    const Value* v = row.get(name);
    tag.clear();
    if (v != nullptr && append_scalar_index_tag(*v, tag)) f(name, tag);
  }
}

}  // namespace

void ColIndex::insert_row(const eval::Row& row, RowKey key) {
  if (!built_) return;
  ColMap& m = unique_map();
  each_row_tag(columns_, row, [&](const std::string& name, const std::string& tag) {
    auto c = m.find(name);
    if (c == m.end()) c = m.try_emplace(name).first;
    auto t = c->second.find(tag);
    if (t == c->second.end()) t = c->second.try_emplace(tag).first;
    Postings& p = t->second;
    // Postings stay ascending and distinct. New keys are usually the largest
    // yet, so they are appended without a search; a row rewritten under an
    // older key (REPLACE, DO UPDATE, UPDATE) goes to its sorted place.
    if (p.empty() || p.back() < key) {
      p.push_back(key);
      return;
    }
    const auto pos = std::lower_bound(p.begin(), p.end(), key);
    // The last posting is not below `key` here, so the search cannot end past the last element and
    // `pos` can be read without a test.
    if (*pos != key) p.insert(pos, key);
  });
}

void ColIndex::remove_row(const eval::Row& row, RowKey key) {
  if (!built_) return;
  ColMap& m = unique_map();
  each_row_tag(columns_, row, [&](const std::string& name, const std::string& tag) {
    const auto c = m.find(name);
    if (c == m.end()) return;
    const auto t = c->second.find(tag);
    if (t == c->second.end()) return;
    Postings& p = t->second;
    const auto [lo, hi] = std::equal_range(p.begin(), p.end(), key);
    if (lo != hi)
      p.erase(lo, hi);
    else  // a posting read from a file written elsewhere may be out of order
      p.erase(std::remove(p.begin(), p.end(), key), p.end());
    // Empty postings and then empty columns are pruned, so a tag is present only while some row
    // carries it.
    if (p.empty()) c->second.erase(t);
    if (c->second.empty()) m.erase(c);
  });
}

void ColIndex::apply(std::span<const RowChange> changes) {
  if (!built_ || changes.empty()) return;
  // Small batches go row by row. From 16 changes on, they are grouped by column and tag so that
  // each affected posting list is rewritten once, however many rows touch it.
  if (changes.size() < 16) {
    for (const RowChange& c : changes) {
      if (c.before) remove_row(*c.before, c.key);
      if (c.after) insert_row(*c.after, c.key);
    }
    return;
  }
  struct Delta {
    std::vector<RowKey> out, in;
  };
  std::vector<std::string_view> names;
  // A column listed twice must be visited once, or each of its keys would be gathered twice.
  for (const std::string& c : columns_)
    if (std::find(names.begin(), names.end(), c) == names.end()) names.push_back(c);
  TextMap<TextMap<Delta>> deltas;
  std::string before, after;
  for (const std::string_view name : names) {
    TextMap<Delta>* column = nullptr;
    for (const RowChange& c : changes) {
      before.clear();
      after.clear();
      const Value* b = c.before ? c.before->get(name) : nullptr;
      const Value* a = c.after ? c.after->get(name) : nullptr;
      const bool had = b != nullptr && append_scalar_index_tag(*b, before);
      const bool has = a != nullptr && append_scalar_index_tag(*a, after);
      // Rows whose tag did not change, including Null before and after, add nothing. If no column
      // changed at all, the function returns below without copying a shared map.
      if (had == has && before == after) continue;
      if (column == nullptr) column = &deltas[std::string(name)];
      if (had) (*column)[before].out.push_back(c.key);
      if (has) (*column)[after].in.push_back(c.key);
    }
  }
  if (deltas.empty()) return;
  ColMap& m = unique_map();
  Postings kept;
  for (auto& [name, tags] : deltas) {
    auto c = m.find(name);
    if (c == m.end()) c = m.try_emplace(name).first;
    for (auto& [tag, d] : tags) {
      auto t = c->second.find(tag);
      if (t == c->second.end()) t = c->second.try_emplace(tag).first;
      Postings& p = t->second;
      // A posting read from a file written elsewhere may be out of order.
      if (!std::is_sorted(p.begin(), p.end())) std::sort(p.begin(), p.end());
      std::sort(d.out.begin(), d.out.end());
      std::sort(d.in.begin(), d.in.end());
      kept.clear();
      // Both steps need sorted input. With postings {1,4,7}, 4 leaving and 2 entering, the first
      // gives {1,7} and the second {1,2,7}. Removals come first, so a key that both leaves and
      // enters the same tag stays in it.
      std::set_difference(p.begin(), p.end(), d.out.begin(), d.out.end(), std::back_inserter(kept));
      p.clear();
      std::set_union(kept.begin(), kept.end(), d.in.begin(), d.in.end(), std::back_inserter(p));
      p.erase(std::unique(p.begin(), p.end()), p.end());
      if (p.empty()) c->second.erase(t);
    }
    if (c->second.empty()) m.erase(c);
  }
}

void ColIndex::invalidate() {
  replace_map(std::make_shared<ColMap>());
  built_ = false;
}

void ColIndex::assign(std::shared_ptr<ColMap> map, bool built) {
  replace_map(map ? std::move(map) : std::make_shared<ColMap>());
  built_ = built;
}

const SortedColumn& ColIndex::sorted(std::string_view column) {
  // Views are built on first use and kept until unique_map or replace_map clears them. A column
  // absent from the map gets an empty view, which is cached as well.
  if (const auto it = sorted_.find(column); it != sorted_.end()) return it->second;
  SortedColumn view;
  if (const auto c = map_->find(column); c != map_->end()) {
    view.reserve(c->second.size());
    for (const auto& [tag, postings] : c->second) {
      // Every tag in the map was made by append_scalar_index_tag.
      if (std::optional<Value> v = value_of_index_tag(tag)) view.push_back({eval::order_key(*v), &postings});
    }
    std::sort(view.begin(), view.end(), [](const SortedEntry& a, const SortedEntry& b) { return a.key < b.key; });
  }
  return sorted_.emplace(std::string(column), std::move(view)).first->second;
}

// ------------------------------------------------------------------ OrderedColIndex

void OrderedColIndex::ensure_built(oxa::store::Tree& tree, std::span<const std::string> columns) {
  if (built_) return;
  map_.clear();
  const auto it = std::find(columns.begin(), columns.end(), column_);
  if (it != columns.end()) {
    try {
      // This fills map_ in place, unlike the other indexes, so a scan that throws partway must
      // have its partial content cleared before the error passes on.
      scan::fill_ordered(tree, std::size_t(it - columns.begin()), map_);
    } catch (...) {
      map_.clear();
      throw;
    }
  }
  built_ = true;
}

void OrderedColIndex::insert_row(const eval::Row& row, RowKey key) {
  if (!built_) return;
  const Value* v = row.get(column_);
  // A Null or missing value gets a bucket under Null's order key, whereas ColIndex leaves it out,
  // so an ordered walk without a lower bound covers those rows too.
  std::vector<RowKey>& bucket = map_[eval::order_key(v ? *v : Value())];
  const auto pos = std::lower_bound(bucket.begin(), bucket.end(), key);
  if (pos == bucket.end() || *pos != key) bucket.insert(pos, key);
}

void OrderedColIndex::remove_row(const eval::Row& row, RowKey key) {
  if (!built_) return;
  const Value* v = row.get(column_);
  const auto it = map_.find(eval::order_key(v ? *v : Value()));
  if (it == map_.end()) return;
  std::vector<RowKey>& bucket = it->second;
  const auto [lo, hi] = std::equal_range(bucket.begin(), bucket.end(), key);
  bucket.erase(lo, hi);
  // Dropping empty buckets means walks meet only buckets with rows.
  if (bucket.empty()) map_.erase(it);
}

void OrderedColIndex::remove_rows(std::span<const std::pair<RowKey, const eval::Row*>> rows) {
  if (!built_) return;
  if (rows.size() < 16) {
    for (const auto& [key, row] : rows) remove_row(*row, key);
    return;
  }
  // Groups the keys by order key so each bucket is filtered in a single pass instead of being
  // shifted once per removed row.
  std::map<OrderingKey, std::vector<RowKey>, std::less<>> gone;
  for (const auto& [key, row] : rows) {
    const Value* v = row->get(column_);
    gone[eval::order_key(v ? *v : Value())].push_back(key);
  }
  std::vector<RowKey> kept;
  for (auto& [order, keys] : gone) {
    const auto it = map_.find(order);
    if (it == map_.end()) continue;
    std::sort(keys.begin(), keys.end());
    kept.clear();
    std::set_difference(it->second.begin(), it->second.end(), keys.begin(), keys.end(), std::back_inserter(kept));
    if (kept.empty())
      map_.erase(it);
    else
      it->second.swap(kept);
  }
}

std::vector<const OrderedColIndex::Bucket*> OrderedColIndex::walk_buckets(
    bool descending, const std::optional<OrderingKey>& lower) const {
  std::vector<const Bucket*> out;
  // The lower bound is inclusive. The pointers refer to buckets inside map_ and become stale when
  // those buckets are removed.
  for (auto it = lower ? map_.lower_bound(*lower) : map_.begin(); it != map_.end(); ++it) out.push_back(&*it);
  if (descending) std::reverse(out.begin(), out.end());
  return out;
}

std::vector<RowKey> OrderedColIndex::candidates_desc(std::size_t k, const std::optional<std::string>& lower) const {
  const auto first = lower ? map_.lower_bound(eval::order_key(Value::text(*lower))) : map_.begin();
  std::vector<RowKey> out;
  for (auto it = map_.end(); it != first;) {
    --it;
    out.insert(out.end(), it->second.begin(), it->second.end());
    // Stops only between buckets, so rows tied at the cut all come back and the result may exceed
    // k. With "c" {5}, "b" {2,9}, "a" {1} and k = 2, the result is 5, 2, 9. Keys within a bucket
    // stay ascending.
    if (out.size() >= k) break;
  }
  return out;
}

void OrderedColIndex::clear() {
  map_.clear();
  built_ = false;
}

// ------------------------------------------------------------------ ConflictIndex

std::size_t KeysetHash::operator()(const std::vector<std::string>& keyset) const noexcept {
  std::size_t h = keyset.size();
  // Multiplying before mixing in each name makes the hash depend on column order, in line with
  // vector equality: {a,b} and {b,a} are separate keysets. Unsigned overflow simply wraps.
  for (const std::string& s : keyset) h = h * 1000003u ^ std::hash<std::string>{}(s);
  return h;
}

void ConflictIndex::ensure_built(oxa::store::Tree& tree, const std::vector<std::string>& keyset,
                                 std::span<const std::string> columns) {
  KeysetMap& entry = keysets_[keyset];
  if (entry.built) return;
  // Entries gathered before (by a failed build or by inserts into an unbuilt
  // entry) are not trusted: the build starts from nothing.
  entry.owners.clear();
  try {
    entry.owners = scan::build_keyset_owners(tree, keyset.size(), index_column_positions(keyset, columns));
  } catch (...) {
    entry.owners.clear();
    throw;
  }
  entry.built = true;
}

bool ConflictIndex::built_for(const std::vector<std::string>& keyset) const {
  // Uses find so that asking about a keyset does not create an entry for it.
  const auto it = keysets_.find(keyset);
  return it != keysets_.end() && it->second.built;
}

std::optional<RowKey> ConflictIndex::lookup(const std::vector<std::string>& keyset, std::string_view key) const {
  const auto it = keysets_.find(keyset);
  // An unknown keyset and a key without an owner both give nullopt; built_for tells whether the
  // answer covers the whole table.
  if (it == keysets_.end()) return std::nullopt;
  const auto o = it->second.owners.find(key);
  if (o == it->second.owners.end()) return std::nullopt;
  return o->second;
}

std::optional<RowKey> ConflictIndex::insert(const std::vector<std::string>& keyset, std::string key,
                                            RowKey row_key) {
  KeysetMap& entry = keysets_[keyset];
  // The newest row takes over the key, and the earlier owner is returned, even when it is the same
  // row. An unbuilt keyset accepts entries too, but ensure_built discards them before its scan.
  const auto [it, fresh] = entry.owners.try_emplace(std::move(key), row_key);
  if (fresh) return std::nullopt;
  const RowKey previous = it->second;
  it->second = row_key;
  return previous;
}

void ConflictIndex::remove(const std::vector<std::string>& keyset, std::string_view key) {
  const auto it = keysets_.find(keyset);
  if (it == keysets_.end()) return;
  const auto o = it->second.owners.find(key);
  // Only the owner is erased; the keyset keeps its entry and built state even when no owners
  // remain.
  if (o != it->second.owners.end()) it->second.owners.erase(o);
}

}  // namespace oxa::engine::exec
