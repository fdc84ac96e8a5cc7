#include "btree/node_memo.hpp"

#include <array>
#include <cstdint>

namespace oxa::store::btree::memo {

namespace {

struct Slot {
  PageRef image;  // held, so its address cannot name another image meanwhile
  page::InteriorNode node;
  bool as_written = false;
  std::uint64_t used = 0;
};

// Per thread: each thread runs its own operations on its own pages. A few
// slots cover a descent path and the siblings rebalancing looks at.
struct Memo {
  std::array<Slot, 32> slots;
  std::uint64_t tick = 0;

  Slot* find(const PageRef& pg) {
    for (Slot& s : slots)
      if (s.image && s.image.buffer() == pg.buffer()) {
        s.used = ++tick;
        return &s;
      }
    return nullptr;
  }
  Slot& victim() {
    Slot* v = &slots[0];
    for (Slot& s : slots)
      if (s.used < v->used) v = &s;
    v->used = ++tick;
    return *v;
  }
};

thread_local Memo memo_;

}  // namespace

page::InteriorNode interior(const PageRef& pg, bool* as_written) {
  if (Slot* s = memo_.find(pg)) {
    if (as_written) *as_written = s->as_written;
    return s->node;
  }
  bool packed = false;
  page::InteriorNode node = page::read_interior_node(pg, packed);
  if (as_written) *as_written = packed;
  Slot& v = memo_.victim();
  v.image = PageRef();
  v.node = node;
  v.as_written = packed;
  v.image = pg;
  return node;
}

void remember(const PageRef& pg, std::span<const std::int64_t> keys, std::span<const std::uint32_t> children) {
  Slot* s = memo_.find(pg);
  Slot& v = s ? *s : memo_.victim();
  v.image = PageRef();
  v.node.keys.assign(keys.begin(), keys.end());
  v.node.children.assign(children.begin(), children.end());
  v.as_written = true;
  v.image = pg;
}

PageRef write_interior(std::span<const std::int64_t> keys, std::span<const std::uint32_t> children) {
  PageRef img = page::write_interior_node(keys, children);
  remember(img, keys, children);
  return img;
}

}  // namespace oxa::store::btree::memo
