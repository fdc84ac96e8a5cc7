// The built-in projection matrix, embedded from the file the generator wrote
// into the build tree (OXA_HD_MATRIX_FILE), byte for byte and unaligned.
#include <cstddef>
#include <cstdint>
#include <span>

#ifndef OXA_HD_MATRIX_FILE
#error "OXA_HD_MATRIX_FILE must name the generated matrix"
#endif

__asm__(
    ".pushsection .rodata.oxa_hd_matrix,\"a\",@progbits\n"
    ".globl oxa_hd_matrix_begin\n"
    ".hidden oxa_hd_matrix_begin\n"
    "oxa_hd_matrix_begin:\n"
    ".incbin \"" OXA_HD_MATRIX_FILE "\"\n"
    ".globl oxa_hd_matrix_end\n"
    ".hidden oxa_hd_matrix_end\n"
    "oxa_hd_matrix_end:\n"
    ".popsection\n");

extern "C" {
__attribute__((visibility("hidden"))) extern const unsigned char oxa_hd_matrix_begin[];
__attribute__((visibility("hidden"))) extern const unsigned char oxa_hd_matrix_end[];
}

namespace oxa::hd::projection {

std::span<const std::uint8_t> builtin_bytes() {
  return {oxa_hd_matrix_begin, static_cast<std::size_t>(oxa_hd_matrix_end - oxa_hd_matrix_begin)};
}

}  // namespace oxa::hd::projection
