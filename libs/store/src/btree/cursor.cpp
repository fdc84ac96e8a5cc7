#include "oxa/store/btree/cursor.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "btree/rebalance.hpp"
#include "btree/node_memo.hpp"
#include "btree/overflow.hpp"
#include "btree/split.hpp"
#include "oxa/base/os.hpp"
#include "oxa/store/codec.hpp"
#include "oxa/store/error.hpp"
#include "oxa/text/text.hpp"

namespace oxa::store::btree::cursor {

using error::StoreError;
using page::kMaxInline;

namespace {

// An insert encodes its cell into a buffer kept for the thread's next
// insert rather than a fresh allocation; its destructor is arranged while
// the thread's records are taken.
thread_local Bytes insert_scratch;
const oxa::base::TakenWithThreadRecords insert_scratch_taken(
    []() noexcept { oxa::base::use_thread_local(insert_scratch); });

}  // namespace

std::uint64_t leaf_max_cells() {
  const char* s = std::getenv("VESKA_LEAF_MAX_CELLS");
  if (s == nullptr) return kDefaultLeafCap;
  return oxa::text::parse_uint64(s).value_or(kDefaultLeafCap);
}

WalkBound::WalkBound(PageIo& pager, const char* what)
    : left_(std::uint64_t(pager.read_header_u32(format::kHeaderPageCountOffset))), what_(what) {}

void WalkBound::step(std::uint32_t page_no) {
  if (left_ == 0)
    throw StoreError::integrity(std::string(what_) + ": more pages than the file holds (loop at page " +
                                std::to_string(page_no) + ")");
  --left_;
}

namespace {

std::uint64_t cells_bytes(ByteView pg, std::size_t n, std::size_t skip) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (i == skip) continue;
    page::RawLeafCell c = page::read_leaf_cell_raw(pg, i, kMaxInline);
    sum += page::on_page_cell_size(c.key, c.value_len, kMaxInline);
  }
  return sum;
}

// Follows child 0 (leftmost) or the rightmost child down to a leaf.
std::pair<std::uint32_t, PageRef> descend_edge(PageIo& pager, std::uint32_t root, bool rightmost) {
  WalkBound bound(pager, "descent");
  std::uint32_t cur = root;
  for (;;) {
    bound.step(cur);
    PageRef pg = pager.read_page(cur);
    if (!page::is_interior(pg)) return {cur, std::move(pg)};
    if (rightmost || page::cell_count(pg) == 0) {
      cur = page::get_u32(pg, 8);
    } else {
      cur = memo::interior_ref(pg).children[0];
    }
  }
}

}  // namespace

namespace {

// Where an inline value ends; one running past the usable area is refused.
std::uint64_t inline_value_end(const page::RawLeafCell& cell) {
  const std::uint64_t end = std::uint64_t(cell.payload_offset) + cell.value_len;
  if (end > format::kUsableSize)
    throw StoreError::integrity("leaf cell value spans [" + std::to_string(cell.payload_offset) + ", " +
                                std::to_string(end) + ") past the page");
  return end;
}

}  // namespace

Bytes payload_of(PageIo& pager, ByteView pg, const page::RawLeafCell& cell) {
  if (cell.spilled) {
    const std::uint32_t first = page::read_spilled_pointer(pg, cell.payload_offset);
    return overflow::read_overflow_chain(pager, first, cell.value_len);
  }
  const std::uint64_t end = inline_value_end(cell);
  return Bytes(pg.begin() + cell.payload_offset, pg.begin() + static_cast<std::ptrdiff_t>(end));
}

Bytes Cursor::payload_of(ByteView pg, const page::RawLeafCell& cell) { return cursor::payload_of(pager_, pg, cell); }

Pair read_full_cell(PageIo& pager, ByteView pg, std::size_t index) {
  page::RawLeafCell c = page::read_leaf_cell_raw(pg, index, kMaxInline);
  return {c.key, payload_of(pager, pg, c)};
}

