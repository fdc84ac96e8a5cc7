// Helpers of the connection tests: a scratch directory on tmpfs, statements
// with their rows as plain values, and expectations on the engine's errors.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "oxa/engine/conn/connection.hpp"
#include "oxa/engine/error.hpp"

namespace conn_env {

namespace fs = std::filesystem;
using oxa::engine::conn::Connection;
using oxa::engine::conn::CursorState;
using oxa::engine::error::EngineError;
using oxa::store::codec::Value;
using Rows = std::vector<std::vector<Value>>;

class TempDir {
 public:
  TempDir() {
    static int seq = 0;
    const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    path_ = base / ("oxa_conn_" + std::to_string(::getpid()) + "_" + std::to_string(seq++));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

inline CursorState run(Connection& c, const std::string& sql, std::vector<Value> params = {}) {
  return c.execute_inner(sql, params, std::nullopt);
}

inline Rows rows_of(const CursorState& s) {
  Rows out;
  for (const auto& r : s.rows) out.push_back(r.values);
  return out;
}

inline Rows query(Connection& c, const std::string& sql, std::vector<Value> params = {}) {
  return rows_of(run(c, sql, std::move(params)));
}

inline std::vector<std::string> names_of(const CursorState& s) {
  return s.keys ? *s.keys : std::vector<std::string>{};
}

inline Value I(std::int64_t v) { return Value::integer(v); }
inline Value T(std::string v) { return Value::text(std::move(v)); }

// The engine error `f` throws; a test failure when it throws none.
inline EngineError error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const EngineError& e) {
    return e;
  }
  ADD_FAILURE() << "no EngineError was thrown";
  return EngineError::operational("<none>");
}

}  // namespace conn_env
