// Whether this build runs under AddressSanitizer, asked in this one place.
// Its runtime's allocator then takes the place of the system's, which
// changes what code built around the allocator may do.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define OXA_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OXA_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef OXA_ADDRESS_SANITIZER
#define OXA_ADDRESS_SANITIZER 0
#endif

namespace oxa::base {

inline constexpr bool kAddressSanitizer = OXA_ADDRESS_SANITIZER != 0;

// Whether a child forked while other threads may be inside the allocator
// can wait for good at its first allocation. The sanitizer runtime of this
// toolchain (GCC 12's) does not hold its allocator's locks across fork(), as
// glibc's malloc and newer runtimes do, so the child may find one taken by a
// thread it does not have. The tests that fork while other threads allocate
// skip then, with this reason: the hang is the runtime's, not the code's.
inline constexpr bool kForkAmidAllocationsMayHang = kAddressSanitizer;
inline constexpr const char* kForkAmidAllocationsSkipped =
    "AddressSanitizer's allocator of this toolchain does not survive a fork while other threads allocate";

}  // namespace oxa::base