void init_root_leaf(PageIo& pager, std::uint32_t page_no) {
  pager.write_page(page_no, page::write_leaf_from_raw(std::span<const ByteView>(), 0));
}

void write_sibling(PageIo& pager, std::uint32_t page_no, std::uint32_t next_leaf) {
  PageBuilder pg = PageBuilder::copy_of(pager.read_page(page_no).data());
  page::put_u32(pg.data() + 8, next_leaf);
  pager.write_page(page_no, std::move(pg).freeze());
}

std::pair<std::uint32_t, std::size_t> Cursor::move_to(std::int64_t key) {
  PageRef pg;
  return descend(key, pg);
}

std::pair<std::uint32_t, std::size_t> Cursor::descend(std::int64_t key, PageRef& pg) {
  path.clear();
  WalkBound bound(pager_, "descent");
  DescentMemo* memo = memo_ != nullptr && memo_->root == root_ ? memo_ : nullptr;
  if (memo_ != nullptr && memo == nullptr) {
    memo_->root = root_;
    memo_->levels.clear();
  }
  std::uint32_t cur = root_;
  for (std::size_t depth = 0;; ++depth) {
    bound.step(cur);
    pg = pager_.read_page(cur);
    const std::size_t n = page::cell_count(pg);
    if (page::is_interior(pg)) {
      if (memo != nullptr && depth < memo->levels.size()) {
        const DescentMemo::Level& m = memo->levels[depth];
        if (m.page == cur && m.image.data() == pg.data() && (!m.lo || *m.lo <= key) && (!m.hi || key < *m.hi)) {
          path.emplace_back(cur, m.child_index);
          cur = m.child;
          continue;
        }
      }
      // Child index = number of separators <= key, searched on the page.
      std::size_t lo = 0, hi = n;
      while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (page::read_interior_cell(pg, mid).second <= key) lo = mid + 1; else hi = mid;
      }
      path.emplace_back(cur, lo);
      const std::uint32_t child = lo < n ? page::read_interior_cell(pg, lo).first : page::get_u32(pg, 8);
      if (memo != nullptr) {
        if (memo->levels.size() <= depth) memo->levels.resize(depth + 1);
        DescentMemo::Level& m = memo->levels[depth];
        m.page = cur;
        m.image = pg;
        m.child_index = lo;
        m.child = child;
        m.lo = lo > 0 ? std::optional<std::int64_t>(page::read_interior_cell(pg, lo - 1).second) : std::nullopt;
        m.hi = lo < n ? std::optional<std::int64_t>(page::read_interior_cell(pg, lo).second) : std::nullopt;
      }
      cur = child;
      continue;
    }
    if (memo != nullptr && memo->levels.size() > depth) memo->levels.resize(depth);
    // Appends land past the last key: one probe instead of a search.
    if (n > 0 && page::read_leaf_key(pg, n - 1) < key) return {cur, n};
    std::size_t lo = 0, hi = n;
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (page::read_leaf_key(pg, mid) < key) lo = mid + 1; else hi = mid;
    }
    return {cur, lo};
  }
}

std::optional<Bytes> Cursor::get(std::int64_t key) {
  auto [leaf, idx] = move_to(key);
  const PageRef pg = pager_.read_page(leaf);
  if (idx >= page::cell_count(pg)) return std::nullopt;
  page::RawLeafCell c = page::read_leaf_cell_raw(pg, idx, kMaxInline);
  if (c.key != key) return std::nullopt;
  return payload_of(pg, c);
}

std::optional<std::int64_t> Cursor::max_key() {
  auto [leaf, pg] = descend_edge(pager_, root_, true);
  (void)leaf;
  const std::size_t n = page::cell_count(pg);
  if (n == 0) return std::nullopt;
  return page::read_leaf_key(pg, n - 1);
}

std::uint32_t Cursor::leftmost_leaf() { return descend_edge(pager_, root_, false).first; }

