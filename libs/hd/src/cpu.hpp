// Run-time choice between the baseline x86-64 kernels and their AVX2 twins
// (AVX2 with F16C and POPCNT). The twins are compiled without the FMA
// extension: no fused multiply-add can appear in them, which keeps float
// kernels bit-exact.
#pragma once

#include <atomic>

namespace oxa::hd::detail {

// Tests set this to run the baseline kernels on a machine that has AVX2.
inline std::atomic<bool> force_baseline{false};

inline bool has_avx2() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt") &&
                          __builtin_cpu_supports("f16c");
  return yes && !force_baseline.load(std::memory_order_relaxed);
#else
  return false;
#endif
}

}  // namespace oxa::hd::detail

#if defined(__x86_64__) || defined(__i386__)
#define OXA_HD_X86 1
#define OXA_HD_AVX2_TARGET __attribute__((target("avx2,f16c,popcnt")))
#else
#define OXA_HD_X86 0
#define OXA_HD_AVX2_TARGET
#endif
