// The integrity checker: structural invariants of one B-tree and the page
// accounting of the whole file, as a list of messages (empty when clean).
// It only reads, through the cached page reads. A damaged page becomes a
// message and the check goes on; only an unreadable header field, or a leaf
// that cannot be read again, ends it with a StoreError.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "oxa/store/btree/page_io.hpp"
#include "oxa/store/store.hpp"

namespace oxa::store::check {

// The whole check of the tree rooted at `root`; pages in `reserved` are
// neither orphans nor tree pages. `physical_page_count` gives the file's
// length in pages (nullptr, or a failure, skips the trailing-pages test);
// `page_bound` the most pages the file, its log and the open transaction can
// hold: page numbers past it are reported as missing, never visited one by one.
std::vector<std::string> check_integrity_with_reserved(btree::PageIo& pager, std::uint32_t root,
                                                       std::span<const std::uint32_t> reserved,
                                                       const std::function<std::uint32_t()>& physical_page_count = {},
                                                       const std::function<std::uint64_t()>& page_bound = {});

// The store's check: pages 2 and 3 are reserved, but for the one that is
// `tree_root` itself.
std::vector<std::string> check_integrity(store::Store& store, std::uint32_t tree_root);

}  // namespace oxa::store::check
