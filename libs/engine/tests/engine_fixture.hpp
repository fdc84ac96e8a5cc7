// A database for the executor tests: a store in a private file whose page
// reads can be counted or made to fail, a catalog with its tables created
// through the metadata tree, rows written as stored records, and SELECTs run
// through the planner and the executor with or without the in-memory
// indexes.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "oxa/engine/catalog.hpp"
#include "oxa/engine/exec/indexes.hpp"
#include "oxa/engine/exec/select.hpp"
#include "oxa/engine/meta.hpp"
#include "oxa/engine/parser.hpp"
#include "oxa/engine/plan.hpp"
#include "oxa/store/btree/pager_io.hpp"
#include "oxa/store/codec.hpp"
#include "oxa/store/error.hpp"
#include "oxa/store/pager.hpp"
#include "oxa/store/store.hpp"

namespace enginetest {

using oxa::store::codec::Value;

// Passes everything through, counting page reads and cells handed out;
// `fail_reads_after` makes the read after that many more fail.
class CountingIo final : public oxa::store::btree::PageIo {
 public:
  explicit CountingIo(std::unique_ptr<oxa::store::pager::Pager> p) : pager_(std::move(p)), in_(*pager_) {}
  std::optional<int> fail_reads_after;
  std::uint64_t page_reads = 0;
  std::uint64_t cells_visited = 0;

  void reset_counts() { page_reads = cells_visited = 0; }
  oxa::store::PageRef read_page(std::uint32_t p) override {
    maybe_fail();
    ++page_reads;
    return in_.read_page(p);
  }
  oxa::store::PageRef read_page_scan(std::uint32_t p) override {
    maybe_fail();
    ++page_reads;
    return in_.read_page_scan(p);
  }
  void write_page(std::uint32_t p, oxa::store::PageRef b) override { in_.write_page(p, std::move(b)); }
  void write_page(std::uint32_t p, oxa::store::ByteView b) override { in_.write_page(p, b); }
  std::uint32_t extend_file() override { return in_.extend_file(); }
  std::uint32_t read_header_u32(std::size_t o) override {
    maybe_fail();
    return in_.read_header_u32(o);
  }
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
  void maybe_fail() {
    if (fail_reads_after && (*fail_reads_after)-- == 0) {
      throw oxa::store::error::StoreError::io_message("injected read failure");
    }
  }
  std::unique_ptr<oxa::store::pager::Pager> pager_;
  oxa::store::btree::PagerIo in_;
};

// The indexes a connection would hold for one table.
struct TableIndexes {
  oxa::engine::exec::IdIndex id;
  oxa::engine::exec::ColIndex col;
  std::optional<oxa::engine::exec::OrderedColIndex> ordered;
};

class EngineDb {
 public:
  EngineDb() {
    static int seq = 0;
    dir_ = std::filesystem::temp_directory_path() /
           ("oxa_select_" + std::to_string(::getpid()) + "_" + std::to_string(seq++));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto io = std::make_unique<CountingIo>(oxa::store::pager::Pager::open((dir_ / "t.db").string()));
    io_ = io.get();
    store_ = std::make_unique<oxa::store::Store>(std::move(io));
    meta_ = oxa::engine::meta::MetaTable::open(*store_);
    // One transaction for the whole test, never committed: no file syncs.
    store_->begin_write();
  }
  ~EngineDb() {
    try {
      store_->rollback();
    } catch (...) {
    }
    store_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  EngineDb(const EngineDb&) = delete;
  EngineDb& operator=(const EngineDb&) = delete;

  oxa::store::Store& store() { return *store_; }
  CountingIo& io() { return *io_; }
  oxa::engine::catalog::Catalog& catalog() { return catalog_; }
  const oxa::engine::meta::TableRoots& roots() const { return roots_; }
  oxa::store::Tree tree(const std::string& table) { return store_->tree(roots_.at(table)); }

  void create(const std::string& sql) { meta_.create_table_scoped(*store_, catalog_, roots_, sql, true); }
  // CREATE INDEX: the catalog learns it; the column index of the table
  // covers every indexed column.
  void create_index(const std::string& sql) { catalog_.apply_ddl(oxa::engine::parser::parse(sql), oxa::engine::catalog::DdlOrigin::New); }

  // Stores the values (in column order, affinities applied) under `key`, or
  // under the next key.
  std::int64_t insert(const std::string& table, std::vector<Value> values, std::optional<std::int64_t> key = {}) {
    const auto& cols = catalog_.get(table);
    for (std::size_t i = 0; i < values.size() && i < cols.size(); ++i) {
      values[i] = oxa::engine::catalog::coerce_affinity(std::move(values[i]), cols[i].affinity);
    }
    auto t = tree(table);
    const std::int64_t k = key ? *key : (t.max_key() ? *t.max_key() + 1 : 1);
    t.insert(k, oxa::store::codec::encode_record(values));
    return k;
  }

  // Fresh unbuilt indexes over the table's indexed columns; the ordered
  // index over `ordered_column` when given.
  TableIndexes indexes(const std::string& table, std::optional<std::string> ordered_column = {}) {
    std::vector<std::string> cols;
    for (const auto& [name, unique] : catalog_.indexed_columns(table)) cols.push_back(name);
    TableIndexes out{oxa::engine::exec::IdIndex(), oxa::engine::exec::ColIndex(cols), std::nullopt};
    if (ordered_column) out.ordered.emplace(*ordered_column);
    return out;
  }

  oxa::engine::exec::SelectResult select(const std::string& sql, std::vector<Value> params = {},
                                         TableIndexes* idx = nullptr) {
    auto stmt = oxa::engine::parser::parse(sql);
    auto plan = oxa::engine::plan::plan_select(stmt.as<oxa::engine::ast::SelectStmt>(), catalog_, std::move(params),
                                               {});
    return oxa::engine::exec::execute_select(plan, *store_, catalog_, roots_, idx ? &idx->id : nullptr,
                                             idx ? &idx->col : nullptr,
                                             idx && idx->ordered ? &*idx->ordered : nullptr);
  }

 private:
  std::filesystem::path dir_;
  CountingIo* io_ = nullptr;
  std::unique_ptr<oxa::store::Store> store_;
  oxa::engine::meta::MetaTable meta_;
  oxa::engine::catalog::Catalog catalog_;
  oxa::engine::meta::TableRoots roots_;
};

}  // namespace enginetest
