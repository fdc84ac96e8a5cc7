// Storage for large numeric buffers (vector slabs, model weights): 64-byte
// aligned, asking for transparent huge pages once a buffer is big enough
// (first-touch page faults otherwise dominate filling it), and leaving
// elements uninitialised on allocation and resize: every user writes what it
// reads.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace oxa::base {

void* allocate_big(std::size_t bytes);
void free_big(void* p, std::size_t bytes) noexcept;

template <class T>
struct BigBufferAllocator {
  using value_type = T;
  BigBufferAllocator() noexcept = default;
  template <class U>
  BigBufferAllocator(const BigBufferAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > std::size_t(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(allocate_big(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { free_big(p, n * sizeof(T)); }
  // Default-initialisation: no zero-fill of elements that are written next.
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
  template <class U>
  bool operator==(const BigBufferAllocator<U>&) const noexcept {
    return true;
  }
};

template <class T>
using BigVector = std::vector<T, BigBufferAllocator<T>>;

// Memory that cannot be had, told in words: what() says what was asked, for
// the binding to show with MemoryError (a bare std::bad_alloc says nothing
// a user can act on). Still a std::bad_alloc for every other handler.
class OutOfMemory : public std::bad_alloc {
 public:
  explicit OutOfMemory(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}
  const char* what() const noexcept override { return text_->c_str(); }

 private:
  // Shared, so that copying the exception cannot throw.
  std::shared_ptr<const std::string> text_;
};

}  // namespace oxa::base
