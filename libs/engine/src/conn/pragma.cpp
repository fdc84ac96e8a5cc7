// The PRAGMAs the connection answers itself, one row each, and how a row
// reads its value and answers. Every other PRAGMA answers nothing and
// changes nothing.
#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "conn/statement.hpp"
#include "oxa/text/text.hpp"

namespace oxa::engine::conn {

using error::EngineError;
using oxa::store::error::StoreError;

// Gives the text after the first '=', without outer blanks and closing semicolons, or an empty
// string when there is no '='.
std::string pragma_rhs(std::string_view text) {
  const std::size_t eq = text.find('=');
  if (eq == std::string_view::npos) return {};
  std::string v = oxa::text::trim_white_space(text.substr(eq + 1));
  while (!v.empty() && v.back() == ';') v.pop_back();
  // Trimmed a second time because dropping the semicolon can bare a blank: "= 100 ;" becomes "100
  // ;", then "100 ", then "100".
  return oxa::text::trim_white_space(v);
}

std::string pragma_paren_arg(std::string_view text) {
  const std::size_t open = text.find('(');
  // The first '(' is paired with the last ')', so parentheses inside a name stay part of it. Text
  // such as ")(" fails the order test below and gives an empty name.
  const std::size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || open >= close) return {};
  std::string v = oxa::text::trim_white_space(text.substr(open + 1, close - open - 1));
  // Quotes and brackets come off both ends in any mix and number, without being matched in pairs:
  // ["a"] gives a. Those inside the name stay.
  auto strip = [](char c) { return c == '"' || c == '\'' || c == '[' || c == ']'; };
  std::size_t b = 0, e = v.size();
  while (b < e && strip(v[b])) ++b;
  while (e > b && strip(v[e - 1])) --e;
  return v.substr(b, e - b);
}

// A positive value is a page count, zero gives no count, and a negative value is a size in KiB:
// -2000 gives 2000 >> 3 = 250 pages.
std::optional<std::size_t> cache_pages_for(std::int64_t v) {
  if (v > 0) return static_cast<std::size_t>(v);
  if (v == 0) return std::nullopt;
  // |v| KiB in 8 KiB pages: |v| * 1024 >> 13 is |v| >> 3, without the
  // product that overflows for large |v|.
  const std::uint64_t magnitude = std::uint64_t(-(v + 1)) + 1;
  // Sizes under one page are raised to one: -5 shifts down to 0 and gives 1.
  return static_cast<std::size_t>(std::max<std::uint64_t>(magnitude >> 3, 1));
}

