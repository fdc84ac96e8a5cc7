#include "oxa/store/btree/page.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "oxa/store/codec.hpp"
#include "oxa/store/error.hpp"

namespace oxa::store::btree::page {

using error::StoreError;

namespace {

std::string out_of_bounds(std::size_t width, std::size_t offset) {
  return "page read of " + std::to_string(width) + " bytes at " + std::to_string(offset) + " is out of bounds";
}

std::uint16_t get_u16(ByteView b, std::size_t off) { return static_cast<std::uint16_t>((b[off] << 8) | b[off + 1]); }

// codec::decode_varint, inline for a varint that cannot run past the buffer
// (every varint on a page but the last few bytes); the rest, and every
// failure, go through the codec.
inline std::pair<std::uint64_t, std::size_t> varint_at(ByteView b, std::size_t pos) {
  if (pos < b.size() && b.size() - pos >= 9) {
    const std::uint8_t* p = b.data() + pos;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i) {
      const std::uint8_t x = p[i];
      v = (v << 7) | (x & 0x7f);
      if ((x & 0x80) == 0) return {v, i + 1};
    }
    return {(v << 8) | p[8], 9};
  }
  return codec::decode_varint(b, pos);
}

using codec::varint_length;

bool all_zero(const std::uint8_t* p, std::size_t n) {
  static const std::uint8_t zeros[format::kPageSize] = {};
  return n <= format::kPageSize && std::memcmp(p, zeros, n) == 0;
}

// codec::encode_varint_into, written straight to `out` (room for 9 bytes);
// returns the length.
inline std::size_t put_varint(std::uint8_t* out, std::uint64_t value) {
  if (value >= (std::uint64_t{1} << 56)) {
    const std::uint64_t high = value >> 8;
    for (int i = 7; i >= 0; --i) *out++ = static_cast<std::uint8_t>(0x80 | ((high >> (7 * i)) & 0x7f));
    *out = static_cast<std::uint8_t>(value & 0xff);
    return 9;
  }
  const std::size_t n = varint_length(value);
  for (std::size_t i = n; i-- > 0;) {
    std::uint8_t b = static_cast<std::uint8_t>((value >> (7 * i)) & 0x7f);
    if (i != 0) b |= 0x80;
    *out++ = b;
  }
  return n;
}

// Writes the header of a page whose pointer array ends at `floor` and whose
// cells start at `content`, zeroes the reserved header bytes, the gap and the
// trailer, and freezes the image. Every interior builder lays its node out
// as write_interior_node does (the edits are only given such nodes), and the
// image says so.
PageRef finish(PageBuilder img, std::uint8_t type, std::size_t n, std::size_t floor, std::size_t content,
               std::uint32_t tail) {
  std::uint8_t* out = img.data();
  std::memset(out, 0, kHeader);
  std::memset(out + floor, 0, content - floor);
  std::memset(out + format::kUsableSize, 0, format::kPageSize - format::kUsableSize);
  out[0] = type;
  put_u16(out + 3, static_cast<std::uint16_t>(n));
  put_u16(out + 5, static_cast<std::uint16_t>(content));
  put_u32(out + 8, tail);
  if (type == kInterior) img.set_interior_as_written();
  return std::move(img).freeze();
}

// A varint read only from [p, end): false when it does not end there.
inline bool bounded_varint(const std::uint8_t*& p, const std::uint8_t* end, std::uint64_t& v) {
  v = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    if (p == end) return false;
    const std::uint8_t x = *p++;
    v = (v << 7) | (x & 0x7f);
    if ((x & 0x80) == 0) return true;
  }
  if (p == end) return false;
  v = (v << 8) | *p++;
  return true;
}

// Whether [c, c + len) is exactly one leaf cell with both varints in their
// shortest form: what encode_inline_cell / encode_spilled_cell make.
bool canonical_leaf_cell(const std::uint8_t* c, std::size_t len) {
  const std::uint8_t* p = c;
  const std::uint8_t* end = c + len;
  std::uint64_t key = 0, vlen = 0;
  if (!bounded_varint(p, end, key) || static_cast<std::size_t>(p - c) != varint_length(key)) return false;
  const std::uint8_t* at = p;
  if (!bounded_varint(p, end, vlen) || static_cast<std::size_t>(p - at) != varint_length(vlen)) return false;
  return static_cast<std::uint64_t>(end - p) == (vlen > kMaxInline ? 4 : vlen);
}

