#include "btree/node_memo.hpp"

#include <array>
#include <cstdint>

#include "oxa/base/os.hpp"

namespace oxa::store::btree::memo {

namespace {

struct Slot {
  PageRef image;  // held, so its address cannot name another image meanwhile
  page::InteriorNode node;
  bool as_written = false;
  std::uint64_t used = 0;
};

// Per thread: each thread runs its own operations on its own pages. Slots
// in sets of four, an image's set picked by its address: a lookup looks at
// four slots however many the memo holds, and a tree with many interior
// nodes (random keys) keeps the ones it uses without decoding them again.
struct Memo {
  static constexpr std::size_t kWays = 4;
  static constexpr std::size_t kSetBits = 5;
  std::array<Slot, kWays << kSetBits> slots;
  std::uint64_t tick = 0;

  static std::size_t set_of(const PageRef& pg) {
    const auto a = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(pg.buffer().get()));
    return static_cast<std::size_t>((a * 0x9E3779B97F4A7C15ull) >> (64 - kSetBits)) * kWays;
  }
  Slot* find(const PageRef& pg) {
    const std::size_t base = set_of(pg);
    for (std::size_t w = 0; w < kWays; ++w) {
      Slot& s = slots[base + w];
      if (s.image && s.image.buffer() == pg.buffer()) {
        s.used = ++tick;
        return &s;
      }
    }
    return nullptr;
  }
  Slot& victim(const PageRef& pg) {
    const std::size_t base = set_of(pg);
    Slot* v = &slots[base];
    for (std::size_t w = 1; w < kWays; ++w)
      if (slots[base + w].used < v->used) v = &slots[base + w];
    v->used = ++tick;
    return *v;
  }
};

thread_local Memo memo_;
// Its destructor is arranged while the thread's records are taken.
const oxa::base::TakenWithThreadRecords memo_taken([]() noexcept { oxa::base::use_thread_local(memo_); });

}  // namespace

const page::InteriorNode& interior_ref(const PageRef& pg, bool* as_written) {
  if (Slot* s = memo_.find(pg)) {
    if (as_written) *as_written = s->as_written;
    return s->node;
  }
  bool packed = false;
  page::InteriorNode node = page::read_interior_node(pg, packed);
  if (as_written) *as_written = packed;
  Slot& v = memo_.victim(pg);
  v.image = PageRef();
  v.node = std::move(node);
  v.as_written = packed;
  v.image = pg;
  return v.node;
}

page::InteriorNode interior(const PageRef& pg, bool* as_written) { return interior_ref(pg, as_written); }

bool holds(const PageRef& pg) { return memo_.find(pg) != nullptr; }

void remember(const PageRef& pg, std::span<const std::int64_t> keys, std::span<const std::uint32_t> children) {
  Slot* s = memo_.find(pg);
  Slot& v = s ? *s : memo_.victim(pg);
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
