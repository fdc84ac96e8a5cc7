// A table tree in a private store file for the executor tests, whose scans
// can be made to fail partway by a page read error.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine_fixture.hpp"

namespace exectest {

using oxa::store::codec::Value;

// Passes everything through, except that once `fail_scan_after` is set the
// scan read after that many more fails.
class ScanFailIo final : public enginetest::PassThroughIo {
 public:
  using PassThroughIo::PassThroughIo;
  std::optional<int> fail_scan_after;

  oxa::store::PageRef read_page_scan(std::uint32_t p) override {
    if (fail_scan_after && (*fail_scan_after)-- == 0) {
      throw oxa::store::error::StoreError::io_message("injected read failure");
    }
    return PassThroughIo::read_page_scan(p);
  }
};

// One table tree in a fresh file, removed again at the end.
class TableEnv {
 public:
  TableEnv() : env_("oxa_exec_") {
    root_ = store().create_tree();
    // One transaction for the whole test, never committed: no file syncs.
    store().begin_write();
  }

  oxa::store::Tree tree() { return store().tree(root_); }
  oxa::store::Store& store() { return env_.store(); }
  ScanFailIo& io() { return env_.io(); }
  void put(std::int64_t key, const std::vector<Value>& values) {
    tree().insert(key, oxa::store::codec::encode_record(values));
  }
  void put_raw(std::int64_t key, const std::vector<std::uint8_t>& bytes) { tree().insert(key, bytes); }
  void remove(std::int64_t key) { tree().erase(key); }

 private:
  enginetest::ScratchStore<ScanFailIo> env_;
  std::uint32_t root_ = 0;
};

}  // namespace exectest
