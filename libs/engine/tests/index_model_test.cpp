// The in-memory indexes against references computed straight from a model
// of the table: random inserts, removals, updates, invalidations, rebuilds,
// failed builds and shared copies; then the edge cases one by one.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "exec_env.hpp"
#include "oxa/engine/error.hpp"
#include "oxa/engine/exec/indexes.hpp"
#include "sort_key_util.hpp"

namespace {

using oxa::engine::error::EngineError;
using namespace oxa::engine::exec;
using oxa::engine::eval::Row;
using exectest::TableEnv;
using sktest::row_of;

// Position carries the meaning here: value i of a model row belongs to kNames[i], and the random
// run passes this same order to its ensure_built calls. The id checks read position 0 directly, so
// "id" has to stay first.
const std::vector<std::string> kNames = {"id", "a", "b", "vec_label"};

// ------------------------------------------------------------------ references

std::string ref_tag(const Value& v) {
  // Sixty-four bytes are ample: the longest integer form is "i-9223372036854775808" and a real
  // needs at most "f" plus 20 digits. Text skips the buffer because its length has no bound.
  char buf[64];
  switch (v.tag()) {
    case Value::Tag::Integer: std::snprintf(buf, sizeof buf, "i%lld", (long long)v.as_integer()); return buf;
    case Value::Tag::Real:
      // Reals are tagged by bit pattern, not by numeric value, so 0.0 gives "f0" and -0.0 gives
      // "f9223372036854775808". The two are separate tags although ref_less treats them as equal.
      std::snprintf(buf, sizeof buf, "f%llu", (unsigned long long)std::bit_cast<std::uint64_t>(v.as_real()));
      return buf;
    case Value::Tag::Text: return "t" + v.as_text();
    case Value::Tag::Blob: {
      std::string s = "b";
      for (auto b : v.as_blob()) {
        std::snprintf(buf, sizeof buf, "%02x", b);
        s += buf;
      }
      return s;
    }
    // NULL yields an empty string, which cannot clash with the cases above because each of them
    // starts with a letter. col_ref skips NULL before it asks for a tag.
    default: return "";
  }
}

// The value order computed independently: long double holds every int64
// and every double exactly, so numbers compare without rounding; NaN sits
// just above NULL.
int ref_rank(const Value& v) {
  switch (v.tag()) {
    case Value::Tag::Null: return 0;
    case Value::Tag::Real:
      // A NaN compares false both ways with every number, so leaving it in rank 2 would break the
      // strict weak ordering that std::stable_sort needs. The sign of the NaN plays no part.
      if (std::isnan(v.as_real())) return 1;
      return 2;
    // Integers share rank 2 with ordinary reals, so ref_less compares them by number: integer 2
    // and real 2.0 are equivalent, while text "1" still sorts above both.
    case Value::Tag::Integer: return 2;
    case Value::Tag::Text: return 3;
    default: return 4;
  }
}
bool ref_less(const Value& a, const Value& b) {
  if (ref_rank(a) != ref_rank(b)) return ref_rank(a) < ref_rank(b);
  switch (ref_rank(a)) {
    case 2: {
      auto num = [](const Value& v) {
        return v.is_integer() ? (long double)v.as_integer() : (long double)v.as_real();
      };
      return num(a) < num(b);
    }
    case 3: return a.as_text() < b.as_text();  // std::string compares as unsigned bytes
    case 4: return a.as_blob() < b.as_blob();
    // Ranks 0 and 1 end here: all NULLs are equivalent to each other and so are all NaNs, which
    // gives each group a single bucket in ordered_ref.
    default: return false;
  }
}

// The expected table as plain data. A stored vector may be shorter than kNames, and the accessors
// make up the difference with NULL.
struct Model {
  std::map<RowKey, std::vector<Value>> rows;
  Value at(RowKey k, std::size_t pos) const {
    // std::map::at throws for an unknown key, so callers must have the row in place: enter runs
    // after the model is written, leave before it is erased or overwritten.
    const auto& v = rows.at(k);
    return pos < v.size() ? v[pos] : Value();
  }
  Row row(RowKey k) const {
    std::vector<Row::Pair> pairs;
    // The row names all the columns, with an explicit NULL for values that a short row lacks.
    for (std::size_t i = 0; i < kNames.size(); ++i) pairs.emplace_back(kNames[i], at(k, i));
    return Row::from_pairs(std::move(pairs));
  }
};

// An unknown name gives kNames.size(), so "zz" gives 4. Callers must test for that before treating
// the result as a column.
std::size_t pos_of(const std::string& name) {
  return std::size_t(std::find(kNames.begin(), kNames.end(), name) - kNames.begin());
}

using ColRef = std::map<std::pair<std::string, std::string>, std::set<RowKey>>;

ColRef col_ref(const Model& m, const std::vector<std::string>& columns) {
  ColRef out;
  for (const auto& [k, vals] : m.rows) {
    for (const std::string& c : columns) {
      // Unknown columns contribute nothing, not even an empty entry. A column listed twice is
      // harmless, since the second pass puts the same keys into the same sets.
      if (pos_of(c) == kNames.size()) continue;
      const Value v = m.at(k, pos_of(c));
      if (!v.is_null()) out[{c, ref_tag(v)}].insert(k);
    }
  }
  return out;
}

// Reshapes the index for comparison with col_ref. Duplicates and ordering vanish once the keys are
// in a std::set, so both are checked on the posting itself first.
ColRef col_actual(const ColIndex& idx) {
  ColRef out;
  for (const auto& [c, tags] : idx.map()) {
    for (const auto& [t, keys] : tags) {
      // A tag has to go when its last key leaves; an empty posting would also show up as an entry
      // that the reference lacks.
      EXPECT_FALSE(keys.empty());
      std::set<RowKey> s(keys.begin(), keys.end());
      EXPECT_EQ(s.size(), keys.size()) << "posting holds a key twice";
      EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << "posting out of order: " << c << " " << t;
      out[{c, t}] = s;
    }
  }
  return out;
}

// The buckets of the reference order: runs of equivalent values.
std::vector<std::set<RowKey>> ordered_ref(const Model& m, const std::string& column) {
  std::vector<std::pair<Value, RowKey>> all;
  // Every row takes part, including NULLs and short rows, unlike col_ref, which leaves NULL out.
  for (const auto& [k, vals] : m.rows) all.emplace_back(m.at(k, pos_of(column)), k);
  std::stable_sort(all.begin(), all.end(), [](const auto& x, const auto& y) { return ref_less(x.first, y.first); });
  std::vector<std::set<RowKey>> out;
  for (std::size_t i = 0; i < all.size(); ++i) {
    // The input is sorted, so a new bucket starts exactly where the previous value is strictly
    // less. For -1, 2, 2.0, 10 the buckets are {-1}, {2, 2.0}, {10}.
    if (i == 0 || ref_less(all[i - 1].first, all[i].first)) out.emplace_back();
    out.back().insert(all[i].second);
  }
  return out;
}

std::vector<std::set<RowKey>> ordered_actual(const OrderedColIndex& idx) {
  std::vector<std::set<RowKey>> out;
  for (const auto& [key, keys] : idx.map()) {
    // Sorted with no equal neighbours means strictly ascending. Only the membership and order of
    // the buckets are compared afterwards, not the keys that label them.
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()) &&
                std::adjacent_find(keys.begin(), keys.end()) == keys.end());
    out.emplace_back(keys.begin(), keys.end());
  }
  return out;
}

