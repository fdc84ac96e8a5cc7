// The built-in projection matrix, embedded from the file the generator wrote
// into the build tree (VESKA_HD_MATRIX_FILE), byte for byte and unaligned.
#include <cstddef>
#include <cstdint>
#include <span>

#ifndef VESKA_HD_MATRIX_FILE
#error "VESKA_HD_MATRIX_FILE must name the generated matrix"
#endif

__asm__(
    ".pushsection .rodata.veska_hd_matrix,\"a\",@progbits\n"
    ".globl veska_hd_matrix_begin\n"
    ".hidden veska_hd_matrix_begin\n"
    "veska_hd_matrix_begin:\n"
    ".incbin \"" VESKA_HD_MATRIX_FILE "\"\n"
    ".globl veska_hd_matrix_end\n"
    ".hidden veska_hd_matrix_end\n"
    "veska_hd_matrix_end:\n"
    ".popsection\n");

extern "C" {
__attribute__((visibility("hidden"))) extern const unsigned char veska_hd_matrix_begin[];
__attribute__((visibility("hidden"))) extern const unsigned char veska_hd_matrix_end[];
}

namespace veska_hd::projection {

std::span<const std::uint8_t> builtin_bytes() {
  return {veska_hd_matrix_begin, static_cast<std::size_t>(veska_hd_matrix_end - veska_hd_matrix_begin)};
}

}  // namespace veska_hd::projection
