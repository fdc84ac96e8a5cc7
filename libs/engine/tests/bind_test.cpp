// Parameter binding and the column-name resolver.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "../src/exec/bind.hpp"
#include "oxa/engine/error.hpp"
#include "oxa/engine/parser.hpp"
#include "oxa/text/text.hpp"
#include "sql_text.hpp"

namespace {

using oxa::engine::error::EngineError;
using oxa::engine::exec::Binder;
using oxa::engine::exec::ColumnResolver;
using sqltest::show;
using sqltest::Value;
using Expr = oxa::engine::ast::Expr;

Value I(std::int64_t i) { return Value::integer(i); }
Value T(const char* s) { return Value::text(s); }
Value R(double d) { return Value::real(d); }

Expr where_of(const std::string& condition) {
  auto st = oxa::engine::parser::parse("SELECT * FROM t WHERE " + condition);
  return *st.as<oxa::engine::ast::SelectStmt>().where_clause;
}

// The values are queued in the order given, and binding takes them from the front.
Binder positional(std::vector<Value> values) {
  Binder b;
  b.positional.assign(values.begin(), values.end());
  return b;
}

// Setting named is what gives the binder a mapping. A default Binder has none, and a :name then
// gets a different error from that of a missing key.
Binder named(std::unordered_map<std::string, Value> values) {
  Binder b;
  b.named = std::move(values);
  return b;
}

// Folds result and error into one string, so a table can hold either. The binder is taken by
// reference because its queue and flags must carry over between calls.
std::string bind_text(Binder& b, const std::string& condition) {
  try {
    return show(b.bind(where_of(condition)));
  } catch (const EngineError& e) {
    EXPECT_EQ(e.kind(), EngineError::Kind::Programming) << e.text();
    return "error: " + e.text();
  }
}

// These carry the "error: " that bind_text puts in front, so a test that compares e.text()
// directly has to add it.
const char* const kMixed = "error: cannot mix named (:name) and positional (?) parameters in one statement";
const char* const kTooFew = "error: Incorrect number of bindings supplied: too few parameters for '?' placeholders";

TEST(Binding, VisitingOrderAndMessages) {
  // Values go out in visiting order, which is not always the written one. In `? IN (?, ?)` the
  // list items come first, so 1, 2, 3 give 3 IN (1, 2).
  struct Case {
    const char* condition;
    std::vector<Value> values;
    std::string want;
  } cases[] = {
      {"a = ? AND b = ?", {I(1), I(2)}, "(AND (= a 1) (= b 2))"},
      {"? IN (?, ?)", {I(1), I(2), I(3)}, "(IN 3 [1 2])"},
      {"NOT (a IS NULL OR b = ?)", {T("x")}, "(NOT (OR (ISNULL a) (= b 'x')))"},
      {"COALESCE(?, a) = ?", {Value::null(), R(1.5)}, "(= (coalesce NULL a) r1.5)"},
      {"datetime(?) > a", {T("now")}, "(> (datetime 'now') a)"},
      {"a LIKE ?", {Value::blob("\x01")}, "(LIKE a x'01')"},
      {"a = 1", {}, "(= a 1)"},
      {"a = ? AND b = ?", {I(1)}, kTooFew},
      {"a = ?", {}, kTooFew},
      {"a = ? AND b = :n", {I(1), I(2)}, kMixed},
  };
  for (const Case& c : cases) {
    // A new binder for each case, since leftover values and the mixing flags would leak into the
    // next one.
    Binder b = positional(c.values);
    EXPECT_EQ(bind_text(b, c.condition), c.want) << c.condition;
  }
}

TEST(Binding, NamedParameters) {
  struct Case {
    const char* condition;
    bool mapping;
    std::string want;
  } cases[] = {
      {"a = :id AND b = :Id", true, "(AND (= a 1) (= b 'upper'))"},
      {"a = :missing", true, "error: no value supplied for named parameter \"missing\""},
      {"a = :id", false, "error: a :name placeholder requires a dict param (none supplied for \"id\")"},
      {"a = :id AND b = ?", true, kMixed},
  };
  for (const Case& c : cases) {
    // The "unused" entry is there to show that binding accepts a mapping with names the condition
    // doesn't mention.
    Binder b = c.mapping ? named({{"id", I(1)}, {"Id", T("upper")}, {"unused", I(9)}}) : Binder{};
    EXPECT_EQ(bind_text(b, c.condition), c.want) << c.condition;
  }
  // Case-sensitive lookup.
  Binder b = named({{"id", I(1)}});
  EXPECT_EQ(bind_text(b, "a = :Id"), "error: no value supplied for named parameter \"Id\"");
  // The name is quoted with escapes in both messages.
  Expr odd = Expr(Expr::NamedParam{"a\"b\n"});
  Binder none;
  // The pattern used in this file for expected errors: ADD_FAILURE is reached only when the call
  // returns without throwing.
  try {
    none.bind(odd);
    ADD_FAILURE();
  } catch (const EngineError& e) {
    EXPECT_EQ(e.text(), "a :name placeholder requires a dict param (none supplied for \"a\\\"b\\n\")");
  }
}

TEST(Binding, MixingIsDetectedBeforeAnyLookup) {
  // A `?` after a `:name` fails even with values queued...
  Binder b = named({{"n", I(1)}});
  // With a value waiting, the `?` could be filled, so the error can come only from the mixing.
  b.positional.push_back(I(5));
  EXPECT_EQ(bind_text(b, "a = :n AND b = ?"), kMixed);
  // ...and a `:name` after a `?` even when a mapping was given.
  Binder c = named({{"n", I(1)}});
  c.positional.push_back(I(5));
  EXPECT_EQ(bind_text(c, "a = ? AND b = :n"), kMixed);
  // The flags carry over from call to call.
  Binder d = named({{"n", I(1)}});
  EXPECT_EQ(bind_text(d, "a = :n"), "(= a 1)");
  // The queue is empty here as well, yet the mixing is reported and not the lack of values: that
  // check comes first.
  EXPECT_EQ(bind_text(d, "a = ?"), kMixed);
  // A mapping leaves the queue empty: `?` finds too few values.
  Binder e = named({{"n", I(1)}});
  // Having a mapping doesn't count as using one. No :name has been bound yet, so this is a
  // shortage and not a mix.
  EXPECT_EQ(bind_text(e, "a = ?"), kTooFew);
}

TEST(Binding, InputIsNotChangedAndCallsShareTheQueue) {
  const Expr in = where_of("a = ? OR b IN (?, 'x')");
  const Expr copy = in;
  Binder b = positional({I(1), I(2), I(3), I(4)});
  // The first call takes 1 and 2 from the queue and the second goes on with 3 and 4, which leaves
  // it empty.
  EXPECT_EQ(show(b.bind(in)), "(OR (= a 1) (IN b [2 'x']))");
  EXPECT_EQ(show(b.bind(in)), "(OR (= a 3) (IN b [4 'x']))");
  EXPECT_EQ(in, copy);
  EXPECT_TRUE(b.positional.empty());
  EXPECT_NO_THROW(b.check_no_surplus());
}

// in_list(3, "?") gives "a IN (?, ?, ?)". The opening "a IN (" is six characters long, so
// insert(6, ...) puts a new item at the front of the list.
std::string in_list(int n, const char* item) {
  std::string s = "a IN (";
  for (int i = 0; i < n; ++i) s += std::string(i ? ", " : "") + item;
  return s + ")";
}

TEST(Binding, TextSetOfInLists) {
  struct Case {
    std::string condition;
    std::vector<Value> values;
    // Whether the bound list should carry a text_set. The cases pin the threshold at 16 items and
    // require all of them to be Text: one Integer among 16, or 16 blobs, gives none.
    bool set;
  } cases[] = {
      {in_list(15, "'x'"), {}, false},
      {in_list(16, "'x'"), {}, true},
      {in_list(15, "'x'").insert(6, "1, "), {}, false},  // 16 items, one an Integer
      {in_list(16, "?"), std::vector<Value>(16, T("v")), true},
      {in_list(16, "?"), std::vector<Value>(16, Value::blob("v")), false},
      {in_list(16, "?"), std::vector<Value>(16, I(1)), false},
  };
  for (Case& c : cases) {
    Binder b = positional(c.values);
    // The items are judged after binding, as a `?` has no type until its value is in place.
    const Expr bound = b.bind(where_of(c.condition));
    const auto& l = bound.as<Expr::InList>();
    EXPECT_EQ(static_cast<bool>(l.text_set), c.set) << c.condition;
    if (l.text_set) {
      // Each of these lists repeats a single text, so the set holds one entry however long the
      // list is.
      EXPECT_EQ(l.text_set->size(), 1u);
      // Copies share the set.
      const Expr copy = bound;
      // Compares addresses, not contents: a copied tree must point at the same set and not build
      // its own.
      EXPECT_EQ(copy.as<Expr::InList>().text_set.get(), l.text_set.get());
    }
  }
  // Distinct texts, bound from values: exactly those texts.
  std::vector<Value> vs;
  // i % 17 gives k0 to k16 and then k0, k1 and k2 again: 20 items with 17 distinct texts.
  for (int i = 0; i < 20; ++i) vs.push_back(Value::text("k" + std::to_string(i % 17)));
  Binder b = positional(vs);
  const Expr bound = b.bind(where_of(in_list(20, "?")));
  const auto& set = *bound.as<Expr::InList>().text_set;
  EXPECT_EQ(set.size(), 17u);
  EXPECT_TRUE(set.count("k16"));
}

TEST(Binding, LimitAndOffset) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::int64_t top = std::numeric_limits<std::int64_t>::max();
  const std::int64_t bottom = std::numeric_limits<std::int64_t>::min();
  // Reals are cut toward zero and clamped to the 64-bit range, and NaN becomes 0.
  // 9223372036854775807.0 rounds to 2^63 as a double, one past the top, so it is clamped. A text
  // must be digits with an optional sign and must fit, otherwise there is no limit; an overflowing
  // text is not clamped.
  struct Case {
    Value value;
    std::optional<std::int64_t> want;
  } cases[] = {
      {I(7), 7},          {I(-3), -3},          {I(0), 0},
      {R(2.9), 2},        {R(-2.9), -2},        {R(nan), 0},
      {R(1e300), top},    {R(-1e300), bottom},  {R(-9223372036854775808.0), bottom},
      {R(9223372036854775807.0), top},          {R(INFINITY), top},
      {T("10"), 10},      {T("+10"), 10},       {T("-10"), -10},
      {T(" 10"), std::nullopt},                 {T("10 "), std::nullopt},
      {T("1e3"), std::nullopt},                 {T("abc"), std::nullopt},
      {T(""), std::nullopt},                    {T("-"), std::nullopt},
      {T("9223372036854775807"), top},          {T("9223372036854775808"), std::nullopt},
      {T("-9223372036854775808"), bottom},      {Value::null(), std::nullopt},
      {Value::blob("10"), std::nullopt},
  };
  for (const Case& c : cases) {
    Binder b = positional({c.value});
    // No case wants 99, so this also shows that the literal is ignored when the limit is a
    // parameter.
    EXPECT_EQ(b.resolve_limit(99, true), c.want) << sqltest::show_value(c.value);
    // Holds for values that give no limit too: the placeholder was used all the same.
    EXPECT_TRUE(b.positional_used);
  }
  // Not a placeholder: the literal, and the queue untouched.
  Binder b = positional({I(1)});
  EXPECT_EQ(b.resolve_limit(5, false), 5);
  EXPECT_EQ(b.resolve_limit(std::nullopt, false), std::nullopt);
  EXPECT_FALSE(b.positional_used);
  EXPECT_EQ(b.positional.size(), 1u);
  // No value left: no limit, no error.
  Binder empty;
  // The literal 5 is not a fallback for the missing value.
  EXPECT_EQ(empty.resolve_limit(5, true), std::nullopt);
  // After a :name.
  Binder n = named({{"n", I(1)}});
  // Binding the :name sets the flag that resolve_limit checks. The value is queued afterwards, so
  // the failure can't be due to an empty queue.
  n.bind(where_of("a = :n"));
  n.positional.push_back(I(3));
  try {
    n.resolve_limit(std::nullopt, true);
    ADD_FAILURE();
  } catch (const EngineError& e) {
    EXPECT_EQ(e.kind(), EngineError::Kind::Programming);
    EXPECT_EQ("error: " + e.text(), kMixed);
  }
}

