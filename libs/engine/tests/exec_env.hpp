// A table tree in a private store file for the executor tests, whose scans
// can be made to fail partway by a page read error.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "oxa/store/btree/pager_io.hpp"
#include "oxa/store/codec.hpp"
#include "oxa/store/error.hpp"
#include "oxa/store/pager.hpp"
#include "oxa/store/store.hpp"

namespace exectest {

using oxa::store::codec::Value;

// Passes everything through, except that once `fail_scan_after` is set the
// scan read after that many more fails.
class ScanFailIo final : public oxa::store::btree::PageIo {
 public:
  explicit ScanFailIo(std::unique_ptr<oxa::store::pager::Pager> p) : pager_(std::move(p)), in_(*pager_) {}
  std::optional<int> fail_scan_after;
  std::uint64_t cells_visited = 0;

  oxa::store::PageRef read_page(std::uint32_t p) override { return in_.read_page(p); }
  oxa::store::PageRef read_page_scan(std::uint32_t p) override {
    if (fail_scan_after && (*fail_scan_after)-- == 0) {
      throw oxa::store::error::StoreError::io_message("injected read failure");
    }
    return in_.read_page_scan(p);
  }
  void write_page(std::uint32_t p, oxa::store::PageRef b) override { in_.write_page(p, std::move(b)); }
  void write_page(std::uint32_t p, oxa::store::ByteView b) override { in_.write_page(p, b); }
  std::uint32_t extend_file() override { return in_.extend_file(); }
  std::uint32_t read_header_u32(std::size_t o) override { return in_.read_header_u32(o); }
  void update_header_u32(std::size_t o, std::uint32_t v) override { in_.update_header_u32(o, v); }
  std::uint64_t count_leaf_cells(std::uint32_t f, std::size_t c, std::size_t n) override {
    return in_.count_leaf_cells(f, c, n);
  }
  void note_full_scan() override { in_.note_full_scan(); }
  void note_cells_visited(std::uint64_t n) override {
    cells_visited += n;
    in_.note_cells_visited(n);
  }
  bool in_transaction() override { return in_.in_transaction(); }
  void begin_write() override { in_.begin_write(); }
  void commit() override { in_.commit(); }
  void rollback() override { in_.rollback(); }

 private:
  std::unique_ptr<oxa::store::pager::Pager> pager_;
  oxa::store::btree::PagerIo in_;
};

// One table tree in a fresh file, removed again at the end.
class TableEnv {
 public:
  TableEnv() {
    static int seq = 0;
    dir_ = std::filesystem::temp_directory_path() /
           ("oxa_exec_" + std::to_string(::getpid()) + "_" + std::to_string(seq++));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto io = std::make_unique<ScanFailIo>(oxa::store::pager::Pager::open((dir_ / "t.db").string()));
    io_ = io.get();
    store_ = std::make_unique<oxa::store::Store>(std::move(io));
    root_ = store_->create_tree();
    // One transaction for the whole test, never committed: no file syncs.
    store_->begin_write();
  }
  ~TableEnv() {
    try {
      store_->rollback();
    } catch (...) {
    }
    store_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  oxa::store::Tree tree() { return store_->tree(root_); }
  oxa::store::Store& store() { return *store_; }
  ScanFailIo& io() { return *io_; }
  void put(std::int64_t key, const std::vector<Value>& values) {
    tree().insert(key, oxa::store::codec::encode_record(values));
  }
  void put_raw(std::int64_t key, const std::vector<std::uint8_t>& bytes) { tree().insert(key, bytes); }
  void remove(std::int64_t key) { tree().delete_(key); }

 private:
  std::filesystem::path dir_;
  ScanFailIo* io_ = nullptr;
  std::unique_ptr<oxa::store::Store> store_;
  std::uint32_t root_ = 0;
};

}  // namespace exectest
