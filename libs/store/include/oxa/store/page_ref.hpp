// Page images shared without copying. The pager's cache, the statement
// savepoint, the trees and a commit in progress can all hold the same page
// bytes: an image is never changed once handed out, so holding a PageRef is
// holding a snapshot of the page. A changed page is a new image, built in a
// PageBuilder (owned by its builder alone) and frozen into a PageRef.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <algorithm>
#include <span>
#include <vector>

#include "oxa/store/format.hpp"

namespace oxa::store {

// `packed_leaf_bytes` is what the leaf builders know about an image they
// made, so that an edit of the image need not walk its cells again: when not
// kUnknown, the page is a leaf whose cells lie as the packer lays them out
// (downward from the end of the usable area, in order, back to back), each
// stored in its shortest encoding, and their lengths sum to this. Set only
// before an image is frozen; every other image (read from the file, copied)
// starts as kUnknown. Likewise `interior_as_written`: the page is an
// interior node laid out byte for byte as the interior writer lays it out;
// and `leaf_inline`, with packed_leaf_bytes known: no cell of the leaf has
// spilled into an overflow chain (false says nothing).
struct alignas(64) PageBuf {
  static constexpr std::uint32_t kUnknown = UINT32_MAX;
  std::uint8_t bytes[format::kPageSize];
  std::uint32_t packed_leaf_bytes = kUnknown;
  bool interior_as_written = false;
  bool leaf_inline = false;
};

namespace detail {

// Page images are made and dropped at a high rate (every change of a page is
// a new image), and a write transaction holds all it made until commit, so
// their blocks come from a slab of huge-page chunks with a per-thread cache
// in front (src/page_slab.hpp), not from malloc.
void* page_block_get(std::size_t bytes, std::size_t align);
void page_block_put(void* block, std::size_t bytes, std::size_t align) noexcept;

template <class T>
struct PageBlockAllocator {
  using value_type = T;
  PageBlockAllocator() = default;
  template <class U>
  PageBlockAllocator(const PageBlockAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(page_block_get(n * sizeof(T), alignof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { page_block_put(p, n * sizeof(T), alignof(T)); }
  template <class U>
  bool operator==(const PageBlockAllocator<U>&) const noexcept {
    return true;
  }
};

// A page image with every byte left as it comes.
inline std::shared_ptr<PageBuf> new_page_buf() {
  return std::allocate_shared_for_overwrite<PageBuf>(PageBlockAllocator<PageBuf>());
}

}  // namespace detail

class PageBuilder;

// A shared, immutable page image (or none, when default-constructed).
class PageRef {
 public:
  PageRef() = default;
  explicit PageRef(std::shared_ptr<const PageBuf> buf) noexcept : buf_(std::move(buf)) {}

  // A new image holding a copy of `bytes` (at most a page; the rest zeroed).
  static PageRef copy_of(std::span<const std::uint8_t> bytes);

  const std::uint8_t* data() const noexcept { return buf_->bytes; }
  static constexpr std::size_t size() noexcept { return format::kPageSize; }
  const std::uint8_t* begin() const noexcept { return buf_->bytes; }
  const std::uint8_t* end() const noexcept { return buf_->bytes + format::kPageSize; }
  std::uint8_t operator[](std::size_t i) const noexcept { return buf_->bytes[i]; }
  std::span<const std::uint8_t> view() const noexcept { return {buf_->bytes, format::kPageSize}; }
  operator std::span<const std::uint8_t>() const noexcept { return view(); }
  explicit operator bool() const noexcept { return buf_ != nullptr; }
  // See PageBuf: the summed cell lengths of a leaf its builder packed, or
  // PageBuf::kUnknown.
  std::uint32_t packed_leaf_bytes() const noexcept { return buf_->packed_leaf_bytes; }
  bool interior_as_written() const noexcept { return buf_->interior_as_written; }
  bool leaf_inline() const noexcept { return buf_->leaf_inline; }

  // A private copy the caller may change (and hand back through write_page).
  std::vector<std::uint8_t> to_vector() const { return std::vector<std::uint8_t>(begin(), end()); }
  operator std::vector<std::uint8_t>() const { return to_vector(); }

  const std::shared_ptr<const PageBuf>& buffer() const noexcept { return buf_; }

  friend bool operator==(const PageRef& a, const PageRef& b) noexcept {
    return a.buf_ == b.buf_ || (a.buf_ && b.buf_ && std::memcmp(a.data(), b.data(), format::kPageSize) == 0);
  }
  friend bool operator==(const PageRef& a, const std::vector<std::uint8_t>& b) noexcept {
    return a.buf_ && b.size() == format::kPageSize && std::memcmp(a.data(), b.data(), format::kPageSize) == 0;
  }

 private:
  std::shared_ptr<const PageBuf> buf_;
};

// A page image being built: one owner, changeable until frozen.
class PageBuilder {
 public:
  // Every byte zero.
  static PageBuilder zeroed() {
    PageBuilder b = uninitialized();
    std::memset(b.buf_->bytes, 0, format::kPageSize);
    return b;
  }
  // Bytes left as they come: for callers that write every byte.
  static PageBuilder uninitialized() {
    PageBuilder b;
    b.buf_ = detail::new_page_buf();
    return b;
  }
  // A copy of a whole page.
  static PageBuilder copy_of(const std::uint8_t* page) {
    PageBuilder b = uninitialized();
    std::memcpy(b.buf_->bytes, page, format::kPageSize);
    return b;
  }

  std::uint8_t* data() noexcept { return buf_->bytes; }
  static constexpr std::size_t size() noexcept { return format::kPageSize; }
  std::uint8_t& operator[](std::size_t i) noexcept { return buf_->bytes[i]; }
  // Only a leaf builder that laid the cells out itself says so (see PageBuf).
  void set_packed_leaf_bytes(std::uint32_t n) noexcept { buf_->packed_leaf_bytes = n; }
  void set_interior_as_written() noexcept { buf_->interior_as_written = true; }
  void set_leaf_inline() noexcept { buf_->leaf_inline = true; }

  // Ends the building: the image is shared from here on and never changes.
  PageRef freeze() && noexcept { return PageRef(std::move(buf_)); }

 private:
  std::shared_ptr<PageBuf> buf_;
};

inline PageRef PageRef::copy_of(std::span<const std::uint8_t> bytes) {
  PageBuilder b = bytes.size() >= format::kPageSize ? PageBuilder::uninitialized() : PageBuilder::zeroed();
  std::memcpy(b.data(), bytes.data(), std::min(bytes.size(), format::kPageSize));
  return std::move(b).freeze();
}

}  // namespace oxa::store
