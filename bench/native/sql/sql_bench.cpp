// Times our lexer and parser against SQLite on the same statements and
// prints one JSON object: {"statements": n, "tokenize_s", "complete_s",
// "parse_s", "prepare_s"} (best of the repeats, per pass over all texts).
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "oxa/engine/catalog.hpp"
#include "oxa/engine/lexer.hpp"
#include "oxa/engine/parser.hpp"

namespace {

// Builds n texts by cycling through the seven shapes, so text 7 is shape 0 again. An n below 7
// leaves the later shapes out of the timing.
std::vector<std::string> statements(std::size_t n) {
  const char* shapes[] = {
      "SELECT * FROM items WHERE id = ?",
      "SELECT a, b, score FROM items WHERE a = 1 AND (b = 'x' OR score > 2.5) ORDER BY score DESC LIMIT 10",
      "SELECT COUNT(*) FROM items WHERE a IN (1, 2, 3, 4, 5, 6, 7, 8) AND b IS NOT NULL",
      "INSERT INTO items (id, a, b, score) VALUES (?, ?, ?, ?)",
      "UPDATE items SET score = 1.5, b = 'y' WHERE id = :id",
      "DELETE FROM items WHERE a = 3 AND b LIKE 'abc%'",
      "SELECT COUNT(*), a FROM items GROUP BY a HAVING COUNT(*) > 2",
  };
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(shapes[i % 7]);
  return out;
}

// Runs f `repeats` times and keeps the shortest run, the one least disturbed by other work on the
// machine. With repeats at 0 or below, f never runs and the 1e300 start value is returned.
template <class F>
double best(int repeats, F&& f) {
  double best_s = 1e300;
  for (int r = 0; r < repeats; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (s < best_s) best_s = s;
  }
  return best_s;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;
  int repeats = argc > 2 ? std::atoi(argv[2]) : 5;
  auto texts = statements(n);

  sqlite3* db = nullptr;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK) return 1;
  // Preparing resolves table and column names, so `items` must exist with the columns the shapes
  // use. It stays empty, since no statement is stepped.
  sqlite3_exec(db, "CREATE TABLE items (id TEXT, a INTEGER, b TEXT, score REAL)", nullptr, nullptr, nullptr);

  // Collects something from each result and is printed at the end, so the compiler cannot drop the
  // timed calls as unused work.
  std::size_t sink = 0;
  double tokenize_s = best(repeats, [&] {
    for (const auto& t : texts) sink += oxa::engine::lexer::tokenize(t).size();
  });
  // sqlite3_complete scans tokens to see whether a text ends in a semicolon. None of the shapes
  // does, so it returns 0 and adds nothing to sink.
  double complete_s = best(repeats, [&] {
    for (const auto& t : texts) sink += static_cast<std::size_t>(sqlite3_complete(t.c_str()));
  });
  double parse_s = best(repeats, [&] {
    for (const auto& t : texts) sink += oxa::engine::parser::parse(t).node.index();
  });
  // A prepare also resolves names, plans and generates code, so it covers more than the parse
  // pass. Finalizing is inside the timed part too.
  double prepare_s = best(repeats, [&] {
    for (const auto& t : texts) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, t.c_str(), static_cast<int>(t.size()), &st, nullptr) != SQLITE_OK) std::abort();
      sqlite3_finalize(st);
      ++sink;
    }
  });
  sqlite3_close(db);
  std::printf(
      "{\"statements\": %zu, \"tokenize_s\": %.9f, \"complete_s\": %.9f, \"parse_s\": %.9f, \"prepare_s\": %.9f, "
      "\"sink\": %zu}\n",
      n, tokenize_s, complete_s, parse_s, prepare_s, sink);
  return 0;
}
