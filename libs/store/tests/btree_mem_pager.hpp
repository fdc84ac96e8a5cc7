// An in-memory page store with the pager's observable rules (bounds checks,
// header fields, transactions, counters), plus write-failure injection.
// Tests and the micro-benchmark run the tree code over it.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <unordered_map>

#include "oxa/store/btree/page.hpp"
#include "oxa/store/btree/page_io.hpp"
#include "oxa/store/error.hpp"

namespace oxa::store::testing {

using btree::ByteView;
using btree::Bytes;
using error::StoreError;

class MemPager : public btree::PageIo {
 public:
  // A fresh file of 3 pages: the header page and two reserved ones.
  explicit MemPager(std::uint32_t initial_pages = 3) {
    for (std::uint32_t p = 1; p <= initial_pages; ++p) pages_[p] = Bytes(format::kPageSize, 0);
    set_u32(1, format::kHeaderPageCountOffset, initial_pages);
  }

  std::uint64_t reads = 0, full_scans = 0, cells_visited = 0, writes = 0;
  // When set, an image given to write_page is what read_page hands back
  // (as the file pager's cache does), so whatever its builder recorded about
  // it is seen by the next edit; otherwise every read is a fresh copy that
  // records nothing.
  bool share_images = false;
  // When set, the write (or header update / extend) with this 0-based index fails.
  std::optional<std::uint64_t> fail_at_write;
  // When set (with share_images), a page written in the open transaction
  // whose image no one else holds is edited in place, as the file pager
  // does; and, as for the file pager, a tree operation run on this store
  // itself is taken to be a transaction of its own.
  bool in_place_edits = false;

  std::uint32_t db_size() const { return get_u32(1, format::kHeaderPageCountOffset); }
  const Bytes& raw(std::uint32_t p) const { return pages_.at(p); }
  Bytes& raw_mut(std::uint32_t p) {
    shared_.erase(p);
    return pages_.at(p);
  }
  // The images read_page hands back as they were written (share_images).
  const std::unordered_map<std::uint32_t, PageRef>& shared_images() const { return shared_; }

  PageRef read_page(std::uint32_t p) override {
    ++reads;
    return read_page_scan(p);
  }
  PageRef read_page_scan(std::uint32_t p) override {
    const Bytes& bytes = fetch(p);
    if (auto it = shared_.find(p); it != shared_.end()) return it->second;
    return PageRef::copy_of(bytes);
  }
  void write_page(std::uint32_t p, PageRef image) override {
    write_page(p, image.view());
    if (share_images) shared_[p] = std::move(image);
  }
  void write_page(std::uint32_t p, ByteView image) override {
    tick();
    shared_.erase(p);
    check(p);
    remember(p);
    Bytes& dst = pages_[p];
    dst.assign(image.begin(), image.end());
    dst.resize(format::kPageSize, 0);
    const std::uint32_t crc = std::uint32_t(crc32(0, dst.data(), format::kUsableSize));
    btree::page::put_u32(dst.data() + format::kUsableSize, crc);
  }
  bool edit_in_place(std::uint32_t p, PageRef& held, InPlaceEdit edit, void* context) override {
    if (!in_place_edits || !undo_ || !undo_->count(p) || !held) return false;
    const auto it = shared_.find(p);
    if (it == shared_.end() || it->second.buffer() != held.buffer() || held.buffer().use_count() != 2) return false;
    held = PageRef();
    PageBuf& image = const_cast<PageBuf&>(*it->second.buffer());
    edit(image, context);
    Bytes& dst = pages_[p];
    dst.assign(image.bytes, image.bytes + format::kUsableSize);
    dst.resize(format::kPageSize, 0);
    btree::page::put_u32(dst.data() + format::kUsableSize, std::uint32_t(crc32(0, dst.data(), format::kUsableSize)));
    return true;
  }
  bool changed_in_operation(std::uint32_t) override { return in_place_edits; }
  std::uint32_t extend_file() override {
    tick();
    const std::uint32_t p = db_size() + 1;
    remember(p);
    remember(1);
    shared_.erase(p);
    pages_[p] = Bytes(format::kPageSize, 0);
    set_u32(1, format::kHeaderPageCountOffset, p);
    return p;
  }
  std::uint32_t read_header_u32(std::size_t off) override { return get_u32(1, off); }
  void update_header_u32(std::size_t off, std::uint32_t v) override {
    tick();
    remember(1);
    set_u32(1, off, v);
  }
  std::uint64_t count_leaf_cells(std::uint32_t first, std::size_t co, std::size_t no) override {
    std::uint64_t n = 0, steps = 0;
    for (std::uint32_t p = first; p != 0;) {
      if (++steps > db_size()) throw StoreError::integrity("leaf chain loops");
      Bytes pg = fetch(p);
      n += (std::uint32_t(pg[co]) << 8) | pg[co + 1];
      p = btree::page::get_u32(pg, no);
    }
    return n;
  }
  void note_full_scan() override { ++full_scans; }
  void note_cells_visited(std::uint64_t n) override { cells_visited += n; }
  FreePageMap* free_page_map() override { return &free_pages_; }
  bool in_transaction() override { return undo_.has_value(); }
  void begin_write() override {
    if (undo_) throw StoreError::integrity("begin_write: a transaction is already open");
    undo_.emplace();
  }
  void commit() override {
    if (!undo_) throw StoreError::integrity("commit: no transaction is open");
    undo_.reset();
  }
  void rollback() override {
    if (!undo_) return;
    free_pages_.reset();
    shared_.clear();
    for (auto& [p, img] : *undo_) {
      if (img) pages_[p] = std::move(*img);
      else pages_.erase(p);
    }
    undo_.reset();
  }
  // Every page of the file, for whole-state comparisons.
  std::unordered_map<std::uint32_t, Bytes> all_pages() const { return pages_; }

 private:
  void tick() {
    if (fail_at_write && writes == *fail_at_write) {
      ++writes;
      throw StoreError::io_message("injected write failure");
    }
    ++writes;
  }
  // Before-image of a page's first change in the open transaction.
  void remember(std::uint32_t p) {
    if (!undo_ || undo_->count(p)) return;
    auto it = pages_.find(p);
    (*undo_)[p] = it == pages_.end() ? std::nullopt : std::optional<Bytes>(it->second);
  }
  void check(std::uint32_t p) const {
    if (p == 0 || p > db_size()) throw StoreError::page_out_of_bounds(p, db_size());
  }
  const Bytes& fetch(std::uint32_t p) const {
    check(p);
    return pages_.at(p);
  }
  std::uint32_t get_u32(std::uint32_t p, std::size_t off) const { return btree::page::get_u32(pages_.at(p), off); }
  void set_u32(std::uint32_t p, std::size_t off, std::uint32_t v) {
    shared_.erase(p);
    Bytes& b = pages_[p];
    btree::page::put_u32(b.data() + off, v);
    btree::page::put_u32(b.data() + format::kUsableSize, std::uint32_t(crc32(0, b.data(), format::kUsableSize)));
  }

  std::unordered_map<std::uint32_t, Bytes> pages_;
  std::unordered_map<std::uint32_t, PageRef> shared_;
  btree::FreePageMap free_pages_;
  std::optional<std::unordered_map<std::uint32_t, std::optional<Bytes>>> undo_;
};

}  // namespace oxa::store::testing