// Whether the stored cell [c, c + len) keeps its value inline. A spilled
// cell is two varints and a page number, 22 bytes at most, so a longer one
// is inline; a shorter one's varints are inside it, and a value length past
// the inline limit takes at least two bytes (with three or more it is at
// least 16384).
bool inline_cell(const std::uint8_t* c, std::size_t len) {
  static_assert(kMaxInline < (1u << 14));
  if (len > 9 + 9 + 4) return true;
  std::size_t k = 0;
  while (k < 8 && k < len && (c[k] & 0x80) != 0) ++k;
  const std::uint8_t* p = c + k + 1;
  if (k + 1 >= len || (p[0] & 0x80) == 0) return true;
  if (k + 2 >= len || (p[1] & 0x80) != 0) return false;
  return ((std::size_t{p[0]} & 0x7f) << 7 | p[1]) <= kMaxInline;
}

// Packs leaf cells downward from the end of the usable area; returns the
// image. Every byte not written here (reserved header bytes, the gap between
// the pointer array and the cells, the trailer) is zero. An image whose cells
// are all in their shortest form says so (PageBuf::packed_leaf_bytes); cells
// known to be (`canonical`) are not checked again.
PageRef pack_leaf(std::span<const ByteView> cells, std::uint32_t tail, bool canonical = false) {
  const std::size_t n = cells.size();
  PageBuilder img = PageBuilder::uninitialized();
  std::uint8_t* out = img.data();
  std::size_t pos = format::kUsableSize;
  const std::size_t floor = kHeader + 2 * n;
  bool shortest = true;
  bool all_inline = true;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* data = cells[i].data();
    const std::size_t len = cells[i].size();
    if (len > pos || pos - len < floor) throw StoreError::integrity("leaf page overflow while packing cells");
    pos -= len;
    std::memcpy(out + pos, data, len);
    put_u16(out + kHeader + 2 * i, static_cast<std::uint16_t>(pos));
    if (shortest && !canonical) shortest = canonical_leaf_cell(data, len);
    if (all_inline) all_inline = inline_cell(data, len);
  }
  if (shortest) {
    img.set_packed_leaf_bytes(static_cast<std::uint32_t>(format::kUsableSize - pos));
    if (all_inline) img.set_leaf_inline();
  }
  return finish(std::move(img), kLeaf, n, floor, pos, tail);
}

}  // namespace

void throw_unknown_page_type(std::uint8_t byte) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02x", byte);
  throw StoreError::integrity(std::string("unknown page-type byte ") + buf);
}

bool is_interior(ByteView page) {
  if (page[0] == kInterior) return true;
  if (page[0] == kLeaf) return false;
  throw_unknown_page_type(page[0]);
}

std::pair<std::uint16_t, std::uint16_t> read_leaf_header(ByteView page) { return {get_u16(page, 3), get_u16(page, 5)}; }

std::uint32_t get_sibling(ByteView page) { return get_u32(page, 8); }

std::size_t leaf_cell_ptr(ByteView page, std::size_t i) {
  if (i > (SIZE_MAX - kHeader) / 2) throw StoreError::integrity("leaf cell index " + std::to_string(i) + " pointer offset overflow");
  const std::size_t slot = kHeader + 2 * i;
  if (slot > page.size() || page.size() - slot < 2) throw StoreError::integrity(out_of_bounds(2, slot));
  const std::size_t p = get_u16(page, slot);
  if (p < kHeader || p > format::kUsableSize - 1)
    throw StoreError::integrity("leaf cell " + std::to_string(i) + " pointer " + std::to_string(p) + " outside usable area");
  return p;
}

namespace {
RawLeafCell cell_at(ByteView page, std::size_t p, std::size_t inline_limit) {
  auto [k, kl] = varint_at(page, p);
  auto [len, ll] = varint_at(page, p + kl);
  return RawLeafCell{static_cast<std::int64_t>(k), len, p + kl + ll, len > inline_limit};
}
}  // namespace

RawLeafCell read_leaf_cell_raw(ByteView page, std::size_t i, std::size_t inline_limit) {
  return cell_at(page, leaf_cell_ptr(page, i), inline_limit);
}

std::int64_t read_leaf_key(ByteView page, std::size_t i) {
  return static_cast<std::int64_t>(varint_at(page, leaf_cell_ptr(page, i)).first);
}

std::uint32_t read_spilled_pointer(ByteView page, std::size_t offset) {
  if (offset > SIZE_MAX - 4 || offset + 4 > page.size()) throw StoreError::integrity(out_of_bounds(4, offset));
  return get_u32(page, offset);
}

ByteView raw_leaf_cell_view(ByteView page, std::size_t i, std::size_t inline_limit) {
  const std::size_t start = leaf_cell_ptr(page, i);
  RawLeafCell c = cell_at(page, start, inline_limit);
  // Wrapping arithmetic: an end before the start is how an absurd length shows.
  const std::uint64_t end = std::uint64_t(c.payload_offset) + (c.spilled ? 4 : c.value_len);
  if (end < start || end > page.size())
    throw StoreError::integrity("leaf cell " + std::to_string(i) + " spans [" + std::to_string(start) + ", " +
                                std::to_string(end) + ") past the page");
  return page.subspan(start, end - start);
}

