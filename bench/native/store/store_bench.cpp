// Pager commit latency and bulk-write throughput in rollback-journal mode.
// Prints one JSON object of seconds; bench/bench_store.py runs the same
// workloads through Python's sqlite3 (journal_mode=DELETE, synchronous=FULL)
// in the same run:
//   commit_s        one transaction rewriting one existing page, per commit
//   bulk_insert_s   one transaction adding `bulk` new pages to a fresh file
//   bulk_update_s   one transaction rewriting `bulk` existing pages
//
//   bench_store DIR [commits] [bulk] [repeats]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "rerivovuro/pager.hpp"

using rerivovuro::pager::Page;
using rerivovuro::pager::Pager;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

Page payload(std::uint32_t seed) {
  Page p(8192);
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(seed * 31 + i * 7);
  return p;
}

std::string fresh(const std::string& dir, const char* name) {
  const std::string path = dir + "/" + name;
  ::unlink(path.c_str());
  ::unlink((path + ".journal").c_str());
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_store DIR [commits] [bulk] [repeats]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const int commits = argc > 2 ? std::atoi(argv[2]) : 200;
  const std::uint32_t bulk = argc > 3 ? static_cast<std::uint32_t>(std::atoi(argv[3])) : 2000;
  const int repeats = argc > 4 ? std::atoi(argv[4]) : 3;
  constexpr std::uint32_t kRows = 64;
  // Contents are made before any clock starts, as the Python side does.
  std::vector<Page> pages;
  for (std::uint32_t i = 0; i < std::max<std::uint32_t>(bulk, static_cast<std::uint32_t>(commits)); ++i)
    pages.push_back(payload(i));

  // Commit latency: a 64-page table, one page rewritten per commit.
  double commit_s;
  {
    auto p = Pager::open(fresh(dir, "latency.db"));
    p->begin_write();
    for (std::uint32_t i = 0; i < kRows; ++i) p->write_page(p->extend_file(), payload(i));
    p->commit();
    const auto t0 = Clock::now();
    for (int c = 0; c < commits; ++c) {
      p->begin_write();
      p->write_page(4 + static_cast<std::uint32_t>(c) % kRows, pages[c]);
      p->commit();
    }
    commit_s = seconds_since(t0) / commits;
  }

  double insert_s = 1e30, update_s = 1e30;
  for (int r = 0; r < repeats; ++r) {
    auto p = Pager::open(fresh(dir, "bulk.db"));
    auto t0 = Clock::now();
    p->begin_write();
    for (std::uint32_t i = 0; i < bulk; ++i) p->write_page(p->extend_file(), pages[i]);
    p->commit();
    insert_s = std::min(insert_s, seconds_since(t0));

    t0 = Clock::now();
    p->begin_write();
    for (std::uint32_t i = 0; i < bulk; ++i) p->write_page(4 + i, pages[(i + r + 1) % bulk]);
    p->commit();
    update_s = std::min(update_s, seconds_since(t0));
  }
  std::printf("{\"commits\": %d, \"bulk\": %u, \"commit_s\": %.9f, \"bulk_insert_s\": %.9f, \"bulk_update_s\": %.9f}\n",
              commits, bulk, commit_s, insert_s, update_s);
  return 0;
}
