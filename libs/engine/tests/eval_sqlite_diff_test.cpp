// Differential tests against SQLite's C library where the semantics agree:
// comparison and order of numbers, texts and blobs, LIKE over ASCII, and
// datetime() of valid ISO texts and of unix seconds.
//
// Intended differences, kept out of the generators:
// - a text opposite a number becomes that number here when it parses
//   strictly ('10' = 10 is true); SQLite compares unconverted parameters
//   by class, so texts generated opposite numbers never look numeric;
// - the truth of a text ('abc' is true here, false in SQLite);
// - NaN (SQLite turns it into NULL; here it sits below every number);
// - dates SQLite refuses or normalises differently (2023-02-30, years
//   outside 0000-9999, numbers read as Julian days, reals with unixepoch).
//
// Each test prints its seed; OXA_EVAL_SEED=<n> replays one.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "oxa/engine/eval/datetime.hpp"
#include "oxa/engine/eval/expr.hpp"
#include "oxa/engine/eval/sort_key.hpp"

namespace {

using namespace oxa::engine::eval;

std::uint64_t seed_for(const char* test) {
  std::uint64_t seed = std::random_device{}();
  if (const char* env = std::getenv("OXA_EVAL_SEED")) seed = std::strtoull(env, nullptr, 10);
  std::printf("%s seed %llu\n", test, static_cast<unsigned long long>(seed));
  return seed;
}

// sqlite3's answer where the proleptic Gregorian calendar differs from it.
// sqlite3 (3.40) names one day of the years 0001-9999 wrongly when it turns
// a day number into a date: its day count truncates where it should round
// down before the year 400, and 0300-03-01 comes out as 0300-02-29, a day
// the calendar does not have (300 is not a leap year).
std::string gregorian(std::string sqlite_date) {
  if (sqlite_date.starts_with("0300-02-29")) sqlite_date.replace(0, 10, "0300-03-01");
  return sqlite_date;
}

class Sqlite {
 public:
  Sqlite() { sqlite3_open(":memory:", &db_); }
  ~Sqlite() { sqlite3_close(db_); }
  sqlite3* db() { return db_; }

  sqlite3_stmt* prepare(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql << sqlite3_errmsg(db_);
    return st;
  }