Bytes raw_leaf_cell_bytes(ByteView page, std::size_t i, std::size_t inline_limit) {
  ByteView v = raw_leaf_cell_view(page, i, inline_limit);
  return Bytes(v.begin(), v.end());
}

std::vector<std::int64_t> read_leaf_keys(ByteView page, std::size_t inline_limit) {
  (void)inline_limit;  // keys come first in a cell; the limit does not change where
  const std::size_t n = cell_count(page);
  std::vector<std::int64_t> keys;
  keys.reserve(n);
  for (std::size_t i = 0; i < n; ++i) keys.push_back(read_leaf_key(page, i));
  return keys;
}

std::size_t on_page_cell_size(std::int64_t key, std::uint64_t value_len, std::size_t inline_limit) {
  return varint_length(static_cast<std::uint64_t>(key)) + varint_length(value_len) +
         (value_len > inline_limit ? 4 : value_len);
}

Bytes encode_inline_cell(std::int64_t key, ByteView value) {
  Bytes out;
  encode_inline_cell_into(key, value, out);
  return out;
}

void encode_inline_cell_into(std::int64_t key, ByteView value, Bytes& out) {
  out.clear();
  out.reserve(18 + value.size());
  append_inline_cell(key, value, out);
}

void append_inline_cell(std::int64_t key, ByteView value, Bytes& out) {
  codec::encode_varint_into(static_cast<std::uint64_t>(key), out);
  codec::encode_varint_into(value.size(), out);
  out.insert(out.end(), value.begin(), value.end());
}

Bytes encode_spilled_cell(std::int64_t key, std::uint64_t value_len, std::uint32_t first_overflow_page) {
  Bytes out;
  out.reserve(22);
  codec::encode_varint_into(static_cast<std::uint64_t>(key), out);
  codec::encode_varint_into(value_len, out);
  std::uint8_t b[4];
  put_u32(b, first_overflow_page);
  out.insert(out.end(), b, b + 4);
  return out;
}

PageRef write_leaf_from_raw(std::span<const ByteView> cells, std::uint32_t next_leaf) {
  return pack_leaf(cells, next_leaf);
}

PageRef write_leaf_from_stored(std::span<const ByteView> cells, std::uint32_t next_leaf) {
  return pack_leaf(cells, next_leaf, true);
}

PageRef write_leaf_from_raw(const std::vector<Bytes>& cells, std::uint32_t next_leaf) {
  std::vector<ByteView> views(cells.begin(), cells.end());
  return write_leaf_from_raw(std::span<const ByteView>(views), next_leaf);
}

LeafLayout leaf_layout(const PageRef& page, std::size_t n, std::size_t skip) {
  const std::uint32_t known = page.packed_leaf_bytes();
  if (known != PageBuf::kUnknown && n == cell_count(page)) {
    // Back to back: a cell ends where the one before it starts.
    std::uint64_t kept = known;
    if (skip < n) kept -= (skip == 0 ? format::kUsableSize : get_u16(page, kHeader + 2 * (skip - 1))) -
                          get_u16(page, kHeader + 2 * skip);
    return {true, true, kept};
  }
  LeafLayout out{};
  out.packed = leaf_cells_packed(page, n, skip, out.kept_bytes, &out.canonical);
  return out;
}

bool leaf_cells_packed(ByteView page, std::size_t n, std::size_t skip, std::uint64_t& kept_bytes, bool* canonical) {
  kept_bytes = 0;
  bool packed = true;
  if (canonical) *canonical = true;
  // Where the next cell must end: the usable end for cell 0, then the start
  // of the cell before; after the skipped cell, wherever the next one ends.
  const std::uint8_t* expect = page.data() + format::kUsableSize;
  for (std::size_t k = 0; k < n; ++k) {
    if (k == skip) {
      expect = nullptr;
      continue;
    }
    const ByteView c = raw_leaf_cell_view(page, k, kMaxInline);
    kept_bytes += c.size();
    if (canonical && *canonical) *canonical = canonical_leaf_cell(c.data(), c.size());
    if (packed && expect != nullptr && c.data() + c.size() != expect) packed = false;
    expect = c.data();
  }
  return packed;
}

