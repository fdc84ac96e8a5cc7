// Helpers of the connection tests: a scratch directory on tmpfs, statements
// with their rows as plain values, and expectations on the engine's errors.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "oxa/engine/conn/connection.hpp"
#include "oxa/engine/error.hpp"
#include "oxa/engine/meta.hpp"
#include "oxa/store/check.hpp"
#include "engine_fixture.hpp"

namespace conn_env {

namespace fs = std::filesystem;
using oxa::engine::conn::Connection;
using oxa::engine::conn::CursorState;
using oxa::engine::error::EngineError;
using oxa::store::codec::Value;
using Rows = std::vector<std::vector<Value>>;

class TempDir : public enginetest::ScratchDir {
 public:
  TempDir() : ScratchDir("oxa_conn_") {}
};

// The connection's private fields, for the tests that look inside.
inline oxa::engine::conn::ConnectionData& inside(Connection& c) { return oxa::engine::conn::testing::data(c); }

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

// Every tree is sound. The checker looks at one tree at a time, so pages of
// the other trees (and of dropped tables, whose trees stay) read as orphans.
inline void expect_clean(Connection& c) {
  auto roots = inside(c).table_roots;
  roots["(meta)"] = oxa::engine::meta::META_ROOT_PAGE;
  for (const auto& [table, root] : roots)
    for (const std::string& m : oxa::store::check::check_integrity(*inside(c).store, root))
      if (m.find("(orphaned page)") == std::string::npos) ADD_FAILURE() << table << ": " << m;
}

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
