// The tree layer's page calls served by the file pager.
#pragma once

#include "oxa/store/btree/page_io.hpp"
#include "oxa/store/pager.hpp"

namespace oxa::store::btree {

// Refers to the pager, which must outlive it; threads as the pager allows.
class PagerIo final : public PageIo {
 public:
  explicit PagerIo(pager::Pager& pager) : p_(pager) {}

  PageRef read_page(std::uint32_t n) override { return p_.read_page(n); }
  PageRef read_page_scan(std::uint32_t n) override { return p_.read_page_scan(n); }
  void write_page(std::uint32_t n, PageRef image) override { p_.write_page(n, std::move(image)); }
  void write_page(std::uint32_t n, ByteView bytes) override { p_.write_page(n, bytes); }
  bool edit_in_place(std::uint32_t n, PageRef& held, InPlaceEdit edit, void* context) override {
    return p_.edit_in_place(n, held, edit, context);
  }
  // The trees run on the pager itself only as a transaction of their own
  // (the facade begins one when none is open): a failure rolls every change
  // back, whatever was changed in place.
  bool changed_in_operation(std::uint32_t) override { return true; }
  std::uint32_t extend_file() override { return p_.extend_file(); }
  std::uint32_t read_header_u32(std::size_t off) override { return p_.read_header_u32(off); }
  void update_header_u32(std::size_t off, std::uint32_t v) override { p_.update_header_u32(off, v); }
  std::uint64_t count_leaf_cells(std::uint32_t first, std::size_t c, std::size_t n) override {
    return p_.count_leaf_cells(first, c, n);
  }
  void note_full_scan() override { p_.note_full_scan(); }
  void note_cells_visited(std::uint64_t n) override { p_.note_cells_visited(n); }
  FreePageMap* free_page_map() override { return &p_.free_page_map(); }
  bool in_transaction() override { return p_.in_transaction(); }
  void begin_write() override { p_.begin_write(); }
  void commit() override { p_.commit(); }
  void rollback() override { p_.rollback(); }

 private:
  pager::Pager& p_;
};

}  // namespace oxa::store::btree