PageRef leaf_splice(ByteView page, std::size_t n, std::size_t i, bool remove, const Bytes* cell, bool canonical,
                    bool kept_inline) {
  const std::size_t ins = cell != nullptr ? 1 : 0;
  const std::size_t rem = remove ? 1 : 0;
  if (i > n || i + rem > n) throw StoreError::integrity("leaf splice at " + std::to_string(i) + " of " + std::to_string(n));
  const std::size_t m = n - rem + ins;
  // Cells 0..i-1 lie in [top, usable end); cells i+rem..n-1 in [low, high).
  const std::size_t top = i == 0 ? format::kUsableSize : leaf_cell_ptr(page, i - 1);
  std::size_t low = top, high = top;
  if (i + rem < n) {
    const ByteView first = raw_leaf_cell_view(page, i + rem, kMaxInline);
    high = static_cast<std::size_t>(first.data() + first.size() - page.data());
    low = leaf_cell_ptr(page, n - 1);
  }
  const std::size_t c = ins ? cell->size() : 0;
  const std::size_t floor = kHeader + 2 * m;
  if (c + (high - low) > top || top - c - (high - low) < floor)
    throw StoreError::integrity("leaf page overflow while packing cells");
  const std::size_t new_high = top - c;
  const std::size_t content = new_high - (high - low);

  PageBuilder img = PageBuilder::uninitialized();
  std::uint8_t* out = img.data();
  std::memcpy(out + top, page.data() + top, format::kUsableSize - top);
  std::memcpy(out + kHeader, page.data() + kHeader, 2 * i);
  if (ins) {
    std::memcpy(out + new_high, cell->data(), c);
    put_u16(out + kHeader + 2 * i, static_cast<std::uint16_t>(new_high));
  }
  std::memcpy(out + content, page.data() + low, high - low);
  for (std::size_t k = i + rem; k < n; ++k) {
    const std::size_t p = get_u16(page, kHeader + 2 * k);
    put_u16(out + kHeader + 2 * (k - rem + ins), static_cast<std::uint16_t>(p + new_high - high));
  }
  if (canonical && (!ins || canonical_leaf_cell(cell->data(), c))) {
    img.set_packed_leaf_bytes(static_cast<std::uint32_t>(format::kUsableSize - content));
    if (kept_inline && (!ins || inline_cell(cell->data(), c))) img.set_leaf_inline();
  }
  const std::uint32_t next = get_sibling(page);
  return finish(std::move(img), kLeaf, m, floor, content, next);
}

bool cells_as_stored(const PageRef& page, std::vector<ByteView>& cells, std::vector<std::int64_t>& keys,
                     std::vector<std::uint16_t>* value_at) {
  const std::size_t n = cell_count(page);
  cells.reserve(cells.size() + n);
  keys.reserve(keys.size() + n);
  if (value_at) value_at->reserve(value_at->size() + n);
  if (page.packed_leaf_bytes() != PageBuf::kUnknown) {
    // An image the packer laid out: each cell ends where the one before it
    // starts and both its varints are shortest, so only a spilled value
    // remains to be found. Its pointers are the builder's own (inside the
    // usable area, descending), which leaves room for the inline varint read.
    const std::uint8_t* b = page.data();
    std::size_t end = format::kUsableSize;
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t start = get_u16(page, kHeader + 2 * i);
      const auto [key, kl] = varint_at(page, start);
      const auto [len, ll] = varint_at(page, start + kl);
      if (len > kMaxInline) return false;
      cells.emplace_back(b + start, end - start);
      keys.push_back(static_cast<std::int64_t>(key));
      if (value_at) value_at->push_back(static_cast<std::uint16_t>(kl + ll));
      end = start;
    }
    return true;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const RawLeafCell c = read_leaf_cell_raw(page, i, kMaxInline);
    const std::uint64_t end = std::uint64_t(c.payload_offset) + c.value_len;
    if (c.spilled || end > format::kUsableSize) return false;
    const std::size_t start = leaf_cell_ptr(page, i);
    const std::size_t len = static_cast<std::size_t>(end) - start;
    if (end < start || len != on_page_cell_size(c.key, c.value_len, kMaxInline)) return false;
    cells.emplace_back(page.data() + start, len);
    keys.push_back(c.key);
    if (value_at) value_at->push_back(static_cast<std::uint16_t>(c.payload_offset - start));
  }
  return true;
}

bool recorded_leaf_inline(const PageRef& page, std::uint64_t& first, std::uint64_t& last) {
  if (page.packed_leaf_bytes() == PageBuf::kUnknown) return false;
  if (page.leaf_inline()) {
    // Its builder checked every cell.
    const std::size_t n = cell_count(page);
    first = n == 0 ? 0 : format::kUsableSize - get_u16(page, kHeader);
    last = n == 0 ? 0 : (n == 1 ? format::kUsableSize : get_u16(page, kHeader + 2 * (n - 2))) - get_u16(page, kHeader + 2 * (n - 1));
    return true;
  }
  // The builder's own pointers: inside the usable area and descending, each
  // cell ending where the one before it starts (as cells_as_stored reads
  // them), so only the value lengths are left to look at.
  // A spilled cell is two varints and a page number, 22 bytes at most: a
  // longer cell is inline. A shorter one's varints are inside the cell, so
  // whatever their bytes say is read from the cell; a value length past the
  // inline limit takes at least two bytes, and with three or more it is at
  // least 16384.
  static_assert(kMaxInline < (1u << 14));
  constexpr std::size_t kLongestSpilled = 9 + 9 + 4;
  const std::uint8_t* b = page.data();
  const std::size_t n = cell_count(page);
  std::size_t end = format::kUsableSize;
  first = last = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t start = get_u16(page, kHeader + 2 * i);
    if (end - start > kLongestSpilled) {
      if (i == 0) first = end - start;
      last = end - start;
      end = start;
      continue;
    }
    const std::uint8_t* p = b + start;
    std::size_t k = 0;
    while (k < 8 && (p[k] & 0x80) != 0) ++k;
    p += k + 1;
    if ((p[0] & 0x80) != 0) {
      if ((p[1] & 0x80) != 0) return false;
      if (((std::size_t{p[0]} & 0x7f) << 7 | p[1]) > kMaxInline) return false;
    }
    if (i == 0) first = end - start;
    last = end - start;
    end = start;
  }
  return true;
}

