// Times WHERE evaluation over in-memory rows against SQLite counting the
// same rows (SELECT count(*) FROM t WHERE ...) in an in-memory table, and
// prints one JSON object: {"rows": n, "queries": [{"name",
// "count", "ours_s", "sqlite_s"}, ...]} (best thread CPU time of the
// repeats, the two sides alternating). Exits 1 when
// a count differs from SQLite's.
#include <sqlite3.h>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "oxa/engine/eval/expr.hpp"
#include "oxa/engine/parser.hpp"

namespace {

using namespace oxa::engine;
using eval::Row;
using eval::Value;

// CPU time of this thread: both sides run on it, and a busy machine then
// stretches neither.
double thread_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

template <class F>
double timed(F&& f) {
  const double t0 = thread_seconds();
  f();
  return thread_seconds() - t0;
}

// What the binder does to a long IN list of texts.
void attach_text_sets(ast::Expr& e) {
  if (auto* in = std::get_if<ast::Expr::InList>(&e.node)) {
    auto set = std::make_shared<std::unordered_set<std::string>>();
    bool all_text = in->items.size() >= 16;
    for (auto& item : in->items) {
      auto* lit = std::get_if<ast::Expr::Literal>(&item.node);
      if (!lit || !lit->value.is_text()) {
        all_text = false;
        break;
      }
      set->insert(lit->value.as_text());
    }
    if (all_text) in->text_set = set;
  } else if (auto* b = std::get_if<ast::Expr::Binary>(&e.node)) {
    attach_text_sets(*b->left);
    attach_text_sets(*b->right);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200000;
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 5;

  sqlite3* db = nullptr;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK) return 1;
  sqlite3_exec(db, "CREATE TABLE t (id TEXT, a INTEGER, b TEXT, score REAL, note TEXT)", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?1, ?2, ?3, ?4, ?5)", -1, &ins, nullptr);

  // The rows are built first and in one go, as a scan would produce them.
  struct Source {
    std::string id, b, note;
    std::int64_t a;
    double score;
    bool has_note;
  };
  std::mt19937_64 rng(42);
  std::vector<Source> source;
  source.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    char id[24];
    std::snprintf(id, sizeof id, "id%07zu", i);
    Source s;
    s.id = id;
    s.a = static_cast<std::int64_t>(rng() % 1000);
    s.b = "w" + std::to_string(rng() % 100);
    s.score = static_cast<double>(rng() % 1000000) / 1000000.0;
    s.has_note = rng() % 2 == 0;
    s.note = "note" + std::to_string(rng() % 50);
    source.push_back(std::move(s));
  }
  std::vector<Row> rows;
  rows.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Source& s = source[i];
    Row r;
    r.reserve(6);
    r.set("id", Value::text(s.id));
    r.set("a", Value::integer(s.a));
    r.set("b", Value::text(s.b));
    r.set("score", Value::real(s.score));
    r.set("note", s.has_note ? Value::text(s.note) : Value());
    r.set("_rowkey", Value::integer(static_cast<std::int64_t>(i + 1)));
    rows.push_back(std::move(r));
  }
  for (const Source& s : source) {
    sqlite3_bind_text(ins, 1, s.id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(ins, 2, s.a);
    sqlite3_bind_text(ins, 3, s.b.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_double(ins, 4, s.score);
    if (s.has_note)
      sqlite3_bind_text(ins, 5, s.note.c_str(), -1, SQLITE_TRANSIENT);
    else
      sqlite3_bind_null(ins, 5);
    sqlite3_step(ins);
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);

  std::string in20 = "b IN (";
  for (int i = 0; i < 20; ++i) in20 += (i ? ", 'w" : "'w") + std::to_string(i * 3) + "'";
  in20 += ")";
  const std::pair<const char*, std::string> queries[] = {
      {"eq_int", "a = 500"},
      {"lt_real", "score < 0.25"},
      {"in_20_texts", in20},
      {"like_prefix", "b LIKE 'w1%'"},
      {"coalesce_eq", "COALESCE(note, 'none') = 'none'"},
  };

  bool agree = true;
  std::string json = "{\"rows\": " + std::to_string(n) + ", \"queries\": [";
  for (std::size_t q = 0; q < std::size(queries); ++q) {
    const auto& [name, where] = queries[q];
    const std::string sql = "SELECT count(*) FROM t WHERE " + where;
    ast::Stmt stmt = parser::parse("SELECT * FROM t WHERE " + where);
    ast::Expr expr = *std::get<ast::SelectStmt>(stmt.node).where_clause;
    attach_text_sets(expr);

    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
    std::size_t ours = 0;
    std::int64_t theirs = 0;
    // Alternating the two keeps a change in machine load from favouring one.
    double ours_s = 1e300, sqlite_s = 1e300;
    for (int r = 0; r < repeats; ++r) {
      ours_s = std::min(ours_s, timed([&] {
        std::size_t count = 0;
        for (const Row& row : rows) count += eval::eval_predicate(expr, row) == eval::Truth::True;
        ours = count;
      }));
      sqlite_s = std::min(sqlite_s, timed([&] {
        sqlite3_step(st);
        theirs = sqlite3_column_int64(st, 0);
        sqlite3_reset(st);
      }));
    }
    sqlite3_finalize(st);
    if (static_cast<std::int64_t>(ours) != theirs) {
      std::fprintf(stderr, "%s: %zu rows here, %lld in SQLite\n", name, ours, static_cast<long long>(theirs));
      agree = false;
    }
    char buf[512];
    std::snprintf(buf, sizeof buf, "%s{\"name\": \"%s\", \"count\": %zu, \"ours_s\": %.6g, \"sqlite_s\": %.6g}",
                  q ? ", " : "", name, ours, ours_s, sqlite_s);
    json += buf;
  }
  json += "]}";
  std::printf("%s\n", json.c_str());
  sqlite3_close(db);
  return agree ? 0 : 1;
}
