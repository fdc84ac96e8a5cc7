// The pager from C++ (it has no Python face of its own yet).
//
//   store_pages tour DIR   creates DIR/tour.db, commits, rolls back, reopens
//   store_pages dump DB    opens DB read-write (recovering an interrupted
//                          commit first) and prints its page count and the
//                          CRC-32 of every page's usable area as JSON
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "oxa/store/error.hpp"
#include "oxa/store/pager.hpp"

using oxa::store::error::StoreError;
using oxa::store::format::kHeaderPageCountOffset;
using oxa::store::pager::Page;
using oxa::store::pager::Pager;

namespace {

// Reads the count kept in the file header, which dump prints beside the pager's physical page
// count.
std::uint32_t page_count(Pager& pager) { return pager.read_header_u32(kHeaderPageCountOffset); }

// The copy leaves out the terminating zero. The zero-filled page supplies it, which is what lets
// tour print a page with %s, so the text must be shorter than a page.
Page text_page(const char* text) {
  Page p(oxa::store::format::kPageSize, 0);
  std::memcpy(p.data(), text, std::strlen(text));
  return p;
}

int tour(const std::string& dir) {
  const std::string path = dir + "/tour.db";
  // Starts from a new file, because the page 5 read at the end assumes the numbering of a fresh
  // database.
  std::remove(path.c_str());
  {
    auto pager = Pager::open(path);
    std::printf("created %s: %u pages\n", path.c_str(), page_count(*pager));

    pager->begin_write();
    const std::uint32_t a = pager->extend_file();
    const std::uint32_t b = pager->extend_file();
    pager->write_page(a, text_page("first page of data"));
    pager->write_page(b, text_page("second page of data"));
    pager->commit();
    std::printf("committed pages %u and %u: %u pages\n", a, b, page_count(*pager));

    // The rollback undoes both the rewrite of page a and the extension, so the next line shows the
    // first text and the page count from after the commit.
    pager->begin_write();
    pager->write_page(a, text_page("a change that is rolled back"));
    pager->extend_file();
    pager->rollback();
    std::printf("after a rollback: page %u reads \"%s\", %u pages\n", a,
                reinterpret_cast<const char*>(pager->read_page(a).data()), page_count(*pager));

    // The first pager is still open here, which is why opening the same path again is refused.
    try {
      Pager::open(path);
    } catch (const StoreError& e) {
      std::printf("a second writer is refused: %s\n", e.what());
    }
  }
  // The block above has closed the first pager by now; without it this open would be refused as
  // well. Page 5 is the second page added, b.
  auto again = Pager::open(path);
  std::printf("reopened: page 5 reads \"%s\" (trailer %08x)\n", reinterpret_cast<const char*>(again->read_page(5).data()),
              oxa::store::pager::stored_checksum(again->read_page(5).data()));
  return 0;
}

int dump(const std::string& path) {
  auto pager = Pager::open(path);
  const std::uint32_t n = page_count(*pager);
  std::printf("{\"db_size\": %u, \"physical_pages\": %u, \"usable_crc\": [", n, pager->physical_page_count());
  // Page numbers start at 1 and n is included. The bound is the header's count, not the physical
  // one.
  for (std::uint32_t page = 1; page <= n; ++page) {
    const Page p = pager->read_page(page);
    // The CRC covers only the first kUsableSize bytes, so the checksum trailer is left out of it.
    std::printf("%s%lu", page == 1 ? "" : ", ", ::crc32(0L, p.data(), oxa::store::format::kUsableSize));
  }
  std::printf("]}\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[1], "tour") != 0 && std::strcmp(argv[1], "dump") != 0)) {
    std::fprintf(stderr, "usage: store_pages tour DIR | store_pages dump DB\n");
    return 2;
  }
  try {
    // The check above lets only two commands through, so whatever is not tour is dump. A
    // StoreError from either exits with 1, bad usage with 2.
    return std::strcmp(argv[1], "tour") == 0 ? tour(argv[2]) : dump(argv[2]);
  } catch (const StoreError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
