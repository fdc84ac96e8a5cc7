// Results as short texts for table-driven expectations: rows joined by ";",
// values by ",": 3, 2.5, 'x', x'0a', NULL.
#pragma once

#include <cstdio>
#include <string>

#include "oxa/engine/exec/select.hpp"
#include "oxa/store/codec.hpp"

namespace enginetest {

// The value's class shows in the text, so Integer 3 and Real 3.0 compare unequal as strings. The
// diff test also pastes results into statements as literals, so numbers and texts must stay
// readable as SQL.
inline std::string render_value(const oxa::store::codec::Value& v) {
  using Tag = oxa::store::codec::Value::Tag;
  switch (v.tag()) {
    case Tag::Null: return "NULL";
    case Tag::Integer: return std::to_string(v.as_integer());
    case Tag::Real: {
      char buf[40];
      std::snprintf(buf, sizeof buf, "%.17g", v.as_real());
      std::string s = buf;
      // Seventeen digits tell any two doubles apart, but a whole number prints bare: 2.0 gives "2"
      // and becomes "2.0" here. Exponents, inf and nan contain one of these letters and stay
      // unchanged.
      if (s.find_first_of(".eni") == std::string::npos) s += ".0";
      return s;
    }
    case Tag::Text: return "'" + v.as_text() + "'";
    case Tag::Blob: {
      std::string s = "x'";
      static const char* hex = "0123456789abcdef";
      for (auto b : v.as_blob()) {
        // High nibble first, so byte 10 gives "0a".
        s += hex[b >> 4];
        s += hex[b & 15];
      }
      return s + "'";
    }
  }
  return "?";
}

// No rows give an empty string, while one row holding a null gives "NULL".
inline std::string render_rows(const oxa::engine::exec::SelectResult& r) {
  std::string out;
  for (std::size_t i = 0; i < r.rows.size(); ++i) {
    if (i) out += ";";
    for (std::size_t j = 0; j < r.rows[i].size(); ++j) {
      if (j) out += ",";
      out += render_value(r.rows[i][j]);
    }
  }
  return out;
}

inline std::string render_names(const oxa::engine::exec::SelectResult& r) {
  std::string out;
  for (std::size_t i = 0; i < r.names.size(); ++i) out += (i ? "," : "") + r.names[i];
  return out;
}

}  // namespace enginetest
