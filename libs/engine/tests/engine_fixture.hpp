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
#include "oxa/store/codec.hpp"
#include "oxa/store/error.hpp"
#include "oxa/store/pager.hpp"
#include "oxa/store/store.hpp"
#include "oxa/store/testing.hpp"

namespace enginetest {

using oxa::store::codec::Value;

// A scratch directory removed again at the end, named from `prefix`, the
// process id and a sequence number. On tmpfs when there is one and
// `prefer_tmpfs` is set.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix, bool prefer_tmpfs = true) {
    static int seq = 0;
    namespace fs = std::filesystem;
    const fs::path base =
        prefer_tmpfs && fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    path_ = base / (prefix + std::to_string(::getpid()) + "_" + std::to_string(seq++));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Passes every page operation through to a pager of its own, counting the
// cells handed out; the test doubles below change some of the operations.
class PassThroughIo : public oxa::store::testing::ForwardingIo {
 public:
  using ForwardingIo::ForwardingIo;
  std::uint64_t cells_visited = 0;

  void note_cells_visited(std::uint64_t n) override {
    cells_visited += n;
    ForwardingIo::note_cells_visited(n);
  }
};

// A store over an `Io` in a fresh file "t.db" of a scratch directory outside
// tmpfs; whatever transaction is open at the end is rolled back.
template <class Io>
class ScratchStore {
 public:
  explicit ScratchStore(const std::string& prefix) : dir_(prefix, false) {
    auto io = std::make_unique<Io>(oxa::store::pager::Pager::open(dir_.file("t.db")));
    io_ = io.get();
    store_ = std::make_unique<oxa::store::Store>(std::move(io));
  }
  ~ScratchStore() {
    try {
      store_->rollback();
    } catch (...) {
    }
    store_.reset();
  }
  ScratchStore(const ScratchStore&) = delete;
  ScratchStore& operator=(const ScratchStore&) = delete;

  oxa::store::Store& store() { return *store_; }
  Io& io() { return *io_; }

 private:
  ScratchDir dir_;
  Io* io_ = nullptr;
  std::unique_ptr<oxa::store::Store> store_;
};

// Passes everything through, counting page reads and cells handed out;
// `fail_reads_after` makes the read after that many more fail.
class CountingIo final : public PassThroughIo {
 public:
  using PassThroughIo::PassThroughIo;
  std::optional<int> fail_reads_after;
  std::uint64_t page_reads = 0;

  void reset_counts() { page_reads = cells_visited = 0; }
  oxa::store::PageRef read_page(std::uint32_t p) override {
    maybe_fail();
    ++page_reads;
    return PassThroughIo::read_page(p);
  }
  oxa::store::PageRef read_page_scan(std::uint32_t p) override {
    maybe_fail();
    ++page_reads;
    return PassThroughIo::read_page_scan(p);
  }
  std::uint32_t read_header_u32(std::size_t o) override {
    maybe_fail();
    return PassThroughIo::read_header_u32(o);
  }

 private:
  void maybe_fail() {
    if (fail_reads_after && (*fail_reads_after)-- == 0) {
      throw oxa::store::error::StoreError::io_message("injected read failure");
    }
  }
};

// The indexes a connection would hold for one table.
struct TableIndexes {
  oxa::engine::exec::IdIndex id;
  oxa::engine::exec::ColIndex col;
  std::optional<oxa::engine::exec::OrderedColIndex> ordered;
};

class EngineDb {
 public:
  EngineDb() : env_("oxa_select_") {
    meta_ = oxa::engine::meta::MetaTable::open(store());
    // One transaction for the whole test, never committed: no file syncs.
    store().begin_write();
  }
  EngineDb(const EngineDb&) = delete;
  EngineDb& operator=(const EngineDb&) = delete;

  oxa::store::Store& store() { return env_.store(); }
  CountingIo& io() { return env_.io(); }
  oxa::engine::catalog::Catalog& catalog() { return catalog_; }
  const oxa::engine::meta::TableRoots& roots() const { return roots_; }
  oxa::store::Tree tree(const std::string& table) { return store().tree(roots_.at(table)); }

  void create(const std::string& sql) { meta_.create_table_scoped(store(), catalog_, roots_, sql, true); }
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
    const oxa::engine::exec::Target target{
        store(), meta_, catalog_, roots_,
        {idx ? &idx->id : nullptr, nullptr, idx ? &idx->col : nullptr, idx && idx->ordered ? &*idx->ordered : nullptr}};
    return oxa::engine::exec::execute_select(plan, target);
  }

 private:
  ScratchStore<CountingIo> env_;
  oxa::engine::meta::MetaTable meta_;
  oxa::engine::catalog::Catalog catalog_;
  oxa::engine::meta::TableRoots roots_;
};

}  // namespace enginetest
