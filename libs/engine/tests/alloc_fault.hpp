// A test-only allocator: the global operator new and delete (every form)
// replaced in this one test program by malloc and free, with a countdown
// that makes a chosen allocation fail. Only the thread that armed it is
// counted and failed: the allocations of other threads (the test runner's,
// a pool's) pass as usual.
//
// Under AddressSanitizer the replacement is the program's own and still
// allocates with malloc, which the sanitizer keeps watching.
#pragma once

#include <cstdint>

namespace allocfault {

// From now on this thread's allocation numbered `n` (0 the next one) fails
// with std::bad_alloc (a nothrow form returns null); with `persistent`,
// every one after it fails too, until disarm().
void arm(std::uint64_t n, bool persistent = false) noexcept;
// Stops failing; true when an allocation was failed since arm().
bool disarm() noexcept;
// This thread's allocations counted since arm().
std::uint64_t counted() noexcept;

}  // namespace allocfault