TEST(Binding, SurplusValues) {
  auto st = oxa::engine::parser::parse("SELECT * FROM t WHERE a = 1 LIMIT ?");
  const auto& sel = st.as<oxa::engine::ast::SelectStmt>();
  Binder b = positional({I(1), I(2), I(3)});
  b.bind(*sel.where_clause);
  // The WHERE clause has no placeholder and takes nothing, so LIMIT gets the first value. Two of
  // the three remain for the surplus check to report.
  EXPECT_EQ(b.resolve_limit(sel.limit, sel.limit_is_param), 1);
  try {
    b.check_no_surplus();
    ADD_FAILURE();
  } catch (const EngineError& e) {
    EXPECT_EQ(e.kind(), EngineError::Kind::Programming);
    EXPECT_EQ(e.text(), "Incorrect number of bindings supplied: 2 surplus parameter(s)");
  }
  // A statement without placeholders must reject extra values as well.
  Binder one = positional({I(1)});
  one.bind(where_of("a = 1"));
  try {
    one.check_no_surplus();
    ADD_FAILURE();
  } catch (const EngineError& e) {
    EXPECT_EQ(e.text(), "Incorrect number of bindings supplied: 1 surplus parameter(s)");
  }
}

TEST(ColumnNames, Resolution) {
  using oxa::engine::catalog::ColumnMeta;
  std::vector<ColumnMeta> cols(4);
  cols[0].name = "Id";
  cols[1].name = "vec_label";
  cols[2].name = "naïve";
  cols[3].name = "rowid";
  const ColumnResolver with_rowid(cols);
  // Sees only the first two columns, so rowid is undeclared here, while with_rowid finds it as a
  // real column.
  const ColumnResolver plain(std::span<const ColumnMeta>(cols.data(), 2));
  struct Case {
    // Only the part after the last dot is matched, so "main.t.ID" finds Id, and "t." leaves an
    // empty name that matches nothing.
    const ColumnResolver* r;
    const char* ref;
    const char* want;  // nullptr: "no such column: <ref>"
  } cases[] = {
      {&plain, "id", "Id"},
      {&plain, "ID", "Id"},
      {&plain, "t.id", "Id"},
      {&plain, "main.t.ID", "Id"},
      {&plain, "VEC_LABEL", "vec_label"},
      {&plain, "rowid", "rowid"},
      {&plain, "RowId", "rowid"},
      {&plain, "t._rowkey", "_rowkey"},
      {&with_rowid, "ROWID", "rowid"},
      {&with_rowid, "naïve", "naïve"},
      {&with_rowid, "NAÏVE", nullptr},  // only ASCII letters fold
      {&plain, "idx", nullptr},
      {&plain, "t.", nullptr},
      {&plain, "", nullptr},
      {&plain, "label", nullptr},
  };
  for (const Case& c : cases) {
    if (c.want) {
      // The result is the column's declared spelling, not that of the reference.
      EXPECT_EQ(c.r->resolve(c.ref), c.want) << c.ref;
      continue;
    }
    try {
      c.r->resolve(c.ref);
      ADD_FAILURE() << c.ref;
    } catch (const EngineError& e) {
      EXPECT_EQ(e.kind(), EngineError::Kind::Operational);
      // The error quotes the whole reference as written, qualifier and case included.
      EXPECT_EQ(e.text(), std::string("no such column: ") + c.ref);
    }
  }
  EXPECT_EQ(plain.position("T.VEC_LABEL"), 1u);
  // An undeclared rowid resolves to a name but has no position, and this is not an error.
  EXPECT_EQ(plain.position("rowid"), std::nullopt);
  EXPECT_EQ(with_rowid.position("rowid"), 3u);
}