bool Cursor::leaf_has_room_for(ByteView pg, std::size_t count, std::size_t replaced, std::int64_t key,
                               std::uint64_t value_len) {
  const std::uint64_t sum = cells_bytes(pg, count, replaced) + page::on_page_cell_size(key, value_len, kMaxInline);
  return page::kHeader + 2 * count + sum <= format::kUsableSize;
}

// The new cell: inline, or spilled to a fresh overflow chain written first.
Bytes Cursor::encode_cell(PageIo& pager, std::int64_t key, ByteView value) {
  return value.size() <= kMaxInline
             ? page::encode_inline_cell(key, value)
             : page::encode_spilled_cell(key, value.size(), overflow::write_overflow_chain(pager, value));
}

PageRef Cursor::rebuild_leaf(PageIo& pager, ByteView pg, std::size_t count, bool replace, std::size_t replaced,
                             std::size_t position, std::int64_t key, ByteView value, std::uint32_t next_leaf) {
  Bytes cell = encode_cell(pager, key, value);
  std::vector<ByteView> cells;
  cells.reserve(count + 1);
  for (std::size_t i = 0; i < count; ++i) {
    if (replace && i == replaced) {
      cells.emplace_back(cell);
      continue;
    }
    if (!replace && i == position) cells.emplace_back(cell);
    cells.push_back(page::raw_leaf_cell_view(pg, i, kMaxInline));
  }
  if (!replace && position >= count) cells.emplace_back(cell);
  return page::write_leaf_from_raw(std::span<const ByteView>(cells), next_leaf);
}

PageRef Cursor::rebuild_leaf_excluding(ByteView pg, std::size_t count, std::size_t excluded, std::uint32_t next_leaf) {
  std::vector<ByteView> cells;
  cells.reserve(count);
  for (std::size_t i = 0; i < count; ++i)
    if (i != excluded) cells.push_back(page::raw_leaf_cell_view(pg, i, kMaxInline));
  return page::write_leaf_from_raw(std::span<const ByteView>(cells), next_leaf);
}

bool Cursor::insert(std::int64_t key, ByteView value) {
  auto [leaf, idx] = move_to(key);
  PageRef pg = pager_.read_page(leaf);
  const std::size_t n = page::cell_count(pg);
  const std::uint64_t new_size = page::on_page_cell_size(key, value.size(), kMaxInline);
  bool replace = false;
  if (idx < n) {
    page::RawLeafCell c = page::read_leaf_cell_raw(pg, idx, kMaxInline);
    if (c.key == key) {
      replace = true;
      if (c.spilled) overflow::free_overflow_chain(pager_, page::read_spilled_pointer(pg, c.payload_offset));
    }
  }
  // One pass over the stored cells serves the fit test (a stored cell's
  // length is its on-page size) and tells whether the leaf is laid out as
  // the packer lays it out; then the new image moves the stored cells in two
  // runs instead of repacking them one by one.
  const page::LeafLayout layout = page::leaf_layout(pg, n, replace ? idx : SIZE_MAX);
  const std::uint64_t sum = layout.kept_bytes;
  const std::uint32_t next = page::get_sibling(pg);
  // The leaf without its old cell, or with the new one: a packed leaf is
  // spliced, any other rebuilt from its cells.
  auto rebuilt = [&](const Bytes* cell) {
    if (layout.packed) return page::leaf_splice(pg, n, idx, replace, cell, layout.canonical);
    std::vector<ByteView> cells;
    cells.reserve(n + 1);
    for (std::size_t i = 0; i < n; ++i) {
      if (i == idx && cell) cells.emplace_back(*cell);
      if (i != idx || !replace) cells.push_back(page::raw_leaf_cell_view(pg, i, kMaxInline));
    }
    if (idx >= n && cell) cells.emplace_back(*cell);
    return page::write_leaf_from_raw(std::span<const ByteView>(cells), next);
  };
  // The leaf with `cell` put in: a leaf already changed in this transaction,
  // laid out by a builder and held by no one else, takes it into its own
  // image (no copy of the page); any other gets a new image. This is the
  // operation's last change, as an edit in place requires.
  auto store_leaf = [&](const Bytes& cell) {
    if (layout.packed && pg.packed_leaf_bytes() != PageBuf::kUnknown) {
      struct Edit {
        std::size_t n, i;
        bool replace;
        const Bytes* cell;
      } edit{n, idx, replace, &cell};
      auto apply = [](PageBuf& image, void* context) {
        const Edit& e = *static_cast<const Edit*>(context);
        page::leaf_splice_in_place(image, e.n, e.i, e.replace, e.cell);
      };
      if (pager_.edit_in_place(leaf, pg, apply, &edit)) return;
    }
    pager_.write_page(leaf, rebuilt(&cell));
  };
  auto encoded = [&]() -> const Bytes& {
    if (value.size() <= kMaxInline) {
      page::encode_inline_cell_into(key, value, insert_scratch);
    } else {
      insert_scratch = encode_cell(pager_, key, value);
    }
    return insert_scratch;
  };
  if (replace) {
    if (page::kHeader + 2 * n + sum + new_size <= format::kUsableSize) {
      store_leaf(encoded());
    } else {
      pager_.write_page(leaf, rebuilt(nullptr));
      split::leaf_split_and_insert(pager_, path, leaf, key, value);
    }
    return false;
  }
  if (page::kHeader + 2 * (n + 1) + sum + new_size <= format::kUsableSize && n < leaf_max_cells()) {
    store_leaf(encoded());
  } else {
    split::leaf_split_and_insert(pager_, path, leaf, key, value);
  }
  return true;
}

