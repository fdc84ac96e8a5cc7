#include "btree/rebalance.hpp"

#include <algorithm>
#include <string>
#include <tuple>
#include <unordered_set>

#include "btree/node_memo.hpp"
#include "btree/overflow.hpp"
#include "btree/split.hpp"
#include "freelist.hpp"
#include "oxa/base/os.hpp"
#include "oxa/store/codec.hpp"
#include "oxa/store/error.hpp"

namespace oxa::store::btree::rebalance {

using error::StoreError;
using page::kHalfPage;
using format::kUsableSize;
using page::kMaxInline;

namespace {

bool count_mode(std::uint64_t cap) { return cap < cursor::kDefaultLeafCap; }

std::uint64_t sum_of(std::span<const std::uint32_t> sizes) {
  std::uint64_t n = 0;
  for (std::uint32_t z : sizes) n += z;
  return n;
}

// A leaf as the lending rule sees it: its cell count, the sum of its cells'
// on-page sizes and the sizes of its first and last cell.
struct LeafSizes {
  std::size_t n = 0;
  std::uint64_t bytes = 0, first = 0, last = 0;
};

LeafSizes sizes_of_cells(std::span<const std::uint32_t> cells) {
  LeafSizes out;
  out.n = cells.size();
  out.bytes = sum_of(cells);
  if (!cells.empty()) {
    out.first = cells.front();
    out.last = cells.back();
  }
  return out;
}

// May sibling `sib` give one cell away (its first when `first`, else its
// last) to receiver `receiver`?
bool leaf_can_lend(const LeafSizes& sib, bool first, const LeafSizes& receiver) {
  const std::uint64_t cap = cursor::leaf_max_cells();
  const std::size_t n = sib.n;
  const std::uint64_t moved = first ? sib.first : sib.last;
  if (count_mode(cap)) {
    if (n <= std::max<std::uint64_t>(cap / 2, 1)) return false;
  } else {
    if (n < 2) return false;
    if (page::kHeader + 2 * (n - 1) + sib.bytes - moved < kHalfPage) return false;
  }
  return page::kHeader + 2 * (receiver.n + 1) + moved + receiver.bytes <= format::kUsableSize;
}

// Frees every overflow chain of a leaf whose full contents are in hand (a
// leaf without a long value has none, and its page need not be read again).
void free_leaf_chains(PageIo& pager, std::uint32_t leaf, const LeafContents& contents) {
  if (std::none_of(contents.cells.begin(), contents.cells.end(),
                   [](const Pair& c) { return c.second.size() > kMaxInline; }))
    return;
  const PageRef pg = pager.read_page(leaf);
  const std::size_t n = page::cell_count(pg);
  for (std::size_t i = 0; i < n; ++i) {
    page::RawLeafCell c = page::read_leaf_cell_raw(pg, i, kMaxInline);
    if (c.spilled) overflow::free_overflow_chain(pager, page::read_spilled_pointer(pg, c.payload_offset));
  }
}

page::InteriorNode read_node(PageIo& pager, std::uint32_t p) {
  const PageRef pg = pager.read_page(p);
  if (!page::is_interior(pg)) throw StoreError::integrity("interior page " + std::to_string(p) + " is a leaf");
  return memo::interior(pg);
}

// Cell k of an interior image: where it starts.
std::size_t interior_cell_start(const PageRef& pg, std::size_t k) {
  return (std::size_t{pg[page::kHeader + 2 * k]} << 8) | pg[page::kHeader + 2 * k + 1];
}

void write_node(PageIo& pager, std::uint32_t p, const std::vector<std::int64_t>& keys,
                const std::vector<std::uint32_t>& children) {
  pager.write_page(p, memo::write_interior(keys, children));
}

// An interior node with the image it was read from.
struct NodeRef {
  PageRef page;
  page::InteriorNode node;
  bool as_written = false;
};

// The node of an interior image already read, with the image and whether it
// is laid out as written.
NodeRef node_ref(PageRef pg) {
  NodeRef out;
  out.page = std::move(pg);
  out.node = memo::interior(out.page, &out.as_written);
  return out;
}

// Writes `node` (the decoded edit of `from`'s node) to page `p`: an image
// laid out as written gets the cells i..i+removed-1 swapped for the
// (kids, seps) cells by moving the others (interior_splice); any other is
// encoded whole. Either way the bytes are write_interior_node's.
void write_node_spliced(PageIo& pager, std::uint32_t p, const NodeRef& from, const page::InteriorNode& node,
                        std::size_t i, std::size_t removed, std::span<const std::int64_t> seps,
                        std::span<const std::uint32_t> kids) {
  if (!from.as_written) {
    write_node(pager, p, node.keys, node.children);
    return;
  }
  PageRef img = page::interior_splice(from.page, i, removed, seps, kids, node.children.back());
  memo::remember(img, node.keys, node.children);
  pager.write_page(p, std::move(img));
}

// write_interior_or_split of `pn` (read as `from`) with key j changed.
void replace_key_or_split(PageIo& pager, Path above, std::uint32_t parent, const NodeRef& from,
                          page::InteriorNode pn, std::size_t j) {
  if (from.as_written && pn.keys.size() <= cursor::leaf_max_cells() && page::interior_fits(pn.keys)) {
    const std::int64_t key[1] = {pn.keys[j]};
    const std::uint32_t kid[1] = {pn.children[j]};
    write_node_spliced(pager, parent, from, pn, j, 1, key, kid);
    return;
  }
  write_interior_or_split(pager, std::move(above), parent, std::move(pn.keys), std::move(pn.children));
}

template <class V>
void erase_at(V& v, std::size_t i) {
  v.erase(v.begin() + static_cast<std::ptrdiff_t>(i));
}

// An emptied leaf whose parent has no other child cannot borrow or merge at
// its own level. A leaf with cells may stay as it is; an empty one is cut out
// with the chain of lone-child nodes above it, at the lowest ancestor that
// has another child, and the leaf chain is relinked around it.
void drop_lone_leaf(PageIo& pager, Path path, std::uint32_t leaf) {
  const PageRef lp = pager.read_page(leaf);
  if (page::cell_count(lp) != 0) return;
  const std::uint32_t leaf_next = page::get_sibling(lp);
  std::size_t d = path.size();
  page::InteriorNode anc;
  while (d > 0) {
    anc = read_node(pager, path[d - 1].first);
    if (anc.children.size() >= 2) break;
    --d;
  }
  if (d == 0) return;  // a lone-child chain up to the root: the root collapse takes it
  const std::size_t a = d - 1;
  const std::uint32_t a_page = path[a].first;
  const std::size_t c = path[a].second;
  if (c >= anc.children.size() || anc.children[c] != (a + 1 < path.size() ? path[a + 1].first : leaf))
    throw StoreError::integrity("rebalance_leaf: parent child index mismatch");
  // Predecessor leaf: left of the deepest turn at or above the ancestor.
  std::uint32_t pred = 0;
  for (std::size_t e = a + 1; e-- > 0;) {
    if (path[e].second == 0) continue;
    page::InteriorNode n = e == a ? anc : read_node(pager, path[e].first);
    std::uint32_t cur = n.children[path[e].second - 1];
    cursor::WalkBound bound(pager, "descent");
    for (;;) {
      bound.step(cur);
      const PageRef pg = pager.read_page(cur);
      if (!page::is_interior(pg)) break;
      cur = page::get_u32(pg, 8);
    }
    pred = cur;
    break;
  }
  if (pred != 0) cursor::write_sibling(pager, pred, leaf_next);
  erase_at(anc.keys, c > 0 ? c - 1 : 0);
  erase_at(anc.children, c);
  write_node(pager, a_page, anc.keys, anc.children);
  for (std::size_t e = a + 1; e < path.size(); ++e) freelist::free_page(pager, path[e].first);
  freelist::free_page(pager, leaf);
  path.resize(a);
  if (!path.empty() && interior_underflows_node(anc.keys)) check_interior_underflow(pager, std::move(path), a_page);
}

}  // namespace

bool leaf_cells_underflow(std::span<const KeyLen> cells) {
  std::uint64_t n = page::kHeader + 2 * cells.size();
  for (const auto& [k, len] : cells) n += page::on_page_cell_size(k, len, kMaxInline);
  return n < kHalfPage;
}

bool borrow_fits_receiver(std::span<const KeyLen> receiver, std::int64_t key, std::uint64_t value_len) {
  std::uint64_t n = page::kHeader + 2 * (receiver.size() + 1) + page::on_page_cell_size(key, value_len, kMaxInline);
  for (const auto& [k, len] : receiver) n += page::on_page_cell_size(k, len, kMaxInline);
  return n <= format::kUsableSize;
}

namespace {

// Contents of a leaf whose page is in hand, decoded as read_all_full does.
LeafContents contents_of(PageIo& pager, const PageRef& pg) {
  LeafContents out;
  const std::size_t n = page::cell_count(pg);
  out.cells.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.cells.push_back(cursor::read_full_cell(pager, pg, i));
  out.next = page::get_sibling(pg);
  return out;
}

// One leaf as rebalancing reads it. A leaf whose cells are all inline and
// stored in their shortest form is kept as views of its stored cells: every
// page built from them is byte for byte what encoding the decoded values
// again would give, without copying a value out and back. Any other leaf is
// decoded (its overflow chains read) at once, as read_all_full does.
struct Leaf {
  PageRef page;  // holds the bytes `cells` point into
  std::uint32_t next = 0;
  bool raw = false;
  std::vector<ByteView> cells;            // raw: the stored cells
  std::vector<std::int64_t> keys;         // raw: their keys
  std::vector<std::uint16_t> value_at;    // raw: where each value starts in its cell
  LeafContents full;                      // not raw: the decoded cells
  std::vector<std::uint32_t> sizes;       // on-page size of each cell
};

// A leaf whose page is in hand, as rebalancing reads it.
Leaf leaf_of(PageIo& pager, PageRef image) {
  Leaf out;
  out.page = std::move(image);
  const PageRef& pg = out.page;
  out.next = page::get_sibling(pg);
  const bool raw = page::cells_as_stored(pg, out.cells, out.keys, &out.value_at);
  if (raw) {
    out.sizes.reserve(out.cells.size());
    for (const ByteView c : out.cells) out.sizes.push_back(static_cast<std::uint32_t>(c.size()));
  }
  out.raw = raw;
  if (!raw) {
    out.cells.clear();
    out.keys.clear();
    out.value_at.clear();
    out.sizes.clear();
    out.full = contents_of(pager, pg);
    for (const auto& [k, v] : out.full.cells)
      out.sizes.push_back(static_cast<std::uint32_t>(page::on_page_cell_size(k, v.size(), kMaxInline)));
  }
  return out;
}

// The decoded contents of a leaf read by read_leaf (no page is read again).
LeafContents full_of(Leaf& l) {
  if (!l.raw) return std::move(l.full);
  LeafContents out;
  out.next = l.next;
  out.cells.reserve(l.cells.size());
  for (std::size_t i = 0; i < l.cells.size(); ++i) {
    const ByteView v = l.cells[i].subspan(l.value_at[i]);
    out.cells.emplace_back(l.keys[i], Bytes(v.begin(), v.end()));
  }
  return out;
}

// Index of the cut that best balances the two halves by bytes.
std::size_t midpoint_of(std::span<const std::uint32_t> sizes) {
  const std::size_t n = sizes.size();
  if (n < 2) throw StoreError::integrity("redistribute needs at least two cells");
  std::vector<std::uint64_t> prefix(n + 1, 0);
  for (std::size_t i = 0; i < n; ++i) prefix[i + 1] = prefix[i] + sizes[i];
  std::size_t best = 0;
  std::uint64_t best_score = UINT64_MAX;
  for (std::size_t k = 1; k < n; ++k) {
    const std::uint64_t a = page::kHeader + 2 * k + prefix[k];
    const std::uint64_t b = page::kHeader + 2 * (n - k) + prefix[n] - prefix[k];
    if (a > format::kUsableSize || b > format::kUsableSize) continue;
    const std::uint64_t score = std::max(a, b);
    if (score < best_score) {
      best_score = score;
      best = k;
    }
  }
  if (best == 0) throw StoreError::integrity("redistribute: no split keeps both halves within one page");
  return best;
}

// Raw leaves' cells are cells_as_stored's: in their shortest form.
void write_raw(PageIo& pager, std::uint32_t page_no, std::span<const ByteView> cells, std::uint32_t next) {
  pager.write_page(page_no, page::write_leaf_from_stored(cells, next));
}

// One side of a rebalance. A leaf one of the builders laid out (its layout
// recorded) with every cell inline is `quick`: judged from its pointers and
// changed by moving its stored cells, which gives the bytes building it from
// its cells gives. Any other leaf is read as a Leaf at once (its overflow
// chains too), so the pages read are the same either way.
struct Side {
  PageRef page;
  bool quick = false;
  bool has_leaf = false;
  Leaf leaf;
  LeafSizes sizes;
};

Side side_of(PageIo& pager, std::uint32_t page_no) {
  Side s;
  s.page = pager.read_page(page_no);
  if (page::recorded_leaf_inline(s.page, s.sizes.first, s.sizes.last)) {
    s.quick = true;
    s.sizes.n = page::cell_count(s.page);
    s.sizes.bytes = s.page.packed_leaf_bytes();
    return s;
  }
  s.leaf = leaf_of(pager, s.page);
  s.has_leaf = true;
  s.sizes = sizes_of_cells(s.leaf.sizes);
  return s;
}

// The side as a Leaf: a quick side's is made from its page (every cell is
// inline, so no page is read).
Leaf& leaf_of(PageIo& pager, Side& s) {
  if (!s.has_leaf) {
    s.leaf = leaf_of(pager, s.page);
    s.has_leaf = true;
  }
  return s.leaf;
}

// Stored cell k of a quick side: from its pointer to where cell k - 1 starts.
ByteView stored_cell(const Side& s, std::size_t k) {
  const std::size_t start = page::leaf_cell_ptr(s.page, k);
  const std::size_t end = k == 0 ? format::kUsableSize : page::leaf_cell_ptr(s.page, k - 1);
  return ByteView(s.page.data() + start, end - start);
}

// Puts `cell` (stored form, shortest) at position `at` of quick side `s`,
// page `page_no`. When the leaf's present image was written earlier in the
// same operation (`may_edit`), whatever undoes the operation holds the image
// before that, so this one may be changed in place; else a new image is
// written. Either way the bytes are the rebuilt leaf's.
void put_cell(PageIo& pager, std::uint32_t page_no, Side& s, std::size_t at, const Bytes& cell, bool may_edit) {
  if (may_edit || pager.changed_in_operation(page_no)) {
    struct Edit {
      std::size_t n, at;
      const Bytes* cell;
    } edit{s.sizes.n, at, &cell};
    auto apply = [](PageBuf& image, void* context) {
      const Edit& e = *static_cast<const Edit*>(context);
      page::leaf_splice_in_place(image, e.n, e.at, false, e.cell);
    };
    PageRef held = s.page;
    s.page = PageRef();
    if (pager.edit_in_place(page_no, held, apply, &edit)) return;
    s.page = std::move(held);
  }
  pager.write_page(page_no, page::leaf_splice(s.page, s.sizes.n, at, false, &cell, true, true));
}

// Quick sides lose a cell by moving the others: in place when the page was
// written earlier in the operation (see put_cell), else in a new image.
void drop_cell(PageIo& pager, std::uint32_t page_no, Side& s, std::size_t at) {
  if (pager.changed_in_operation(page_no)) {
    struct Edit {
      std::size_t n, at;
    } edit{s.sizes.n, at};
    auto apply = [](PageBuf& image, void* context) {
      const Edit& e = *static_cast<const Edit*>(context);
      page::leaf_splice_in_place(image, e.n, e.at, true, nullptr);
    };
    PageRef held = s.page;
    s.page = PageRef();
    if (pager.edit_in_place(page_no, held, apply, &edit)) return;
    s.page = std::move(held);
  }
  pager.write_page(page_no, page::leaf_splice(s.page, s.sizes.n, at, true, nullptr, true, true));
}

}  // namespace

LeafContents read_all_full(PageIo& pager, std::uint32_t leaf) { return contents_of(pager, pager.read_page(leaf)); }

void write_leaf_cells(PageIo& pager, std::uint32_t page_no, std::span<const Pair> cells, std::uint32_t next) {
  split::write_leaf_group(pager, page_no, cells, next);
}

namespace {
void borrow_right(PageIo& pager, Path above, std::uint32_t leaf, std::uint32_t right, std::uint32_t parent,
                  std::size_t i, LeafContents me, LeafContents r);
void borrow_left(PageIo& pager, Path above, std::uint32_t leaf, std::uint32_t left, std::uint32_t parent,
                 std::size_t i, LeafContents l, LeafContents me);
void merge(PageIo& pager, Path above, std::uint32_t left, std::uint32_t right, std::uint32_t parent, std::size_t s,
           LeafContents l, LeafContents r);
void borrow_right_side(PageIo& pager, Path above, std::uint32_t leaf, std::uint32_t right, std::uint32_t parent,
                       std::size_t i, Side& me, Side& r, bool leaf_written);
void borrow_left_side(PageIo& pager, Path above, std::uint32_t leaf, std::uint32_t left, std::uint32_t parent,
                      std::size_t i, Side& l, Side& me, bool leaf_written);
void merge_sides(PageIo& pager, Path above, std::uint32_t left, std::uint32_t right, std::uint32_t parent,
                 std::size_t s, Side& l, Side& r);

// The same three moves on leaves kept as stored cells (both raw): the pages
// written, freed and their order are those of the decoded moves.
void borrow_right_raw(PageIo& pager, Path above, std::uint32_t leaf, std::uint32_t right, std::uint32_t parent,
                      std::size_t i, Leaf& me, Leaf& r) {
  me.cells.push_back(r.cells.front());
  write_raw(pager, leaf, me.cells, me.next);
  write_raw(pager, right, std::span<const ByteView>(r.cells).subspan(1), r.next);
  update_parent_separator(pager, std::move(above), parent, i, r.keys[1]);
}

void borrow_left_raw(PageIo& pager, Path above, std::uint32_t leaf, std::uint32_t left, std::uint32_t parent,
                     std::size_t i, Leaf& l, Leaf& me) {
  me.cells.insert(me.cells.begin(), l.cells.back());
  const std::int64_t first = l.keys.back();
  l.cells.pop_back();
  write_raw(pager, left, l.cells, l.next);
  write_raw(pager, leaf, me.cells, me.next);
  update_parent_separator(pager, std::move(above), parent, i - 1, first);
}

void merge_raw(PageIo& pager, Path above, std::uint32_t left, std::uint32_t right, std::uint32_t parent,
               std::size_t s, Leaf& l, Leaf& r) {
  std::vector<ByteView> all = std::move(l.cells);
  all.insert(all.end(), r.cells.begin(), r.cells.end());
  std::vector<std::uint32_t> sizes = std::move(l.sizes);
  sizes.insert(sizes.end(), r.sizes.begin(), r.sizes.end());
  if (page::kHeader + 2 * all.size() + sum_of(sizes) <= format::kUsableSize) {
    write_raw(pager, left, all, r.next);
    freelist::free_page(pager, right);
    remove_from_parent(pager, std::move(above), parent, s, s + 1);
    return;
  }
  const std::size_t cut = midpoint_of(sizes);
  const std::span<const ByteView> cells(all);
  write_raw(pager, left, cells.first(cut), right);
  write_raw(pager, right, cells.subspan(cut), r.next);
  const std::size_t left_n = sizes.size() - r.sizes.size();
  update_parent_separator(pager, std::move(above), parent, s,
                          cut < left_n ? l.keys[cut] : r.keys[cut - left_n]);
}

}  // namespace

void rebalance_leaf(PageIo& pager, Path path, std::uint32_t leaf, bool leaf_written) {
  if (path.empty()) return;
  Path full = path;
  const auto [parent, i] = path.back();
  path.pop_back();
  // The parent's children that matter, taken before anything else uses the
  // memo (its reference lasts until then).
  PageRef parent_pg = pager.read_page(parent);
  if (!page::is_interior(parent_pg))
    throw StoreError::integrity("interior page " + std::to_string(parent) + " is a leaf");
  std::size_t n_kids;
  std::uint32_t me_kid, right = 0, left = 0;
  if (parent_pg.interior_as_written()) {
    // Made by an interior builder: the child numbers are read in place.
    const std::size_t n = page::cell_count(parent_pg);
    auto kid = [&](std::size_t k) {
      return k < n ? page::get_u32(parent_pg, interior_cell_start(parent_pg, k)) : page::get_u32(parent_pg, 8);
    };
    n_kids = n + 1;
    me_kid = i < n_kids ? kid(i) : 0;
    if (i + 1 < n_kids) right = kid(i + 1);
    if (i > 0 && i <= n_kids) left = kid(i - 1);
  } else {
    const std::vector<std::uint32_t>& kids = memo::interior_ref(parent_pg).children;
    n_kids = kids.size();
    me_kid = i < n_kids ? kids[i] : 0;
    if (i + 1 < n_kids) right = kids[i + 1];
    if (i > 0 && i <= n_kids) left = kids[i - 1];
  }
  if (i >= n_kids || me_kid != leaf) throw StoreError::integrity("rebalance_leaf: parent child index mismatch");
  parent_pg = PageRef();  // not held, so the moves below may change the parent in place
  const bool has_right = i + 1 < n_kids;
  Side me = side_of(pager, leaf);
  Side r;
  if (has_right) {
    r = side_of(pager, right);
    if (leaf_can_lend(r.sizes, true, me.sizes)) {
      borrow_right_side(pager, std::move(path), leaf, right, parent, i, me, r, leaf_written);
      return;
    }
    if (i == 0) {
      merge_sides(pager, std::move(path), leaf, right, parent, i, me, r);
      return;
    }
  }
  if (!has_right && i == 0) {
    drop_lone_leaf(pager, std::move(full), leaf);
    return;
  }
  Side l = side_of(pager, left);
  if (leaf_can_lend(l.sizes, false, me.sizes)) {
    borrow_left_side(pager, std::move(path), leaf, left, parent, i, l, me, leaf_written);
    return;
  }
  if (has_right) {
    merge_sides(pager, std::move(path), leaf, right, parent, i, me, r);
  } else {
    merge_sides(pager, std::move(path), left, leaf, parent, i - 1, l, me);
  }
}

namespace {

// The one stored cell a move between quick sides carries, in a buffer kept
// for the thread's next move; its destructor is arranged while the thread's
// records are taken.
thread_local Bytes moved_cell;
const oxa::base::TakenWithThreadRecords moved_cell_taken([]() noexcept { oxa::base::use_thread_local(moved_cell); });

// The moves on two sides: quick sides move one stored cell; any other pair
// goes through the Leaf moves, raw or decoded, as before.
void borrow_right_side(PageIo& pager, Path above, std::uint32_t leaf, std::uint32_t right, std::uint32_t parent,
                       std::size_t i, Side& me, Side& r, bool leaf_written) {
  if (me.quick && r.quick) {
    const ByteView lent = stored_cell(r, 0);
    moved_cell.assign(lent.begin(), lent.end());
    const std::int64_t up = page::read_leaf_key(r.page, 1);
    put_cell(pager, leaf, me, me.sizes.n, moved_cell, leaf_written);
    drop_cell(pager, right, r, 0);
    update_parent_separator(pager, std::move(above), parent, i, up);
    return;
  }
  Leaf& lm = leaf_of(pager, me);
  Leaf& lr = leaf_of(pager, r);
  if (lm.raw && lr.raw) borrow_right_raw(pager, std::move(above), leaf, right, parent, i, lm, lr);
  else borrow_right(pager, std::move(above), leaf, right, parent, i, full_of(lm), full_of(lr));
}

void borrow_left_side(PageIo& pager, Path above, std::uint32_t leaf, std::uint32_t left, std::uint32_t parent,
                      std::size_t i, Side& l, Side& me, bool leaf_written) {
  if (l.quick && me.quick) {
    const std::size_t last = l.sizes.n - 1;
    const ByteView lent = stored_cell(l, last);
    moved_cell.assign(lent.begin(), lent.end());
    const std::int64_t up = page::read_leaf_key(l.page, last);
    drop_cell(pager, left, l, last);
    put_cell(pager, leaf, me, 0, moved_cell, leaf_written);
    update_parent_separator(pager, std::move(above), parent, i - 1, up);
    return;
  }
  Leaf& ll = leaf_of(pager, l);
  Leaf& lm = leaf_of(pager, me);
  if (ll.raw && lm.raw) borrow_left_raw(pager, std::move(above), leaf, left, parent, i, ll, lm);
  else borrow_left(pager, std::move(above), leaf, left, parent, i, full_of(ll), full_of(lm));
}

void merge_sides(PageIo& pager, Path above, std::uint32_t left, std::uint32_t right, std::uint32_t parent,
                 std::size_t s, Side& l, Side& r) {
  Leaf& ll = leaf_of(pager, l);
  Leaf& lr = leaf_of(pager, r);
  if (ll.raw && lr.raw) merge_raw(pager, std::move(above), left, right, parent, s, ll, lr);
  else merge(pager, std::move(above), left, right, parent, s, full_of(ll), full_of(lr));
}

}  // namespace

namespace {

void borrow_right(PageIo& pager, Path above, std::uint32_t leaf, std::uint32_t right, std::uint32_t parent,
                  std::size_t i, LeafContents me, LeafContents r) {
  free_leaf_chains(pager, leaf, me);
  free_leaf_chains(pager, right, r);
  me.cells.push_back(r.cells.front());
  std::span<const Pair> rest(r.cells.data() + 1, r.cells.size() - 1);
  write_leaf_cells(pager, leaf, me.cells, me.next);
  write_leaf_cells(pager, right, rest, r.next);
  update_parent_separator(pager, std::move(above), parent, i, rest.front().first);
}

void borrow_left(PageIo& pager, Path above, std::uint32_t leaf, std::uint32_t left, std::uint32_t parent,
                 std::size_t i, LeafContents l, LeafContents me) {
  free_leaf_chains(pager, left, l);
  free_leaf_chains(pager, leaf, me);
  me.cells.insert(me.cells.begin(), l.cells.back());
  l.cells.pop_back();
  write_leaf_cells(pager, left, l.cells, l.next);
  write_leaf_cells(pager, leaf, me.cells, me.next);
  update_parent_separator(pager, std::move(above), parent, i - 1, me.cells.front().first);
}

std::vector<std::uint32_t> sizes_of(std::span<const Pair> cells) {
  std::vector<std::uint32_t> out;
  out.reserve(cells.size());
  for (const auto& [k, v] : cells)
    out.push_back(static_cast<std::uint32_t>(page::on_page_cell_size(k, v.size(), kMaxInline)));
  return out;
}

void merge(PageIo& pager, Path above, std::uint32_t left, std::uint32_t right, std::uint32_t parent, std::size_t s,
           LeafContents l, LeafContents r) {
  free_leaf_chains(pager, left, l);
  free_leaf_chains(pager, right, r);
  std::vector<Pair> all = std::move(l.cells);
  all.insert(all.end(), std::make_move_iterator(r.cells.begin()), std::make_move_iterator(r.cells.end()));
  const std::vector<std::uint32_t> sizes = sizes_of(all);
  if (page::kHeader + 2 * all.size() + sum_of(sizes) <= format::kUsableSize) {
    write_leaf_cells(pager, left, all, r.next);
    freelist::free_page(pager, right);
    remove_from_parent(pager, std::move(above), parent, s, s + 1);
    return;
  }
  auto [lo, hi] = byte_midpoint_split(all);
  write_leaf_cells(pager, left, lo, right);
  write_leaf_cells(pager, right, hi, r.next);
  update_parent_separator(pager, std::move(above), parent, s, hi.front().first);
}

}  // namespace

void borrow_from_right_leaf(PageIo& pager, Path above, std::uint32_t leaf, std::uint32_t right, std::uint32_t parent,
                            std::size_t i) {
  LeafContents me = read_all_full(pager, leaf);
  LeafContents r = read_all_full(pager, right);
  borrow_right(pager, std::move(above), leaf, right, parent, i, std::move(me), std::move(r));
}

void borrow_from_left_leaf(PageIo& pager, Path above, std::uint32_t leaf, std::uint32_t left, std::uint32_t parent,
                           std::size_t i) {
  LeafContents l = read_all_full(pager, left);
  LeafContents me = read_all_full(pager, leaf);
  borrow_left(pager, std::move(above), leaf, left, parent, i, std::move(l), std::move(me));
}

void merge_leaves(PageIo& pager, Path above, std::uint32_t left, std::uint32_t right, std::uint32_t parent,
                  std::size_t s) {
  LeafContents l = read_all_full(pager, left);
  LeafContents r = read_all_full(pager, right);
  merge(pager, std::move(above), left, right, parent, s, std::move(l), std::move(r));
}

std::pair<std::vector<Pair>, std::vector<Pair>> byte_midpoint_split(std::span<const Pair> cells) {
  if (cells.size() < 2) throw StoreError::integrity("redistribute needs at least two cells");
  const std::size_t best = midpoint_of(sizes_of(cells));
  return {std::vector<Pair>(cells.begin(), cells.begin() + static_cast<std::ptrdiff_t>(best)),
          std::vector<Pair>(cells.begin() + static_cast<std::ptrdiff_t>(best), cells.end())};
}
namespace {

// The underflow rule for an interior node of n keys using `used` bytes.
bool interior_underflows_sized(std::size_t n, std::size_t used) {
  if (n == 0) return true;
  const std::uint64_t cap = cursor::leaf_max_cells();
  if (!count_mode(cap)) return used < kHalfPage;
  return n < cap / 2;
}

// The rule for the node of an image laid out as written: its used bytes are
// in its header.
bool written_interior_underflows(const PageRef& pg) {
  return interior_underflows_sized(page::cell_count(pg), page::written_interior_used(pg));
}

}  // namespace

namespace {

// Parent `parent`, read as `pg` (an interior image), with key j set to `key`;
// split when it no longer fits.
void set_separator(PageIo& pager, Path above, std::uint32_t parent, const PageRef& pg, std::size_t j,
                   std::int64_t key) {
  {
    // A parent one of the interior builders made is edited from its bytes:
    // no decode, the same image.
    const std::size_t n = page::cell_count(pg);
    if (pg.interior_as_written() && j < n && n <= cursor::leaf_max_cells()) {
      const std::size_t top = j == 0 ? format::kUsableSize : interior_cell_start(pg, j - 1);
      const std::size_t at = interior_cell_start(pg, j);
      const std::size_t used = page::written_interior_used(pg) - (top - at) + page::interior_cell_size(key);
      if (used <= format::kUsableSize) {
        const std::int64_t sep[1] = {key};
        const std::uint32_t kid[1] = {page::get_u32(pg, at)};
        pager.write_page(parent, page::interior_splice(pg, j, 1, sep, kid, page::get_u32(pg, 8)));
        return;
      }
    }
  }
  NodeRef from = node_ref(pg);
  page::InteriorNode pn = std::move(from.node);  // `from` keeps the image and its layout
  pn.keys.at(j) = key;
  replace_key_or_split(pager, std::move(above), parent, from, std::move(pn), j);
}

}  // namespace

void update_parent_separator(PageIo& pager, Path above, std::uint32_t parent, std::size_t j, std::int64_t key) {
  PageRef pg = pager.read_page(parent);
  if (!page::is_interior(pg)) throw StoreError::integrity("interior page " + std::to_string(parent) + " is a leaf");
  {
    // A parent the operation wrote already, laid out as written, whose new
    // key takes as many bytes as the old: the key is written over the old
    // one, which is what rebuilding the node gives.
    const std::size_t n = page::cell_count(pg);
    if (pg.interior_as_written() && j < n && pager.changed_in_operation(parent) && n <= cursor::leaf_max_cells()) {
      const std::size_t top = j == 0 ? format::kUsableSize : interior_cell_start(pg, j - 1);
      const std::size_t at = interior_cell_start(pg, j);
      if (page::interior_cell_size(key) == top - at) {
        struct Edit {
          std::size_t at;
          std::int64_t key;
        } edit{at, key};
        auto apply = [](PageBuf& image, void* context) {
          const Edit& e = *static_cast<const Edit*>(context);
          page::interior_key_in_place(image, e.at, e.key);
        };
        if (pager.edit_in_place(parent, pg, apply, &edit)) return;
      }
    }
  }
  set_separator(pager, std::move(above), parent, pg, j, key);
}

void remove_from_parent(PageIo& pager, Path above, std::uint32_t parent, std::size_t j, std::size_t c) {
  const PageRef pg = pager.read_page(parent);
  if (!page::is_interior(pg)) throw StoreError::integrity("interior page " + std::to_string(parent) + " is a leaf");
  if (pg.interior_as_written() && c == j + 1 && j < page::cell_count(pg)) {
    // Made by an interior builder: edited and judged from its bytes.
    PageRef img = page::interior_without(pg, j);
    const bool under = written_interior_underflows(img);
    pager.write_page(parent, std::move(img));
    if (!above.empty() && under) check_interior_underflow(pager, std::move(above), parent);
    return;
  }
  bool as_written = false;
  page::InteriorNode pn = memo::interior(pg, &as_written);
  erase_at(pn.keys, j);
  erase_at(pn.children, c);
  if (as_written && c == j + 1) {
    // The parent keeps the bytes of its other cells: only the ones below
    // the removed key move.
    PageRef img = page::interior_without(pg, j);
    memo::remember(img, pn.keys, pn.children);
    pager.write_page(parent, std::move(img));
  } else {
    write_node(pager, parent, pn.keys, pn.children);
  }
  if (!above.empty() && interior_underflows_node(pn.keys)) check_interior_underflow(pager, std::move(above), parent);
}

void write_interior_or_split(PageIo& pager, Path above, std::uint32_t page_no, std::vector<std::int64_t> keys,
                             std::vector<std::uint32_t> children) {
  if (keys.size() <= cursor::leaf_max_cells() && page::interior_fits(keys)) {
    write_node(pager, page_no, keys, children);
    return;
  }
  split::interior_split_and_insert(pager, std::move(above), page_no, std::move(keys), std::move(children));
}

bool interior_underflows_node(std::span<const std::int64_t> keys) {
  return interior_underflows_sized(keys.size(), page::interior_used_bytes(keys));
}

namespace {

// An interior page as the underflow and lending rules see it. An image one
// of the interior builders made (laid out as written, every key in its
// shortest form) is judged from its header and the cells asked for, read in
// place; any other is decoded, as the rules are written.
struct InteriorFacts {
  PageRef page;
  bool in_place = false;
  std::size_t n = 0;     // keys
  std::size_t used = 0;  // interior_used_bytes of the keys
  std::int64_t first = 0, last = 0;
};

InteriorFacts interior_facts(PageIo& pager, std::uint32_t p) {
  InteriorFacts f;
  f.page = pager.read_page(p);
  if (!page::is_interior(f.page)) throw StoreError::integrity("interior page " + std::to_string(p) + " is a leaf");
  if (f.page.interior_as_written()) {
    f.in_place = true;
    f.n = page::cell_count(f.page);
    f.used = page::written_interior_used(f.page);
    if (f.n > 0) {
      f.first = page::read_interior_cell(f.page, 0).second;
      f.last = page::read_interior_cell(f.page, f.n - 1).second;
    }
    return f;
  }
  const page::InteriorNode& node = memo::interior_ref(f.page);
  f.n = node.keys.size();
  f.used = page::interior_used_bytes(node.keys);
  if (f.n > 0) {
    f.first = node.keys.front();
    f.last = node.keys.back();
  }
  return f;
}

// Whether sibling `sib` can give its first (or last) key to a receiver that
// would then use `receiver_used` bytes: the sibling keeps more than half the
// cap in count mode, else at least one key and no underflow, and the
// receiver fits.
bool interior_can_lend_sized(const InteriorFacts& sib, bool first, std::size_t receiver_used) {
  const std::uint64_t cap = cursor::leaf_max_cells();
  if (count_mode(cap)) {
    if (sib.n <= cap / 2) return false;
  } else {
    if (sib.n < 2) return false;
    const std::size_t lent = page::interior_key_bytes(first ? sib.first : sib.last);
    if (interior_underflows_sized(sib.n - 1, sib.used - lent)) return false;
  }
  return receiver_used <= format::kUsableSize;
}

// Child k (k == n: the rightmost) of an interior image laid out as written.
std::uint32_t child_in_place(const PageRef& pg, std::size_t k) {
  return k < page::cell_count(pg) ? page::read_interior_cell(pg, k).first : page::get_u32(pg, 8);
}

PageRef read_interior_page(PageIo& pager, std::uint32_t p) {
  PageRef pg = pager.read_page(p);
  if (!page::is_interior(pg)) throw StoreError::integrity("interior page " + std::to_string(p) + " is a leaf");
  return pg;
}

}  // namespace

void check_interior_underflow(PageIo& pager, Path path, std::uint32_t node) {
  if (path.empty()) return;
  const auto [parent, i] = path.back();
  path.pop_back();
  const PageRef ppg = read_interior_page(pager, parent);
  std::size_t n_kids;
  std::uint32_t me_kid = 0, right = 0, left = 0;
  std::int64_t sep_right = 0, sep_left = 0;
  if (ppg.interior_as_written()) {
    const std::size_t n = page::cell_count(ppg);
    n_kids = n + 1;
    if (i < n_kids) me_kid = child_in_place(ppg, i);
    if (i + 1 < n_kids) {
      sep_right = page::read_interior_cell(ppg, i).second;
      right = child_in_place(ppg, i + 1);
    }
    if (i > 0 && i < n_kids) std::tie(left, sep_left) = page::read_interior_cell(ppg, i - 1);
  } else {
    const page::InteriorNode& pn = memo::interior_ref(ppg);
    n_kids = pn.children.size();
    if (i < n_kids) me_kid = pn.children[i];
    if (i + 1 < n_kids) {
      sep_right = pn.keys[i];
      right = pn.children[i + 1];
    }
    if (i > 0 && i < n_kids) {
      left = pn.children[i - 1];
      sep_left = pn.keys[i - 1];
    }
  }
  if (i >= n_kids || me_kid != node) throw StoreError::integrity("check_interior_underflow: parent child index mismatch");
  const bool has_right = i + 1 < n_kids;
  const InteriorFacts nd = interior_facts(pager, node);
  if (has_right) {
    const InteriorFacts rn = interior_facts(pager, right);
    if (interior_can_lend_sized(rn, true, nd.used + page::interior_key_bytes(sep_right))) {
      borrow_from_right_interior(pager, std::move(path), node, right, parent, i);
      return;
    }
  }
  if (!has_right && i == 0) return;
  if (i > 0) {
    const InteriorFacts ln = interior_facts(pager, left);
    if (interior_can_lend_sized(ln, false, nd.used + page::interior_key_bytes(sep_left))) {
      borrow_from_left_interior(pager, std::move(path), node, left, parent, i);
      return;
    }
    if (!has_right) {
      merge_interior_nodes(pager, std::move(path), left, node, parent, i - 1);
      return;
    }
  }
  merge_interior_nodes(pager, std::move(path), node, right, parent, i);
}

void borrow_from_right_interior(PageIo& pager, Path above, std::uint32_t node, std::uint32_t right,
                                std::uint32_t parent, std::size_t i) {
  const PageRef npg = read_interior_page(pager, node);
  const PageRef rpg = read_interior_page(pager, right);
  const PageRef ppg = read_interior_page(pager, parent);
  if (npg.interior_as_written() && rpg.interior_as_written() && ppg.interior_as_written() &&
      page::cell_count(rpg) > 0 && i < page::cell_count(ppg)) {
    // All three made by the interior builders: the cells move as bytes.
    // The node gains a last cell (its old rightmost child, the separator)
    // and the right sibling's first child as its rightmost; the sibling
    // loses its first cell, whose key goes up.
    const std::int64_t sep[1] = {page::read_interior_cell(ppg, i).second};
    const std::uint32_t old_rightmost[1] = {page::get_u32(npg, 8)};
    const auto [lent, up] = page::read_interior_cell(rpg, 0);
    pager.write_page(node, page::interior_splice(npg, page::cell_count(npg), 0, sep, old_rightmost, lent));
    pager.write_page(right, page::interior_splice(rpg, 0, 1, {}, {}, page::get_u32(rpg, 8)));
    set_separator(pager, std::move(above), parent, ppg, i, up);
    return;
  }
  const NodeRef nf = node_ref(npg), rf = node_ref(rpg), pf = node_ref(ppg);
  page::InteriorNode nd = nf.node, rn = rf.node, pn = pf.node;
  const std::int64_t sep[1] = {pn.keys.at(i)};
  const std::uint32_t old_rightmost[1] = {nd.children.back()};
  nd.keys.push_back(pn.keys[i]);
  nd.children.push_back(rn.children.front());
  pn.keys[i] = rn.keys.front();
  erase_at(rn.keys, 0);
  erase_at(rn.children, 0);
  // The node gains a last cell (its old rightmost child, the separator);
  // the right sibling loses its first.
  write_node_spliced(pager, node, nf, nd, nf.node.keys.size(), 0, sep, old_rightmost);
  write_node_spliced(pager, right, rf, rn, 0, 1, {}, {});
  replace_key_or_split(pager, std::move(above), parent, pf, std::move(pn), i);
}

void borrow_from_left_interior(PageIo& pager, Path above, std::uint32_t node, std::uint32_t left,
                               std::uint32_t parent, std::size_t i) {
  const PageRef npg = read_interior_page(pager, node);
  const PageRef lpg = read_interior_page(pager, left);
  const PageRef ppg = read_interior_page(pager, parent);
  if (npg.interior_as_written() && lpg.interior_as_written() && ppg.interior_as_written() &&
      page::cell_count(lpg) > 0 && i > 0 && i - 1 < page::cell_count(ppg)) {
    // The node gains a first cell (the left sibling's rightmost child, the
    // separator); the left sibling loses its last cell, whose child becomes
    // its rightmost and whose key goes up.
    const std::size_t ln = page::cell_count(lpg);
    const std::int64_t sep[1] = {page::read_interior_cell(ppg, i - 1).second};
    const std::uint32_t lent[1] = {page::get_u32(lpg, 8)};
    const auto [last_child, up] = page::read_interior_cell(lpg, ln - 1);
    pager.write_page(node, page::interior_splice(npg, 0, 0, sep, lent, page::get_u32(npg, 8)));
    pager.write_page(left, page::interior_splice(lpg, ln - 1, 1, {}, {}, last_child));
    set_separator(pager, std::move(above), parent, ppg, i - 1, up);
    return;
  }
  const NodeRef nf = node_ref(npg), lf = node_ref(lpg), pf = node_ref(ppg);
  page::InteriorNode nd = nf.node, ln = lf.node, pn = pf.node;
  const std::int64_t sep[1] = {pn.keys.at(i - 1)};
  const std::uint32_t lent[1] = {ln.children.back()};
  nd.keys.insert(nd.keys.begin(), pn.keys[i - 1]);
  nd.children.insert(nd.children.begin(), ln.children.back());
  pn.keys[i - 1] = ln.keys.back();
  ln.keys.pop_back();
  ln.children.pop_back();
  // The node gains a first cell (the left sibling's rightmost child, the
  // separator); the left sibling loses its last cell, whose child becomes
  // its rightmost.
  write_node_spliced(pager, node, nf, nd, 0, 0, sep, lent);
  write_node_spliced(pager, left, lf, ln, lf.node.keys.size() - 1, 1, {}, {});
  replace_key_or_split(pager, std::move(above), parent, pf, std::move(pn), i - 1);
}

void merge_interior_nodes(PageIo& pager, Path above, std::uint32_t left, std::uint32_t right, std::uint32_t parent,
                          std::size_t s) {
  const PageRef lpg = read_interior_page(pager, left);
  const PageRef rpg = read_interior_page(pager, right);
  const PageRef ppg = read_interior_page(pager, parent);
  if (lpg.interior_as_written() && rpg.interior_as_written() && ppg.interior_as_written() &&
      s < page::cell_count(ppg)) {
    const std::size_t ln = page::cell_count(lpg), rn = page::cell_count(rpg);
    const std::int64_t sep = page::read_interior_cell(ppg, s).second;
    const std::size_t merged_used = page::written_interior_used(lpg) + page::written_interior_used(rpg) - page::kHeader +
                                    page::interior_key_bytes(sep);
    if (merged_used <= format::kUsableSize && ln + 1 + rn <= cursor::leaf_max_cells()) {
      // The merged node is the left one with the separator (over the left
      // node's rightmost child) and the right node's cells appended.
      std::vector<std::int64_t> seps;
      std::vector<std::uint32_t> kids;
      seps.reserve(rn + 1);
      kids.reserve(rn + 1);
      seps.push_back(sep);
      kids.push_back(page::get_u32(lpg, 8));
      for (std::size_t k = 0; k < rn; ++k) {
        const auto [child, key] = page::read_interior_cell(rpg, k);
        kids.push_back(child);
        seps.push_back(key);
      }
      pager.write_page(left, page::interior_splice(lpg, ln, 0, seps, kids, page::get_u32(rpg, 8)));
      freelist::free_page(pager, right);
      PageRef img = page::interior_without(ppg, s);
      const bool under = written_interior_underflows(img);
      pager.write_page(parent, std::move(img));
      if (!above.empty() && under) check_interior_underflow(pager, std::move(above), parent);
      return;
    }
  }
  page::InteriorNode ln = memo::interior(lpg);
  page::InteriorNode rn = memo::interior(rpg);
  page::InteriorNode pn = memo::interior(ppg);
  std::vector<std::int64_t> keys = ln.keys;
  keys.push_back(pn.keys[s]);
  keys.insert(keys.end(), rn.keys.begin(), rn.keys.end());
  std::vector<std::uint32_t> children = ln.children;
  children.insert(children.end(), rn.children.begin(), rn.children.end());
  const bool fits = page::interior_fits(keys);
  bool merge = fits && keys.size() <= cursor::leaf_max_cells();
  std::size_t k = 0;
  if (!merge) {
    try {
      k = interior_byte_midpoint(keys);
    } catch (const StoreError&) {
      // Under a cap of 0 two keyless siblings merge into one key, which no
      // split can share out; a node over the cap is still a valid node, as
      // merged leaves may be too.
      if (!fits) throw;
      merge = true;
    }
  }
  if (merge) {
    write_node(pager, left, keys, children);
    freelist::free_page(pager, right);
    erase_at(pn.keys, s);
    erase_at(pn.children, s + 1);
    write_node(pager, parent, pn.keys, pn.children);
    if (!above.empty() && interior_underflows_node(pn.keys)) check_interior_underflow(pager, std::move(above), parent);
    return;
  }
  write_node(pager, left, std::vector<std::int64_t>(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(k)),
             std::vector<std::uint32_t>(children.begin(), children.begin() + static_cast<std::ptrdiff_t>(k) + 1));
  write_node(pager, right, std::vector<std::int64_t>(keys.begin() + static_cast<std::ptrdiff_t>(k) + 1, keys.end()),
             std::vector<std::uint32_t>(children.begin() + static_cast<std::ptrdiff_t>(k) + 1, children.end()));
  pn.keys[s] = keys[k];
  write_interior_or_split(pager, std::move(above), parent, std::move(pn.keys), std::move(pn.children));
}

std::size_t interior_byte_midpoint(std::span<const std::int64_t> keys) {
  const std::size_t n = keys.size();
  const std::uint64_t cap = cursor::leaf_max_cells();
  std::size_t best = 0;
  std::size_t best_score = SIZE_MAX;
  for (std::size_t k = 1; n >= 3 && k + 2 <= n; ++k) {
    if (k > cap || n - k - 1 > cap) continue;
    const std::size_t a = page::interior_used_bytes(keys.first(k));
    const std::size_t b = page::interior_used_bytes(keys.subspan(k + 1));
    if (a > format::kUsableSize || b > format::kUsableSize) continue;
    if (std::max(a, b) < best_score) {
      best_score = std::max(a, b);
      best = k;
    }
  }
  if (best == 0) throw StoreError::integrity("interior redistribute: no split keeps both halves within one page");
  return best;
}

void shrink_root_if_needed(PageIo& pager, std::uint32_t root, PageRef current) {
  cursor::WalkBound bound(pager, "root collapse");
  for (PageRef pg = std::move(current);; pg = PageRef()) {
    bound.step(root);
    if (!pg) pg = pager.read_page(root);
    if (!page::is_interior(pg)) return;
    // Asked after every deletion: the header says whether the root has a
    // key, and a root without one has exactly its rightmost child.
    if (page::cell_count(pg) != 0) return;
    const std::uint32_t child = page::get_u32(pg, 8);
    pager.write_page(root, pager.read_page(child));
    freelist::free_page(pager, child);
  }
}

std::uint64_t clear_tree(PageIo& pager, std::uint32_t root) {
  {
    const PageRef pg = pager.read_page(root);
    if (!page::is_interior(pg) && page::cell_count(pg) == 0) return 0;
  }
  // Every page below the root, each once; the pages going away are read
  // without filling the cache.
  std::unordered_set<std::uint32_t> seen{root};
  auto once = [&](std::uint32_t p, const char* what) {
    if (!seen.insert(p).second)
      throw StoreError::integrity(std::string(what) + std::to_string(p) + " is reached twice");
  };
  std::vector<std::uint32_t> doomed;
  std::vector<std::uint32_t> todo{root};
  std::uint64_t cells = 0;
  while (!todo.empty()) {
    const std::uint32_t p = todo.back();
    todo.pop_back();
    const PageRef pg = p == root ? pager.read_page(p) : pager.read_page_scan(p);
    if (page::is_interior(pg)) {
      const page::InteriorNode node = page::read_interior_node(pg);
      for (auto c = node.children.rbegin(); c != node.children.rend(); ++c) {
        once(*c, "clear: tree page ");
        todo.push_back(*c);
      }
    } else {
      const std::size_t n = page::cell_count(pg);
      cells += n;
      for (std::size_t i = 0; i < n; ++i) {
        const page::RawLeafCell c = page::read_leaf_cell_raw(pg, i, kMaxInline);
        if (!c.spilled) continue;
        for (std::uint32_t q = page::read_spilled_pointer(pg, c.payload_offset); q != 0;) {
          once(q, "clear: overflow page ");
          doomed.push_back(q);
          q = page::get_u32(pager.read_page_scan(q), 0);
        }
      }
    }
    if (p != root) doomed.push_back(p);
  }
  // Freed highest first: the list hands pages out most recent first, so a
  // table filled again takes the pages back in ascending order.
  // The pages are freed first: a page the list refuses stops the clear
  // before the root changes.
  std::sort(doomed.begin(), doomed.end(), std::greater<>());
  freelist::free_pages(pager, doomed);
  cursor::init_root_leaf(pager, root);
  return cells;
}

}  // namespace oxa::store::btree::rebalance