// A wide table's names are looked up through a hash after a few searches:
// every answer stays the one a search from the first column gives (the
// first ASCII-case-insensitive match, rowid and _rowkey when undeclared,
// the error otherwise), for tables of every width and references of every
// shape, names differing only in case included.
TEST(ColumnNames, WideTablesResolveAsTheFirstMatch) {
  using oxa::engine::catalog::ColumnMeta;
  // Each run draws new tables. The seed is printed and traced so that a failing run can be
  // repeated by setting it here.
  const std::uint64_t seed = std::random_device{}();
  std::printf("column names seed %llu\n", static_cast<unsigned long long>(seed));
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const char* stems[] = {"a", "B", "ab", "aB", "rowid", "_ROWKEY", "naïve", "NAÏVE", "c", "vec_label"};
  // Makes both the column names and the references, so that hits, near misses and duplicates
  // differing only in case are all common.
  auto name = [&] {
    std::string s = stems[pick(std::size(stems))];
    if (pick(2)) s += std::to_string(pick(30));
    for (char& ch : s)
      if (pick(3) == 0) ch = oxa::text::ascii_upper(ch);
    return s;
  };
  for (std::size_t width : {1, 5, 16, 17, 40, 300}) {
    std::vector<ColumnMeta> cols(width);
    for (ColumnMeta& c : cols) c.name = name();
    // One resolver answers all 400 references, so the later ones meet it after the switch to the
    // hash and are held to the same answers.
    const ColumnResolver resolver(cols);
    for (int q = 0; q < 400; ++q) {
      std::string ref = name();
      if (pick(5) == 0) ref = (pick(2) ? "t." : "main.T.") + ref;
      // Now and then the name itself is empty, with or without a qualifier.
      if (pick(20) == 0) ref = pick(2) ? "" : "t.";
      // The part after the last dot, or the whole text when there is none: "main.T.aB7" gives
      // "aB7". It is a view into ref, which must not change from here on.
      const std::string_view last = std::string_view(ref).substr(ref.rfind('.') == std::string::npos ? 0 : ref.rfind('.') + 1);
      // The reference answer comes from a plain search in column order that stops at the first
      // match, so of "ab" and "aB" the earlier column wins.
      std::optional<std::size_t> want;
      for (std::size_t i = 0; i < cols.size() && !want; ++i)
        if (oxa::text::iequals_ascii(cols[i].name, last)) want = i;
      const bool pseudo = oxa::text::iequals_ascii(last, "rowid") || oxa::text::iequals_ascii(last, "_rowkey");
      SCOPED_TRACE("width " + std::to_string(width) + ", reference " + ref);
      // rowid and _rowkey are left out because they resolve even when no column declares them.
      if (!want && !pseudo) {
        try {
          resolver.position(ref);
          ADD_FAILURE();
        } catch (const EngineError& e) {
          EXPECT_EQ(e.text(), "no such column: " + ref);
        }
        continue;
      }
      // For an undeclared rowid or _rowkey, want is empty and position must return nullopt instead
      // of throwing.
      EXPECT_EQ(resolver.position(ref), want);
      const std::string resolved(resolver.resolve(ref));
      // A declared column comes back in its own spelling, even one named RowID. Undeclared, the
      // name comes back in lower case.
      EXPECT_EQ(resolved, want ? cols[*want].name : oxa::text::ascii_lower(last));
    }
  }
}

}  // namespace