void leaf_splice_in_place(PageBuf& image, std::size_t n, std::size_t i, bool remove, const Bytes* cell) noexcept {
  std::uint8_t* out = image.bytes;
  const ByteView page(out, format::kPageSize);
  const std::size_t ins = cell != nullptr ? 1 : 0;
  const std::size_t rem = remove ? 1 : 0;
  const std::size_t m = n - rem + ins;
  // Packed: cells 0..i-1 lie in [top, usable end), the removed cell in
  // [mid, top), the cells after it in [content, mid). Those move by the
  // difference of the two cells' lengths and the new cell takes
  // [top - c, top); the pointer array gains or loses a slot. What they
  // leave behind is cleared, and what they take was free space, which is
  // zero: every byte ends as leaf_splice leaves it.
  const std::size_t top = i == 0 ? format::kUsableSize : get_u16(page, kHeader + 2 * (i - 1));
  const std::size_t mid = rem ? get_u16(page, kHeader + 2 * i) : top;
  const std::size_t content = get_u16(page, 5);
  const std::size_t c = ins ? cell->size() : 0;
  const std::size_t new_mid = top - c;
  const std::size_t new_content = content + new_mid - mid;  // mid - content bytes end at new_mid
  std::memmove(out + new_content, out + content, mid - content);
  if (new_content > content) std::memset(out + content, 0, new_content - content);
  if (ins) std::memcpy(out + new_mid, cell->data(), c);
  // The pointers after i, shifted by a slot when the count changes, each
  // less the move; walked so that no slot is overwritten before it is read.
  auto moved = [&](std::size_t k) {
    return static_cast<std::uint16_t>(get_u16(page, kHeader + 2 * k) + new_mid - mid);
  };
  if (ins >= rem) {
    for (std::size_t k = n; k-- > i + rem;) put_u16(out + kHeader + 2 * (k - rem + ins), moved(k));
  } else {
    for (std::size_t k = i + rem; k < n; ++k) put_u16(out + kHeader + 2 * (k - rem + ins), moved(k));
    std::memset(out + kHeader + 2 * m, 0, 2);
  }
  if (ins) put_u16(out + kHeader + 2 * i, static_cast<std::uint16_t>(new_mid));
  put_u16(out + 3, static_cast<std::uint16_t>(m));
  put_u16(out + 5, static_cast<std::uint16_t>(new_content));
  image.packed_leaf_bytes = !ins || canonical_leaf_cell(cell->data(), c)
                                ? static_cast<std::uint32_t>(format::kUsableSize - new_content)
                                : PageBuf::kUnknown;
  // A cell going keeps every other inline; one coming must be inline itself.
  image.leaf_inline = image.leaf_inline && image.packed_leaf_bytes != PageBuf::kUnknown &&
                      (!ins || inline_cell(cell->data(), c));
}

std::pair<std::uint32_t, std::int64_t> read_interior_cell(ByteView page, std::size_t i) {
  const std::size_t slot = kHeader + 2 * i;
  if (slot + 2 > page.size()) throw StoreError::integrity(out_of_bounds(2, slot));
  const std::size_t p = get_u16(page, slot);
  if (p < kHeader || p > format::kUsableSize - 4)
    throw StoreError::integrity("interior cell " + std::to_string(i) + " pointer " + std::to_string(p) +
                                " outside usable area");
  if (p + 4 > page.size()) throw StoreError::integrity(out_of_bounds(4, p));
  return {get_u32(page, p), static_cast<std::int64_t>(varint_at(page, p + 4).first)};
}

