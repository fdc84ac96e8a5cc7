// The streaming-scan callbacks: decoded rows (NULL padding, _rowkey, the
// wanted mask), the filtered scan with its early stop, counting, the cost
// counter, failures; and the list computations the scans and the executor
// share.
#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "exec/lists.hpp"
#include "exec/scan.hpp"
#include "exec_env.hpp"
#include "oxa/engine/error.hpp"
#include "oxa/engine/parser.hpp"
#include "oxa/engine/rowcodec.hpp"
#include "oxa/store/codec.hpp"

namespace {

using oxa::engine::error::EngineError;
using namespace oxa::engine::exec;
using oxa::engine::eval::Row;
using exectest::TableEnv;

// The order matters: stored values are matched to these names by position, and the masks below use
// the same positions.
const std::vector<std::string> kNames = {"a", "b", "vec_label"};

// Parses a whole SELECT to obtain the condition and returns it by value, so it outlives the
// statement. The table name is only there for the grammar. `sql` must be a non-empty condition,
// because the clause is dereferenced unchecked.
oxa::engine::ast::Expr where_of(const std::string& sql) {
  auto stmt = oxa::engine::parser::parse("SELECT * FROM t WHERE " + sql);
  return *stmt.as<oxa::engine::ast::SelectStmt>().where_clause;
}

// Gives the row keys in scan order. Every row must carry "_rowkey", as the lookup result is
// dereferenced without a check.
std::vector<std::int64_t> keys_of(const std::vector<Row>& rows) {
  std::vector<std::int64_t> out;
  for (const Row& r : rows) out.push_back(r.get("_rowkey")->as_integer());
  return out;
}

TEST(Scan, DecodedRowsPadPairAndCarryTheRowKey) {
  TableEnv env;
  auto tree = env.tree();
  env.put(-3, {Value::integer(1), Value::text("x"), Value::integer(10)});
  env.put(4, {Value::integer(2)});  // stored before b and vec_label existed
  env.put(9, {Value::integer(3), Value::text("y"), Value::integer(11), Value::text("extra")});
  // Only b is requested, yet vec_label is marked as well; a stays unmarked.
  const std::vector<bool> wanted = wanted_mask(kNames, {"b"});
  EXPECT_EQ(wanted, (std::vector<bool>{false, true, true}));
  const std::vector<Row> rows = scan::collect_rows(tree, kNames, wanted);
  ASSERT_EQ(rows.size(), 3u);
  // The record stores 1 for a, but a is not in the mask, so the row shows null there while still
  // listing the name.
  const Row want0 = Row::from_pairs({{"a", Value()}, {"b", Value::text("x")}, {"vec_label", Value::integer(10)},
                                     {"_rowkey", Value::integer(-3)}});
  // One stored value for three names: b and vec_label are wanted but absent, so they are padded
  // with null.
  const Row want1 = Row::from_pairs({{"a", Value()}, {"b", Value()}, {"vec_label", Value()},
                                     {"_rowkey", Value::integer(4)}});
  // The fourth stored value has no matching name and is dropped.
  const Row want2 = Row::from_pairs({{"a", Value()}, {"b", Value::text("y")}, {"vec_label", Value::integer(11)},
                                     {"_rowkey", Value::integer(9)}});
  EXPECT_EQ(rows[0], want0);
  EXPECT_EQ(rows[1], want1);
  EXPECT_EQ(rows[2], want2);
  // One count per record, however many columns were decoded from it.
  EXPECT_EQ(env.io().cells_visited, 3u);

  // An empty table gives no rows and a zero count, and leaves the cost counter untouched.
  TableEnv empty;
  auto t2 = empty.tree();
  EXPECT_TRUE(scan::collect_rows(t2, kNames, wanted).empty());
  EXPECT_EQ(scan::count_matching(t2, kNames, wanted, where_of("a = 1")), 0);
  EXPECT_EQ(empty.io().cells_visited, 0u);
}

// The reused row against decoded_row over the same bytes, cell after cell:
// long rows, short rows (NULL padding must not keep the previous cell's
// value), names that repeat (the last column so named wins), a column named
// "_rowkey" (the key wins), and completion by a second mask.
TEST(Scan, ReusedRowReadsAsDecodedRow) {
  const std::uint64_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  const std::vector<std::vector<std::string>> tables = {
      {"a", "b", "vec_label"}, {"x", "y", "x", "z"}, {"_rowkey", "p"}, {"only"}, {}};
  for (const auto& names : tables) {
    for (int round = 0; round < 40; ++round) {
      std::vector<bool> first(names.size()), more(names.size());
      for (std::size_t i = 0; i < names.size(); ++i) {
        first[i] = rng() % 2;
        more[i] = rng() % 2;
      }
      // One reader serves all twelve cells of a round, so a value left from an earlier cell would
      // surface in a later comparison.
      scan::ScanRow reader(names, first);
      for (int cell = 0; cell < 12; ++cell) {
        // Between zero and names.size() + 1 values, which covers short records, exact ones and
        // ones with a surplus value.
        std::vector<Value> values(rng() % (names.size() + 2));
        for (Value& v : values) {
          switch (rng() % 4) {
            // Leaves the default value, a null, in place.
            case 0: break;
            case 1: v = Value::integer(static_cast<std::int64_t>(rng() % 100)); break;
            case 2: v = Value::text(std::string(rng() % 30, 't')); break;
            default: v = Value::real(0.5); break;
          }
        }
        const auto bytes = oxa::store::codec::encode_record(values);
        const auto key = static_cast<std::int64_t>(rng() % 1000);
        // The expected row is built afresh from the same bytes, so it cannot hold anything from an
        // earlier cell.
        const Row want = scan::decoded_row(oxa::engine::rowcodec::decode_row_columns(bytes, first), names, key);
        ASSERT_EQ(reader.read(key, bytes), want) << "cell " << cell;
        std::vector<bool> both(names.size());
        // `complete` receives only the additional mask, after `read` has used the first. The
        // outcome must equal a single decode with the union: {true, false} then {false, true}
        // reads as {true, true}.
        for (std::size_t i = 0; i < names.size(); ++i) both[i] = first[i] || more[i];
        const Row whole = scan::decoded_row(oxa::engine::rowcodec::decode_row_columns(bytes, both), names, key);
        ASSERT_EQ(reader.complete(bytes, more), whole) << "cell " << cell;
      }
    }
  }
}

TEST(Scan, FilteredScanStopsEarlyOnlyWhenAsked) {
  TableEnv env;
  auto tree = env.tree();
  // a is even on keys 0, 2, 4, ...: every other row passes "a % 2 = 0"-like
  // filters; here the WHERE is b = 'keep'.
  for (std::int64_t k = 0; k < 20; ++k) {
    env.put(k, {Value::integer(k), Value::text(k % 2 == 0 ? "keep" : "drop"), Value::integer(100 + k)});
  }
  const auto where = where_of("b = 'keep'");
  // The first mask decodes just b, which the filter needs; the second adds a for rows that passed.
  const std::vector<bool> first = {false, true, false};
  const std::vector<bool> second = {true, false, false};
  // LIMIT 2 OFFSET 3: the threshold is 5; the fifth passing row is key 8.
  env.io().cells_visited = 0;
  // The last argument pairs the early-stop switch with the number of passing rows at which to
  // stop.
  auto rows = scan::collect_filtered_rows(tree, kNames, first, second, &where, {true, 5});
  EXPECT_EQ(keys_of(rows), (std::vector<std::int64_t>{0, 2, 4, 6, 8}));
  // Keys 0 to 8 are visited: five kept and four dropped. Key 9 is never reached.
  EXPECT_EQ(env.io().cells_visited, 9u);  // dropped rows counted too
  // The second mask completes only what it marks; vec_label was in neither.
  EXPECT_EQ(*rows[1].get("a"), Value::integer(2));
  EXPECT_EQ(*rows[1].get("b"), Value::text("keep"));
  EXPECT_TRUE(rows[1].get("vec_label")->is_null());
  // Fewer matches than the threshold: scanned to the end.
  env.io().cells_visited = 0;
  // Only ten rows match, so a threshold of 50 is never met and all twenty cells are visited.
  rows = scan::collect_filtered_rows(tree, kNames, first, second, &where, {true, 50});
  EXPECT_EQ(rows.size(), 10u);
  EXPECT_EQ(env.io().cells_visited, 20u);
  // No early stop, no WHERE: every row.
  rows = scan::collect_filtered_rows(tree, kNames, first, {false, false, false}, nullptr, {false, 0});
  EXPECT_EQ(rows.size(), 20u);
  EXPECT_TRUE(rows[0].get("a")->is_null());
  EXPECT_EQ(scan::count_matching(tree, kNames, first, where), 10);
  // The mask must include the column the filter reads, here a instead of b. Keys 15 to 19 pass.
  EXPECT_EQ(scan::count_matching(tree, kNames, {true, false, false}, where_of("a >= 15")), 5);
}

TEST(Scan, FailuresAndTheSentinel) {
  // The sentinel is told from real errors by its exact text: the same words with a trailing space
  // or in capitals are not recognised.
  EXPECT_TRUE(scan::is_early_limit(scan::early_limit()));
  EXPECT_EQ(scan::early_limit().text(), "__scan_early_limit__");
  EXPECT_EQ(scan::early_limit().kind(), EngineError::Kind::Operational);
  EXPECT_FALSE(scan::is_early_limit(EngineError::operational("__scan_early_limit__ ")));
  EXPECT_FALSE(scan::is_early_limit(EngineError::operational("__SCAN_EARLY_LIMIT__")));

  TableEnv env;
  auto tree = env.tree();
  // Key 1 is intact and matches the filter, so a scan has one passing row in hand before it meets
  // the damaged record at key 2.
  env.put(1, {Value::integer(1)});
  env.put_raw(2, {0x05, 0x01});  // a header longer than the record
  env.put(3, {Value::integer(3)});
  const auto where = where_of("a = 1");
  // True only for an operational error whose message starts with "row decode: ". Returning
  // normally counts as false, so a scan that silently skipped the bad record would fail the test.
  auto decode_error = [&](auto&& fn) {
    try {
      fn();
    } catch (const EngineError& e) {
      return e.kind() == EngineError::Kind::Operational && e.message().rfind("row decode: ", 0) == 0;
    }
    return false;
  };
  EXPECT_TRUE(decode_error([&] { scan::collect_rows(tree, kNames, {true}); }));
  EXPECT_TRUE(decode_error([&] { scan::count_matching(tree, kNames, {true}, where); }));
  // A threshold of 5 cannot be met by the single match at key 1, so the scan goes on into the
  // damaged record.
  EXPECT_TRUE(decode_error([&] { scan::collect_filtered_rows(tree, kNames, {true}, {}, &where, {true, 5}); }));
  // The early stop ends the scan before the damaged record.
  EXPECT_EQ(scan::collect_filtered_rows(tree, kNames, {true}, {}, &where, {true, 1}).size(), 1u);
}

TEST(Lists, NamesPairsAndProjections) {
  using oxa::engine::catalog::ColumnMeta;
  auto meta = [](const char* name, bool pk) {
    ColumnMeta c;
    c.name = name;
    c.primary_key = pk;
    return c;
  };
  const std::vector<ColumnMeta> cols = {meta("x", true), meta("y", false), meta("z", true)};
  EXPECT_EQ(primary_key_names(cols), (std::vector<std::string>{"x", "z"}));
  EXPECT_EQ(column_names(cols), (std::vector<std::string>{"x", "y", "z"}));
  const std::vector<std::string> table = {"x", "y", "x", "z"};
  // Results follow the order of the index columns, not the table's. "nope" is left out, and the
  // repeated x resolves to its first position, 0.
  EXPECT_EQ(index_column_positions(std::vector<std::string>{"z", "nope", "x"}, table),
            (std::vector<std::pair<std::size_t, std::string>>{{3, "z"}, {0, "x"}}));
  EXPECT_TRUE(index_column_positions(std::vector<std::string>{"x"}, {}).empty());
  EXPECT_EQ(qualified_names("t", std::vector<std::string>{"a", "b"}), (std::vector<std::string>{"t.a", "t.b"}));
  // Requested names match by exact case, so "A" does not select a. vec_label is marked without
  // being requested, but its upper-case spelling is not.
  EXPECT_EQ(wanted_mask(std::vector<std::string>{"a", "vec_label", "VEC_LABEL"}, {"A"}),
            (std::vector<bool>{false, true, false}));

  const std::vector<std::string> three = {"p", "q", "r"};
  const std::vector<Value> two = {Value::integer(1), Value::integer(2)};
  // Pairing stops at the shorter list: three names with two values give two pairs, and one name
  // with two values gives one.
  EXPECT_EQ(insert_pairs(three, two).size(), 2u);
  EXPECT_EQ(record_pairs(three, two).size(), 2u);
  EXPECT_EQ(record_pairs(std::vector<std::string>{"p"}, two).size(), 1u);

  const Row row = Row::from_pairs({{"a", Value::integer(1)}, {"b", Value()}});
  // The given names set the order, and zz, which the row lacks, becomes null rather than being
  // skipped.
  EXPECT_EQ(values_in_column_order(std::vector<std::string>{"b", "zz", "a"}, row),
            (std::vector<Value>{Value(), Value(), Value::integer(1)}));
  const auto plain = project_rows(std::vector<Row>{row}, std::vector<std::string>{"a", "missing"});
  EXPECT_EQ(plain[0], (OutputRow{{"a", Value::integer(1)}, {"missing", Value()}}));
  // One condition for each truth value: a is 1, so the first gives 1 and the second 0. b is null,
  // so comparing it gives null, not 0.
  const std::vector<Projection> computed = {{where_of("a = 1"), "flag"}, {where_of("a = 2"), "no"},
                                            {where_of("b = 1"), "unknown"}};
  EXPECT_EQ(project_computed(std::vector<Row>{row}, computed)[0],
            (OutputRow{{"flag", Value::integer(1)}, {"no", Value::integer(0)}, {"unknown", Value()}}));

  const std::vector<Row> rows = {Row::from_pairs({{"w", Value()}}), Row::from_pairs({{"w", Value::integer(0)}}),
                                 Row::from_pairs({{"w", Value::real(0.0)}}), Row::from_pairs({{"w", Value::text("")}}),
                                 Row::from_pairs({{"w", Value::text("abc")}}),
                                 Row::from_pairs({{"w", Value::blob(std::string_view("\0", 1))}}),
                                 Row::from_pairs({{"w", Value::real(std::numeric_limits<double>::quiet_NaN())}})};
  const auto w = oxa::engine::ast::Expr::column("w");
  // Three of the seven pass, which fits dropping null, 0, 0.0 and the empty text while keeping
  // "abc", the one-byte blob and NaN.
  EXPECT_EQ(where_filter(rows, &w).size(), 3u);
  EXPECT_EQ(where_filter(rows, nullptr).size(), rows.size());

  // The first member of each pair is the number the HAVING comparison tests, so ">= 2" keeps the
  // groups with 2 and 3.
  std::vector<std::pair<std::int64_t, OutputRow>> groups = {{1, {{"g", Value::integer(1)}}},
                                                            {2, {{"g", Value::integer(2)}}},
                                                            {3, {{"g", Value::integer(3)}}}};
  EXPECT_EQ(having_filter(groups, std::string(">="), 2).size(), 2u);
  // An unknown operator keeps no group, whereas having no operator and no bound keeps them all.
  EXPECT_EQ(having_filter(groups, std::string("=>"), 2).size(), 0u);
  EXPECT_EQ(having_filter(groups, std::nullopt, std::nullopt).size(), 3u);
  // Expected results for 1 op 2. "=<" would be true if it were accepted as "<=", so its false
  // shows that misspelt operators never hold.
  const std::pair<const char*, bool> ops[] = {{"=", false}, {"==", false}, {"!=", true}, {"<>", true},
                                              {"<", true},  {">", false},  {"<=", true}, {">=", false},
                                              {"=<", false}, {"", false}};
  for (const auto& [op, want] : ops) EXPECT_EQ(compare_int(op, 1, 2), want) << op;

  oxa::engine::catalog::SchemaRow s{"table", "t", "t", 4, Value::text("CREATE TABLE t(a)")};
  const auto srows = schema_rows(std::vector<oxa::engine::catalog::SchemaRow>{s});
  ASSERT_EQ(srows.size(), 1u);
  std::vector<std::string> names;
  // Compares names in sequence, so the row's pairs must follow the same order as
  // schema_column_names.
  for (const auto& [n, v] : srows[0].pairs()) names.push_back(n);
  EXPECT_EQ(names, schema_column_names());
  EXPECT_EQ(*srows[0].get("rootpage"), Value::integer(4));

  oxa::engine::ast::SelectStmt st;
  // With no group items set, the output items are derived from the plain column list.
  st.columns = {"g", "h"};
  EXPECT_EQ(group_output_names(group_output_items(st)), (std::vector<std::string>{"g", "h"}));
  // Once group items exist they are returned as they are, although `columns` still holds g and h.
  st.group_items = {{"count", "n", ""}};
  EXPECT_EQ(group_output_items(st), st.group_items);

  // The first failing item ends a bound list.
  int calls = 0;
  const std::vector<oxa::engine::ast::Expr> items = {w, w, w};
  // The callback throws on its second call. The error must reach the caller, and a count of 2
  // proves the third item was never bound.
  EXPECT_THROW(bind_list(items,
                         [&](const oxa::engine::ast::Expr& e) {
                           if (++calls == 2) throw EngineError::programming("missing parameter");
                           return e;
                         }),
               EngineError);
  EXPECT_EQ(calls, 2);
}

}  // namespace
