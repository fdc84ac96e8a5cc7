/*
 * Audits a stored tree and returns its findings as text messages; an empty list means that none of
 * its checks had anything to report. check_integrity gathers the reserved pages and, for a store
 * with a file pager, two page-count callbacks, and passes them to check_integrity_with_reserved.
 * That compares the header's page count with the callbacks, then runs Walk from the root. Walk
 * must come first, because the later checks on page ownership, key order across leaves and the
 * sibling chain work from the page sets and leaf list it leaves behind. StoreErrors that Walk
 * catches become messages, and it carries on with the remaining pages.
 */
#include "oxa/store/check.hpp"

#include <algorithm>
#include <cstdio>
#include <set>
#include <unordered_set>

#include "btree/overflow.hpp"
#include "oxa/store/btree/page.hpp"
#include "oxa/store/error.hpp"
#include "freelist.hpp"

namespace oxa::store::check {

using btree::ByteView;
using btree::Bytes;
using error::StoreError;
namespace page = btree::page;

namespace {

// Value bytes each overflow page is counted for when a chain is compared with the length its cell
// declares. It has to agree with what the overflow writer puts in a page, or good chains would be
// reported.
constexpr std::uint64_t kOverflowBytes = 8184;

std::string s(std::uint64_t v) { return std::to_string(v); }
std::string sk(std::int64_t v) { return std::to_string(v); }

std::string list_text(const std::vector<std::uint32_t>& pages) {
  std::string out = "[";
  for (std::size_t i = 0; i < pages.size(); ++i) {
    if (i) out += ", ";
    out += s(pages[i]);
  }
  return out + "]";
}

// Page numbers present in both containers. Hash sets iterate in no fixed order, so the result is
// sorted to keep the message for the same damage the same.
template <class A, class B>
std::vector<std::uint32_t> both(const A& a, const B& b) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t p : a) {
    if (b.count(p)) out.push_back(p);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Big-endian read, used for the links of overflow pages and leaves. It does no bounds check, so b
// must hold at least off + 4 bytes.
std::uint32_t be32(ByteView b, std::size_t off) {
  return (std::uint32_t(b[off]) << 24) | (std::uint32_t(b[off + 1]) << 16) | (std::uint32_t(b[off + 2]) << 8) |
         std::uint32_t(b[off + 3]);
}

// One pass over the tree. The page sets and the leaf list stay readable after run(), and findings
// go straight into the caller's message list in the order they are made.
class Walk {
 public:
  Walk(btree::PageIo& pager, std::uint32_t db_size, std::vector<std::string>& messages)
      : pager_(pager), db_size_(db_size), messages_(messages) {}

  // Depth-first over the tree with an explicit stack (a damaged file can
  // chain interior pages as deep as it has pages), in the order and with
  // the messages of a recursive walk.
  void run(std::uint32_t root) {
    // One page on the path from the root. For the keys below it lo is inclusive and hi exclusive,
    // and an empty bound means no limit on that side. next_child is where work resumes after a
    // child is finished, and depths collects the leaf depths that finished children handed back.
    struct Frame {
      std::uint32_t page;
      std::uint32_t depth;
      std::optional<std::int64_t> lo, hi;
      page::InteriorNode node;
      std::size_t next_child = 0;
      std::vector<std::uint32_t> depths;
    };
    std::vector<Frame> stack;
    std::optional<std::uint32_t> result;
    // Ends the top frame and hands its leaf depth to the parent. An empty depth, from a page that
    // could not be followed, is dropped, so a damaged child is not also counted as a depth
    // mismatch.
    auto deliver = [&](std::optional<std::uint32_t> depth) {
      stack.pop_back();
      if (!stack.empty() && depth) stack.back().depths.push_back(*depth);
    };
    // Visits a page: returns true when it is an interior node to descend
    // into (its frame stays on the stack), false when it is finished.
    auto visit = [&](Frame& f) -> std::optional<std::uint32_t> {
      // The result has three forms: empty when a fault ends the visit, kDescend for an interior
      // node, and the page's own depth for a leaf.
      const std::uint32_t p = f.page;
      if (p == 0 || p > db_size_) {
        add("page " + s(p) + ": page number out of allocated range (db_size=" + s(db_size_) + ")");
        return std::nullopt;
      }
      // Inserting before the read means an unreadable page still counts as part of the tree and is
      // not called orphaned later. This also ends the walk on a cycle: a page is entered once, and
      // a further reference to it stops here.
      if (!tree_pages.insert(p).second) {
        add("page " + s(p) + ": referenced more than once (cycle or double-reference)");
        return std::nullopt;
      }
      PageRef bytes;
      try {
        bytes = pager_.read_page(p);
      } catch (const StoreError& e) {
        add("page " + s(p) + ": read error: " + e.text());
        return std::nullopt;
      }
      if (bytes[0] == page::kInterior) {
        try {
          f.node = page::read_interior_node(bytes);
        } catch (const StoreError& e) {
          add("page " + s(p) + ": interior decode error: " + e.text());
          return std::nullopt;
        }
        const auto& keys = f.node.keys;
        for (std::size_t i = 1; i < keys.size(); ++i) {
          if (keys[i - 1] >= keys[i]) {
            add("page " + s(p) + ": interior keys not strictly in order at position " + s(i) + " (keys[" + s(i - 1) +
                "]=" + sk(keys[i - 1]) + ", keys[" + s(i) + "]=" + sk(keys[i]) + ")");
          }
        }
        // A bad child number is only reported here. The child is still pushed afterwards, and its
        // own visit reports the number again and stops before reading it.
        for (std::uint32_t c : f.node.children) {
          if (c == 0 || c > db_size_) {
            add("page " + s(p) + ": child page " + s(c) + " out of allocated range (db_size=" + s(db_size_) + ")");
          }
        }
        return kDescend;
      }
      if (bytes[0] == page::kLeaf) {
        check_leaf(p, bytes, f.lo, f.hi);
        return f.depth;
      }
      char hex[8];
      std::snprintf(hex, sizeof hex, "0x%02x", bytes[0]);
      add("page " + s(p) + ": " + StoreError::integrity(std::string("unknown page-type byte ") + hex).text());
      return std::nullopt;
    };

    stack.push_back(Frame{root, 0, std::nullopt, std::nullopt, {}, 0, {}});
    bool fresh = true;  // the top frame has not been visited yet
    while (!stack.empty()) {
      Frame& f = stack.back();
      if (fresh) {
        const auto r = visit(f);
        if (r != kDescend) {
          deliver(r);
          fresh = false;
          continue;
        }
      }
      // A frame gets here right after its own visit, and again each time one of its children has
      // finished.
      Frame& top = stack.back();
      const auto& keys = top.node.keys;
      const auto& children = top.node.children;
      if (top.next_child < children.size()) {
        const std::size_t j = top.next_child++;
        // Child j covers the keys from keys[j - 1] up to but not including keys[j], and the
        // outermost children inherit the node's own bounds. With keys 10 and 20 in a node bounded
        // by 5 and 30, the children get [5, 10), [10, 20) and [20, 30).
        const std::optional<std::int64_t> lo = j == 0 ? top.lo : std::optional<std::int64_t>(keys[j - 1]);
        const std::optional<std::int64_t> hi = j < keys.size() ? std::optional<std::int64_t>(keys[j]) : top.hi;
        // The new frame is built before push_back can move the stack's storage. After the call
        // top, keys and children may dangle, so the loop must start over without touching them.
        stack.push_back(Frame{children[j], top.depth + 1, lo, hi, {}, 0, {}});
        fresh = true;
        continue;
      }
      // Each depth is compared with the first one, and the first is what goes up. Depths 2, 3, 2
      // give one message, and the parent then sees 2 for this subtree.
      std::optional<std::uint32_t> depth;
      if (!top.depths.empty()) {
        depth = top.depths.front();
        for (std::size_t i = 1; i < top.depths.size(); ++i) {
          if (top.depths[i] != *depth) {
            add("page " + s(top.page) + ": subtrees have leaves at different depths (" + s(*depth) + " vs " +
                s(top.depths[i]) + ")");
          }
        }
      }
      deliver(depth);
      fresh = false;
    }
    (void)result;
  }

  // Holds the in-range pages the walk reached, including those whose read or decoding failed.
  std::unordered_set<std::uint32_t> tree_pages;
  // Leaves from left to right as the walk met them; the sibling chain must list the same pages in
  // the same order.
  std::vector<std::uint32_t> leaves;
  // Pages of all chains together, recorded up to the point where a chain breaks off. Pages behind
  // such a break can turn up as orphaned in the later accounting.
  std::unordered_set<std::uint32_t> overflow_pages;

 private:
  // Cannot be mistaken for a leaf's depth: a path holds distinct pages numbered from 1 to db_size,
  // so a depth stays below db_size and thus below UINT32_MAX.
  static constexpr std::optional<std::uint32_t> kDescend = UINT32_MAX;

  void add(std::string m) { messages_.push_back(std::move(m)); }

  void check_leaf(std::uint32_t p, ByteView bytes, std::optional<std::int64_t> lo, std::optional<std::int64_t> hi) {
    const std::size_t n = page::cell_count(bytes);
    // Key of the last cell that decoded. A cell that fails to decode leaves it unchanged.
    std::optional<std::int64_t> prev;
    for (std::size_t i = 0; i < n; ++i) {
      page::RawLeafCell c;
      try {
        c = page::read_leaf_cell_raw(bytes, i, page::kMaxInline);
      } catch (const StoreError& e) {
        add("page " + s(p) + ": cell " + s(i) + " decode error: " + e.text());
        continue;
      }
      const std::int64_t k = c.key;
      if (prev && *prev >= k) {
        add("page " + s(p) + ": leaf keys not strictly in order at position " + s(i) + " (keys[" + s(i - 1) +
            "]=" + sk(*prev) + ", keys[" + s(i) + "]=" + sk(k) + ")");
      }
      // A leaf split takes its separator from the first key of the right-hand leaf, so a key equal
      // to the lower bound belongs here and one equal to the upper bound does not. For separator
      // 20, key 20 is accepted in the leaf to its right and reported in the one to its left.
      if (lo && k < *lo) {
        add("page " + s(p) + ": leaf key " + sk(k) + " below subtree lower bound " + sk(*lo) + " (misrouting separator)");
      }
      if (hi && k >= *hi) {
        add("page " + s(p) + ": leaf key " + sk(k) + " at/above subtree upper bound " + sk(*hi) +
            " (misrouting separator)");
      }
      if (c.spilled) {
        std::uint32_t first;
        try {
          first = page::read_spilled_pointer(bytes, c.payload_offset);
        } catch (const StoreError& e) {
          add("page " + s(p) + ": cell " + s(i) + " overflow pointer read error: " + e.text());
          // The key itself was read, so the next cell still has to be compared with it even though
          // this cell's chain cannot be followed.
          prev = k;
          continue;
        }
        check_chain(first, c.value_len);
      }
      prev = k;
    }
    leaves.push_back(p);
  }

  void check_chain(std::uint32_t first, std::uint64_t declared) {
    std::uint64_t collected = 0;
    std::unordered_set<std::uint32_t> seen;
    for (std::uint32_t q = first; q != 0;) {
      // seen covers this chain alone and ends the loop when the links form a ring; a link of 0 is
      // the regular end.
      if (seen.count(q)) {
        add("overflow chain cycle at page " + s(q));
        return;
      }
      if (q > db_size_) {
        add("overflow chain page " + s(q) + " out of range (db_size=" + s(db_size_) + ")");
        return;
      }
      seen.insert(q);
      overflow_pages.insert(q);
      PageRef b;
      try {
        b = pager_.read_page(q);
      } catch (const StoreError& e) {
        add("overflow page " + s(q) + ": read error: " + e.text());
        return;
      }
      collected += kOverflowBytes;
      q = be32(b, 0);
    }
    const std::string head = "overflow chain starting at page " + s(first) + ": ";
    // The last page may be partly filled, so up to one page less a byte of surplus is normal. For
    // 10000 declared bytes, one page (8184) is too short, two (16368) fit, and three (24552) reach
    // 10000 + 8184 and are reported as a leak.
    if (collected < declared) {
      add(head + "collected " + s(collected) + " bytes < declared " + s(declared));
      return;
    }
    if (collected >= declared + kOverflowBytes) {
      add(head + s(collected) + " bytes exceeds declared " + s(declared) + " by a full page (leaked overflow pages)");
    }
    try {
      // Reached only when the chain's pages can hold the declared length, so a damaged, huge
      // length does not get as far as the reassembly.
      const Bytes v = btree::overflow::read_overflow_chain(pager_, first, declared);
      if (v.size() != declared) add(head + "reassembled " + s(v.size()) + " bytes != declared " + s(declared));
    } catch (const StoreError& e) {
      add(head + "reassembly error: " + e.text());
    }
  }

  btree::PageIo& pager_;
  std::uint32_t db_size_;
  std::vector<std::string>& messages_;
};

}  // namespace

// Either callback may be empty, which skips its check. Pages in reserved are exempt from the
// orphan report.
std::vector<std::string> check_integrity_with_reserved(btree::PageIo& pager, std::uint32_t root,
                                                       std::span<const std::uint32_t> reserved,
                                                       const std::function<std::uint32_t()>& physical_page_count,
                                                       const std::function<std::uint64_t()>& page_bound) {
  std::vector<std::string> messages;
  const std::uint32_t db_size = pager.read_header_u32(format::kHeaderPageCountOffset);
  if (physical_page_count) {
    // A StoreError from the callback drops this one comparison and leaves the other checks
    // running.
    try {
      const std::uint32_t physical = physical_page_count();
      if (physical > db_size) {
        messages.push_back("file has " + s(physical) + " pages but header db_size=" + s(db_size) + ": " +
                           s(physical - db_size) + " trailing pages past the recorded extent");
      }
    } catch (const StoreError&) {
    }
  }
  if (db_size == 0) {
    messages.push_back("db_size=" + s(db_size) + ": invalid (must be >= 1)");
    return messages;
  }
  if (root == 0 || root > db_size) {
    messages.push_back("page " + s(root) + ": root page number out of allocated range (db_size=" + s(db_size) + ")");
    return messages;
  }
  // A page count damaged upwards would have the page accounting below visit
  // billions of page numbers; only pages the file or its log can hold are
  // accounted for, and the rest is one message.
  std::uint32_t accounted = db_size;
  if (page_bound) {
    const std::uint64_t bound = page_bound();
    if (bound < db_size) {
      messages.push_back("header db_size=" + s(db_size) + " but the file and its log hold at most " + s(bound) +
                         " pages: pages " + s(bound + 1) + ".." + s(db_size) + " cannot exist");
      // The cast loses nothing, since bound is below the 32-bit db_size here.
      accounted = static_cast<std::uint32_t>(bound);
    }
  }
  Walk walk(pager, db_size, messages);
  walk.run(root);

  // If reading the freelist throws, this set stays empty. The pages on the damaged list can then
  // also appear as orphaned, and a nonzero count in the header as a mismatch.
  std::unordered_set<std::uint32_t> free;
  try {
    free = freelist::freelist_pages(pager);
  } catch (const StoreError& e) {
    messages.push_back("freelist corruption: " + e.text());
  }
  if (const auto dup = both(walk.tree_pages, free); !dup.empty()) {
    messages.push_back("pages on both the live tree and the freelist: " + list_text(dup));
  }
  const std::unordered_set<std::uint32_t> reserved_set(reserved.begin(), reserved.end());
  // Page 1 is left out of the accounting. The tests against 0 and UINT32_MAX matter when accounted
  // is UINT32_MAX: ++p would wrap to 0 and the loop would never end.
  for (std::uint32_t p = 2; p <= accounted && p != 0; ++p) {
    if (!walk.tree_pages.count(p) && !free.count(p) && !walk.overflow_pages.count(p) && !reserved_set.count(p)) {
      messages.push_back("page " + s(p) + ": allocated but not reachable from the tree and not on the freelist (orphaned page)");
    }
    if (p == UINT32_MAX) break;
  }
  const std::uint32_t free_count = pager.read_header_u32(format::kHeaderFreeCountOffset);
  if (free_count != free.size()) {
    messages.push_back("freelist count mismatch: header says " + s(free_count) + ", actual freelist has " +
                       s(free.size()) + " pages");
  }

  // Key order across leaves.
  {
    // The keys of all leaves are joined in walk order, leaving out cells that do not decode, so
    // positions in the message count decoded keys. Only the first violation is reported, because
    // one misplaced leaf could otherwise produce many.
    std::vector<std::int64_t> keys;
    for (std::uint32_t leaf : walk.leaves) {
      const PageRef b = pager.read_page(leaf);
      const std::size_t n = page::cell_count(b);
      for (std::size_t i = 0; i < n; ++i) {
        try {
          keys.push_back(page::read_leaf_cell_raw(b, i, page::kMaxInline).key);
        } catch (const StoreError&) {
        }
      }
    }
    for (std::size_t i = 1; i < keys.size(); ++i) {
      if (keys[i] <= keys[i - 1]) {
        messages.push_back("cross-page key ordering violation: global key sequence not strictly ascending at position " +
                           s(i) + " (key[" + s(i - 1) + "]=" + sk(keys[i - 1]) + ", key[" + s(i) + "]=" + sk(keys[i]) +
                           ")");
        break;
      }
    }
  }

  // The leaf sibling chain.
  if (!walk.leaves.empty()) {
    std::vector<std::uint32_t> chain;
    std::unordered_set<std::uint32_t> seen;
    // Follows the links from the leftmost leaf of the walk. The range test and the seen set bound
    // the loop even if the links are damaged.
    for (std::uint32_t q = walk.leaves.front(); q != 0;) {
      if (q > db_size) {
        messages.push_back("leaf sibling link points to out-of-range page " + s(q) + " (db_size=" + s(db_size) + ")");
        break;
      }
      if (!seen.insert(q).second) {
        messages.push_back("leaf sibling chain cycle: page " + s(q) + " visited twice");
        break;
      }
      chain.push_back(q);
      PageRef b;
      try {
        b = pager.read_page(q);
      } catch (const StoreError& e) {
        messages.push_back("leaf " + s(q) + ": sibling read error: " + e.text());
        break;
      }
      q = be32(b, 8);
    }
    // Looks for the word "sibling" in the message texts, so that a chain already reported as
    // broken is not reported again for its order. Rewording the messages above without that word
    // would bring the second report back.
    const bool sibling_said = std::any_of(messages.begin(), messages.end(),
                                          [](const std::string& m) { return m.find("sibling") != std::string::npos; });
    if (chain != walk.leaves && !sibling_said) {
      messages.push_back("leaf sibling chain order does not match tree-walk order: sibling=" + list_text(chain) +
                         ", tree-walk=" + list_text(walk.leaves));
    }
  }
  if (const auto dup = both(walk.tree_pages, walk.overflow_pages); !dup.empty()) {
    messages.push_back("pages are both B-tree nodes and overflow pages: " + list_text(dup));
  }
  if (const auto dup = both(free, walk.overflow_pages); !dup.empty()) {
    messages.push_back("pages are both on the freelist and overflow pages: " + list_text(dup));
  }
  return messages;
}

std::vector<std::string> check_integrity(store::Store& store, std::uint32_t tree_root) {
  std::vector<std::uint32_t> reserved;
  for (std::uint32_t p : format::kReservedPages) {
    // When the root is one of the reserved pages it is left out here, because the walk accounts
    // for it.
    if (p != tree_root) reserved.push_back(p);
  }
  // Both stay empty when the store has no file pager, and the checks that depend on them are
  // skipped.
  std::function<std::uint32_t()> physical;
  std::function<std::uint64_t()> bound;
  if (pager::Pager* fp = store.file_pager()) {
    physical = [fp] { return fp->physical_page_count(); };
    bound = [fp] { return fp->page_bound(); };
  }
  try {
    return check_integrity_with_reserved(store.pager(), tree_root, reserved, physical, bound);
  } catch (const std::bad_alloc&) {
    // Callers see running out of memory as a StoreError like other failures, not as a message in
    // the list.
    throw StoreError::io_message("integrity check: out of memory");
  }
}

}  // namespace oxa::store::check
