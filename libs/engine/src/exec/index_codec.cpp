#include "oxa/engine/exec/index_codec.hpp"

#include <algorithm>
#include <deque>
#include <functional>
#include <iterator>

#include "oxa/base/mutex.hpp"

namespace oxa::engine::exec {

using cbor::Bytes;
using cbor::Reader;

namespace {

using cbor::read_struct;
using cbor::refuse;

// Room reserved ahead from a declared count: enough for real lists in one
// step, while a count that lies costs little before the input runs out.
constexpr std::uint64_t kReserveCap = std::uint64_t(1) << 16;

std::vector<RowKey> read_row_keys(Reader& in) {
  std::vector<RowKey> keys;
  Reader::Container c = in.enter_array();
  if (!c.indefinite) keys.reserve(std::size_t(std::min(c.remaining, kReserveCap)));
  while (in.more(c)) keys.push_back(in.read_int());
  return keys;
}

// Whether a posting list holds some key twice. Lists are written in the
// order rows were entered, which is mostly ascending: that case needs no
// sorted copy.
bool repeats_a_key(const std::vector<RowKey>& keys) {
  if (keys.size() < 2) return false;
  if (std::adjacent_find(keys.begin(), keys.end(), std::greater_equal<>()) == keys.end()) return false;
  std::vector<RowKey> sorted = keys;
  std::sort(sorted.begin(), sorted.end());
  return std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
}

void write_row_keys(Bytes& out, std::span<const RowKey> keys) {
  cbor::write_array_head(out, keys.size());
  for (RowKey k : keys) cbor::write_int(out, k);
}

// The value class each variant belongs to.
std::uint8_t class_of(const eval::SortKey& key) {
  switch (key.kind()) {
    case eval::SortKey::Kind::Null: return eval::kClassNull;
    case eval::SortKey::Kind::Int:
    case eval::SortKey::Kind::Float: return eval::kClassNumber;
    case eval::SortKey::Kind::Text: return eval::kClassText;
    case eval::SortKey::Kind::Blob: return eval::kClassBlob;
  }
  return eval::kClassNull;
}

}  // namespace

void encode_sort_key(const eval::SortKey& key, Bytes& out) {
  using K = eval::SortKey::Kind;
  if (key.kind() == K::Null) {
    cbor::write_text(out, "Null");
    return;
  }
  cbor::write_map_head(out, 1);
  switch (key.kind()) {
    case K::Int:
      cbor::write_text(out, "Int");
      cbor::write_int(out, key.as_int());
      break;
    case K::Float:
      cbor::write_text(out, "Float");
      cbor::write_float(out, key.as_float());
      break;
    case K::Text:
      cbor::write_text(out, "Text");
      cbor::write_text(out, key.as_text());
      break;
    default:
      cbor::write_text(out, "Blob");
      cbor::write_array_head(out, key.as_blob().size());
      for (std::uint8_t b : key.as_blob()) cbor::write_uint(out, b);
      break;
  }
}

eval::SortKey decode_sort_key(Reader& in) {
  if (in.next_is_text()) {
    if (in.read_text_view() != "Null") refuse("unknown sort key variant");
    return eval::SortKey::null();
  }
  Reader::Container c = in.enter_map();
  if (!in.more(c)) refuse("sort key map without a variant");
  // Copied: the value read next may overwrite the reader's buffer.
  const std::string name(in.read_key());
  eval::SortKey out;
  if (name == "Int") {
    out = eval::SortKey::of_int(in.read_int());
  } else if (name == "Float") {
    out = eval::SortKey::of_float(in.read_float());
  } else if (name == "Text") {
    out = eval::SortKey::of_text(in.read_text());
  } else if (name == "Blob") {
    Bytes bytes;
    if (in.next_is_byte_string()) {
      bytes = in.read_bytes();
    } else {
      Reader::Container b = in.enter_array();
      while (in.more(b)) {
        const std::uint64_t v = in.read_uint();
        if (v > 255) refuse("blob byte out of range");
        bytes.push_back(std::uint8_t(v));
      }
    }
    out = eval::SortKey::of_blob(std::move(bytes));
  } else {
    refuse("unknown sort key variant");
  }
  if (in.more(c)) refuse("sort key map with more than one pair");
  return out;
}

void encode_id_index(const IdIndex& index, Bytes& out) {
  const IdMap& m = index.map();
  bool complete = !m.non_text;
  for (const auto& [id, rows] : m.ids) {
    if (!rows.others.empty()) complete = false;
  }
  cbor::write_map_head(out, 2);
  cbor::write_text(out, "map");
  if (complete) {
    cbor::write_map_head(out, m.ids.size());
    for (const auto& [id, rows] : m.ids) {
      cbor::write_text(out, id);
      cbor::write_int(out, rows.last);
    }
  } else {
    cbor::write_map_head(out, 0);
  }
  cbor::write_text(out, "built");
  cbor::write_bool(out, complete && index.built());
}

namespace {

// Fills `ids` with (id, key) pairs, a later pair replacing an earlier one
// with the same id. The pairs go in in the order of the buckets they land
// in: a hash table of a million entries filled in arbitrary order waits on
// memory at every insertion (bucket, chain head, neighbour), while in bucket
// order those are the lines just touched.
struct IdPair {
  std::size_t bucket;
  std::string_view id;
  RowKey key;
};

void fill_in_bucket_order(TextMap<IdRows>& ids, std::vector<IdPair>& pairs) {
  ids.reserve(ids.size() + pairs.size());
  const std::size_t buckets = ids.bucket_count();
  const TextHash hash;
  for (IdPair& p : pairs) p.bucket = hash(p.id) % buckets;
  // Stable LSD radix sort on the bucket number, 11 bits a pass: equal ids
  // share a bucket and keep their input order.
  constexpr int kBits = 11;
  constexpr std::size_t kRadix = std::size_t(1) << kBits;
  std::vector<IdPair> scratch(pairs.size());
  for (int shift = 0; shift < 64 && (buckets - 1) >> shift; shift += kBits) {
    std::vector<std::size_t> start(kRadix + 1, 0);
    for (const IdPair& p : pairs) ++start[((p.bucket >> shift) & (kRadix - 1)) + 1];
    for (std::size_t d = 1; d <= kRadix; ++d) start[d] += start[d - 1];
    for (const IdPair& p : pairs) scratch[start[(p.bucket >> shift) & (kRadix - 1)]++] = p;
    pairs.swap(scratch);
  }
  // In bucket order the ids are read from all over the input: ask for each
  // some steps ahead.
  constexpr std::size_t kAhead = 16;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i + kAhead < pairs.size()) __builtin_prefetch(pairs[i + kAhead].id.data());
    const IdPair& p = pairs[i];
    const auto [it, fresh] = ids.try_emplace(std::string(p.id), IdRows{p.key, {}});
    if (!fresh) it->second = IdRows{p.key, {}};
  }
}