// ------------------------------------------------------------------ the model run

struct Random {
  std::mt19937_64 rng;
  explicit Random(std::uint64_t seed) : rng(seed) {}
  // n must not be zero, as the modulo would be undefined. The result lies in 0 to n - 1.
  std::uint64_t below(std::uint64_t n) { return rng() % n; }
  Value value() {
    // Twelve equally likely draws: two give NULL, and the three left to the default give "id0" to
    // "id5". So small a pool makes rows share ids often, which the entry-order checks depend on.
    switch (below(12)) {
      case 0: case 1: return Value();
      // This gives -2 to 2, the same range as the reals in the next case, so equal numbers of both
      // types meet: one bucket in the ordered index, two tags in the column index.
      case 2: return Value::integer(std::int64_t(below(5)) - 2);
      case 3: return Value::real(double(std::int64_t(below(5)) - 2));
      case 4: {
        // The last literal has no exact double and becomes 9007199254740992, while the integer
        // case below holds 9007199254740993 exactly. They must land in different buckets, which a
        // comparison rounded to double would merge.
        const double pool[] = {0.0, -0.0, 2.5, std::numeric_limits<double>::quiet_NaN(),
                               -std::numeric_limits<double>::quiet_NaN(), 9007199254740993.0};
        return Value::real(pool[below(6)]);
      }
      case 5: return Value::integer(below(2) ? 9007199254740993 : std::numeric_limits<std::int64_t>::max());
      case 6: case 7: {
        const char* pool[] = {"", "1", "a", "b", "x", "\xC3\xA9"};
        return Value::text(pool[below(6)]);
      }
      // The length is passed explicitly because the first byte is NUL: a view built from the bare
      // literal would be empty. The draw gives blobs of zero, one or two bytes.
      case 8: return Value::blob(std::string_view("\x00\xab", below(3)));
      default: return Value::text("id" + std::to_string(below(6)));
    }
  }
  std::vector<Value> row() {
    std::vector<Value> v;
    // One row in eight has 0 to 3 values, so reading absent trailing columns as NULL is exercised
    // as well.
    const std::size_t n = below(8) == 0 ? below(kNames.size()) : kNames.size();  // some rows are short
    for (std::size_t i = 0; i < n; ++i) v.push_back(value());
    return v;
  }
};