bool Cursor::erase(std::int64_t key, bool alone) {
  // The key's cell leaves its leaf (its overflow chain freed), with the
  // leaf's underflow told before the cell goes when the leaf's layout gives
  // its other cells' sizes. The descent searched the leaf's keys already:
  // the key is at its index or absent.
  const auto [leaf, i] = move_to(key);
  PageRef pg = pager_.read_page(leaf);
  const std::size_t n = page::cell_count(pg);
  if (i >= n || page::read_leaf_key(pg, i) != key) return false;
  const page::RawLeafCell c = page::read_leaf_cell_raw(pg, i, kMaxInline);
  if (c.spilled) overflow::free_overflow_chain(pager_, page::read_spilled_pointer(pg, c.payload_offset));
  const page::LeafLayout layout = page::leaf_layout(pg, n, i);
  // The underflow rule on a leaf of `cells` cells whose on-page sizes sum
  // to `bytes`.
  auto underflows = [](std::size_t cells, std::uint64_t bytes) {
    if (cells == 0 || page::kHeader + 2 * cells + bytes < page::kHalfPage) return true;
    const std::uint64_t cap = leaf_max_cells();
    return cap < kDefaultLeafCap && cells < cap / 2;
  };
  // The leaf without the cell: in place when its builder recorded its layout
  // and `in_place` allows, else a new image. Either way the bytes are those
  // of the leaf built from its other cells.
  auto remove = [&](bool in_place) {
    if (in_place && pg.packed_leaf_bytes() != PageBuf::kUnknown) {
      struct Edit {
        std::size_t n, i;
      } edit{n, i};
      auto apply = [](PageBuf& image, void* context) {
        const Edit& e = *static_cast<const Edit*>(context);
        page::leaf_splice_in_place(image, e.n, e.i, true, nullptr);
      };
      PageRef held = pg;
      pg = PageRef();
      if (pager_.edit_in_place(leaf, held, apply, &edit)) return;
      pg = std::move(held);
    }
    pager_.write_page(leaf, page::leaf_splice(pg, n, i, true, nullptr, true, pg.leaf_inline()));
  };
  if (layout.packed && layout.canonical && (path.empty() || !underflows(n - 1, layout.kept_bytes))) {
    // Stored lengths are on-page sizes here, and nothing rebalances: the
    // removal is the erase's last change, made once the root collapse
    // (which reads the root and, for a root with keys or a leaf root,
    // changes nothing) has looked.
    if (!path.empty()) (void)pager_.read_page(leaf);  // where the underflow was judged
    PageRef root_pg = pager_.read_page(root_);
    if (page::is_interior(root_pg) && page::cell_count(root_pg) == 0) {
      remove(pager_.changed_in_operation(leaf));
      rebalance::shrink_root_if_needed(pager_, root_, std::move(root_pg));
      return true;
    }
    root_pg = PageRef();
    remove(alone || pager_.changed_in_operation(leaf));
    return true;
  }
  // A leaf laid out as the packer lays it out loses the cell by moving the
  // cells below it up; any other is rebuilt from its cells.
  if (layout.packed && layout.canonical)
    remove(pager_.changed_in_operation(leaf));
  else if (layout.packed)
    pager_.write_page(leaf, page::leaf_splice(pg, n, i, true, nullptr, false));
  else
    pager_.write_page(leaf, rebuild_leaf_excluding(pg, n, i, page::get_sibling(pg)));
  pg = PageRef();
  if (!path.empty()) {
    bool under;
    {
      const PageRef now = pager_.read_page(leaf);
      const std::size_t left = page::cell_count(now);
      // A leaf whose builder recorded its cells' lengths has them in their
      // shortest form: that sum is the on-page size.
      const std::uint32_t known = now.packed_leaf_bytes();
      under = left == 0 || underflows(left, known != PageBuf::kUnknown ? known : cells_bytes(now, left, SIZE_MAX));
    }
    // The removal wrote the leaf: its image may be changed in place.
    if (under) rebalance::rebalance_leaf(pager_, path, leaf, true);
  }
  rebalance::shrink_root_if_needed(pager_, root_);
  return true;
}