 private:
  sqlite3* db_ = nullptr;
};

void bind(sqlite3_stmt* st, int i, const Value& v) {
  switch (v.tag()) {
    case Value::Tag::Null: sqlite3_bind_null(st, i); break;
    case Value::Tag::Integer: sqlite3_bind_int64(st, i, v.as_integer()); break;
    case Value::Tag::Real: sqlite3_bind_double(st, i, v.as_real()); break;
    case Value::Tag::Text:
      sqlite3_bind_text(st, i, v.as_text().data(), static_cast<int>(v.as_text().size()), SQLITE_TRANSIENT);
      break;
    case Value::Tag::Blob:
      // A null data pointer would bind NULL, not an empty blob.
      if (v.as_blob().empty()) {
        sqlite3_bind_zeroblob(st, i, 0);
        break;
      }
      sqlite3_bind_blob(st, i, v.as_blob().data(), static_cast<int>(v.as_blob().size()), SQLITE_TRANSIENT);
      break;
  }
}

// Step once and read column 0 as a truth (NULL unknown, else 0 or 1).
Truth step_truth(sqlite3_stmt* st) {
  EXPECT_EQ(sqlite3_step(st), SQLITE_ROW);
  const Truth t = sqlite3_column_type(st, 0) == SQLITE_NULL ? Truth::Unknown
                                                            : truth_from(sqlite3_column_int64(st, 0) != 0);
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  return t;
}

std::string step_text(sqlite3_stmt* st) {
  EXPECT_EQ(sqlite3_step(st), SQLITE_ROW);
  std::string out = sqlite3_column_type(st, 0) == SQLITE_NULL
                        ? "NULL"
                        : reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  return out;
}

std::string describe(const Value& v) {
  switch (v.tag()) {
    case Value::Tag::Null: return "NULL";
    case Value::Tag::Integer: return std::to_string(v.as_integer());
    case Value::Tag::Real: {
      char buf[40];
      std::snprintf(buf, sizeof buf, "%.17g", v.as_real());
      return std::string(buf) + "r";
    }
    case Value::Tag::Text: return "'" + v.as_text() + "'";
    case Value::Tag::Blob: {
      std::string s = "x'";
      char buf[4];
      for (auto b : v.as_blob()) std::snprintf(buf, sizeof buf, "%02x", b), s += buf;
      return s + "'";
    }
  }
  return "?";
}

// Numbers crowd around the places where a lossy comparison would go wrong:
// 2^53, the int64 limits, zeros of both signs and infinities.
Value random_value(std::mt19937_64& rng) {
  const std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const std::int64_t p53 = std::int64_t{1} << 53;
  auto near = [&](std::int64_t base) { return base + static_cast<std::int64_t>(rng() % 9) - 4; };
  switch (rng() % 14) {
    case 0: return Value();
    case 1: return Value::integer(static_cast<std::int64_t>(rng() % 21) - 10);
    case 2: return Value::integer(rng() % 2 ? near(p53) : -near(p53));
    case 3: return Value::integer(rng() % 2 ? kMax - static_cast<std::int64_t>(rng() % 4)
                                            : kMin + static_cast<std::int64_t>(rng() % 4));
    case 4: return Value::integer(static_cast<std::int64_t>(rng()));
    case 5: return Value::real(static_cast<double>(static_cast<int>(rng() % 41) - 20) / 4.0);
    case 6: return Value::real(static_cast<double>(rng() % 2 ? near(p53) : -near(p53)));
    case 7: {
      const double edges[] = {9223372036854775808.0, -9223372036854775808.0, 9223372036854774784.0,
                              -9223372036854774784.0, 0.0, -0.0, std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity(), 1e300, -1e300, 5e-324};
      return Value::real(edges[rng() % std::size(edges)]);
    }
    case 8: {
      double d;
      std::uint64_t bits = rng();
      std::memcpy(&d, &bits, sizeof d);
      if (d != d) d = 1.5;  // NaN is an intended difference
      return Value::real(d);
    }
    case 9:
    case 10: {
      // Letters only, so that no text looks like a number; a few multi-byte
      // characters for bytes above 0x7f.
      static const char* const parts[] = {"a", "b", "B", "z", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "_"};
      std::string s;
      for (std::size_t n = rng() % 5; n > 0; --n) s += parts[rng() % std::size(parts)];
      return Value::text(std::move(s));
    }
    default: {
      std::string s;
      for (std::size_t n = rng() % 4; n > 0; --n) s += static_cast<char>(rng() % 3 == 0 ? rng() % 256 : rng() % 3);
      return Value::blob(std::string_view(s));
    }
  }
}

TEST(EvalSqliteDiff, ComparisonOperators) {
  std::mt19937_64 rng(seed_for("EvalSqliteDiff.ComparisonOperators"));
  Sqlite db;
  const char* ops[] = {"=", "==", "!=", "<>", "<", ">", "<=", ">="};
  std::vector<sqlite3_stmt*> stmts;
  for (const char* op : ops) stmts.push_back(db.prepare(std::string("SELECT ?1 ") + op + " ?2"));
  for (int i = 0; i < 40000; ++i) {
    const Value a = random_value(rng), b = random_value(rng);
    const std::size_t k = rng() % std::size(ops);
    bind(stmts[k], 1, a);
    bind(stmts[k], 2, b);
    const Truth want = step_truth(stmts[k]);
    const Truth got = sql_compare(ops[k], a, b);
    ASSERT_EQ(got, want) << describe(a) << " " << ops[k] << " " << describe(b) << " at " << i;
  }
  for (auto* st : stmts) sqlite3_finalize(st);
}

TEST(EvalSqliteDiff, SortOrder) {
  std::mt19937_64 rng(seed_for("EvalSqliteDiff.SortOrder"));
  Sqlite db;
  sqlite3_exec(db.db(), "CREATE TABLE t(i INTEGER PRIMARY KEY, v)", nullptr, nullptr, nullptr);
  for (int round = 0; round < 50; ++round) {
    sqlite3_exec(db.db(), "DELETE FROM t", nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = db.prepare("INSERT INTO t(i, v) VALUES (?1, ?2)");
    std::vector<Value> values;
    for (int i = 0; i < 300; ++i) {
      values.push_back(random_value(rng));
      sqlite3_bind_int64(ins, 1, i);
      bind(ins, 2, values.back());
      ASSERT_EQ(sqlite3_step(ins), SQLITE_DONE);
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    for (bool desc : {false, true}) {
      // Ties keep their arrival order in both.
      sqlite3_stmt* sel = db.prepare(std::string("SELECT i FROM t ORDER BY v ") + (desc ? "DESC" : "ASC") + ", i");
      std::vector<int> want;
      while (sqlite3_step(sel) == SQLITE_ROW) want.push_back(sqlite3_column_int(sel, 0));
      sqlite3_finalize(sel);
      std::vector<std::pair<DirectedKey, int>> keyed;
      for (int i = 0; i < 300; ++i) keyed.emplace_back(sort_value(values[i], desc), i);
      std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      std::vector<int> got;
      for (const auto& [k, i] : keyed) got.push_back(i);
      ASSERT_EQ(got, want) << "round " << round << (desc ? " descending" : " ascending");
    }
  }
}

TEST(EvalSqliteDiff, LikeOverAscii) {
  std::mt19937_64 rng(seed_for("EvalSqliteDiff.LikeOverAscii"));
  Sqlite db;
  sqlite3_stmt* st = db.prepare("SELECT ?1 LIKE ?2");
  const char subject_bytes[] = "abAB%_.\\";
  const char pattern_bytes[] = "abAB%%__\\.";
  for (int i = 0; i < 40000; ++i) {
    std::string s, p;
    for (std::size_t n = rng() % 9; n > 0; --n) s += subject_bytes[rng() % (sizeof subject_bytes - 1)];
    for (std::size_t n = rng() % 7; n > 0; --n) p += pattern_bytes[rng() % (sizeof pattern_bytes - 1)];
    const Value sv = Value::text(s), pv = Value::text(p);
    bind(st, 1, sv);
    bind(st, 2, pv);
    const Truth want = step_truth(st);
    ASSERT_EQ(like_match(sv, pv), want) << "'" << s << "' LIKE '" << p << "'";
  }
  sqlite3_finalize(st);
}

std::string two(unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02u", v);
  return buf;
}

TEST(EvalSqliteDiff, DatetimeOfIsoTexts) {
  std::mt19937_64 rng(seed_for("EvalSqliteDiff.DatetimeOfIsoTexts"));
  Sqlite db;
  sqlite3_stmt* st = db.prepare("SELECT datetime(?1)");
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  for (int i = 0; i < 20000; ++i) {
    // Years stay one away from 0000 and 9999 so that no offset leaves the
    // range SQLite represents.
    const unsigned year = 1 + static_cast<unsigned>(rng() % 9998);
    const unsigned month = 1 + static_cast<unsigned>(rng() % 12);
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const unsigned days = month == 2 && leap ? 29 : kDays[month - 1];
    const unsigned day = rng() % 4 == 0 ? (rng() % 2 ? days : 1) : 1 + static_cast<unsigned>(rng() % days);
    char date[16];
    std::snprintf(date, sizeof date, "%04u-%s-%s", year, two(month).c_str(), two(day).c_str());
    std::string text = date;
    if (rng() % 5 != 0) {
      text += rng() % 2 ? " " : "T";
      text += two(rng() % 24) + ":" + two(rng() % 60);
      if (rng() % 2) {
        text += ":" + two(rng() % 60);
        if (rng() % 2) text += "." + std::to_string(rng() % 1000 + 1000).substr(1, 1 + rng() % 3);
      }
      switch (rng() % 4) {
        case 0: text += "Z"; break;
        case 1: text += (rng() % 2 ? "+" : "-") + two(rng() % 15) + ":" + two(rng() % 60); break;
        default: break;
      }
    }
    bind(st, 1, Value::text(text));
    const std::string want = gregorian(step_text(st));
    const Value got = datetime_scalar(Value::text(text));
    ASSERT_EQ(got.is_text() ? got.as_text() : "NULL", want) << text;
  }
  sqlite3_finalize(st);
}

TEST(EvalSqliteDiff, DatetimeOfUnixSeconds) {
  std::mt19937_64 rng(seed_for("EvalSqliteDiff.DatetimeOfUnixSeconds"));
  Sqlite db;
  sqlite3_stmt* st = db.prepare("SELECT datetime(?1, 'unixepoch')");
  const std::int64_t lo = -62135596800, hi = 253402300799;  // 0001-01-01 to 9999-12-31
  for (int i = 0; i < 20000; ++i) {
    std::int64_t secs = lo + static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(hi - lo + 1));
    if (rng() % 4 == 0) secs = static_cast<std::int64_t>(rng() % 200001) - 100000;
    const Value v = rng() % 3 == 0 ? Value::text(std::to_string(secs)) : Value::integer(secs);
    bind(st, 1, v);
    const std::string want = gregorian(step_text(st));
    const Value got = datetime_with_modifiers(v, {"unixepoch"});
    ASSERT_EQ(got.is_text() ? got.as_text() : "NULL", want) << describe(v);
  }
  sqlite3_finalize(st);
  EXPECT_EQ(datetime_with_modifiers(Value::integer(-52694981081), {"unixepoch"}).as_text(), "0300-03-01 09:15:19");
  EXPECT_EQ(datetime_with_modifiers(Value::integer(-52695067481), {"unixepoch"}).as_text(), "0300-02-28 09:15:19");
}

}  // namespace
