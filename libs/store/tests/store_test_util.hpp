// Small helpers shared by the pager, journal and crash tests: a private
// temporary directory, whole-file reads and writes, and an independent check
// of a page's trailer straight through zlib. The crash harness and the page
// I/O doubles are in oxa/store/testing.hpp.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "oxa/base/mix.hpp"
#include "oxa/store/error.hpp"
#include "oxa/store/format.hpp"
#include "oxa/store/testing.hpp"

namespace store_test {

// The seed of a randomized test: the environment variable `env` when set,
// else a fresh one; printed with how to run the same case again.
inline std::uint64_t printed_seed(const char* env, const char* what) {
  std::uint64_t seed = std::random_device{}();
  if (const char* s = std::getenv(env)) seed = std::strtoull(s, nullptr, 10);
  std::printf("%s seed %llu (rerun with %s=%llu)\n", what, static_cast<unsigned long long>(seed), env,
              static_cast<unsigned long long>(seed));
  return seed;
}

// Runs `fn` and returns the StoreError it throws (failing the test if none).
template <class Fn>
oxa::store::error::StoreError error_of(Fn&& fn) {
  try {
    fn();
  } catch (const oxa::store::error::StoreError& e) {
    return e;
  }
  ADD_FAILURE() << "no StoreError thrown";
  return oxa::store::error::StoreError::integrity("<none>");
}

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using oxa::store::format::kPageSize;
using oxa::store::format::kUsableSize;

class TempDir {
 public:
  TempDir() {
    static int seq = 0;
    path_ = fs::temp_directory_path() /
            ("oxa_store_" + std::to_string(::getpid()) + "_" + std::to_string(seq++));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

inline void put_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// The CRC-32 of a page's first kUsableSize bytes, computed without the pager.
inline std::uint32_t zlib_crc(const std::uint8_t* page) {
  return static_cast<std::uint32_t>(::crc32(0L, page, kUsableSize));
}

inline bool trailer_valid(const std::uint8_t* page) { return be32(page + kUsableSize) == zlib_crc(page); }

inline void stamp(std::uint8_t* page) { put_be32(page + kUsableSize, zlib_crc(page)); }

// A page whose first kUsableSize bytes follow a pattern named by `seed`.
inline Bytes pattern_page(std::uint64_t seed) {
  Bytes p(kPageSize, 0);
  std::uint64_t z = seed * oxa::base::kSplitMixGamma + 1;
  for (std::size_t i = 0; i + 8 <= 8184; i += 8) {
    const std::uint64_t x = oxa::base::splitmix64(z);
    for (int b = 0; b < 8; ++b) p[i + b] = static_cast<std::uint8_t>(x >> (8 * b));
  }
  return p;
}

inline bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The crash harness is shared with the libraries above the store.
using oxa::store::testing::status_of_forked;

}  // namespace store_test
