// Decoded interior nodes of the page images read last. A page image never
// changes once handed out, so a node decoded from one image stays right for
// as long as that image is held: the memo holds the images it describes and
// looks them up by identity. Rebalancing and splits read the same parent and
// the same root again and again, in one operation and across operations; an
// image an operation has just written is remembered with the node it was
// built from, so reading it back costs no decode either.
#pragma once

#include "oxa/store/btree/page.hpp"

namespace oxa::store::btree::memo {

// The node on interior page image `pg` (read_interior_node's result and
// errors), and whether the image is byte for byte what write_interior_node
// makes of that node.
page::InteriorNode interior(const PageRef& pg, bool* as_written = nullptr);
// The same without copying the node out: the reference is good until the
// next call into the memo on this thread.
const page::InteriorNode& interior_ref(const PageRef& pg, bool* as_written = nullptr);
// Whether the node of `pg` is remembered (a call to interior would not
// decode it).
bool holds(const PageRef& pg);
// Records that `pg` is write_interior_node(keys, children).
void remember(const PageRef& pg, std::span<const std::int64_t> keys, std::span<const std::uint32_t> children);
// write_interior_node, remembered.
PageRef write_interior(std::span<const std::int64_t> keys, std::span<const std::uint32_t> children);

}  // namespace oxa::store::btree::memo