namespace {

PragmaRows one_row(Value v) {
  PragmaRows rows;
  rows.push_back({std::move(v)});
  return rows;
}

PragmaRows journal_mode(ConnectionData& c, const PragmaArg& a) {
  // Only WAL is acted on; the answer is the same whatever the file's mode.
  if (a.assigns && a.word == "WAL") {
    // Refused before the store is touched, so the open transaction goes on as it was.
    if (c.in_transaction) throw EngineError::operational("cannot change into wal mode from within a transaction");
    c.store->enable_wal_mode();
  }
  return one_row(Value::text("wal"));
}

// find_pragma matches this row only on the whole text, so an assignment does not reach this
// handler.
PragmaRows foreign_keys(ConnectionData&, const PragmaArg&) { return one_row(Value::integer(1)); }

PragmaRows cache_size(ConnectionData& c, const PragmaArg& a) {
  // Without a value that parses as an integer the cache stays as it is. Zero does reach the store,
  // as an empty option.
  if (a.integer) c.store->set_cache_pages(cache_pages_for(*a.integer));
  return {};
}

PragmaRows wal_checkpoint(ConnectionData& c, const PragmaArg&) {
  c.store->checkpoint();
  return {};
}

PragmaRows query_only(ConnectionData& c, const PragmaArg& a) {
  // Set before the answer is made, so the row shows the new state. For an assignment
  // execute_pragma then drops that row.
  if (a.assigns) c.query_only = a.flag;
  return one_row(Value::integer(c.query_only ? 1 : 0));
}

PragmaRows index_list(ConnectionData& c, const PragmaArg& a) {
  PragmaRows rows;
  for (const auto& r : c.catalog.index_list(a.table))
    rows.push_back({Value::integer(r.seq), Value::text(r.name), Value::integer(r.unique ? 1 : 0),
                    Value::text(r.origin), Value::integer(r.partial ? 1 : 0)});
  return rows;
}

PragmaRows table_info(ConnectionData& c, const PragmaArg& a) {
  PragmaRows rows;
  try {
    for (const auto& r : c.catalog.table_info(a.table))
      rows.push_back({Value::integer(r.cid), Value::text(r.name), Value::text(r.type), Value::integer(r.notnull),
                      r.dflt_value, Value::integer(r.pk)});
  } catch (const EngineError&) {
    // An unknown table answers its column names and no rows.
    rows.clear();
  }
  return rows;
}

PragmaRows busy_timeout(ConnectionData& c, const PragmaArg& a) {
  // Text that is no integer leaves the timeout alone, and the answer shows the value in force
  // either way.
  if (a.integer) c.busy_timeout = *a.integer;
  return one_row(Value::integer(c.busy_timeout));
}

// Each list must keep the order in which its handler pushes the values, because names and values
// are joined by position alone.
constexpr std::string_view kJournalMode[] = {"journal_mode"};
constexpr std::string_view kForeignKeys[] = {"foreign_keys"};
constexpr std::string_view kQueryOnly[] = {"query_only"};
constexpr std::string_view kIndexList[] = {"seq", "name", "unique", "origin", "partial"};
constexpr std::string_view kTableInfo[] = {"cid", "name", "type", "notnull", "dflt_value", "pk"};
constexpr std::string_view kBusyTimeout[] = {"busy_timeout"};

using enum PragmaMatch;
using enum PragmaWrites;
using enum PragmaValue;
using enum PragmaAnswer;

// Tried in this order, the first match deciding. Setting the journal mode
// rewrites the header and creates the log, whatever the value asked for;
// a checkpoint copies the log into the file.
constexpr PragmaRow kPragmas[] = {
    {"PRAGMA JOURNAL_MODE", Prefix, WithValue, Word, journal_mode, Rows, kJournalMode},
    {"PRAGMA FOREIGN_KEYS", Exact, Never, None, foreign_keys, Rows, kForeignKeys},
    {"PRAGMA CACHE_SIZE", Prefix, Never, Integer, cache_size, Empty, {}},
    {"PRAGMA WAL_CHECKPOINT", Prefix, Always, None, wal_checkpoint, Empty, {}},
    {kQueryOnlyPragma, Prefix, Never, Flag, query_only, RowsWithoutValue, kQueryOnly},
    {"PRAGMA INDEX_LIST", Prefix, Never, Table, index_list, Rows, kIndexList},
    {"PRAGMA TABLE_INFO", Prefix, Never, Table, table_info, Rows, kTableInfo},
    {"PRAGMA BUSY_TIMEOUT", Prefix, Never, Integer, busy_timeout, Rows, kBusyTimeout},
};

}  // namespace

std::span<const PragmaRow> pragma_table() { return kPragmas; }

const PragmaRow* find_pragma(std::string_view upper) {
  for (const PragmaRow& row : kPragmas) {
    // A prefix match lets "= value" or "(table)" follow the name. substr stops at the end of the
    // text, so a text shorter than the name compares unequal.
    if (row.match == PragmaMatch::Exact ? upper == row.name : upper.substr(0, row.name.size()) == row.name)
      return &row;
  }
  return nullptr;
}

// Fills only the field that the row's value kind asks for; the others keep their defaults. Words,
// numbers and flags are read from the upper-case text, so their case does not matter, while a
// table name comes from the text as written.
PragmaArg read_pragma_arg(const PragmaRow& row, const Statement& s) {
  PragmaArg a;
  a.assigns = s.assigns;
  switch (row.value) {
    case PragmaValue::None:
      break;
    case PragmaValue::Word:
      if (a.assigns) a.word = pragma_rhs(s.upper);
      break;
    case PragmaValue::Integer:
      if (a.assigns) a.integer = oxa::text::parse_int64(pragma_rhs(s.upper));
      break;
    case PragmaValue::Flag:
      if (a.assigns) {
        const std::string v = pragma_rhs(s.upper);
        // Any other word, such as YES, reads as off. raw_conn_gate uses this same reading for its
        // own flag.
        a.flag = v == "1" || v == "TRUE" || v == "ON";
      }
      break;
    case PragmaValue::Table:
      a.table = pragma_paren_arg(s.text);
      break;
  }
  return a;
}

CursorState Connection::execute_pragma(const Statement& s) {
  if (!s.pragma) return CursorState::empty();
  const PragmaRow& row = *s.pragma;
  PragmaRows rows;
  try {
    rows = row.handler(*this, read_pragma_arg(row, s));
  } catch (const StoreError& e) {
    throw EngineError::from_store(e);
  }
  // The handler has already run, so its effect stands even when its rows are dropped here.
  if (row.answer == PragmaAnswer::Empty || (row.answer == PragmaAnswer::RowsWithoutValue && s.assigns))
    return CursorState::empty();
  return CursorState::from_rows({row.columns.begin(), row.columns.end()}, std::move(rows));
}

}  // namespace oxa::engine::conn
