// The failures the catalog's queries and its DDL reader share.
#pragma once

#include <string>
#include <string_view>

#include "oxa/engine/error.hpp"
#include "oxa/text/text.hpp"

namespace oxa::engine::catalog {

[[noreturn]] inline void fail(std::string message) { throw error::EngineError::operational(std::move(message)); }

[[noreturn]] inline void unknown_table(std::string_view table, std::string_view where = {}) {
  fail("catalog: unknown table " + oxa::text::debug_quote(table) + std::string(where));
}

}  // namespace oxa::engine::catalog