std::vector<Pair> Cursor::full_scan() {
  pager_.note_full_scan();
  std::vector<Pair> out;
  WalkBound bound(pager_, "leaf chain");
  for (std::uint32_t leaf = leftmost_leaf(); leaf != 0;) {
    bound.step(leaf);
    const PageRef pg = pager_.read_page(leaf);
    const std::size_t n = page::cell_count(pg);
    for (std::size_t i = 0; i < n; ++i) {
      page::RawLeafCell c = page::read_leaf_cell_raw(pg, i, kMaxInline);
      out.emplace_back(c.key, payload_of(pg, c));
    }
    leaf = page::get_sibling(pg);
  }
  return out;
}

std::vector<Pair> Cursor::range_scan(std::int64_t lo, std::int64_t hi) {
  std::vector<Pair> out;
  if (hi < lo) return out;
  WalkBound bound(pager_, "leaf chain");
  for (std::uint32_t leaf = move_to(lo).first; leaf != 0;) {
    bound.step(leaf);
    const PageRef pg = pager_.read_page(leaf);
    const std::size_t n = page::cell_count(pg);
    for (std::size_t i = 0; i < n; ++i) {
      page::RawLeafCell c = page::read_leaf_cell_raw(pg, i, kMaxInline);
      if (c.key < lo) continue;
      if (c.key > hi) return out;
      out.emplace_back(c.key, payload_of(pg, c));
    }
    leaf = page::get_sibling(pg);
  }
  return out;
}

