// Values longer than the inline limit live in a singly linked chain of whole
// pages: a 4-byte next-page number, then up to 8184 value bytes. The chain
// records no length; the leaf cell keeps it.
#pragma once

#include <cstdint>

#include "oxa/store/btree/page_io.hpp"

namespace oxa::store::btree::overflow {

inline constexpr std::size_t kPiece = format::kUsableSize - 4;  // 8184

std::uint32_t write_overflow_chain(PageIo& pager, ByteView value);
Bytes read_overflow_chain(PageIo& pager, std::uint32_t first, std::uint64_t length);
void free_overflow_chain(PageIo& pager, std::uint32_t first);

}  // namespace oxa::store::btree::overflow