// Reads the "map" of an id index into `map`.
void read_id_map(Reader& in, IdMap& map) {
  Reader::Container c = in.enter_map();
  std::vector<IdPair> pairs;
  // A definite count is at most half the bytes left (checked on entry).
  if (!c.indefinite) pairs.reserve(std::size_t(c.remaining));
  // Ids the reader assembled from chunks live in its buffer until the next
  // string: they are kept here (a deque never moves its strings).
  std::deque<std::string> assembled;
  while (in.more(c)) {
    std::string_view id = in.read_text_view();
    if (!in.in_input(id)) id = assembled.emplace_back(id);
    pairs.push_back(IdPair{0, id, in.read_int()});
  }
  fill_in_bucket_order(map.ids, pairs);
}

// Checks the "map" of an id index as read_id_map reads it; the number of
// pairs.
std::size_t check_id_map(Reader& in) {
  Reader::Container c = in.enter_map();
  std::size_t pairs = 0;
  while (in.more(c)) {
    (void)in.read_text_view();
    (void)in.read_int();
    ++pairs;
  }
  return pairs;
}

// The bytes of a checked id "map" item, read into a map at the first get.
// get may run on any thread; mu_ guards map_.
class EncodedIdMap final : public PendingIdMap {
 public:
  explicit EncodedIdMap(Bytes body) : body_(std::move(body)) {}
  std::shared_ptr<IdMap> get() const override {
    oxa::base::MutexLock lock(mu_);
    if (!map_) {
      // Checked in full when the bytes were taken: reading them again can
      // only fail for want of memory.
      auto map = std::make_shared<IdMap>();
      Reader in(body_);
      read_id_map(in, *map);
      map_ = std::move(map);
    }
    return map_;
  }

 private:
  const Bytes body_;
  mutable oxa::base::Mutex mu_;
  mutable std::shared_ptr<IdMap> map_ OXA_GUARDED_BY(mu_);
};

template <bool Pending>
IdIndex decode_id_index_as(Reader& in) {
  auto map = std::make_shared<IdMap>();
  std::shared_ptr<const PendingIdMap> pending;
  bool built = false;
  read_struct<2>(in, {"map", "built"}, 2, [&](std::size_t field) {
    if (field == 1) {
      built = in.read_bool();
      return;
    }
    if constexpr (Pending) {
      const std::size_t from = in.pos();
      if (check_id_map(in) > 0) {
        const cbor::ByteView body = in.slice(from, in.pos());
        pending = std::make_shared<const EncodedIdMap>(Bytes(body.begin(), body.end()));
      }
    } else {
      read_id_map(in, *map);
    }
  });
  IdIndex out;
  if (pending) {
    out.assign_pending(std::move(pending), built);
  } else {
    out.assign(std::move(map), built);
  }
  return out;
}

}  // namespace