std::vector<Pair> Cursor::get_many(std::span<const std::int64_t> keys) {
  std::vector<Pair> out;
  if (keys.empty()) return out;
  const std::size_t N = keys.size();
  std::size_t k = 0;
  std::uint64_t budget = 3 * std::uint64_t(N) + 4;
  std::uint32_t leaf = move_to(keys[0]).first;
  WalkBound bound(pager_, "leaf chain");
  while (k < N && leaf != 0 && budget > 0) {
    bound.step(leaf);
    --budget;
    const PageRef pg = pager_.read_page_scan(leaf);
    const std::size_t n = page::cell_count(pg);
    if (n > 0) {
      const std::int64_t last = page::read_leaf_key(pg, n - 1);
      std::size_t pos = 0;
      while (k < N && keys[k] <= last) {
        const std::int64_t want = keys[k];
        std::size_t lo = pos, hi = n;
        while (lo < hi) {
          const std::size_t mid = lo + (hi - lo) / 2;
          if (page::read_leaf_key(pg, mid) < want) lo = mid + 1; else hi = mid;
        }
        pos = lo;
        if (pos < n) {
          page::RawLeafCell c = page::read_leaf_cell_raw(pg, pos, kMaxInline);
          if (c.key == want) out.emplace_back(want, payload_of(pg, c));
        }
        while (k < N && keys[k] == want) ++k;
      }
    }
    leaf = page::get_sibling(pg);
  }
  while (k < N) {
    const std::int64_t want = keys[k];
    if (auto v = get(want)) out.emplace_back(want, std::move(*v));
    while (k < N && keys[k] == want) ++k;
  }
  return out;
}

// ------------------------------------------------------------------ LeafRewrite

void LeafRewrite::load(PageRef page) {
  clear();
  page_ = std::move(page);
  // A page the chain reaches that is no leaf is left to the insert whole.
  foreign_ = page_[0] != page::kLeaf;
  const std::size_t n = page::cell_count(page_);
  cells_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    Cell c;
    c.raw = page::read_leaf_cell_raw(page_, i, kMaxInline);
    // The checks reading the value makes, so that a damaged cell fails here
    // as a scan fails on it; the chain itself is read with the value.
    std::uint64_t end = 0;
    if (c.raw.spilled) {
      (void)page::read_spilled_pointer(page_, c.raw.payload_offset);
      end = std::uint64_t(c.raw.payload_offset) + 4;
    } else {
      end = inline_value_end(c.raw);
    }
    c.start = static_cast<std::uint32_t>(page::leaf_cell_ptr(page_, i));
    c.length = static_cast<std::uint32_t>(end - c.start);
    used_ += c.length;
    cells_.push_back(c);
  }
}

void LeafRewrite::clear() noexcept {
  page_ = PageRef();
  cells_.clear();
  fresh_.clear();
  used_ = 0;
  changed_ = false;
  foreign_ = false;
}

ByteView LeafRewrite::value(std::size_t i) const {
  const page::RawLeafCell& c = cells_[i].raw;
  return ByteView(page_.data() + c.payload_offset, c.value_len);
}

bool LeafRewrite::replace(std::size_t i, ByteView value) {
  Cell& c = cells_[i];
  if (foreign_ || c.raw.spilled || value.size() > kMaxInline) return false;
  // Cursor::insert's fit test for a replaced cell: every other cell as
  // stored, plus the new cell.
  const std::uint64_t others = used_ - c.length;
  const std::size_t size = page::on_page_cell_size(c.raw.key, value.size(), kMaxInline);
  if (page::kHeader + 2 * cells_.size() + others + size > format::kUsableSize) return false;
  c.fresh = fresh_.size();
  page::append_inline_cell(c.raw.key, value, fresh_);
  c.length = static_cast<std::uint32_t>(size);
  used_ = others + size;
  changed_ = true;
  return true;
}

PageRef LeafRewrite::image() const {
  std::vector<ByteView> cells;
  cells.reserve(cells_.size());
  for (const Cell& c : cells_)
    cells.push_back(c.fresh != kStored ? ByteView(fresh_.data() + c.fresh, c.length)
                                       : ByteView(page_.data() + c.start, c.length));
  return page::write_leaf_from_raw(std::span<const ByteView>(cells), page::get_sibling(page_));
}

}  // namespace oxa::store::btree::cursor
