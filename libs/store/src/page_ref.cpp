#include "oxa/store/page_ref.hpp"

#include <new>
#include <vector>

namespace oxa::store::detail {

namespace {

// Enough for the images one operation replaces; more goes back to malloc.
constexpr std::size_t kKeptBlocks = 64;

// Blocks of the one size page images come in (the image with its shared
// count), freed on this thread and not yet reused.
struct Kept {
  std::size_t bytes = 0;
  std::size_t align = 0;
  std::vector<void*> blocks;
  ~Kept();
};

// Trivially destructible, so still readable while the thread's other
// objects are destroyed: images dropped after `kept` is gone go to malloc.
enum class State : unsigned char { Unused, Alive, Gone };
thread_local State state = State::Unused;
thread_local Kept kept;

Kept::~Kept() {
  state = State::Gone;
  for (void* b : blocks) ::operator delete(b, std::align_val_t(align));
}

// Under AddressSanitizer every block goes back to malloc, so that a use of
// an image after its last holder dropped it is still reported.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kKeep = false;
#else
constexpr bool kKeep = true;
#endif

}  // namespace

void* page_block_get(std::size_t bytes, std::size_t align) {
  if (kKeep && state == State::Alive && bytes == kept.bytes && align == kept.align && !kept.blocks.empty()) {
    void* b = kept.blocks.back();
    kept.blocks.pop_back();
    return b;
  }
  return ::operator new(bytes, std::align_val_t(align));
}

void page_block_put(void* block, std::size_t bytes, std::size_t align) noexcept {
  if (kKeep) {
    if (state == State::Unused) {
      try {
        kept.blocks.reserve(kKeptBlocks);
        kept.bytes = bytes;
        kept.align = align;
        state = State::Alive;
      } catch (...) {
      }
    }
    if (state == State::Alive && bytes == kept.bytes && align == kept.align && kept.blocks.size() < kKeptBlocks) {
      kept.blocks.push_back(block);  // never reallocates: reserved above
      return;
    }
  }
  ::operator delete(block, std::align_val_t(align));
}

}  // namespace oxa::store::detail
