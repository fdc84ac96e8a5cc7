#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "oxa/engine/conn/connection.hpp"
#include "oxa/text/text.hpp"

namespace oxa::engine::conn {

using error::EngineError;
using oxa::store::error::StoreError;

namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

CursorState one_row(std::string name, Value v) {
  std::vector<std::vector<Value>> rows;
  rows.push_back({std::move(v)});
  return CursorState::from_rows({std::move(name)}, std::move(rows));
}

bool truthy(std::string_view v) { return v == "1" || v == "TRUE" || v == "ON"; }

}  // namespace

std::string pragma_rhs(std::string_view text) {
  const std::size_t eq = text.find('=');
  if (eq == std::string_view::npos) return {};
  std::string v = oxa::text::trim_white_space(text.substr(eq + 1));
  while (!v.empty() && v.back() == ';') v.pop_back();
  return oxa::text::trim_white_space(v);
}

std::string pragma_paren_arg(std::string_view text) {
  const std::size_t open = text.find('(');
  const std::size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || open >= close) return {};
  std::string v = oxa::text::trim_white_space(text.substr(open + 1, close - open - 1));
  auto strip = [](char c) { return c == '"' || c == '\'' || c == '[' || c == ']'; };
  std::size_t b = 0, e = v.size();
  while (b < e && strip(v[b])) ++b;
  while (e > b && strip(v[e - 1])) --e;
  return v.substr(b, e - b);
}

std::optional<std::int64_t> parse_pragma_int(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  const std::uint64_t limit = negative ? std::uint64_t(std::numeric_limits<std::int64_t>::max()) + 1
                                       : std::uint64_t(std::numeric_limits<std::int64_t>::max());
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = std::uint64_t(c - '0');
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  if (!negative) return static_cast<std::int64_t>(v);
  return v == limit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(v);
}

std::optional<std::size_t> cache_pages_for(std::int64_t v) {
  if (v > 0) return static_cast<std::size_t>(v);
  if (v == 0) return std::nullopt;
  // |v| KiB in 8 KiB pages: |v| * 1024 >> 13 is |v| >> 3, without the
  // product that overflows for large |v|.
  const std::uint64_t magnitude = std::uint64_t(-(v + 1)) + 1;
  return static_cast<std::size_t>(std::max<std::uint64_t>(magnitude >> 3, 1));
}

CursorState Connection::execute_pragma(const std::string& sql, const std::string& upper) {
  const std::size_t n = upper.size();
  if (n < 17) return CursorState::empty();
  const bool assigns = upper.find('=') != std::string::npos;
  try {
    if (starts_with(upper, "PRAGMA JOURNAL_MODE")) {
      if (assigns && pragma_rhs(upper) == "WAL") {
        if (in_transaction) throw EngineError::operational("cannot change into wal mode from within a transaction");
        store->enable_wal_mode();
      }
      return one_row("journal_mode", Value::text("wal"));
    }
    if (upper == "PRAGMA FOREIGN_KEYS") return one_row("foreign_keys", Value::integer(1));
    if (starts_with(upper, "PRAGMA CACHE_SIZE")) {
      if (assigns) {
        if (auto v = parse_pragma_int(pragma_rhs(upper))) store->set_cache_pages(cache_pages_for(*v));
      }
      return CursorState::empty();
    }
    if (starts_with(upper, "PRAGMA WAL_CHECKPOINT")) {
      store->checkpoint();
      return CursorState::empty();
    }
    if (starts_with(upper, "PRAGMA QUERY_ONLY")) {
      if (assigns) {
        query_only = truthy(pragma_rhs(upper));
        return CursorState::empty();
      }
      return CursorState::query_only_report(query_only);
    }
    if (starts_with(upper, "PRAGMA INDEX_LIST")) {
      std::vector<std::vector<Value>> rows;
      for (const auto& r : catalog.index_list(pragma_paren_arg(sql)))
        rows.push_back({Value::integer(r.seq), Value::text(r.name), Value::integer(r.unique ? 1 : 0),
                        Value::text(r.origin), Value::integer(r.partial ? 1 : 0)});
      return CursorState::from_rows({"seq", "name", "unique", "origin", "partial"}, std::move(rows));
    }
    if (starts_with(upper, "PRAGMA TABLE_INFO")) {
      std::vector<std::vector<Value>> rows;
      try {
        for (const auto& r : catalog.table_info(pragma_paren_arg(sql)))
          rows.push_back({Value::integer(r.cid), Value::text(r.name), Value::text(r.type), Value::integer(r.notnull),
                          r.dflt_value, Value::integer(r.pk)});
      } catch (const EngineError&) {
        rows.clear();
      }
      return CursorState::from_rows({"cid", "name", "type", "notnull", "dflt_value", "pk"}, std::move(rows));
    }
    if (starts_with(upper, "PRAGMA BUSY_TIMEOUT")) {
      if (assigns) {
        if (auto v = parse_pragma_int(pragma_rhs(upper))) busy_timeout = *v;
      }
      return one_row("busy_timeout", Value::integer(busy_timeout));
    }
  } catch (const StoreError& e) {
    throw EngineError::from_store(e);
  }
  return CursorState::empty();
}

}  // namespace oxa::engine::conn