namespace {

InteriorNode read_interior(ByteView page, bool* as_written) {
  const std::size_t n = cell_count(page);
  InteriorNode node;
  node.keys.reserve(n);
  node.children.reserve(n + 1);
  // Whether every cell sits where write_interior_node would put it, with
  // its key in the shortest encoding.
  bool packed = true;
  std::size_t expect = format::kUsableSize;
  for (std::size_t i = 0; i < n; ++i) {
    // read_interior_cell's checks, with its errors taken from it.
    const std::size_t slot = kHeader + 2 * i;
    std::size_t p = 0;
    if (slot + 2 <= page.size()) p = get_u16(page, slot);
    if (slot + 2 > page.size() || p < kHeader || p > format::kUsableSize - 4 || p + 4 > page.size()) {
      auto [child, key] = read_interior_cell(page, i);  // throws
      node.children.push_back(child);
      node.keys.push_back(key);
      packed = false;
      continue;
    }
    const auto [key, len] = varint_at(page, p + 4);
    node.children.push_back(get_u32(page, p));
    node.keys.push_back(static_cast<std::int64_t>(key));
    if (packed) {
      const std::size_t cell = 4 + len;
      packed = len == varint_length(key) && cell <= expect && p == expect - cell;
      expect -= cell;
    }
  }
  node.children.push_back(get_u32(page, 8));
  if (as_written) {
    const std::size_t floor = kHeader + 2 * n;
    *as_written = packed && page.size() == format::kPageSize && page[0] == kInterior && page[1] == 0 && page[2] == 0 &&
                  page[7] == 0 && get_u16(page, 5) == expect && floor <= expect &&
                  all_zero(page.data() + floor, expect - floor);
  }
  return node;
}

}  // namespace

InteriorNode read_interior_node(ByteView page) { return read_interior(page, nullptr); }

InteriorNode read_interior_node(ByteView page, bool& as_written) { return read_interior(page, &as_written); }

PageRef interior_with_run(ByteView old, std::size_t i, std::span<const std::int64_t> seps,
                          std::span<const std::uint32_t> kids) {
  const std::size_t n = cell_count(old);
  const std::size_t m = seps.size();
  if (m == 0 || kids.size() != m || i > n)
    throw StoreError::integrity("interior run: " + std::to_string(kids.size()) + " children for " +
                                std::to_string(m) + " keys at " + std::to_string(i) + " of " + std::to_string(n));
  auto ptr = [&](std::size_t j) -> std::size_t { return get_u16(old, kHeader + 2 * j); };
  const std::size_t top = i == 0 ? format::kUsableSize : ptr(i - 1);  // cells 0..i-1 lie in [top, usable end)
  const std::size_t bottom = n == 0 ? format::kUsableSize : ptr(n - 1);  // cells i..n-1 lie in [bottom, top)
  std::size_t delta = 0;
  for (std::int64_t k : seps) delta += interior_cell_size(k);
  const std::size_t total = n + m;
  const std::size_t floor = kHeader + 2 * total;
  if (delta > bottom || bottom - delta < floor) throw StoreError::integrity("interior page overflow while packing cells");
  const std::uint32_t child_i = i < n ? get_u32(old, ptr(i)) : get_u32(old, 8);

  PageBuilder img = PageBuilder::uninitialized();
  std::uint8_t* out = img.data();
  std::memcpy(out + top, old.data() + top, format::kUsableSize - top);
  std::memcpy(out + kHeader, old.data() + kHeader, 2 * i);
  std::size_t pos = top;
  for (std::size_t k = 0; k < m; ++k) {
    const std::uint64_t key = static_cast<std::uint64_t>(seps[k]);
    pos -= 4 + varint_length(key);
    put_u32(out + pos, k == 0 ? child_i : kids[k - 1]);
    put_varint(out + pos + 4, key);
    put_u16(out + kHeader + 2 * (i + k), static_cast<std::uint16_t>(pos));
  }
  std::memcpy(out + bottom - delta, old.data() + bottom, top - bottom);
  if (i < n) put_u32(out + ptr(i) - delta, kids[m - 1]);
  for (std::size_t j = i; j < n; ++j) put_u16(out + kHeader + 2 * (j + m), static_cast<std::uint16_t>(ptr(j) - delta));
  const std::size_t content = bottom - delta;
  return finish(std::move(img), kInterior, total, floor, content, i == n ? kids[m - 1] : get_u32(old, 8));
}