// Index copies together with what the originals held when they were copied. check compares them
// again after later operations on the originals, so a change leaking through shared storage is
// noticed.
struct Copy {
  ColIndex col;
  IdIndex id;
  OrderedColIndex ord;
  ColRef col_seen;
  IdMap id_seen;
  std::vector<std::set<RowKey>> ord_seen;
};

TEST(IndexModel, RandomOperationsMatchTheTable) {
  // The seed differs on each run and is printed, so a failing sequence can be replayed by putting
  // the printed number here.
  const std::uint64_t seed = std::random_device{}();
  std::printf("RandomOperationsMatchTheTable seed %llu\n", static_cast<unsigned long long>(seed));
  Random r(seed);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TableEnv env;
    Model m;
    auto tree = env.tree();
    // "zz" is not a column; "a" is listed twice.
    const std::vector<std::string> col_columns = {"a", "zz", "b", "a"};
    ColIndex col(col_columns);
    IdIndex id;
    // Rounds alternate the ordered column: "b" in even rounds, "a" in odd ones.
    OrderedColIndex ord(round % 2 ? "a" : "b");
    ConflictIndex conflict;
    // {"a", "b"} and {"b", "a"} are distinct keysets, because the key string follows the column
    // order. {"a", "zz"} can never produce a key, as no row has "zz".
    const std::vector<std::vector<std::string>> keysets = {{"a"}, {"a", "b"}, {"b", "a"}, {"a", "zz"}};
    // Entry order per id and per conflict key: the latest entered answers.
    std::map<std::string, std::vector<RowKey>> id_order;
    std::map<std::vector<std::string>, std::map<std::string, RowKey>> owners;
    std::vector<Copy> copies;

    auto rebuild_refs = [&] {
      id_order.clear();
      // Keys come in ascending order, so after a build the greatest key sharing an id counts as
      // the latest entry.
      for (const auto& [k, v] : m.rows) {
        const Value x = m.at(k, 0);
        if (x.is_text()) id_order[x.as_text()].push_back(k);
      }
    };
    auto conflict_ref = [&](const std::vector<std::string>& ks) {
      std::map<std::string, RowKey> out;
      for (const auto& [k, v] : m.rows) {
        // Ascending order again lets the greatest key win. Rows with a NULL in a key column give
        // no conflict key and are left out.
        if (auto ck = row_conflict_key(ks, m.row(k))) out[*ck] = k;
      }
      return out;
    };
    auto build_all = [&] {
      // The reference is rebuilt only along with the index. If key 5 and then key -3 entered with
      // the same id, a built index answers -3; recomputing from the table would wrongly expect 5.
      if (!id.built()) {
        id.ensure_built(tree, kNames);
        rebuild_refs();
      }
      col.ensure_built(tree, kNames);
      ord.ensure_built(tree, kNames);
      for (const auto& ks : keysets) {
        if (!conflict.built_for(ks)) {
          conflict.ensure_built(tree, ks, kNames);
          owners[ks] = conflict_ref(ks);
        }
      }
    };
    // The model must already hold the new row. The column and ordered indexes are called even
    // while unbuilt, and check then expects them to have stayed empty.
    auto enter = [&](RowKey k) {
      const Row row = m.row(k);
      col.insert_row(row, k);
      ord.insert_row(row, k);
      const Value x = m.at(k, 0);
      if (x.is_text()) {
        id.insert(x.as_text(), k);
        // An unbuilt index ignores inserts, so the reference must not record them either.
        if (id.built()) {
          auto& o = id_order[x.as_text()];
          // Entering again makes k the latest entry, so any older position is dropped before it is
          // appended.
          o.erase(std::remove(o.begin(), o.end(), k), o.end());
          o.push_back(k);
        }
      } else if (!x.is_null()) {
        id.note_non_text();
      }
      for (const auto& ks : keysets) {
        // Inserting into an unbuilt keyset can create an entry for it, so only built ones are kept
        // up here.
        if (!conflict.built_for(ks)) continue;
        if (auto ck = row_conflict_key(ks, row)) {
          conflict.insert(ks, *ck, k);
          owners[ks][*ck] = k;
        }
      }
    };
    // Must run while the model still holds the old values, since those values locate the entries
    // to remove.
    auto leave = [&](RowKey k) {
      const Row row = m.row(k);
      col.remove_row(row, k);
      ord.remove_row(row, k);
      const Value x = m.at(k, 0);
      if (x.is_text()) {
        id.remove(x.as_text(), k);
        auto it = id_order.find(x.as_text());
        if (it != id_order.end()) {
          std::erase(it->second, k);
          // An id without rows has to disappear, because check compares the number of ids as well
          // as their contents.
          if (it->second.empty()) id_order.erase(it);
        }
      }
      // Deletes cannot keep the conflict index: the executor drops it.
      conflict.clear();
      // Each conflict key has one recorded owner. Once that owner is gone, nothing stored tells
      // which other row has the same key, so the reference is dropped with the index.
      owners.clear();
    };
    auto check = [&] {
      if (col.built()) {
        EXPECT_EQ(col_actual(col), col_ref(m, col_columns));
        for (int i = 0; i < 5; ++i) {
          const Value v = r.value();
          const auto probed = col.probe("a", v);
          const ColRef ref = col_ref(m, {"a"});
          const auto it = ref.find({"a", ref_tag(v)});
          // A NULL probe must find nothing, even though the table may hold many NULLs in "a".
          const std::set<RowKey> want = v.is_null() || it == ref.end() ? std::set<RowKey>{} : it->second;
          EXPECT_EQ(std::set<RowKey>(probed.begin(), probed.end()), want);
        }
      } else {
        EXPECT_TRUE(col.map().empty());
      }
      if (id.built()) {
        std::size_t n = 0;
        bool non_text = false;
        for (const auto& [k, v] : m.rows) non_text |= !m.at(k, 0).is_null() && !m.at(k, 0).is_text();
        // Checked in one direction only: the flag must be set while a non-text id exists, but
        // nothing is demanded of it once such rows have left.
        if (non_text) {
          EXPECT_TRUE(id.has_non_text());
        }
        for (const auto& [text, order] : id_order) {
          std::vector<RowKey> sorted = order;
          std::sort(sorted.begin(), sorted.end());
          EXPECT_EQ(id.rows(text), sorted) << text;
          // rows lists the keys in ascending order, while lookup follows entry order: for entries
          // 5 then -3, rows gives {-3, 5} and lookup gives -3.
          EXPECT_EQ(id.lookup(text), order.back()) << text;
          ++n;
        }
        EXPECT_EQ(id.map().ids.size(), n);
      }
      if (ord.built()) {
        EXPECT_EQ(ordered_actual(ord), ordered_ref(m, ord.column()));
      } else {
        EXPECT_TRUE(ord.map().empty());
      }
      for (const auto& ks : keysets) {
        if (!conflict.built_for(ks)) continue;
        std::map<std::string, RowKey> got;
        for (const auto& [ck, owner] : conflict.keysets().at(ks).owners) got[ck] = owner;
        EXPECT_EQ(got, owners[ks]);
        if (ks.back() == "zz") {
          EXPECT_TRUE(got.empty());
        }
      }
      // The copies are checked after each step, so a disturbance is caught at the operation that
      // caused it.
      for (const Copy& c : copies) {
        EXPECT_EQ(col_actual(c.col), c.col_seen);
        EXPECT_EQ(c.id.map(), c.id_seen);
        EXPECT_EQ(ordered_actual(c.ord), c.ord_seen);
      }
    };

    for (int step = 0; step < 300; ++step) {
      // Out of 100 draws: 40 insert, 20 delete, 10 update, 8 drop one index, 12 build, 5 copy and
      // 5 attempt a failing build. An empty table forces an insert, which also keeps below(0) out
      // of the branches that pick a row.
      const std::uint64_t op = r.below(100);
      if (op < 40 || m.rows.empty()) {
        RowKey k;
        // Keys range from -100 to 299. With 400 candidates and at most 300 steps a free one always
        // exists, so the loop ends.
        do k = std::int64_t(r.below(400)) - 100;
        while (m.rows.count(k));
        m.rows[k] = r.row();
        env.put(k, m.rows[k]);
        enter(k);
      } else if (op < 60) {
        auto it = m.rows.begin();
        std::advance(it, r.below(m.rows.size()));
        const RowKey k = it->first;
        leave(k);
        env.remove(k);
        m.rows.erase(k);
      } else if (op < 70) {
        // An update: the row leaves the indexes with its old values and
        // comes back with the new ones under the same key.
        auto it = m.rows.begin();
        std::advance(it, r.below(m.rows.size()));
        const RowKey k = it->first;
        leave(k);
        m.rows[k] = r.row();
        env.put(k, m.rows[k]);
        enter(k);
      } else if (op < 78) {
        switch (r.below(4)) {
          case 0: col.invalidate(); break;
          // The id reference holds entry order and has to be dropped with its index. The column
          // and ordered references are computed from the model each time, so those cases have
          // nothing to clear.
          case 1: id.invalidate(); id_order.clear(); break;
          case 2: ord.clear(); break;
          default: conflict.clear(); owners.clear(); break;
        }
      } else if (op < 90) {
        build_all();
      } else if (op < 95) {
        Copy c{col, id, ord, col_actual(col), id.map(), ordered_actual(ord)};
        copies.push_back(std::move(c));
      } else {
        // A build that meets a damaged record partway fails and leaves the
        // index unbuilt, holding nothing from the failed scan.
        RowKey bad;
        do bad = std::int64_t(r.below(400)) - 100;
        while (m.rows.count(bad));
        env.put_raw(bad, {0x05, 0x01, 0x01});  // header claims 5 bytes, record has 3
        // Everything is dropped first so that each build below really has to scan the tree and
        // meet the damaged record.
        col.invalidate();
        id.invalidate();
        id_order.clear();
        ord.clear();
        conflict.clear();
        owners.clear();
        auto expect_fail = [&](auto&& fn) {
          try {
            fn();
            ADD_FAILURE() << "build over a damaged record succeeded";
          } catch (const EngineError& e) {
            // rfind with position 0 tests for a prefix: it returns 0 only if the message starts
            // with this text.
            EXPECT_EQ(e.message().rfind("row decode: ", 0), 0u) << e.message();
          }
        };
        expect_fail([&] { col.ensure_built(tree, kNames); });
        expect_fail([&] { id.ensure_built(tree, kNames); });
        expect_fail([&] { ord.ensure_built(tree, kNames); });
        expect_fail([&] { conflict.ensure_built(tree, keysets[1], kNames); });
        EXPECT_FALSE(col.built() || id.built() || ord.built() || conflict.built_for(keysets[1]));
        EXPECT_TRUE(col.map().empty() && id.map().ids.empty() && ord.map().empty());
        EXPECT_FALSE(conflict.lookup(keysets[1], "i0").has_value());
        // at would throw if the keyset were missing, so this also requires the failed build to
        // leave an entry for it, with no owners.
        EXPECT_TRUE(conflict.keysets().at(keysets[1]).owners.empty());
        // The damaged record must go before the next step, or every later build in the round would
        // fail too.
        env.remove(bad);
      }
      check();
      // Stops at the first bad step, since the later ones would only repeat the same mismatch.
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// ------------------------------------------------------------------ edge cases

TEST(IndexEdges, TagsAndConflictKeys) {
  const std::pair<Value, std::optional<std::string>> tags[] = {
      {Value(), std::nullopt},
      {Value::integer(7), "i7"},
      {Value::integer(-5), "i-5"},
      {Value::integer(std::numeric_limits<std::int64_t>::min()), "i-9223372036854775808"},
      {Value::real(1.0), "f4607182418800017408"},
      {Value::real(0.0), "f0"},
      {Value::real(-0.0), "f9223372036854775808"},
      {Value::text(""), "t"},
      {Value::text("1"), "t1"},
      {Value::blob(oxa::store::codec::Bytes{}), "b"},
      {Value::blob(oxa::store::codec::Bytes{0x00, 0xAB, 0x10}), "b00ab10"},
  };
  for (const auto& [v, want] : tags) EXPECT_EQ(scalar_index_tag(v), want) << ref_tag(v);
  EXPECT_EQ(hex_lower(oxa::store::codec::Bytes{0x00, 0xAB, 0x10}), "00ab10");

  using S = std::vector<std::string>;
  const std::unordered_map<std::string, Value> vals = {{"a", Value::integer(1)}, {"b", Value::text("x")},
                                                       {"n", Value()}};
  // The length 5 is needed because the expected string contains a NUL: i, 1, NUL, t, x. Without it
  // the literal would end after "i1".
  EXPECT_EQ(conflict_key_string(S{"a", "b"}, vals), std::string("i1\0tx", 5));
  EXPECT_EQ(conflict_key_string(S{"b", "a"}, vals), std::string("tx\0i1", 5));
  EXPECT_EQ(conflict_key_string(S{"a"}, vals), "i1");
  // No columns gives an empty key, which differs from having no key: a NULL or missing column
  // yields nullopt.
  EXPECT_EQ(conflict_key_string(S{}, vals), "");
  EXPECT_EQ(conflict_key_string(S{"a", "n"}, vals), std::nullopt);
  EXPECT_EQ(conflict_key_string(S{"a", "missing"}, vals), std::nullopt);
  EXPECT_EQ(row_conflict_key(S{"a", "b"}, row_of({{"b", Value::text("x")}, {"a", Value::integer(1)}})),
            std::string("i1\0tx", 5));
  EXPECT_EQ(row_conflict_key(S{"a", "b"}, row_of({{"a", Value::integer(1)}})), std::nullopt);
  EXPECT_EQ(row_conflict_key(S{"A"}, row_of({{"a", Value::integer(1)}})), std::nullopt);
}

TEST(IndexEdges, IdIndexBuilds) {
  TableEnv env;
  auto tree = env.tree();
  env.put(1, {Value::text("x")});
  env.put(5, {Value::text("x")});
  env.put(3, {Value::text("y")});
  env.put(4, {Value::integer(7)});
  env.put(6, {});
  IdIndex caps;
  // Column names match case-sensitively, so "ID" is not the id column: the index counts as built
  // but stays empty.
  caps.ensure_built(tree, std::vector<std::string>{"ID"});
  EXPECT_TRUE(caps.built());
  EXPECT_TRUE(caps.map().ids.empty());
  IdIndex id;
  id.insert("early", 1);  // unbuilt: nothing
  EXPECT_FALSE(id.lookup("early"));
  id.ensure_built(tree, std::vector<std::string>{"id"});
  EXPECT_EQ(id.lookup("x"), 5);
  EXPECT_EQ(id.rows("x"), (std::vector<RowKey>{1, 5}));
  EXPECT_EQ(id.lookup("y"), 3);
  EXPECT_FALSE(id.lookup("7"));
  EXPECT_TRUE(id.has_non_text());
  // Only "x" and "y" count. The integer id merely sets the non-text flag, and the row without
  // values adds nothing.
  EXPECT_EQ(id.map().ids.size(), 2u);
  // Removing one of two rows sharing an id keeps the other.
  IdIndex shared = id;
  id.remove("x", 5);
  EXPECT_EQ(id.lookup("x"), 1);
  id.remove("x", 1);
  EXPECT_FALSE(id.lookup("x"));
  EXPECT_EQ(shared.rows("x"), (std::vector<RowKey>{1, 5}));
}

TEST(IndexEdges, ColumnIndexUpkeepAndSharing) {
  TableEnv env;
  auto tree = env.tree();
  env.put(1, {Value::integer(1)});
  env.put(2, {Value::real(1.0)});
  env.put(3, {Value::text("1")});
  env.put(4, {Value()});
  env.put(5, {});  // stored before the column existed
  env.put(6, {Value::integer(1)});
  ColIndex col({"c"});
  col.insert_row(row_of({{"c", Value::integer(9)}}), 9);  // unbuilt: nothing
  EXPECT_TRUE(col.map().empty());
  col.ensure_built(tree, std::vector<std::string>{"c"});
  auto keys = [](std::span<const RowKey> s) { return std::vector<RowKey>(s.begin(), s.end()); };
  // Integer 1, real 1.0 and text "1" have the tags "i1", "f4607182418800017408" and "t1", so equal
  // numbers of different types do not find each other.
  EXPECT_EQ(keys(col.probe("c", Value::integer(1))), (std::vector<RowKey>{1, 6}));
  EXPECT_EQ(keys(col.probe("c", Value::real(1.0))), (std::vector<RowKey>{2}));
  EXPECT_EQ(keys(col.probe("c", Value::text("1"))), (std::vector<RowKey>{3}));
  EXPECT_TRUE(col.probe("c", Value()).empty());
  EXPECT_TRUE(col.probe("d", Value::integer(1)).empty());

  const ColIndex copy = col;
  col.insert_row(row_of({{"c", Value::integer(1)}}), 6);  // already there
  col.insert_row(row_of({{"c", Value::integer(1)}}), 7);
  EXPECT_EQ(keys(col.probe("c", Value::integer(1))), (std::vector<RowKey>{1, 6, 7}));
  // A row rewritten under an older key goes to its place, not to the end.
  col.insert_row(row_of({{"c", Value::integer(1)}}), 3);
  col.insert_row(row_of({{"c", Value::integer(1)}}), 0);
  EXPECT_EQ(keys(col.probe("c", Value::integer(1))), (std::vector<RowKey>{0, 1, 3, 6, 7}));
  col.remove_row(row_of({{"c", Value::integer(1)}}), 3);
  col.remove_row(row_of({{"c", Value::integer(1)}}), 0);
  EXPECT_EQ(keys(col.probe("c", Value::integer(1))), (std::vector<RowKey>{1, 6, 7}));
  col.remove_row(row_of({{"c", Value::real(1.0)}}), 99);  // absent key
  col.remove_row(row_of({{"c", Value::real(1.0)}}), 2);   // the last key of its value
  EXPECT_EQ(col.map().at("c").count("f4607182418800017408"), 0u);
  EXPECT_EQ(keys(copy.probe("c", Value::integer(1))), (std::vector<RowKey>{1, 6}));
  EXPECT_EQ(keys(copy.probe("c", Value::real(1.0))), (std::vector<RowKey>{2}));
  col.invalidate();
  EXPECT_FALSE(col.built());
  // Invalidating drops the contents but keeps the column list, while the earlier copy goes on
  // answering.
  EXPECT_EQ(col.columns(), std::vector<std::string>{"c"});
  EXPECT_TRUE(col.probe("c", Value::integer(1)).empty());
  EXPECT_EQ(keys(copy.probe("c", Value::integer(1))), (std::vector<RowKey>{1, 6}));
}

TEST(IndexEdges, OrderedIndexBucketsAndTopK) {
  TableEnv env;
  auto tree = env.tree();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  env.put(1, {Value()});
  env.put(2, {Value::integer(2)});
  env.put(3, {Value::integer(10)});
  env.put(4, {Value::text("a")});
  env.put(5, {Value::blob(std::string_view("\x01", 1))});
  env.put(6, {Value::blob(std::string_view("\x01", 1))});
  env.put(7, {Value::blob(std::string_view("\x01", 1))});
  env.put(8, {Value::real(2.0)});
  env.put(9, {Value::real(nan)});
  env.put(10, {Value::real(-nan)});
  env.put(11, {});
  env.put(12, {Value::real(-1e300)});
  OrderedColIndex ord("c");
  ord.ensure_built(tree, std::vector<std::string>{"c"});
  std::vector<std::vector<RowKey>> buckets;
  for (const auto* b : ord.walk_buckets(false, std::nullopt)) buckets.push_back(b->second);
  // NaNs form one bucket between NULL and the numbers; 2 and 2.0 share one.
  const std::vector<std::vector<RowKey>> want = {{1, 11}, {9, 10}, {12}, {2, 8}, {3}, {4}, {5, 6, 7}};
  EXPECT_EQ(buckets, want);
  EXPECT_EQ(ord.map().begin()->first.key.kind(), oxa::engine::eval::SortKey::Kind::Null);
  // Row 2 comes first in the scan, so the shared bucket keeps its integer key when the real 2.0 of
  // row 8 joins it.
  EXPECT_EQ(std::next(ord.map().begin(), 3)->first.key.kind(), oxa::engine::eval::SortKey::Kind::Int);

  std::vector<std::vector<RowKey>> desc;
  // The bound is inclusive: the descending walk still returns the bucket equal to 2 and leaves out
  // everything below it.
  for (const auto* b : ord.walk_buckets(true, oxa::engine::eval::order_key(Value::integer(2)))) desc.push_back(b->second);
  EXPECT_EQ(desc, (std::vector<std::vector<RowKey>>{{5, 6, 7}, {4}, {3}, {2, 8}}));

  // Buckets are taken whole, so asking for one candidate gives all three blobs. Even a limit of 0
  // yields the first bucket.
  EXPECT_EQ(ord.candidates_desc(1, std::nullopt), (std::vector<RowKey>{5, 6, 7}));
  EXPECT_EQ(ord.candidates_desc(0, std::nullopt), (std::vector<RowKey>{5, 6, 7}));
  EXPECT_EQ(ord.candidates_desc(4, std::nullopt), (std::vector<RowKey>{5, 6, 7, 4}));
  EXPECT_EQ(ord.candidates_desc(5, std::nullopt), (std::vector<RowKey>{5, 6, 7, 4, 3}));
  EXPECT_EQ(ord.candidates_desc(3, std::string("a")), (std::vector<RowKey>{5, 6, 7}));
  // The text bound is inclusive too, and numbers sort below text, so the walk ends after "a"
  // without reaching 10 despite the unfilled limit.
  EXPECT_EQ(ord.candidates_desc(10, std::string("a")), (std::vector<RowKey>{5, 6, 7, 4}));
  EXPECT_EQ(ord.candidates_desc(10, std::string("b")), (std::vector<RowKey>{5, 6, 7}));
  EXPECT_EQ(ord.candidates_desc(100, std::nullopt).size(), 12u);

  // Upkeep: a duplicate insert changes nothing, removal empties a bucket.
  OrderedColIndex copy = ord;
  ord.insert_row(row_of({{"c", Value::integer(10)}}), 3);
  ord.insert_row(row_of({{"c", Value::real(10.0)}}), 0);
  // Real 10.0 joins the integer 10 bucket, with key 0 placed before 3. The first two buckets give
  // 3 + 1 = 4 keys, short of 5, so the whole next one is added and six come back.
  EXPECT_EQ(ord.candidates_desc(5, std::nullopt), (std::vector<RowKey>{5, 6, 7, 4, 0, 3}));
  ord.remove_row(row_of({{"c", Value::text("a")}}), 4);
  ord.remove_row(row_of({{"c", Value::text("zz")}}), 4);
  // Removing "a" takes its bucket away, seven down to six; removing the unknown "zz" changes
  // nothing.
  EXPECT_EQ(ord.map().size(), 6u);
  EXPECT_EQ(copy.map().size(), 7u);
  ord.remove_row(row_of({}), 11);  // an absent column is NULL
  EXPECT_EQ(ord.map().begin()->second, std::vector<RowKey>{1});

  OrderedColIndex absent("nope");
  absent.ensure_built(tree, std::vector<std::string>{"c"});
  EXPECT_TRUE(absent.built());
  // A column missing from the table's names indexes no rows at all. That differs from row 11
  // above, which merely lacks a value for an existing column and is filed under NULL.
  EXPECT_TRUE(absent.map().empty());
  EXPECT_TRUE(absent.candidates_desc(3, std::nullopt).empty());
}

TEST(IndexEdges, FailedBuildsStartAgainFromScratch) {
  TableEnv env;
  auto tree = env.tree();
  // Enough rows for several leaves, so the scan fails partway.
  for (RowKey k = 0; k < 3000; ++k) env.put(k, {Value::text("id" + std::to_string(k % 1000)), Value::integer(k % 7)});
  const std::vector<std::string> names = {"id", "c"};
  IdIndex id;
  ColIndex col({"c"});
  OrderedColIndex ord("c");
  ConflictIndex conflict;
  const std::vector<std::string> ks = {"c"};
  conflict.insert(ks, "i3", 12345);  // an unbuilt entry made by insert
  EXPECT_FALSE(conflict.built_for(ks));
  auto fail = [&](auto&& build) {
    // The failure is armed afresh for each build and reset afterwards, so the four builds fail
    // independently and the later ones can succeed.
    env.io().fail_scan_after = 3;
    try {
      build();
      ADD_FAILURE() << "no failure";
    } catch (const EngineError& e) {
      EXPECT_EQ(e.kind(), EngineError::Kind::StorageIo);
      EXPECT_NE(e.text().find("injected read failure"), std::string::npos);
    }
    env.io().fail_scan_after.reset();
  };
  fail([&] { id.ensure_built(tree, names); });
  fail([&] { col.ensure_built(tree, names); });
  fail([&] { ord.ensure_built(tree, names); });
  fail([&] { conflict.ensure_built(tree, ks, names); });
  EXPECT_FALSE(id.built() || col.built() || ord.built() || conflict.built_for(ks));
  EXPECT_TRUE(id.map().ids.empty() && col.map().empty() && ord.map().empty());
  // The failed build also discards the entry for 12345 that was inserted beforehand, rather than
  // mixing it with scanned rows.
  EXPECT_FALSE(conflict.lookup(ks, "i3"));

  id.ensure_built(tree, names);
  col.ensure_built(tree, names);
  ord.ensure_built(tree, names);
  conflict.ensure_built(tree, ks, names);
  EXPECT_EQ(id.map().ids.size(), 1000u);
  EXPECT_EQ(id.rows("id7"), (std::vector<RowKey>{7, 1007, 2007}));
  // 3000 = 7 * 428 + 4, so the remainders 0 to 3 occur 429 times each and the others 428 times.
  EXPECT_EQ(col.probe("c", Value::integer(3)).size(), 3000u / 7 + 1);
  EXPECT_EQ(ord.map().size(), 7u);
  // The last row wins: 2999 = 7 * 428 + 3 is the greatest key whose value is 3.
  EXPECT_EQ(conflict.lookup(ks, "i3"), 2999);
  // insert returns the owner recorded before the call.
  EXPECT_EQ(conflict.insert(ks, "i3", 5), 2999);
  conflict.remove(ks, "i3");
  // The key is gone altogether, although many other rows still hold 3; remove does not look for
  // another owner.
  EXPECT_FALSE(conflict.lookup(ks, "i3"));
  EXPECT_FALSE(conflict.lookup({"other"}, "i3"));
}

}  // namespace
