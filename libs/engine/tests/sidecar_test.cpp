// The column-index sidecar: its bytes checked by libcbor, its path rules,
// crafted and damaged files, and the file-safety cases of writing it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <tuple>

#include "cbor_lib.hpp"
#include "conn_env.hpp"
#include "oxa/engine/conn/shared_indexes.hpp"
#include "oxa/engine/conn/sidecar.hpp"

namespace {

using namespace conn_env;
using oxa::engine::conn::DbIdentity;
using oxa::engine::conn::PersistedColIndexes;
using oxa::engine::conn::PersistedTableIndex;
namespace conn = oxa::engine::conn;
namespace exec = oxa::engine::exec;
using namespace cbortest;

Bytes read_file(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

void write_file(const std::string& p, const Bytes& b) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// A database "name" in `dir` with an indexed table t (id, a, b) and `n` rows.
std::string make_db(const TempDir& dir, const std::string& name, int n, std::uint32_t seed = 1) {
  const std::string path = dir.file(name);
  Connection w = Connection::open(path);
  run(w, "CREATE TABLE t (id TEXT, a INTEGER, b TEXT)");
  run(w, "CREATE INDEX ta ON t(a)");
  run(w, "CREATE INDEX tb ON t(b)");
  std::mt19937 rng(seed);
  for (int i = 0; i < n; ++i)
    run(w, "INSERT INTO t (id, a, b) VALUES (?, ?, ?)",
        {T("k" + std::to_string(i)), I(std::int64_t(rng() % 7) - 3), T(std::string(1, char('p' + rng() % 4)))});
  w.close();
  return path;
}

void persist(const std::string& path) {
  Connection w = Connection::open(path);
  conn::persist_col_indexes(w);
  w.close();
}

// Whether a fresh read-only open adopts table t from the sidecar.
bool adopts(const std::string& path) {
  conn::clear_sidecar_caches_for_tests();
  conn::testing::clear_registries();
  Connection r = Connection::open_read_only(path);
  const bool yes = inside(r).col_indexes.contains("t") && inside(r).col_indexes.at("t").built();
  r.close();
  return yes;
}

std::string sidecar_of(const std::string& db) { return conn::sidecar_path(db); }

// The container of a whole sidecar file, its trailer checked here from its
// layout with zlib's CRC-32: "CIDXSUM1", the length before the trailer
// (u64) and the CRC-32 of those bytes (u32), both big-endian.
Bytes container_of(const Bytes& file) {
  EXPECT_GE(file.size(), 20u);
  if (file.size() < 20) return {};
  const std::size_t n = file.size() - 20;
  EXPECT_EQ(std::string(file.begin() + std::ptrdiff_t(n), file.begin() + std::ptrdiff_t(n) + 8), "CIDXSUM1");
  std::uint64_t length = 0;
  for (int i = 0; i < 8; ++i) length = length << 8 | file[n + 8 + std::size_t(i)];
  std::uint32_t crc = 0;
  for (int i = 0; i < 4; ++i) crc = crc << 8 | file[n + 16 + std::size_t(i)];
  EXPECT_EQ(length, n);
  EXPECT_EQ(crc, std::uint32_t(::crc32(0, file.data(), unsigned(n))));
  return Bytes(file.begin(), file.begin() + std::ptrdiff_t(n));
}

// `container` with a trailer that covers it.
Bytes sealed(Bytes container) {
  conn::seal_sidecar(container);
  return container;
}

const std::vector<std::string> kRecordKeys(conn::kRecordKeys.begin(), conn::kRecordKeys.end());

// ------------------------------------------------------------------ tests

TEST(SidecarPaths, NamesBesideTheDatabase) {
  struct Case {
    std::string db, sidecar, temp, file;
  };
  const std::vector<Case> cases = {
      {"data.db", "records.colindex", "records.colindex.tmp", "data.db"},
      {"/x/y.db", "/x/records.colindex", "/x/records.colindex.tmp", "y.db"},
      {"dir//a.db", "dir/records.colindex", "dir/records.colindex.tmp", "a.db"},
      {"dir/./a.db/", "dir/records.colindex", "dir/records.colindex.tmp", "a.db"},
      {"/a.db", "/records.colindex", "/records.colindex.tmp", "a.db"},
      {"./a.db", "./records.colindex", "./records.colindex.tmp", "a.db"},
      {"/", "./records.colindex", "./records.colindex.tmp", ""},
      {"", "./records.colindex", "./records.colindex.tmp", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(conn::sidecar_path(c.db), c.sidecar) << c.db;
    EXPECT_EQ(conn::sidecar_temp_path(c.db), c.temp) << c.db;
    EXPECT_EQ(conn::db_file_name(c.db), c.file) << c.db;
  }
  const std::vector<std::pair<std::string, std::string>> same = {
      {"a//b", "a/b"}, {"a/b/", "a/b"}, {"a/./b", "a/b"}, {"/a/./b//", "/a/b"}};
  for (const auto& [x, y] : same) EXPECT_EQ(conn::path_key(x), conn::path_key(y)) << x;
  const std::vector<std::pair<std::string, std::string>> differ = {
      {"a/b", "/a/b"}, {"./a", "a"}, {"a/../b", "b"}, {"A/b", "a/b"}};
  for (const auto& [x, y] : differ) EXPECT_NE(conn::path_key(x), conn::path_key(y)) << x;
}

TEST(SidecarBytes, EmptyFileAndOneRecordByteForByte) {
  const Bytes empty = hex("A2 6E 666F726D61745F76657273696F6E 03 66 7461626C6573 80");
  ASSERT_EQ(empty.size(), 25u);
  Bytes out;
  conn::encode_persisted(PersistedColIndexes{}, out);
  EXPECT_EQ(out, empty);

  // A database without taking-part tables persists exactly that.
  TempDir dir;
  const std::string path = dir.file("plain.db");
  {
    Connection w = Connection::open(path);
    run(w, "CREATE TABLE p (x INTEGER)");
    conn::persist_col_indexes(w);
    EXPECT_EQ(container_of(read_file(sidecar_of(path))), empty);
    // A CBOR reader takes the container and leaves the trailer after it.
    const Bytes whole = read_file(sidecar_of(path));
    EXPECT_EQ(whole.size(), 25u + 20u);
    cbor_load_result res;
    cbor_item_t* item = cbor_load(whole.data(), whole.size(), &res);
    EXPECT_EQ(res.error.code, CBOR_ERR_NONE);
    EXPECT_EQ(res.read, 25u);
    if (item) cbor_decref(&item);
    // Inside a transaction: refused, and on a reader: nothing written.
    run(w, "BEGIN");
    EXPECT_EQ(error_of([&] { conn::persist_col_indexes(w); }).text(),
              "persist_col_indexes: cannot persist while a transaction is open");
    run(w, "ROLLBACK");
    w.close();
  }
  ::unlink(sidecar_of(path).c_str());
  Connection r = Connection::open_read_only(path);
  conn::persist_col_indexes(r);
  EXPECT_FALSE(std::filesystem::exists(sidecar_of(path)));

  // One record from the worked examples of the index forms.
  PersistedTableIndex rec;
  rec.table = "t";
  rec.columns = {"c"};
  rec.generation = -1;
  rec.row_count = 300;
  rec.index = exec::ColIndex({"c"});
  auto map = std::make_shared<exec::ColMap>();
  (*map)["c"]["i7"] = {1, 300};
  rec.index.assign(map, true);
  rec.database = DbIdentity{"d", "ab"};
  PersistedColIndexes file;
  file.tables.push_back(rec);
  out.clear();
  conn::encode_persisted(file, out);
  const Bytes expected = hex(
      "A2 6E 666F726D61745F76657273696F6E 03 66 7461626C6573 81"
      " A9 65 7461626C65 61 74"
      " 67 636F6C756D6E73 81 61 63"
      " 6A 67656E65726174696F6E 20"
      " 69 726F775F636F756E74 19 012C"
      " 65 696E646578 A3 67636F6C756D6E73 81 61 63 63 6D 61 70 A1 82 61 63 62 69 37 82 01 19 01 2C 65 62 75 69 6C 74 F5"
      " 68 69645F696E646578 A2 63 6D 61 70 A0 65 62 75 69 6C 74 F4"
      " 6D 6F7264657265645F696E646578 A3 66 636F6C756D6E 60 63 6D 61 70 A0 65 62 75 69 6C 74 F4"
      " 68 6461746162617365 61 64"
      " 6B 64617461626173655F6964 62 6162");
  EXPECT_EQ(out, expected);
  const PersistedColIndexes back = conn::decode_persisted(out);
  ASSERT_EQ(back.tables.size(), 1u);
  EXPECT_EQ(back.tables[0].index.map(), *map);
  EXPECT_EQ(back.tables[0].row_count, 300u);
  EXPECT_EQ(back.tables[0].database, rec.database);
}

// The engine's own file, read back by libcbor and checked against postings
// and ids recomputed from the rows inserted.
TEST(SidecarBytes, RandomTablesMatchRecomputedIndexes) {
  const std::uint32_t seed = std::random_device{}();
  std::printf("[sidecar random tables] seed=%u\n", seed);
  std::mt19937 rng(seed);
  for (int round = 0; round < 4; ++round) {
    TempDir dir;
    const std::string path = dir.file("r.db");
    std::map<std::pair<std::string, std::string>, std::vector<std::int64_t>> postings;
    std::map<std::string, std::int64_t> ids;
    std::map<std::int64_t, std::set<std::int64_t>> by_a;  // for the ordered index
    const int rows = int(rng() % 40);
    {
      Connection w = Connection::open(path);
      run(w, "CREATE TABLE t (id TEXT, a INTEGER, b TEXT)");
      run(w, "CREATE INDEX ta ON t(a)");
      run(w, "CREATE INDEX tb ON t(b)");
      for (int i = 0; i < rows; ++i) {
        const std::int64_t a = std::int64_t(rng() % 5) - 2;
        const std::string b(1, char('x' + rng() % 3));
        const auto s = run(w, "INSERT INTO t (id, a, b) VALUES (?, ?, ?)", {T("id" + std::to_string(i)), I(a), T(b)});
        const std::int64_t key = i + 1;
        (void)s;
        postings[{"a", *exec::scalar_index_tag(I(a))}].push_back(key);
        postings[{"b", *exec::scalar_index_tag(T(b))}].push_back(key);
        ids["id" + std::to_string(i)] = key;
        by_a[a].insert(key);
      }
      query(w, "SELECT a FROM t ORDER BY a LIMIT 2");
      conn::persist_col_indexes(w);
      w.close();
    }
    Lib top(container_of(read_file(sidecar_of(path))));
    ASSERT_NE(top.item, nullptr);
    const auto c = lib_fields(top.item, {"format_version", "tables"});
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(lib_int(c[0]), 3);
    ASSERT_EQ(cbor_array_size(c[1]), 1u);
    const auto r = lib_fields(cbor_array_handle(c[1])[0], kRecordKeys);
    ASSERT_EQ(r.size(), kRecordKeys.size());
    EXPECT_EQ(lib_text(r[0]), "t");
    EXPECT_EQ(lib_int(r[3]), rows);
    EXPECT_EQ(lib_text(r[7]), "r.db");
    EXPECT_EQ(lib_text(r[8]).size(), 32u);
    const auto index = lib_fields(r[4], {"columns", "map", "built"});
    EXPECT_TRUE(cbor_get_bool(index[2]));
    std::map<std::pair<std::string, std::string>, std::vector<std::int64_t>> got;
    for (std::size_t i = 0; i < cbor_map_size(index[1]); ++i) {
      cbor_item_t* k = cbor_map_handle(index[1])[i].key;
      cbor_item_t* v = cbor_map_handle(index[1])[i].value;
      auto& list = got[{lib_text(cbor_array_handle(k)[0]), lib_text(cbor_array_handle(k)[1])}];
      for (std::size_t j = 0; j < cbor_array_size(v); ++j) list.push_back(lib_int(cbor_array_handle(v)[j]));
    }
    EXPECT_EQ(got, postings);
    const auto id = lib_fields(r[5], {"map", "built"});
    EXPECT_TRUE(cbor_get_bool(id[1]));
    std::map<std::string, std::int64_t> got_ids;
    for (std::size_t i = 0; i < cbor_map_size(id[0]); ++i)
      got_ids[lib_text(cbor_map_handle(id[0])[i].key)] = lib_int(cbor_map_handle(id[0])[i].value);
    EXPECT_EQ(got_ids, ids);
    const auto ordered = lib_fields(r[6], {"column", "map", "built"});
    if (cbor_get_bool(ordered[2])) {
      EXPECT_EQ(lib_text(ordered[0]), "a");
      std::map<std::int64_t, std::set<std::int64_t>> got_a;
      std::int64_t last = std::numeric_limits<std::int64_t>::min();
      for (std::size_t i = 0; i < cbor_map_size(ordered[1]); ++i) {
        cbor_item_t* k = cbor_map_handle(ordered[1])[i].key;
        EXPECT_EQ(lib_int(cbor_array_handle(k)[0]), 1);
        const std::int64_t a = lib_int(cbor_map_handle(cbor_array_handle(k)[1])[0].value);
        EXPECT_LT(last, a);
        last = a;
        cbor_item_t* v = cbor_map_handle(ordered[1])[i].value;
        for (std::size_t j = 0; j < cbor_array_size(v); ++j) got_a[a].insert(lib_int(cbor_array_handle(v)[j]));
      }
      EXPECT_EQ(got_a, by_a);
    }
    EXPECT_TRUE(adopts(path));
  }
}

// Every change to the engine's own file: adoption only when all still
// matches, and never a crash.
TEST(SidecarReading, CraftedAndDamagedFiles) {
  TempDir dir;
  const std::string path = make_db(dir, "c.db", 5);
  persist(path);
  const Bytes file = read_file(sidecar_of(path));
  const Bytes good = container_of(file);
  ASSERT_TRUE(adopts(path));
  const PersistedColIndexes parsed = conn::decode_persisted(good);

  auto reencode = [&](auto&& change) {
    PersistedColIndexes f = parsed;
    change(f);
    Bytes b;
    conn::encode_persisted(f, b);
    return b;
  };
  // Replaces the first occurrence of `from` in `good`.
  auto patched = [&](const Bytes& from, const Bytes& to) {
    Bytes b = good;
    const auto it = std::search(b.begin(), b.end(), from.begin(), from.end());
    EXPECT_NE(it, b.end());
    if (it == b.end()) return b;
    const auto at = it - b.begin();
    b.erase(b.begin() + at, b.begin() + at + std::ptrdiff_t(from.size()));
    b.insert(b.begin() + at, to.begin(), to.end());
    return b;
  };
  const Bytes version_key = hex("6E 666F726D61745F76657273696F6E");
  auto concat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  Bytes deep;
  for (int i = 0; i < 300; ++i) deep.push_back(0x81);
  deep.push_back(0x00);

  struct Case {
    std::string what;
    Bytes bytes;
    bool adopted;
  };
  const std::vector<Case> cases = {
      {"unchanged", good, true},
      {"trailing bytes ignored", concat({good, hex("FF 00 13")}), true},
      {"tag before the container", concat({hex("C0"), good}), true},
      {"another format version", reencode([](auto& f) { f.format_version = 2; }), false},
      {"version 2^32", patched(concat({version_key, hex("03")}), concat({version_key, hex("1A 0001 0000")})), false},
      {"version 2^32 (8 bytes)",
       patched(concat({version_key, hex("03")}), concat({version_key, hex("1B 0000 0001 0000 0000")})), false},
      {"negative version", patched(concat({version_key, hex("03")}), concat({version_key, hex("20")})), false},
      {"version as text", patched(concat({version_key, hex("03")}), concat({version_key, hex("61 33")})), false},
      {"extra container key", patched(hex("A2 6E"), hex("A3 64 6E6F7465 F6 6E")), true},
      {"duplicated container key", patched(hex("A2 6E"), hex("A3 6E 666F726D61745F76657273696F6E 03 6E")), false},
      {"missing tables", patched(hex("A2 6E"), hex("A1 6E")), false},
      {"indefinite container", concat({hex("BF"), Bytes(good.begin() + 1, good.end()), hex("FF")}), true},
      {"huge declared table count", patched(hex("66 7461626C6573 81"), hex("66 7461626C6573 9B 7FFFFFFFFFFFFFFF")),
       false},
      {"deep nesting in an ignored key", patched(hex("A2 6E"), concat({hex("A3 64 6E6F7465"), deep, hex("6E")})),
       false},
      {"stale generation", reencode([](auto& f) { f.tables[0].generation -= 1; }), false},
      {"other row count", reencode([](auto& f) { f.tables[0].row_count += 1; }), false},
      {"another database's identity", reencode([](auto& f) { f.tables[0].database.id = std::string(32, '0'); }),
       false},
      {"another file name", reencode([](auto& f) { f.tables[0].database.file_name = "d.db"; }), false},
      {"no identity", reencode([](auto& f) { f.tables[0].database = {}; }), false},
      {"another column set", reencode([](auto& f) { f.tables[0].columns = {"a"}; }), false},
      {"index over other columns",
       reencode([](auto& f) { f.tables[0].index = exec::ColIndex({"a", "id"}); }), false},
      {"no id or ordered index", reencode([](auto& f) {
         f.tables[0].id_index = exec::IdIndex();
         f.tables[0].ordered_index = exec::OrderedColIndex();
       }),
       true},
      {"negative row count", patched(hex("69 726F775F636F756E74 05"), hex("69 726F775F636F756E74 24")), false},
      {"row count as a float", patched(hex("69 726F775F636F756E74 05"), hex("69 726F775F636F756E74 F9 4500")),
       false},
  };
  for (const Case& c : cases) {
    write_file(sidecar_of(path), sealed(c.bytes));
    EXPECT_EQ(adopts(path), c.adopted) << c.what;
  }

  // Cut short anywhere, sealed again or not: never adopted, never a crash.
  for (std::size_t n = 0; n < good.size(); ++n) {
    const Bytes cut(good.begin(), good.begin() + std::ptrdiff_t(n));
    write_file(sidecar_of(path), cut);
    EXPECT_FALSE(adopts(path)) << "cut at " << n;
    write_file(sidecar_of(path), sealed(cut));
    EXPECT_FALSE(adopts(path)) << "cut at " << n << ", sealed";
  }
  // Any byte changed under a trailer that was not made for it: refused,
  // and so is a file without its trailer or with bytes after it.
  for (std::size_t i = 0; i < file.size(); ++i) {
    Bytes b = file;
    b[i] ^= 0x5A;
    write_file(sidecar_of(path), b);
    EXPECT_FALSE(adopts(path)) << "byte " << i;
  }
  const std::vector<Case> unsealed = {
      {"no trailer", good, false},
      {"trailer cut short", Bytes(file.begin(), file.end() - 1), false},
      {"bytes after the trailer", concat({file, hex("00")}), false},
      {"trailer over more than the container", concat({good, hex("00"), Bytes(file.end() - 20, file.end())}), false},
      {"two trailers", sealed(file), true},  // the outer covers the inner, which the reader ignores
  };
  for (const Case& c : unsealed) {
    write_file(sidecar_of(path), c.bytes);
    EXPECT_EQ(adopts(path), c.adopted) << c.what;
  }
}

// The version says how the rest of the file reads, so tables of another
// version are never read as ours: whatever they hold (a layout we do not
// know, a count no input could hold, bytes that are no CBOR at all), the
// file is set aside by its version alone. Tables written before the version
// are taken as ours only once the version says so.
TEST(SidecarReading, TheVersionIsReadBeforeTheTables) {
  TempDir dir;
  const std::string path = make_db(dir, "v.db", 6);
  persist(path);
  const Bytes good = container_of(read_file(sidecar_of(path)));
  const PersistedColIndexes ours = conn::decode_persisted(good);
  ASSERT_EQ(ours.tables.size(), 1u);
  Bytes tables_item;  // the "tables" array of our file
  {
    const Bytes head = hex("A2 6E 666F726D61745F76657273696F6E 03 66 7461626C6573");
    ASSERT_TRUE(std::equal(head.begin(), head.end(), good.begin()));
    tables_item.assign(good.begin() + std::ptrdiff_t(head.size()), good.end());
  }
  const Bytes version_4 = hex("6E 666F726D61745F76657273696F6E 04");
  const Bytes version_3 = hex("6E 666F726D61745F76657273696F6E 03");
  const Bytes tables_key = hex("66 7461626C6573");
  auto container = [](std::initializer_list<Bytes> pairs) {
    Bytes out = {std::uint8_t(0xA0 + pairs.size())};
    for (const auto& p : pairs) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  auto pair = [&](const Bytes& value) {
    Bytes out = tables_key;
    out.insert(out.end(), value.begin(), value.end());
    return out;
  };
  struct Case {
    std::string what;
    Bytes tables;  // the value of "tables", well-formed CBOR or not
    bool well_formed;
  };
  const std::vector<Case> foreign = {
      {"our tables", tables_item, true},
      {"records of another layout", hex("81 A1 65 7461626C65 07"), true},
      {"records as arrays", hex("82 83 01 02 03 80"), true},
      {"a count no input holds", hex("9B 7FFFFFFFFFFFFFFF 00"), false},
      {"a posting list cut short", hex("81 A1 65 696E646578 9A 7FFFFFFF 01 02"), false},
      {"no CBOR at all", hex("FF FF 1C 1D 1E"), false},
  };
  for (const Case& c : foreign) {
    const PersistedColIndexes got = conn::decode_persisted(container({version_4, pair(c.tables)}));
    EXPECT_EQ(got.format_version, 4u) << c.what;
    EXPECT_TRUE(got.tables.empty()) << c.what;
    // Written after them, the version is found by stepping over the tables,
    // which must then at least be well-formed.
    if (c.well_formed) {
      const PersistedColIndexes late = conn::decode_persisted(container({pair(c.tables), version_4}));
      EXPECT_EQ(late.format_version, 4u) << c.what << ", version last";
      EXPECT_TRUE(late.tables.empty()) << c.what << ", version last";
    } else {
      EXPECT_THROW(conn::decode_persisted(container({pair(c.tables), version_4})), oxa::engine::error::EngineError)
          << c.what << ", version last";
    }
  }
  // Our version: the same tables are ours wherever the version stands, and
  // a foreign layout is refused as before.
  for (const Bytes& b : {container({version_3, pair(tables_item)}), container({pair(tables_item), version_3})}) {
    const PersistedColIndexes got = conn::decode_persisted(b);
    EXPECT_EQ(got.format_version, 3u);
    ASSERT_EQ(got.tables.size(), 1u);
    EXPECT_EQ(got.tables[0].index.map(), ours.tables[0].index.map());
    EXPECT_EQ(got.tables[0].generation, ours.tables[0].generation);
  }
  for (const Case& c : foreign) {
    if (c.what == "our tables") continue;
    EXPECT_THROW(conn::decode_persisted(container({version_3, pair(c.tables)})), oxa::engine::error::EngineError)
        << c.what << ", our version";
  }
  // A file of another version is still not adopted, and like any readable
  // file it is kept for the next reader instead of being read again.
  write_file(sidecar_of(path), sealed(container({version_4, pair(hex("9B 7FFFFFFFFFFFFFFF 00"))})));
  EXPECT_FALSE(adopts(path));
  const auto decodes = conn::sidecar_decode_count();
  Connection::open_read_only(path).close();
  EXPECT_EQ(conn::sidecar_decode_count(), decodes);
}

// Each field of the record, as the field list names it, dropped, given twice
// or given as null in a file that libcbor rebuilds from ours: a dropped field
// refuses the file exactly when the list requires it; a repeated or mistyped
// one always does.
TEST(SidecarReading, EachRecordFieldDroppedRepeatedOrMistyped) {
  TempDir dir;
  const std::string path = make_db(dir, "e.db", 4);
  {
    Connection w = Connection::open(path);
    query(w, "SELECT a FROM t ORDER BY a LIMIT 1");
    conn::persist_col_indexes(w);
    w.close();
  }
  const Bytes good = container_of(read_file(sidecar_of(path)));
  Lib top(good);
  ASSERT_NE(top.item, nullptr);
  const auto c = lib_fields(top.item, {"format_version", "tables"});
  ASSERT_EQ(cbor_array_size(c[1]), 1u);
  cbor_item_t* record = cbor_array_handle(c[1])[0];
  ASSERT_EQ(lib_fields(record, kRecordKeys).size(), kRecordKeys.size());

  enum class Change { Dropped, Repeated, Null };
  auto rebuilt = [&](std::string_view key, Change change) {
    cbor_item_t* m = cbor_new_definite_map(cbor_map_size(record) + 1);
    for (std::size_t i = 0; i < cbor_map_size(record); ++i) {
      const cbor_pair p = cbor_map_handle(record)[i];
      if (lib_text(p.key) != key) {
        EXPECT_TRUE(cbor_map_add(m, p));
      } else if (change == Change::Null) {
        cbor_item_t* null = cbor_new_null();
        EXPECT_TRUE(cbor_map_add(m, cbor_pair{p.key, null}));
        cbor_decref(&null);
      } else if (change == Change::Repeated) {
        EXPECT_TRUE(cbor_map_add(m, p));
        EXPECT_TRUE(cbor_map_add(m, p));
      }
    }
    cbor_item_t* tables = cbor_new_definite_array(1);
    EXPECT_TRUE(cbor_array_push(tables, m));
    cbor_item_t* file = cbor_new_definite_map(2);
    cbor_item_t* k0 = cbor_build_string("format_version");
    cbor_item_t* k1 = cbor_build_string("tables");
    EXPECT_TRUE(cbor_map_add(file, cbor_pair{k0, c[0]}));
    EXPECT_TRUE(cbor_map_add(file, cbor_pair{k1, tables}));
    unsigned char* buf = nullptr;
    std::size_t cap = 0;
    const std::size_t n = cbor_serialize_alloc(file, &buf, &cap);
    Bytes out(buf, buf + n);
    std::free(buf);
    for (cbor_item_t* item : {m, tables, file, k0, k1}) cbor_decref(&item);
    return out;
  };
  auto decodes = [](const Bytes& b) {
    try {
      (void)conn::decode_persisted(b);
      return true;
    } catch (const oxa::engine::error::EngineError&) {
      return false;
    }
  };
  ASSERT_TRUE(decodes(rebuilt("", Change::Dropped)));  // nothing changed
  for (const conn::RecordField& f : conn::kRecordFields) {
    const std::string key(f.key);
    EXPECT_EQ(decodes(rebuilt(key, Change::Dropped)), !f.required) << key << " dropped";
    EXPECT_FALSE(decodes(rebuilt(key, Change::Repeated))) << key << " repeated";
    EXPECT_FALSE(decodes(rebuilt(key, Change::Null))) << key << " as null";
  }
}

// Every single-bit flip anywhere in a small sidecar that carries all three
// index kinds: a fresh open adopts nothing from it, and every query that
// the column, ordered or id index would serve answers as a scan does.
TEST(SidecarReading, EveryBitFlipIsRefusedAndAnswersStayRight) {
  TempDir dir;
  const std::string path = dir.file("b.db");
  {
    Connection w = Connection::open(path);
    run(w, "CREATE TABLE t (id TEXT, a INTEGER, b TEXT)");
    run(w, "CREATE INDEX ta ON t(a)");
    run(w, "CREATE INDEX tb ON t(b)");
    for (const auto& [id, a, b] : std::vector<std::tuple<std::string, std::int64_t, std::string>>{
             {"k0", 5, "p"}, {"k1", 5, "q"}, {"k2", -2, "p"}, {"k3", 7, "r"}})
      run(w, "INSERT INTO t (id, a, b) VALUES (?, ?, ?)", {T(id), I(a), T(b)});
    w.close();
  }
  const std::vector<std::string> queries = {
      "SELECT id FROM t WHERE a = 5",     "SELECT id FROM t WHERE a < 0",   "SELECT id FROM t WHERE a = 7",
      "SELECT id FROM t WHERE b = 'p'",   "SELECT COUNT(*) FROM t WHERE a = 5", "SELECT MAX(a) FROM t WHERE a > 0",
      "SELECT MIN(a) FROM t WHERE a < 6", "SELECT SUM(a) FROM t WHERE a >= 5", "SELECT id FROM t ORDER BY a LIMIT 1",
      "SELECT id FROM t ORDER BY a DESC LIMIT 1", "SELECT a FROM t WHERE id = 'k1'", "SELECT a FROM t WHERE id = 'k3'",
  };
  auto answers = [&](Connection& c) {
    std::vector<Rows> out;
    for (const std::string& q : queries) out.push_back(query(c, q));
    return out;
  };
  // The reference: built from the table, with no sidecar to adopt.
  conn::clear_sidecar_caches_for_tests();
  conn::testing::clear_registries();
  std::vector<Rows> expected;
  {
    Connection r = Connection::open_read_only(path);
    expected = answers(r);
    r.close();
  }
  {
    Connection w = Connection::open(path);
    query(w, "SELECT a FROM t ORDER BY a LIMIT 2");
    conn::persist_col_indexes(w);
    w.close();
  }
  const Bytes good = read_file(sidecar_of(path));
  auto open_fresh = [&] {
    conn::clear_sidecar_caches_for_tests();
    conn::testing::clear_registries();
    return Connection::open_read_only(path);
  };
  {
    Connection r = open_fresh();
    ASSERT_TRUE(inside(r).col_indexes.contains("t") && inside(r).col_indexes.at("t").built());
    ASSERT_TRUE(inside(r).id_indexes.contains("t") && inside(r).id_indexes.at("t").built());
    ASSERT_TRUE(inside(r).ordered_indexes.contains("t") && inside(r).ordered_indexes.at("t").built());
    EXPECT_EQ(answers(r), expected);
    r.close();
  }
  std::vector<std::size_t> adopted, wrong;  // bit numbers
  for (std::size_t bit = 0; bit < 8 * good.size(); ++bit) {
    Bytes b = good;
    b[bit / 8] ^= std::uint8_t(1u << (bit % 8));
    write_file(sidecar_of(path), b);
    Connection r = open_fresh();
    if (inside(r).col_indexes.contains("t") || inside(r).id_indexes.contains("t") ||
        inside(r).ordered_indexes.contains("t"))
      adopted.push_back(bit);
    const auto got = answers(r);
    if (got != expected) wrong.push_back(bit);
    r.close();
  }
  auto first = [](const std::vector<std::size_t>& bits) {
    std::string s;
    for (std::size_t i = 0; i < bits.size() && i < 10; ++i) s += " " + std::to_string(bits[i]);
    return s;
  };
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " flips changed an answer, first bits:" << first(wrong);
  EXPECT_TRUE(adopted.empty()) << adopted.size() << " of " << 8 * good.size()
                               << " flips were adopted, first bits:" << first(adopted);
}

TEST(SidecarReading, SeededMutationFuzzOfTheDecoder) {
  TempDir dir;
  const std::string path = make_db(dir, "f.db", 12);
  {
    Connection w = Connection::open(path);
    query(w, "SELECT a FROM t ORDER BY a LIMIT 1");
    conn::persist_col_indexes(w);
    w.close();
  }
  const Bytes good = read_file(sidecar_of(path));
  const std::uint32_t seed = std::random_device{}();
  std::printf("[sidecar decoder fuzz] seed=%u\n", seed);
  std::mt19937 rng(seed);
  for (int i = 0; i < 4000; ++i) {
    Bytes b = good;
    const int edits = 1 + int(rng() % 4);
    for (int e = 0; e < edits && !b.empty(); ++e) {
      const std::size_t at = rng() % b.size();
      switch (rng() % 4) {
        case 0: b[at] = std::uint8_t(rng()); break;
        case 1: b.erase(b.begin() + std::ptrdiff_t(at)); break;
        case 2: b.insert(b.begin() + std::ptrdiff_t(at), std::uint8_t(rng())); break;
        case 3: b.resize(at); break;
      }
    }
    try {
      (void)conn::decode_persisted(b);
    } catch (const oxa::engine::error::EngineError&) {
    }
  }
}

// ------------------------------------------------------------------ file safety

mode_t mode_of(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(SidecarFiles, Mode0600WhateverTheUmask) {
  for (mode_t mask : {mode_t(0), mode_t(022), mode_t(0177)}) {
    TempDir dir;
    const std::string path = make_db(dir, "m.db", 2);
    const mode_t old = ::umask(mask);
    persist(path);
    ::umask(old);
    EXPECT_EQ(mode_of(sidecar_of(path)), 0600u) << "umask " << mask;
    EXPECT_FALSE(std::filesystem::exists(conn::sidecar_temp_path(path)));
  }
}

TEST(SidecarFiles, PlantedLinksAreNeverWrittenThrough) {
  TempDir dir;
  const std::string path = make_db(dir, "l.db", 3);
  const std::string victim = dir.file("victim");
  write_file(victim, hex("01 02 03"));
  const std::string temp = conn::sidecar_temp_path(path);

  // A link at the temporary name, to a file and dangling: refused.
  for (const std::string& target : {victim, dir.file("nowhere")}) {
    std::filesystem::remove(temp);
    std::filesystem::create_symlink(target, temp);
    Connection w = Connection::open(path);
    const auto e = error_of([&] { conn::persist_col_indexes(w); });
    EXPECT_EQ(e.text().rfind("persist_col_indexes: write error: ", 0), 0u) << e.text();
    w.close();
    EXPECT_EQ(read_file(victim), hex("01 02 03"));
    EXPECT_FALSE(std::filesystem::exists(dir.file("nowhere")));
    EXPECT_TRUE(std::filesystem::is_symlink(temp));
  }
  std::filesystem::remove(temp);

  // A stale regular temporary is replaced.
  write_file(temp, hex("AA"));
  persist(path);
  EXPECT_FALSE(std::filesystem::exists(temp));
  ASSERT_TRUE(adopts(path));
  const Bytes good = read_file(sidecar_of(path));

  // A link at the sidecar name: the rename replaces the link, not its target;
  // and a linked sidecar is not read at open.
  std::filesystem::remove(sidecar_of(path));
  const std::string elsewhere = dir.file("elsewhere");
  write_file(elsewhere, good);
  std::filesystem::create_symlink(elsewhere, sidecar_of(path));
  EXPECT_FALSE(adopts(path));
  write_file(victim, hex("01 02 03"));
  std::filesystem::remove(sidecar_of(path));
  std::filesystem::create_symlink(victim, sidecar_of(path));
  persist(path);
  EXPECT_EQ(read_file(victim), hex("01 02 03"));
  EXPECT_FALSE(std::filesystem::is_symlink(sidecar_of(path)));
  EXPECT_TRUE(adopts(path));

  // A sidecar that is not a regular file is passed over.
  std::filesystem::remove(sidecar_of(path));
  ASSERT_EQ(::mkfifo(sidecar_of(path).c_str(), 0600), 0);
  EXPECT_FALSE(adopts(path));
  std::filesystem::remove(sidecar_of(path));

  // A failed rename leaves the old sidecar (here a directory) as it was.
  std::filesystem::create_directory(sidecar_of(path));
  write_file(sidecar_of(path) + "/keep", hex("07"));
  {
    Connection w = Connection::open(path);
    const auto e = error_of([&] { conn::persist_col_indexes(w); });
    EXPECT_EQ(e.text().rfind("persist_col_indexes: rename error: ", 0), 0u) << e.text();
    // The connection keeps what it built.
    EXPECT_TRUE(inside(w).col_indexes.at("t").built());
    w.close();
  }
  EXPECT_EQ(read_file(sidecar_of(path) + "/keep"), hex("07"));
  EXPECT_FALSE(std::filesystem::exists(temp));
}

TEST(SidecarFiles, RecordsOfOtherDatabasesAndEarlierFilesAreNotAdopted) {
  TempDir dir;
  // Same statements, same generations and counts: only the identity differs.
  const std::string a = make_db(dir, "a.db", 4);
  const std::string b = make_db(dir, "b.db", 4);
  persist(a);
  EXPECT_TRUE(adopts(a));
  EXPECT_FALSE(adopts(b));
  persist(b);  // replaces a's records
  EXPECT_TRUE(adopts(b));
  EXPECT_FALSE(adopts(a));

  // A file re-created at the same path with the same contents.
  persist(a);
  std::filesystem::remove(a);
  make_db(dir, "a.db", 4);
  EXPECT_FALSE(adopts(a));

  // A copy of the database under another name in the same directory.
  persist(a);
  std::filesystem::copy_file(a, dir.file("copy.db"));
  EXPECT_FALSE(adopts(dir.file("copy.db")));
  EXPECT_TRUE(adopts(a));

  // A write after persisting moves the generation.
  {
    Connection w = Connection::open(a);
    run(w, "UPDATE t SET id = 'z' WHERE id = 'k0'");
    w.close();
  }
  EXPECT_FALSE(adopts(a));
}

TEST(SidecarFiles, ARewriteWithTheSameSizeAndTimeIsReadAgain) {
  TempDir dir;
  const std::string path = make_db(dir, "s.db", 3);
  persist(path);
  const std::string side = sidecar_of(path);
  conn::clear_sidecar_caches_for_tests();
  const auto before = conn::sidecar_decode_count();
  for (int i = 0; i < 2; ++i) Connection::open_read_only(path).close();
  EXPECT_EQ(conn::sidecar_decode_count(), before + 1);  // served from the cache

  struct stat st {};
  ASSERT_EQ(::stat(side.c_str(), &st), 0);
  // Same size, same modification time, rewritten in place: version 3 -> 2.
  Bytes b = container_of(read_file(side));
  b[16] = 0x02;
  b = sealed(b);
  {
    const int fd = ::open(side.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, b.data(), b.size(), 0), ssize_t(b.size()));
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::futimens(fd, times), 0);
    ::close(fd);
  }
  Connection r = Connection::open_read_only(path);
  EXPECT_FALSE(inside(r).col_indexes.contains("t"));
  EXPECT_EQ(conn::sidecar_decode_count(), before + 2);
  r.close();
}

// A file larger than the database being opened could need is refused
// before it is read; a real one, even of a table built to make its records
// large (long column names, every value distinct, blobs written as hex),
// stays below the limit and is adopted.
TEST(SidecarFiles, AFileLargerThanTheDatabaseCouldNeedIsNotRead) {
  TempDir dir;
  const std::string path = dir.file("h.db");
  const std::string a(60, 'a'), b(60, 'b'), c(60, 'c');
  {
    Connection w = Connection::open(path);
    run(w, "CREATE TABLE t (id INTEGER, " + a + " INTEGER, " + b + " BLOB, " + c + " REAL)");
    for (const std::string& col : {a, b, c}) run(w, "CREATE INDEX i" + col.substr(0, 1) + " ON t(" + col + ")");
    for (int i = 0; i < 3000; ++i)
      run(w, "INSERT INTO t (id, " + a + ", " + b + ", " + c + ") VALUES (?, ?, ?, ?)",
          {I(i), I(std::int64_t(i) * 7919), Value::blob({std::uint8_t(i), std::uint8_t(i >> 8), 0xFF}),
           Value::real(double(i) / 3)});
    query(w, "SELECT id FROM t ORDER BY " + b + " LIMIT 1");
    conn::persist_col_indexes(w);
    w.close();
  }
  const std::string side = sidecar_of(path);
  const Bytes real = read_file(side);
  conn::clear_sidecar_caches_for_tests();
  std::uint64_t limit = 0;
  {
    Connection r = Connection::open_read_only(path);
    ASSERT_TRUE(inside(r).col_indexes.contains("t") && inside(r).col_indexes.at("t").built());
    ASSERT_TRUE(inside(r).ordered_indexes.contains("t"));
    limit = conn::sidecar_size_limit(r);
    r.close();
  }
  std::printf("[sidecar size limit] database %ju bytes, sidecar %zu, limit %ju\n",
              std::uintmax_t(std::filesystem::file_size(path)), real.size(), std::uintmax_t(limit));
  EXPECT_LT(real.size() * 4, limit);

  // Just at the limit the file is read (and refused: it is no sidecar), one
  // byte over it is not; a sparse file of 2 GiB neither.
  for (const auto& [size, read] : std::vector<std::pair<std::uint64_t, bool>>{
           {limit, true}, {limit + 1, false}, {std::uint64_t{2} << 30, false}}) {
    ::unlink(side.c_str());
    const int fd = ::open(side.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t(size)), 0);
    ::close(fd);
    conn::clear_sidecar_caches_for_tests();
    conn::testing::clear_registries();
    const auto before = conn::sidecar_decode_count();
    Connection r = Connection::open_read_only(path);
    EXPECT_EQ(conn::sidecar_decode_count(), before + (read ? 1 : 0)) << size;
    EXPECT_FALSE(inside(r).col_indexes.contains("t")) << size;
    EXPECT_EQ(query(r, "SELECT COUNT(*) FROM t WHERE " + a + " = 7919"), Rows{{I(1)}});
    r.close();
  }
}

TEST(SidecarFiles, AWriterGetsPrivateMapsAReaderSharesThem) {
  TempDir dir;
  const std::string path = make_db(dir, "o.db", 6);
  persist(path);
  conn::clear_sidecar_caches_for_tests();
  Connection r1 = Connection::open_read_only(path);
  const auto decodes = conn::sidecar_decode_count();
  Connection r2 = Connection::open_read_only(path);
  EXPECT_EQ(conn::sidecar_decode_count(), decodes);
  ASSERT_TRUE(inside(r1).col_indexes.contains("t") && inside(r2).col_indexes.contains("t"));
  EXPECT_EQ(inside(r1).col_indexes.at("t").shared_map(), inside(r2).col_indexes.at("t").shared_map());
  EXPECT_TRUE(inside(r1).id_indexes.at("t").built());
  Connection w = Connection::open(path);
  ASSERT_TRUE(inside(w).col_indexes.contains("t"));
  EXPECT_EQ(inside(w).col_indexes.at("t").shared_map().use_count(), 1);
  EXPECT_EQ(inside(w).id_indexes.at("t").shared_map().use_count(), 1);
  // The writer's changes reach neither reader.
  const exec::ColMap before = inside(r1).col_indexes.at("t").map();
  run(w, "INSERT INTO t (id, a, b) VALUES ('new', 1, 'p')");
  EXPECT_EQ(inside(r1).col_indexes.at("t").map(), before);
  EXPECT_EQ(query(w, "SELECT COUNT(*) FROM t WHERE a = 1"), Rows{{I(std::int64_t(before.at("a").contains("i1") ? before.at("a").at("i1").size() + 1 : 1))}});
  w.close();
  r1.close();
  r2.close();
}

// A writer that finds no cached copy decodes the file for itself: it owns
// the maps without a copy, leaves nothing in the cache for readers to share
// with it, and its changes reach no reader that opens later.
TEST(SidecarFiles, AWriterDecodingTheFileItselfOwnsItsMaps) {
  TempDir dir;
  const std::string path = make_db(dir, "p.db", 6);
  persist(path);
  conn::clear_sidecar_caches_for_tests();
  const auto decodes = conn::sidecar_decode_count();
  Connection w = Connection::open(path);
  EXPECT_EQ(conn::sidecar_decode_count(), decodes + 1);
  ASSERT_TRUE(inside(w).col_indexes.contains("t") && inside(w).col_indexes.at("t").built());
  ASSERT_TRUE(inside(w).id_indexes.contains("t") && inside(w).id_indexes.at("t").built());
  EXPECT_EQ(inside(w).col_indexes.at("t").shared_map().use_count(), 1);
  EXPECT_EQ(inside(w).id_indexes.at("t").shared_map().use_count(), 1);
  const exec::ColMap adopted = inside(w).col_indexes.at("t").map();

  // A reader decodes the file again and shares nothing with the writer.
  Connection r = Connection::open_read_only(path);
  EXPECT_EQ(conn::sidecar_decode_count(), decodes + 2);
  ASSERT_TRUE(inside(r).col_indexes.contains("t"));
  EXPECT_NE(inside(r).col_indexes.at("t").shared_map(), inside(w).col_indexes.at("t").shared_map());
  EXPECT_EQ(inside(r).col_indexes.at("t").map(), adopted);
  run(w, "INSERT INTO t (id, a, b) VALUES ('new', 2, 'q')");
  EXPECT_EQ(inside(r).col_indexes.at("t").map(), adopted);
  EXPECT_EQ(inside(r).id_indexes.at("t").lookup("new"), std::nullopt);
  EXPECT_TRUE(inside(w).id_indexes.at("t").lookup("new").has_value());
  r.close();
  w.close();
}

// The id index read from the sidecar is filled at its first use: readers
// sharing the cached file share one filled map, whichever thread fills it;
// a writer that decoded the file itself fills a map no one else holds, so
// its first write copies nothing.
TEST(SidecarFiles, TheIdIndexIsFilledAtFirstUseAndShared) {
  TempDir dir;
  const std::string path = make_db(dir, "l.db", 40);
  persist(path);
  conn::clear_sidecar_caches_for_tests();
  conn::testing::clear_registries();
  std::vector<Connection> readers;
  for (int i = 0; i < 4; ++i) readers.push_back(Connection::open_read_only(path));
  for (Connection& r : readers) {
    ASSERT_TRUE(inside(r).id_indexes.contains("t"));
    EXPECT_TRUE(inside(r).id_indexes.at("t").built());
    EXPECT_TRUE(inside(r).id_indexes.at("t").pending());
  }
  // Filled from several threads at once: one map for all, every id found.
  std::vector<std::thread> threads;
  std::vector<std::optional<exec::RowKey>> found(readers.size());
  for (std::size_t i = 0; i < readers.size(); ++i)
    threads.emplace_back([&, i] { found[i] = inside(readers[i]).id_indexes.at("t").lookup("k7"); });
  for (std::thread& t : threads) t.join();
  for (std::size_t i = 0; i < readers.size(); ++i) {
    EXPECT_EQ(found[i], found[0]);
    EXPECT_EQ(inside(readers[i]).id_indexes.at("t").shared_map(), inside(readers[0]).id_indexes.at("t").shared_map());
  }
  ASSERT_TRUE(found[0].has_value());
  EXPECT_EQ(query(readers[1], "SELECT id FROM t WHERE id = 'k39'"), Rows{{T("k39")}});
  EXPECT_EQ(inside(readers[0]).id_indexes.at("t").map().ids.size(), 40u);
  for (Connection& r : readers) r.close();

  conn::clear_sidecar_caches_for_tests();
  Connection w = Connection::open(path);
  ASSERT_TRUE(inside(w).id_indexes.contains("t"));
  EXPECT_TRUE(inside(w).id_indexes.at("t").pending());
  run(w, "INSERT INTO t (id, a, b) VALUES ('k40', 1, 'p')");
  EXPECT_FALSE(inside(w).id_indexes.at("t").pending());
  EXPECT_EQ(inside(w).id_indexes.at("t").shared_map().use_count(), 1);
  EXPECT_EQ(inside(w).id_indexes.at("t").map().ids.size(), 41u);
  EXPECT_EQ(query(w, "SELECT id FROM t WHERE id = 'k40'"), Rows{{T("k40")}});
  w.close();
}

}  // namespace
