#include "oxa/engine/exec/index_codec.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <bit>
#include <cstring>
#include <deque>
#include <iterator>
#include <limits>

#include "oxa/base/mutex.hpp"
#include "oxa/engine/error.hpp"
#include "oxa/store/codec.hpp"

namespace oxa::engine::exec::cbor {

namespace {

constexpr std::uint64_t kInt64Max = std::uint64_t(std::numeric_limits<std::int64_t>::max());

void write_head(Bytes& out, std::uint8_t major, std::uint64_t arg) {
  const std::uint8_t m = std::uint8_t(major << 5);
  if (arg < 24) {
    out.push_back(std::uint8_t(m | arg));
    return;
  }
  int n;
  if (arg <= 0xFF) {
    out.push_back(m | 24);
    n = 1;
  } else if (arg <= 0xFFFF) {
    out.push_back(m | 25);
    n = 2;
  } else if (arg <= 0xFFFFFFFFu) {
    out.push_back(m | 26);
    n = 4;
  } else {
    out.push_back(m | 27);
    n = 8;
  }
  for (int i = n - 1; i >= 0; --i) out.push_back(std::uint8_t(arg >> (8 * i)));
}

// Narrows a double's bit pattern to a binary format of `e_bits` exponent and
// `m_bits` mantissa bits when that loses nothing (NaN payloads and signs
// included).
bool narrow(std::uint64_t b, int e_bits, int m_bits, std::uint64_t& out) {
  const std::uint64_t sign = b >> 63;
  const std::uint64_t exp = (b >> 52) & 0x7FF;
  const std::uint64_t mant = b & ((std::uint64_t(1) << 52) - 1);
  const int drop = 52 - m_bits;
  const std::uint64_t low = (std::uint64_t(1) << drop) - 1;
  const std::int64_t bias = (std::int64_t(1) << (e_bits - 1)) - 1;
  const std::uint64_t top = (std::uint64_t(1) << e_bits) - 1;
  const std::uint64_t s = sign << (e_bits + m_bits);
  if (exp == 0x7FF) {
    if (mant & low) return false;
    out = s | (top << m_bits) | (mant >> drop);
    return true;
  }
  if (exp == 0) {
    if (mant != 0) return false;
    out = s;
    return true;
  }
  const std::int64_t e = std::int64_t(exp) - 1023;
  if (e > bias) return false;
  if (e >= 1 - bias) {
    if (mant & low) return false;
    out = s | (std::uint64_t(e + bias) << m_bits) | (mant >> drop);
    return true;
  }
  const std::int64_t shift = drop + (1 - bias - e);
  if (shift > 53) return false;
  const std::uint64_t full = (std::uint64_t(1) << 52) | mant;
  if (full & ((std::uint64_t(1) << shift) - 1)) return false;
  out = s | (full >> shift);
  return true;
}

std::uint64_t widen(std::uint64_t v, int e_bits, int m_bits) {
  const std::uint64_t sign = (v >> (e_bits + m_bits)) & 1;
  const std::uint64_t exp = (v >> m_bits) & ((std::uint64_t(1) << e_bits) - 1);
  std::uint64_t mant = v & ((std::uint64_t(1) << m_bits) - 1);
  const int drop = 52 - m_bits;
  const std::int64_t bias = (std::int64_t(1) << (e_bits - 1)) - 1;
  const std::uint64_t top = (std::uint64_t(1) << e_bits) - 1;
  const std::uint64_t s = sign << 63;
  if (exp == top) return s | (std::uint64_t(0x7FF) << 52) | (mant << drop);
  if (exp == 0) {
    if (mant == 0) return s;
    // Subnormal: mant * 2^(1 - bias - m_bits), normalised for the double.
    const int p = 63 - std::countl_zero(mant);
    const std::int64_t e = p + (1 - bias - m_bits);
    mant = (mant << (52 - p)) & ((std::uint64_t(1) << 52) - 1);
    return s | (std::uint64_t(e + 1023) << 52) | mant;
  }
  return s | (std::uint64_t(std::int64_t(exp) - bias + 1023) << 52) | (mant << drop);
}

}  // namespace

bool double_to_half(std::uint64_t bits, std::uint16_t& out) {
  std::uint64_t v;
  if (!narrow(bits, 5, 10, v)) return false;
  out = std::uint16_t(v);
  return true;
}

bool double_to_single(std::uint64_t bits, std::uint32_t& out) {
  std::uint64_t v;
  if (!narrow(bits, 8, 23, v)) return false;
  out = std::uint32_t(v);
  return true;
}

std::uint64_t half_to_double(std::uint16_t h) { return widen(h, 5, 10); }
std::uint64_t single_to_double(std::uint32_t s) { return widen(s, 8, 23); }

void write_uint(Bytes& out, std::uint64_t v) { write_head(out, 0, v); }

void write_int(Bytes& out, std::int64_t v) {
  if (v >= 0) {
    write_head(out, 0, std::uint64_t(v));
  } else {
    write_head(out, 1, ~std::uint64_t(v));  // -1 - v without overflow
  }
}

void write_text(Bytes& out, std::string_view s) {
  write_head(out, 3, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

void write_bool(Bytes& out, bool v) { out.push_back(v ? 0xF5 : 0xF4); }

void write_float(Bytes& out, double v) {
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(v);
  std::uint16_t h;
  std::uint32_t s;
  if (double_to_half(bits, h)) {
    out.push_back(0xF9);
    out.push_back(std::uint8_t(h >> 8));
    out.push_back(std::uint8_t(h));
  } else if (double_to_single(bits, s)) {
    out.push_back(0xFA);
    for (int i = 3; i >= 0; --i) out.push_back(std::uint8_t(s >> (8 * i)));
  } else {
    out.push_back(0xFB);
    for (int i = 7; i >= 0; --i) out.push_back(std::uint8_t(bits >> (8 * i)));
  }
}

void write_array_head(Bytes& out, std::uint64_t count) { write_head(out, 4, count); }
void write_map_head(Bytes& out, std::uint64_t pairs) { write_head(out, 5, pairs); }

// ------------------------------------------------------------------ reader

void Reader::fail(std::string_view what) const {
  throw error::EngineError::operational("cbor: " + std::string(what) + " at byte " + std::to_string(pos_));
}

std::uint8_t Reader::byte() {
  if (pos_ >= in_.size()) fail("input ends inside an item");
  return in_[pos_++];
}

Reader::Head Reader::head() {
  const std::uint8_t ib = byte();
  Head h{std::uint8_t(ib >> 5), std::uint8_t(ib & 31), 0, false};
  if (h.info < 24) {
    h.arg = h.info;
  } else if (h.info <= 27) {
    const int n = 1 << (h.info - 24);
    if (in_.size() - pos_ < std::size_t(n)) fail("input ends inside an item");
    for (int i = 0; i < n; ++i) h.arg = (h.arg << 8) | in_[pos_++];
  } else if (h.info == 31 && h.major >= 2 && h.major <= 5) {
    h.indefinite = true;
  } else if (h.info == 31 && h.major == 7) {
    fail("unexpected break");
  } else {
    fail("malformed initial byte");
  }
  return h;
}

std::uint8_t Reader::peek_major() {
  skip_tags();
  if (pos_ >= in_.size()) fail("input ends before an item");
  return in_[pos_] >> 5;
}

void Reader::skip_tags() {
  while (pos_ < in_.size() && (in_[pos_] >> 5) == 6) (void)head();
}

void Reader::descend() {
  if (++depth_ > kMaxDepth) fail("nesting too deep");
}

std::int64_t Reader::read_int() {
  // Posting lists are millions of untagged integers: read those here, and
  // leave tags, other types and short input to the general path below.
  if (pos_ < in_.size()) {
    const std::uint8_t ib = in_[pos_];
    const std::uint8_t major = ib >> 5, info = ib & 31;
    if (major <= 1 && info <= 27) {
      const std::size_t n = info < 24 ? 0 : std::size_t(1) << (info - 24);
      if (in_.size() - pos_ - 1 >= n) {
        std::uint64_t arg = info < 24 ? info : 0;
        for (std::size_t i = 1; i <= n; ++i) arg = (arg << 8) | in_[pos_ + i];
        pos_ += 1 + n;
        if (arg > kInt64Max) fail("integer out of range");
        return major == 0 ? std::int64_t(arg) : -1 - std::int64_t(arg);
      }
    }
  }
  skip_tags();
  const Head h = head();
  if (h.major != 0 && h.major != 1) fail("expected an integer");
  if (h.arg > kInt64Max) fail("integer out of range");
  return h.major == 0 ? std::int64_t(h.arg) : -1 - std::int64_t(h.arg);
}

std::uint64_t Reader::read_uint() {
  skip_tags();
  const Head h = head();
  if (h.major != 0) fail("expected an unsigned integer");
  return h.arg;
}

bool Reader::read_bool() {
  skip_tags();
  const Head h = head();
  if (h.major != 7 || (h.info != 20 && h.info != 21)) fail("expected a boolean");
  return h.info == 21;
}

double Reader::read_float() {
  skip_tags();
  const Head h = head();
  if (h.major != 7 || h.info < 25 || h.info > 27) fail("expected a float");
  if (h.info == 25) return std::bit_cast<double>(half_to_double(std::uint16_t(h.arg)));
  if (h.info == 26) return std::bit_cast<double>(single_to_double(std::uint32_t(h.arg)));
  return std::bit_cast<double>(h.arg);
}

std::string_view Reader::read_string(std::uint8_t major, std::size_t limit) {
  const Head h = head();
  if (h.major != major) fail(major == 3 ? "expected a text string" : "expected a byte string");
  std::string_view out;
  if (!h.indefinite) {
    if (h.arg > in_.size() - pos_) fail("string runs past the input");
    if (h.arg > limit) fail("byte-string key too long");
    out = std::string_view(reinterpret_cast<const char*>(in_.data() + pos_), std::size_t(h.arg));
    pos_ += std::size_t(h.arg);
  } else {
    joined_.clear();
    for (;;) {
      if (pos_ >= in_.size()) fail("input ends inside a string");
      if (in_[pos_] == 0xFF) {
        ++pos_;
        break;
      }
      const Head c = head();
      if (c.major != major || c.indefinite) fail("bad chunk in an indefinite string");
      if (c.arg > in_.size() - pos_) fail("string runs past the input");
      if (c.arg > limit - joined_.size()) fail("byte-string key too long");
      joined_.append(reinterpret_cast<const char*>(in_.data() + pos_), std::size_t(c.arg));
      pos_ += std::size_t(c.arg);
    }
    out = joined_;
  }
  if (major == 3 && !oxa::store::codec::is_valid_utf8(reinterpret_cast<const std::uint8_t*>(out.data()), out.size())) {
    fail("text string is not valid UTF-8");
  }
  return out;
}

std::string Reader::read_text() { return std::string(read_text_view()); }

std::string_view Reader::read_text_view() {
  skip_tags();
  return read_string(3, std::numeric_limits<std::size_t>::max());
}

cbor::Bytes Reader::read_bytes() {
  skip_tags();
  const std::string_view s = read_string(2, std::numeric_limits<std::size_t>::max());
  return Bytes(s.begin(), s.end());
}

std::string_view Reader::read_key() {
  const std::uint8_t m = peek_major();
  if (m == 3) return read_string(3, std::numeric_limits<std::size_t>::max());
  if (m == 2) return read_string(2, kMaxByteKey);
  fail("expected a text or byte-string key");
}

bool Reader::next_is_text() { return peek_major() == 3; }
bool Reader::next_is_map() { return peek_major() == 5; }
bool Reader::next_is_byte_string() { return peek_major() == 2; }

Reader::Container Reader::enter_array() {
  skip_tags();
  const Head h = head();
  if (h.major != 4) fail("expected an array");
  // Each element takes at least one byte: a count beyond the input is a lie.
  if (!h.indefinite && h.arg > in_.size() - pos_) fail("array runs past the input");
  descend();
  return Container{h.indefinite, h.arg};
}

Reader::Container Reader::enter_map() {
  skip_tags();
  const Head h = head();
  if (h.major != 5) fail("expected a map");
  if (!h.indefinite && h.arg > (in_.size() - pos_) / 2) fail("map runs past the input");
  descend();
  return Container{h.indefinite, h.arg};
}

bool Reader::more(Container& c) {
  if (c.indefinite) {
    if (pos_ >= in_.size()) fail("input ends inside a container");
    if (in_[pos_] != 0xFF) return true;
    ++pos_;
  } else if (c.remaining > 0) {
    --c.remaining;
    return true;
  }
  --depth_;
  return false;
}

void Reader::skip() { skip_item(); }

void Reader::skip_item() {
  skip_tags();
  const Head h = head();
  switch (h.major) {
    case 0:
    case 1: return;
    case 2:
    case 3: {
      auto body = [&](std::uint64_t n) {
        if (n > in_.size() - pos_) fail("string runs past the input");
        pos_ += std::size_t(n);
      };
      if (!h.indefinite) {
        body(h.arg);
        return;
      }
      for (;;) {
        if (pos_ >= in_.size()) fail("input ends inside a string");
        if (in_[pos_] == 0xFF) {
          ++pos_;
          return;
        }
        const Head c = head();
        if (c.major != h.major || c.indefinite) fail("bad chunk in an indefinite string");
        body(c.arg);
      }
    }
    case 4:
    case 5: {
      if (!h.indefinite && h.arg > in_.size() - pos_) fail("container runs past the input");
      descend();
      Container c{h.indefinite, h.arg};
      while (more(c)) {
        skip_item();
        if (h.major == 5) skip_item();
      }
      return;
    }
    case 7:
      // Two-byte simple values below 32 are not well-formed.
      if (h.info == 24 && h.arg < 32) fail("malformed simple value");
      return;
  }
  fail("malformed item");
}

[[noreturn]] void refuse(std::string_view what) {
  throw error::EngineError::operational("cbor: " + std::string(what));
}

}  // namespace oxa::engine::exec::cbor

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
