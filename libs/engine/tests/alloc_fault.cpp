/*
 * Routes every replaced form of operator new through allocate(), which asks fail_this_one()
 * whether to give up before it reaches malloc or aligned_alloc. The throwing forms turn a null
 * result into std::bad_alloc and the nothrow forms hand it on. arm(), disarm() and counted() work
 * on the same thread-local state as the countdown, so they must run on the thread whose
 * allocations are meant to fail. Each delete form ends in free, which takes back memory from
 * malloc and aligned_alloc alike.
 */
#include "alloc_fault.hpp"

#include <cstddef>
#include <cstdlib>
#include <new>

namespace allocfault {

namespace {

// Plain thread-locals of the program itself: reading them allocates
// nothing, so operator new may use them.
thread_local bool t_armed = false;
thread_local bool t_persistent = false;
thread_local bool t_failed = false;
thread_local std::uint64_t t_target = 0;
thread_local std::uint64_t t_counted = 0;

bool fail_this_one() noexcept {
  if (!t_armed) return false;
  // The failed allocation is counted too. With target 2, numbers 0 and 1 pass and 2 fails; 3
  // passes again unless t_persistent is set.
  const std::uint64_t n = t_counted++;
  if (n == t_target || (t_persistent && n > t_target)) {
    t_failed = true;
    return true;
  }
  return false;
}

void* allocate(std::size_t size, std::size_t align) noexcept {
  if (fail_this_one()) return nullptr;
  // malloc(0) may return null, which callers would take for a failed allocation.
  if (size == 0) size = 1;
  // The plain forms pass 0 and so end here. A larger alignment rounds the size up: 70 bytes at 64
  // become (70 + 63) / 64 * 64 = 128.
  if (align <= __STDCPP_DEFAULT_NEW_ALIGNMENT__) return std::malloc(size);
  // aligned_alloc wants a size that is a multiple of the alignment.
  return std::aligned_alloc(align, (size + align - 1) / align * align);
}

void* allocate_or_throw(std::size_t size, std::size_t align) {
  void* p = allocate(size, align);
  if (!p) throw std::bad_alloc();
  return p;
}

}  // namespace

void arm(std::uint64_t n, bool persistent) noexcept {
  t_target = n;
  t_persistent = persistent;
  t_counted = 0;
  t_failed = false;
  t_armed = true;
}

// The count and the failed flag stay as they are, so counted() still gives the total afterwards,
// until the next arm().
bool disarm() noexcept {
  t_armed = false;
  return t_failed;
}

std::uint64_t counted() noexcept { return t_counted; }

}  // namespace allocfault

using allocfault::allocate;
using allocfault::allocate_or_throw;

void* operator new(std::size_t n) { return allocate_or_throw(n, 0); }
void* operator new[](std::size_t n) { return allocate_or_throw(n, 0); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n, 0); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) { return allocate_or_throw(n, std::size_t(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocate_or_throw(n, std::size_t(a)); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(n, std::size_t(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(n, std::size_t(a));
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