InteriorSplit interior_split_with_run(ByteView old, std::size_t i, std::span<const std::int64_t> seps,
                                      std::span<const std::uint32_t> kids, std::uint64_t cap) {
  const std::size_t n = cell_count(old);
  const std::size_t m = seps.size();
  if (m == 0 || kids.size() != m || i > n)
    throw StoreError::integrity("interior run: " + std::to_string(kids.size()) + " children for " +
                                std::to_string(m) + " keys at " + std::to_string(i) + " of " + std::to_string(n));
  constexpr std::size_t U = format::kUsableSize;
  // The node as written: stored cell j lies in [ptr(j), end(j)), back to back.
  auto ptr = [&](std::size_t j) -> std::size_t { return get_u16(old, kHeader + 2 * j); };
  auto end = [&](std::size_t j) -> std::size_t { return j == 0 ? U : ptr(j - 1); };
  const std::uint32_t child_i = i < n ? get_u32(old, ptr(i)) : get_u32(old, 8);
  // Cell c of the node with the run in it: stored cells 0..i-1, the run,
  // then stored cells i..n-1 (the first of which now leads to kids[m - 1]).
  const std::size_t total = n + m;
  auto size_of = [&](std::size_t c) -> std::size_t {
    if (c < i) return end(c) - ptr(c);
    if (c < i + m) return interior_cell_size(seps[c - i]);
    return end(c - m) - ptr(c - m);
  };
  auto key_of = [&](std::size_t c) -> std::int64_t {
    if (c >= i && c < i + m) return seps[c - i];
    return static_cast<std::int64_t>(varint_at(old, ptr(c < i ? c : c - m) + 4).first);
  };
  auto child_of = [&](std::size_t c) -> std::uint32_t {
    if (c == total) return i == n ? kids[m - 1] : get_u32(old, 8);
    if (c < i) return get_u32(old, ptr(c));
    if (c < i + m) return c == i ? child_i : kids[c - i - 1];
    return c - m == i ? kids[m - 1] : get_u32(old, ptr(c - m));
  };

  // A group's last child is the child of the key that moves up after it
  // (the node's last child for the last group).
  InteriorSplit out;
  const std::vector<InteriorGroup> groups = interior_groups(total, cap, size_of, key_of, out.up);

  out.images.reserve(groups.size());
  for (const InteriorGroup& g : groups) {
    PageBuilder img = PageBuilder::uninitialized();
    std::uint8_t* o = img.data();
    const std::size_t floor = kHeader + 2 * g.count;
    std::size_t pos = U;
    auto room = [&](std::size_t len) {
      if (len > pos || pos - len < floor) throw StoreError::integrity("interior page overflow while packing cells");
    };
    // Stored cells [ja, jb), the group's cells from index `at` on: one copy,
    // each pointer moved by the same distance.
    auto stored = [&](std::size_t ja, std::size_t jb, std::size_t at) {
      const std::size_t lo = ptr(jb - 1), len = end(ja) - lo;
      room(len);
      pos -= len;
      std::memcpy(o + pos, old.data() + lo, len);
      for (std::size_t j = ja; j < jb; ++j)
        put_u16(o + kHeader + 2 * (at + j - ja), static_cast<std::uint16_t>(ptr(j) - lo + pos));
      if (ja <= i && i < jb) put_u32(o + ptr(i) - lo + pos, kids[m - 1]);
    };
    const std::size_t e = g.start + g.count;
    std::size_t c = g.start;
    if (c < std::min(e, i)) {
      stored(c, std::min(e, i), 0);
      c = std::min(e, i);
    }
    for (; c < std::min(e, i + m); ++c) {
      const std::uint64_t key = static_cast<std::uint64_t>(seps[c - i]);
      const std::size_t len = 4 + varint_length(key);
      room(len);
      pos -= len;
      put_u32(o + pos, child_of(c));
      put_varint(o + pos + 4, key);
      put_u16(o + kHeader + 2 * (c - g.start), static_cast<std::uint16_t>(pos));
    }
    if (c < e) stored(c - m, e - m, c - g.start);
    out.images.push_back(finish(std::move(img), kInterior, g.count, floor, pos, child_of(e)));
  }
  return out;
}

PageRef interior_without(ByteView old, std::size_t j) {
  const std::size_t n = cell_count(old);
  if (j >= n) throw StoreError::integrity("interior removal of key " + std::to_string(j) + " of " + std::to_string(n));
  auto ptr = [&](std::size_t k) -> std::size_t { return get_u16(old, kHeader + 2 * k); };
  const std::size_t top = j == 0 ? format::kUsableSize : ptr(j - 1);  // cells 0..j-1 lie in [top, usable end)
  const std::size_t at = ptr(j);                                      // cell j in [at, top)
  const std::size_t d = top - at;
  const std::size_t bottom = ptr(n - 1);                              // cells j+1..n-1 in [bottom, at)
  const std::uint32_t child_j = get_u32(old, at);
  const std::size_t m = n - 1;
  const std::size_t floor = kHeader + 2 * m;
  const std::size_t content = bottom + d;

  PageBuilder img = PageBuilder::uninitialized();
  std::uint8_t* out = img.data();
  std::memcpy(out + top, old.data() + top, format::kUsableSize - top);
  std::memcpy(out + kHeader, old.data() + kHeader, 2 * j);
  std::memmove(out + content, old.data() + bottom, at - bottom);
  for (std::size_t k = j + 1; k < n; ++k) put_u16(out + kHeader + 2 * (k - 1), static_cast<std::uint16_t>(ptr(k) + d));
  std::uint32_t rightmost = get_u32(old, 8);
  // Child j takes the place of child j + 1: in the next cell, or as the
  // rightmost child when key j was the last.
  if (j + 1 < n) put_u32(out + ptr(j + 1) + d, child_j);
  else rightmost = child_j;
  return finish(std::move(img), kInterior, m, floor, content, rightmost);
}

