// Pager commit latency and bulk-write throughput in rollback-journal mode.
// Prints one JSON object of seconds; bench/bench_store.py runs the same
// workloads through Python's sqlite3 (journal_mode=DELETE, synchronous=FULL)
// in the same run:
//   latency  commit_s: the median of COMMITS transactions that each
//            rewrite one existing page
//   bulk     bulk_insert_s: one transaction adding PAGES new pages to a fresh
//            file; bulk_update_s: one transaction rewriting them (best of
//            REPEATS)
//
//   bench_store DIR latency COMMITS
//   bench_store DIR bulk PAGES REPEATS
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "oxa/store/pager.hpp"

using oxa::store::pager::Page;
using oxa::store::pager::Pager;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

Page payload(std::uint32_t seed) {
  Page p(oxa::store::format::kPageSize);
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
  if (argc < 4) {
    std::fprintf(stderr, "usage: bench_store DIR latency COMMITS | bench_store DIR bulk PAGES REPEATS\n");
    return 2;
  }
  const std::string dir = argv[1];
  const std::string what = argv[2];
  constexpr std::uint32_t kRows = 64;

  if (what == "latency") {
    // One page of a 64-page table rewritten per commit; the median commit.
    const int commits = std::atoi(argv[3]);
    std::vector<Page> pages;
    for (int i = 0; i < commits; ++i) pages.push_back(payload(1000 + i));
    auto p = Pager::open(fresh(dir, "latency.db"));
    p->begin_write();
    for (std::uint32_t i = 0; i < kRows; ++i) p->write_page(p->extend_file(), payload(i));
    p->commit();
    std::vector<double> each;
    for (int c = 0; c < commits; ++c) {
      const auto t0 = Clock::now();
      p->begin_write();
      p->write_page(4 + static_cast<std::uint32_t>(c) % kRows, pages[c]);
      p->commit();
      each.push_back(seconds_since(t0));
    }
    std::sort(each.begin(), each.end());
    std::printf("{\"commit_s\": %.9f}\n", each[each.size() / 2]);
    return 0;
  }

  // One transaction adding `bulk` pages to a fresh file, then one rewriting them.
  const std::uint32_t bulk = static_cast<std::uint32_t>(std::atoi(argv[3]));
  const int repeats = argc > 4 ? std::atoi(argv[4]) : 1;
  std::vector<Page> pages;
  for (std::uint32_t i = 0; i < bulk; ++i) pages.push_back(payload(i));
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
  std::printf("{\"bulk_insert_s\": %.9f, \"bulk_update_s\": %.9f}\n", insert_s, update_s);
  return 0;
}