IdIndex decode_id_index(Reader& in) { return decode_id_index_as<false>(in); }
IdIndex decode_id_index_pending(Reader& in) { return decode_id_index_as<true>(in); }

void encode_col_index(const ColIndex& index, Bytes& out) {
  const ColMap& m = index.map();
  std::size_t pairs = 0;
  for (const auto& [column, tags] : m) pairs += tags.size();
  cbor::write_map_head(out, 3);
  cbor::write_text(out, "columns");
  cbor::write_array_head(out, index.columns().size());
  for (const std::string& c : index.columns()) cbor::write_text(out, c);
  cbor::write_text(out, "map");
  cbor::write_map_head(out, pairs);
  for (const auto& [column, tags] : m) {
    for (const auto& [tag, keys] : tags) {
      cbor::write_array_head(out, 2);
      cbor::write_text(out, column);
      cbor::write_text(out, tag);
      write_row_keys(out, keys);
    }
  }
  cbor::write_text(out, "built");
  cbor::write_bool(out, index.built());
}

ColIndex decode_col_index(Reader& in) {
  std::vector<std::string> columns;
  auto map = std::make_shared<ColMap>();
  bool built = false;
  read_struct<3>(in, {"columns", "map", "built"}, 3, [&](std::size_t field) {
    if (field == 0) {
      Reader::Container c = in.enter_array();
      while (in.more(c)) columns.push_back(in.read_text());
    } else if (field == 1) {
      Reader::Container c = in.enter_map();
      while (in.more(c)) {
        Reader::Container k = in.enter_array();
        if (!in.more(k)) refuse("posting key is not a pair");
        // Each view is used up before the next string is read: an
        // indefinite-length one lives in the reader's buffer.
        const std::string_view column_view = in.read_text_view();
        auto column = map->find(column_view);
        if (column == map->end()) column = map->try_emplace(std::string(column_view)).first;
        auto& tags = column->second;
        if (!in.more(k)) refuse("posting key is not a pair");
        std::string tag(in.read_text_view());
        if (in.more(k)) refuse("posting key is not a pair");
        std::vector<RowKey> keys = read_row_keys(in);
        if (repeats_a_key(keys)) refuse("posting list repeats a key");
        if (keys.empty()) {
          if (auto t = tags.find(tag); t != tags.end()) tags.erase(t);
        } else {
          tags.insert_or_assign(std::move(tag), std::move(keys));
        }
        if (tags.empty()) map->erase(column);
      }
    } else {
      built = in.read_bool();
    }
  });
  ColIndex out(std::move(columns));
  out.assign(std::move(map), built);
  return out;
}

void encode_ordered_col_index(const OrderedColIndex& index, Bytes& out) {
  cbor::write_map_head(out, 3);
  cbor::write_text(out, "column");
  cbor::write_text(out, index.column());
  cbor::write_text(out, "map");
  cbor::write_map_head(out, index.map().size());
  for (const auto& [key, keys] : index.map()) {
    cbor::write_array_head(out, 2);
    cbor::write_uint(out, key.value_class);
    encode_sort_key(key.key, out);
    write_row_keys(out, keys);
  }
  cbor::write_text(out, "built");
  cbor::write_bool(out, index.built());
}

OrderedColIndex decode_ordered_col_index(Reader& in) {
  std::string column;
  OrderedColIndex::Map map;
  bool built = false;
  read_struct<3>(in, {"column", "map", "built"}, 3, [&](std::size_t field) {
    if (field == 0) {
      column = in.read_text();
    } else if (field == 1) {
      Reader::Container c = in.enter_map();
      while (in.more(c)) {
        Reader::Container k = in.enter_array();
        if (!in.more(k)) refuse("bucket key is not a pair");
        const std::uint64_t cls = in.read_uint();
        if (cls > 255) refuse("value class out of range");
        if (!in.more(k)) refuse("bucket key is not a pair");
        eval::SortKey sk = decode_sort_key(in);
        if (in.more(k)) refuse("bucket key is not a pair");
        if (cls != class_of(sk)) refuse("value class does not match the sort key");
        std::vector<RowKey> keys = read_row_keys(in);
        if (std::adjacent_find(keys.begin(), keys.end(), std::greater_equal<>()) != keys.end()) {
          refuse("bucket keys not strictly ascending");
        }
        OrderingKey key{std::uint8_t(cls), std::move(sk)};
        if (keys.empty()) {
          map.erase(key);
        } else if (map.empty() || map.key_comp()(std::prev(map.end())->first, key)) {
          // Buckets come ascending: each lands at the end without a search.
          map.emplace_hint(map.end(), std::move(key), std::move(keys));
        } else {
          map.insert_or_assign(std::move(key), std::move(keys));
        }
      }
    } else {
      built = in.read_bool();
    }
  });
  OrderedColIndex out(std::move(column));
  out.assign(std::move(map), built);
  return out;
}

}  // namespace oxa::engine::exec