PageRef interior_splice(ByteView old, std::size_t i, std::size_t removed, std::span<const std::int64_t> seps,
                        std::span<const std::uint32_t> kids, std::uint32_t rightmost) {
  const std::size_t n = cell_count(old);
  if (kids.size() != seps.size() || i > n || removed > n - i)
    throw StoreError::integrity("interior splice: " + std::to_string(kids.size()) + " children for " +
                                std::to_string(seps.size()) + " keys replacing " + std::to_string(removed) +
                                " at " + std::to_string(i) + " of " + std::to_string(n));
  auto ptr = [&](std::size_t k) -> std::size_t { return get_u16(old, kHeader + 2 * k); };
  const std::size_t top = i == 0 ? format::kUsableSize : ptr(i - 1);        // cells 0..i-1 in [top, usable end)
  const std::size_t low = removed == 0 ? top : ptr(i + removed - 1);       // replaced cells in [low, top)
  const std::size_t bottom = i + removed < n ? ptr(n - 1) : low;          // the cells after in [bottom, low)
  std::size_t added = 0;
  for (std::int64_t k : seps) added += interior_cell_size(k);
  const std::size_t m = n - removed + seps.size();
  const std::size_t floor = kHeader + 2 * m;
  const std::size_t tail = low - bottom;
  if (added > top || top - added < tail || top - added - tail < floor)
    throw StoreError::integrity("interior page overflow while packing cells");
  const std::size_t new_low = top - added;
  const std::size_t content = new_low - tail;

  PageBuilder img = PageBuilder::uninitialized();
  std::uint8_t* out = img.data();
  std::memcpy(out + top, old.data() + top, format::kUsableSize - top);
  std::memcpy(out + kHeader, old.data() + kHeader, 2 * i);
  std::size_t pos = top;
  for (std::size_t k = 0; k < seps.size(); ++k) {
    const std::uint64_t key = static_cast<std::uint64_t>(seps[k]);
    pos -= 4 + varint_length(key);
    put_u32(out + pos, kids[k]);
    put_varint(out + pos + 4, key);
    put_u16(out + kHeader + 2 * (i + k), static_cast<std::uint16_t>(pos));
  }
  std::memcpy(out + content, old.data() + bottom, tail);
  for (std::size_t k = i + removed; k < n; ++k)
    put_u16(out + kHeader + 2 * (k - removed + seps.size()), static_cast<std::uint16_t>(ptr(k) - bottom + content));
  return finish(std::move(img), kInterior, m, floor, content, rightmost);
}

PageRef write_interior_node(std::span<const std::int64_t> keys, std::span<const std::uint32_t> children) {
  if (children.size() != keys.size() + 1)
    throw StoreError::integrity("interior node: " + std::to_string(children.size()) + " children for " +
                                std::to_string(keys.size()) + " keys");
  // pack() for interior cells, with each key's varint written in place.
  const std::size_t n = keys.size();
  PageBuilder img = PageBuilder::uninitialized();
  std::uint8_t* out = img.data();
  std::size_t pos = format::kUsableSize;
  const std::size_t floor = kHeader + 2 * n;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t key = static_cast<std::uint64_t>(keys[i]);
    const std::size_t len = 4 + varint_length(key);
    if (len > pos || pos - len < floor) throw StoreError::integrity("interior page overflow while packing cells");
    pos -= len;
    put_u32(out + pos, children[i]);
    put_varint(out + pos + 4, key);
    put_u16(out + kHeader + 2 * i, static_cast<std::uint16_t>(pos));
  }
  return finish(std::move(img), kInterior, n, floor, pos, children.back());
}

void interior_key_in_place(PageBuf& image, std::size_t at, std::int64_t key) noexcept {
  put_varint(image.bytes + at + 4, static_cast<std::uint64_t>(key));
}

std::size_t interior_cell_size(std::int64_t key) { return 4 + varint_length(static_cast<std::uint64_t>(key)); }

std::size_t interior_used_bytes(std::span<const std::int64_t> keys) {
  std::size_t n = kHeader;
  for (std::int64_t k : keys) n += interior_key_bytes(k);
  return n;
}

std::size_t written_interior_used(ByteView page) {
  // The cells fill the usable area from its end down to the content start.
  return kHeader + 2 * std::size_t{cell_count(page)} + (format::kUsableSize - get_u16(page, 5));
}

bool interior_fits(std::span<const std::int64_t> keys) { return interior_used_bytes(keys) <= format::kUsableSize; }

}  // namespace oxa::store::btree::page
