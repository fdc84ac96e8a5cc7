// Independent structural check of trees over any page store: walks every tree
// from its root and accounts for every page of the file exactly once.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "btree_mem_pager.hpp"
#include "btree/overflow.hpp"
#include "oxa/store/btree/page.hpp"
#include "oxa/store/codec.hpp"
#include "freelist.hpp"

namespace oxa::store::testing {

namespace pg = btree::page;

// Checks each tree by a recursive descent that narrows the allowed key range at every level, then
// compares the leaf sibling links with the order the descent found. Call tree() for each root on
// the same object and finish() last, because `owner` gathers the page claims of all of them. The
// first problem found by a claim stays in `err` and turns later claims into no-ops, so callers
// test `err` for emptiness at the end.
struct TreeCheck {
  btree::PageIo& io;
  std::uint32_t db_size() { return io.read_header_u32(format::kHeaderPageCountOffset); }
  std::map<std::uint32_t, std::string> owner;  // page -> what uses it
  std::string err;

  void claim(std::uint32_t p, const std::string& what) {
    if (!err.empty()) return;
    // Page numbers start at 1, so a page equal to db_size() is still valid, while 0 is rejected.
    if (p == 0 || p > db_size()) {
      err = what + ": page " + std::to_string(p) + " outside the file";
      return;
    }
    // emplace leaves an existing entry alone, so `it` still names the first user for the message.
    auto [it, fresh] = owner.emplace(p, what);
    if (!fresh) err = "page " + std::to_string(p) + " used twice: " + it->second + " and " + what;
  }

  // Walks a subtree; returns its leaf depth; collects leaves in order.
  int walk(std::uint32_t p, std::optional<std::int64_t> lo, std::optional<std::int64_t> hi, bool is_root,
           std::vector<std::uint32_t>& leaves, std::map<std::int64_t, Bytes>& out, bool strict_interior) {
    // Claiming before reading keeps an out-of-range page from being read, and ends the recursion
    // if a child pointer leads back to a page already visited.
    claim(p, "tree node");
    if (!err.empty()) return 0;
    Bytes b = io.read_page_scan(p);
    if (pg::is_interior(b)) {
      pg::InteriorNode n = pg::read_interior_node(b);
      // With strict_interior false, a keyless non-root node passes, and its single child inherits
      // the whole range lo to hi.
      if (!is_root && strict_interior && n.keys.empty()) {
        err = "non-root interior page " + std::to_string(p) + " has no keys";
        return 0;
      }
      if (is_root && n.keys.empty()) {
        err = "root interior page has no keys";
        return 0;
      }
      int depth = -1;
      for (std::size_t i = 0; i < n.children.size(); ++i) {
        // Ranges include the lower bound and exclude the upper: keys 10 and 20 give the children
        // [lo, 10), [10, 20) and [20, hi).
        std::optional<std::int64_t> clo = i == 0 ? lo : std::optional<std::int64_t>(n.keys[i - 1]);
        std::optional<std::int64_t> chi = i == n.keys.size() ? hi : std::optional<std::int64_t>(n.keys[i]);
        if (i < n.keys.size() && ((lo && n.keys[i] < *lo) || (hi && n.keys[i] >= *hi) ||
                                  (i > 0 && n.keys[i] <= n.keys[i - 1]))) {
          err = "separator out of order in page " + std::to_string(p);
          return 0;
        }
        int d = walk(n.children[i], clo, chi, false, leaves, out, strict_interior);
        // A failed walk also returns 0, so `err` must be tested before that value is taken for a
        // depth.
        if (!err.empty()) return 0;
        if (depth >= 0 && d != depth) {
          err = "leaves at different depths under page " + std::to_string(p);
          return 0;
        }
        depth = d;
      }
      return depth + 1;
    }
    leaves.push_back(p);
    const std::size_t cnt = pg::cell_count(b);
    if (!is_root && cnt == 0) {
      err = "non-root leaf " + std::to_string(p) + " is empty";
      return 0;
    }
    std::optional<std::int64_t> prev;
    for (std::size_t i = 0; i < cnt; ++i) {
      pg::RawLeafCell c = pg::read_leaf_cell_raw(b, i, pg::kMaxInline);
      // Requiring each key to exceed `prev` rejects duplicates as well as disorder.
      if ((lo && c.key < *lo) || (hi && c.key >= *hi) || (prev && c.key <= *prev)) {
        err = "key " + std::to_string(c.key) + " out of place in leaf " + std::to_string(p);
        return 0;
      }
      prev = c.key;
      Bytes v;
      if (c.spilled) {
        std::uint32_t q = pg::read_spilled_pointer(b, c.payload_offset);
        // The division rounds up: 8184 bytes need one page, 8185 need two. Each page's first four
        // bytes give the next page, which must be 0 after the last.
        for (std::uint64_t k = 0; k < (c.value_len + 8183) / 8184; ++k) {
          claim(q, "overflow of key " + std::to_string(c.key));
          if (!err.empty()) return 0;
          q = pg::get_u32(io.read_page_scan(q), 0);
        }
        if (q != 0) err = "overflow chain of key " + std::to_string(c.key) + " too long";
        v = btree::overflow::read_overflow_chain(io, pg::read_spilled_pointer(b, c.payload_offset), c.value_len);
      } else {
        v.assign(b.begin() + c.payload_offset, b.begin() + c.payload_offset + c.value_len);
      }
      // A key already in `out` is overwritten, so trees that share keys need separate maps.
      out[c.key] = std::move(v);
    }
    return 0;
  }

  // Checks one tree; adds its contents to `out`.
  void tree(std::uint32_t root, std::map<std::int64_t, Bytes>& out, bool strict_interior = true) {
    std::vector<std::uint32_t> leaves;
    walk(root, std::nullopt, std::nullopt, true, leaves, out, strict_interior);
    if (!err.empty()) return;
    for (std::size_t i = 0; i < leaves.size(); ++i) {
      const std::uint32_t next = pg::get_sibling(io.read_page_scan(leaves[i]));
      // Leaves 4, 7, 9 must link 4 to 7, 7 to 9, and 9 to 0.
      const std::uint32_t want = i + 1 < leaves.size() ? leaves[i + 1] : 0;
      if (next != want) {
        err = "leaf " + std::to_string(leaves[i]) + " links to " + std::to_string(next) + ", expected " +
              std::to_string(want);
        return;
      }
    }
  }

  // After all trees: reserved pages and the freelist must cover the rest.
  void finish(std::uint32_t reserved_upto = 3) {
    if (!err.empty()) return;
    // A tree that wrongly uses a reserved page shows up here as a page used twice.
    for (std::uint32_t p = 1; p <= reserved_upto; ++p) claim(p, "reserved");
    auto free = freelist::freelist_pages(io);
    for (std::uint32_t p : free) claim(p, "freelist");
    if (!err.empty()) return;
    if (io.read_header_u32(format::kHeaderFreeCountOffset) != free.size())
      err = "free count " + std::to_string(io.read_header_u32(format::kHeaderFreeCountOffset)) + " but " +
            std::to_string(free.size()) + " free pages";
    else if (owner.size() != db_size())
      err = std::to_string(db_size() - owner.size()) + " pages leaked";
  }
};

}  // namespace oxa::store::testing
