#include "oxa/engine/conn/sidecar.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <variant>

#include "oxa/engine/conn/connection.hpp"
#include "oxa/engine/conn/shared_indexes.hpp"
#include "oxa/engine/error.hpp"
#include "oxa/engine/meta.hpp"
#include "oxa/base/mutex.hpp"
#include "oxa/base/os.hpp"
#include "oxa/store/error.hpp"
#include "oxa/store/format.hpp"
#include "oxa/store/pager.hpp"

namespace oxa::engine::conn {

using error::EngineError;
using exec::cbor::ByteView;
using exec::cbor::Bytes;
using exec::cbor::Reader;
using oxa::store::error::StoreError;

namespace {

constexpr std::string_view kSidecarName = "records.colindex";
constexpr std::string_view kTempName = "records.colindex.tmp";
constexpr std::string_view kTrailerMagic = "CIDXSUM1";

using exec::cbor::read_struct;
using exec::cbor::refuse;

struct Components {
  bool absolute = false;
  std::vector<std::string_view> parts;
};

Components components(std::string_view path) {
  Components c;
  c.absolute = !path.empty() && path.front() == '/';
  std::size_t i = 0;
  bool first = true;
  while (i <= path.size()) {
    const std::size_t j = std::min(path.find('/', i), path.size());
    const std::string_view part = path.substr(i, j - i);
    // A leading "." of a relative path is kept: "./a" and "a" differ.
    if (!part.empty() && (part != "." || (first && !c.absolute))) c.parts.push_back(part);
    if (!part.empty() || j != i) first = first && part.empty() && c.absolute;
    if (j == path.size()) break;
    i = j + 1;
    first = false;
  }
  return c;
}

std::string join(const Components& c, std::size_t count) {
  std::string out = c.absolute ? "/" : "";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += '/';
    out += c.parts[i];
  }
  return out;
}

std::string beside(std::string_view db_path, std::string_view name) {
  const Components c = components(db_path);
  if (c.parts.empty()) return "./" + std::string(name);
  const std::string dir = join(c, c.parts.size() - 1);
  if (dir.empty()) return std::string(name);
  return dir + (dir.back() == '/' ? "" : "/") + std::string(name);
}

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::string random_identity() {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += std::size_t(n);
  }
  if (got < bytes.size()) {
    std::random_device rd;
    for (auto& b : bytes) b = std::uint8_t(rd());
  }
  return hex(bytes);
}

// ------------------------------------------------------------------ codec

// One overload per member type of RecordField: the CBOR form of that type.
void write_value(Bytes& out, const std::string& v) { exec::cbor::write_text(out, v); }
void write_value(Bytes& out, const std::vector<std::string>& v) {
  exec::cbor::write_array_head(out, v.size());
  for (const auto& s : v) exec::cbor::write_text(out, s);
}
void write_value(Bytes& out, std::int64_t v) { exec::cbor::write_int(out, v); }
void write_value(Bytes& out, std::uint64_t v) { exec::cbor::write_uint(out, v); }
void write_value(Bytes& out, const exec::ColIndex& v) { exec::encode_col_index(v, out); }
void write_value(Bytes& out, const exec::IdIndex& v) { exec::encode_id_index(v, out); }
void write_value(Bytes& out, const exec::OrderedColIndex& v) { exec::encode_ordered_col_index(v, out); }

void read_value(Reader& in, std::string& v) { v = in.read_text(); }
void read_value(Reader& in, std::vector<std::string>& v) {
  Reader::Container c = in.enter_array();
  while (in.more(c)) v.push_back(in.read_text());
}
void read_value(Reader& in, std::int64_t& v) { v = in.read_int(); }
void read_value(Reader& in, std::uint64_t& v) { v = in.read_uint(); }
void read_value(Reader& in, exec::ColIndex& v) { v = exec::decode_col_index(in); }
void read_value(Reader& in, exec::IdIndex& v) { v = exec::decode_id_index_pending(in); }
void read_value(Reader& in, exec::OrderedColIndex& v) { v = exec::decode_ordered_col_index(in); }

// The member a field carries, of a record `r` (const or not).
template <class R, class T>
auto& member_of(R& r, T PersistedTableIndex::*m) {
  return r.*m;
}
template <class R>
auto& member_of(R& r, std::string DbIdentity::*m) {
  return r.database.*m;
}

// How many fields the reader requires: those before the first optional one,
// the only ones read_struct can require.
constexpr std::size_t kRequiredRecordFields = [] {
  std::size_t n = 0;
  while (n < kRecordFields.size() && kRecordFields[n].required) ++n;
  for (std::size_t i = n; i < kRecordFields.size(); ++i) {
    if (kRecordFields[i].required) throw "a required record field follows an optional one";
  }
  return n;
}();

void write_record(Bytes& out, const PersistedTableIndex& r) {
  exec::cbor::write_map_head(out, kRecordFields.size());
  for (const RecordField& f : kRecordFields) {
    exec::cbor::write_text(out, f.key);
    std::visit([&](auto m) { write_value(out, member_of(r, m)); }, f.member);
  }
}

PersistedTableIndex read_record(Reader& in) {
  PersistedTableIndex r;
  read_struct(in, kRecordKeys, kRequiredRecordFields, [&](std::size_t field) {
    std::visit([&](auto m) { read_value(in, member_of(r, m)); }, kRecordFields[field].member);
  });
  return r;
}

// ------------------------------------------------------------------ caches

struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_sec = 0, mtime_nsec = 0, ctime_sec = 0, ctime_nsec = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

FileStamp stamp_of(const struct stat& st) {
  return FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec,
                   st.st_ctim.tv_nsec};
}

struct SidecarCacheEntry {
  FileStamp stamp;
  std::shared_ptr<const PersistedColIndexes> file;
};

// Decoded sidecars by path. Process-wide, never destroyed (connections may
// open during exit); any thread, only under `mu`, one lookup or insertion
// at a time.
struct SidecarCache {
  oxa::base::Mutex mu;
  std::unordered_map<std::string, SidecarCacheEntry> entries OXA_GUARDED_BY(mu);
};

SidecarCache& sidecar_cache() {
  static auto* cache = new SidecarCache;
  return *cache;
}

using RowCountKey = std::tuple<std::string, std::string, std::string, std::int64_t>;

// Row counts by (database path, database identity, table, generation).
// Process-wide, never destroyed; any thread, only under `mu`.
struct RowCountCache {
  oxa::base::Mutex mu;
  std::map<RowCountKey, std::uint64_t> counts OXA_GUARDED_BY(mu);
};

RowCountCache& row_count_cache() {
  static auto* cache = new RowCountCache;
  return *cache;
}

std::atomic<std::uint64_t> g_decodes{0};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// The decoded sidecar at `path`, from the cache while the file is unchanged;
// none when there is no usable file. A file decoded for a writer (`cache`
// false) stays out of the cache, so the writer is its only holder and keeps
// its maps without copying them. A file longer than `max_size()` is not
// read; the bound is worked out only for a file that is there and not cached.
std::shared_ptr<const PersistedColIndexes> load_sidecar(const std::string& path, bool cache_decoded,
                                                        const std::function<std::uint64_t()>& max_size) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return nullptr;
  const FileStamp stamp = stamp_of(st);
  const std::string key = path_key(path);
  {
    SidecarCache& cache = sidecar_cache();
    oxa::base::MutexLock lock(cache.mu);
    if (auto it = cache.entries.find(key); it != cache.entries.end() && it->second.stamp == stamp)
      return it->second.file;
  }
  if (static_cast<std::uint64_t>(st.st_size) > max_size()) return nullptr;
  // Read whole into a buffer left unfilled: every byte is overwritten.
  const auto size = static_cast<std::size_t>(st.st_size);
  const std::unique_ptr<std::uint8_t[]> bytes(new std::uint8_t[std::max<std::size_t>(size, 1)]);
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd.get(), bytes.get() + got, size - got, off_t(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return nullptr;
    got += std::size_t(n);
  }
  g_decodes.fetch_add(1, std::memory_order_relaxed);
  std::shared_ptr<const PersistedColIndexes> file;
  const std::optional<ByteView> sealed = sealed_part(ByteView(bytes.get(), size));
  if (!sealed) return nullptr;
  try {
    file = std::make_shared<const PersistedColIndexes>(decode_persisted(*sealed));
  } catch (const EngineError&) {
    return nullptr;
  }
  if (!cache_decoded) return file;
  SidecarCache& cache = sidecar_cache();
  oxa::base::MutexLock lock(cache.mu);
  if (cache.entries.size() >= kSidecarCacheLimit && !cache.entries.contains(key)) cache.entries.clear();
  cache.entries.insert_or_assign(key, SidecarCacheEntry{stamp, file});
  return file;
}

std::optional<std::uint64_t> cached_row_count(const RowCountKey& key) {
  RowCountCache& cache = row_count_cache();
  oxa::base::MutexLock lock(cache.mu);
  if (auto it = cache.counts.find(key); it != cache.counts.end()) return it->second;
  return std::nullopt;
}

void remember_row_count(RowCountKey key, std::uint64_t n) {
  RowCountCache& cache = row_count_cache();
  oxa::base::MutexLock lock(cache.mu);
  if (cache.counts.size() >= kRowCountCacheLimit && !cache.counts.contains(key)) cache.counts.clear();
  cache.counts.insert_or_assign(std::move(key), n);
}

std::string os_message(int err) { return std::strerror(err); }

}  // namespace

// ------------------------------------------------------------------ codec

void encode_persisted(const PersistedColIndexes& file, Bytes& out) {
  exec::cbor::write_map_head(out, 2);
  exec::cbor::write_text(out, "format_version");
  exec::cbor::write_uint(out, file.format_version);
  exec::cbor::write_text(out, "tables");
  exec::cbor::write_array_head(out, file.tables.size());
  for (const auto& r : file.tables) write_record(out, r);
}

PersistedColIndexes decode_persisted(ByteView in) {
  Reader r(in);
  PersistedColIndexes out;
  auto read_tables = [&](Reader& from) {
    Reader::Container c = from.enter_array();
    while (from.more(c)) out.tables.push_back(read_record(from));
  };
  // Where "tables" starts when it comes before the version: stepped over
  // then (which checks it well-formed, its nesting within the container's
  // bound included), and read from there only once the version is ours.
  std::optional<std::size_t> tables_at;
  bool version_read = false;
  static constexpr std::array<std::string_view, 2> kNames = {"format_version", "tables"};
  read_struct(r, kNames, 2, [&](std::size_t field) {
    if (field == 0) {
      const std::uint64_t v = r.read_uint();
      if (v > std::numeric_limits<std::uint32_t>::max()) refuse("format_version out of range");
      out.format_version = std::uint32_t(v);
      version_read = true;
      // Another version's tables may be laid out in any way: none are read.
      if (out.format_version != kSidecarFormatVersion) return false;
      if (tables_at) {
        Reader late(in.subspan(*tables_at));
        read_tables(late);
      }
      return true;
    }
    if (version_read) {
      read_tables(r);
    } else {
      tables_at = r.pos();
      r.skip();
    }
    return true;
  });
  return out;
}

void seal_sidecar(Bytes& out) {
  const std::uint64_t length = out.size();
  const std::uint32_t crc = libdeflate_crc32(0, out.data(), out.size());
  out.insert(out.end(), kTrailerMagic.begin(), kTrailerMagic.end());
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(std::uint8_t(length >> shift));
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(std::uint8_t(crc >> shift));
}

std::optional<ByteView> sealed_part(ByteView file) {
  static_assert(kSidecarTrailerSize == 8 + 8 + 4);
  if (file.size() < kSidecarTrailerSize) return std::nullopt;
  const std::size_t length = file.size() - kSidecarTrailerSize;
  const std::uint8_t* t = file.data() + length;
  if (!std::equal(kTrailerMagic.begin(), kTrailerMagic.end(), t)) return std::nullopt;
  std::uint64_t stated = 0;
  for (int i = 0; i < 8; ++i) stated = stated << 8 | t[8 + i];
  std::uint32_t crc = 0;
  for (int i = 0; i < 4; ++i) crc = crc << 8 | t[16 + i];
  if (stated != length || crc != libdeflate_crc32(0, file.data(), length)) return std::nullopt;
  return file.first(length);
}

// ------------------------------------------------------------------ paths

std::string path_key(std::string_view path) {
  const Components c = components(path);
  return join(c, c.parts.size());
}

std::string sidecar_path(std::string_view db_path) { return beside(db_path, kSidecarName); }
std::string sidecar_temp_path(std::string_view db_path) { return beside(db_path, kTempName); }

std::string db_file_name(std::string_view db_path) {
  const Components c = components(db_path);
  if (c.parts.empty() || c.parts.back() == "." || c.parts.back() == "..") return {};
  return std::string(c.parts.back());
}

std::string db_path_of(oxa::store::Store& store) {
  oxa::store::pager::Pager* pager = store.file_pager();
  return pager ? pager->file_path() : std::string();
}

// ------------------------------------------------------------------ identity

std::optional<DbIdentity> read_db_identity(oxa::store::Store& store, std::string_view db_path) {
  const auto rows = error::store_call([&] { return meta::MetaTable::read_rows(store); });
  for (const auto& row : rows) {
    if (meta::is_kind(row, meta::row_kind::kDbId) && row[1].is_text() && !row[1].as_text().empty())
      return DbIdentity{db_file_name(db_path), row[1].as_text()};
  }
  return std::nullopt;
}

DbIdentity ensure_db_identity(oxa::store::Store& store, std::string_view db_path) {
  if (auto found = read_db_identity(store, db_path)) return *found;
  DbIdentity made{db_file_name(db_path), random_identity()};
  error::store_call([&] {
    meta::MetaTable::append_row(
        store, {Value::text(std::string(meta::row_kind::kDbId)), Value::text(made.id), Value::integer(1)}, false);
  });
  return made;
}

// ------------------------------------------------------------------ writing

void write_sidecar_file(const std::string& path, const std::string& temp_path, ByteView bytes) {
  // Exactly 0600 whatever the umask; a temporary another writer still
  // holds is left alone, one it abandoned replaced; no durable sync.
  oxa::base::FileReplacement into;
  into.target = path;
  into.temp_path = temp_path;
  into.temp = oxa::base::FileReplacement::Temp::ReplaceAbandoned;
  into.mode = 0600;
  into.exact_mode = true;
  const auto failed =
      oxa::base::replace_file(into, [&](int fd) { return oxa::base::write_all(fd, bytes.data(), bytes.size()); });
  if (!failed) return;
  if (failed->step == oxa::base::ReplaceStep::Rename)
    throw EngineError::operational("persist_col_indexes: rename error: " + os_message(failed->err));
  throw EngineError::operational("persist_col_indexes: write error: " + os_message(failed->err));
}

void persist_col_indexes(Connection& c) {
  if (c.in_transaction)
    throw EngineError::operational("persist_col_indexes: cannot persist while a transaction is open");
  if (c.read_only) return;
  const std::string db_path = db_path_of(*c.store);
  if (c.db_identity.empty()) c.db_identity = ensure_db_identity(*c.store, db_path);

  PersistedColIndexes file;
  for (const auto& [table, root] : c.table_roots) {
    std::vector<std::string> columns = c.catalog_col_index_columns(table);
    if (columns.empty()) continue;
    std::vector<std::string> declared;
    try {
      declared = c.catalog.column_names(table);
    } catch (const EngineError&) {
      continue;
    }
    oxa::store::Tree tree = c.store->tree(root);
    auto [ci, fresh] = c.col_indexes.try_emplace(table, exec::ColIndex(columns));
    if (!fresh && !same_column_set(ci->second.columns(), columns)) ci->second = exec::ColIndex(columns);
    // Structured bindings are captured through a name of their own: the
    // Clang of the lock check (scripts/lockcheck) cannot capture them.
    error::store_call([&, ci = ci] { ci->second.ensure_built(tree, declared); });

    PersistedTableIndex record;
    if (std::find(declared.begin(), declared.end(), "id") != declared.end()) {
      exec::IdIndex& ids = c.id_indexes.try_emplace(table).first->second;
      error::store_call([&] { ids.ensure_built(tree, declared); });
      record.id_index = ids;
    }
    if (auto it = c.ordered_indexes.find(table); it != c.ordered_indexes.end() && it->second.built())
      record.ordered_index = it->second;

    const std::int64_t g = error::store_call([&, &table = table] { return c.meta.col_generation(*c.store, table); });
    const std::uint64_t n = error::store_call([&] { return tree.count_cells(); });
    const std::int64_t g2 = error::store_call([&, &table = table] { return c.meta.col_generation(*c.store, table); });
    if (g2 != g) continue;
    record.table = table;
    record.columns = std::move(columns);
    record.generation = g;
    record.row_count = n;
    record.index = ci->second;
    record.database = c.db_identity;
    file.tables.push_back(std::move(record));
  }

  Bytes bytes;
  try {
    encode_persisted(file, bytes);
  } catch (const std::exception& e) {
    throw EngineError::operational(std::string("persist_col_indexes: encode error: ") + e.what());
  }
  seal_sidecar(bytes);
  write_sidecar_file(sidecar_path(db_path), sidecar_temp_path(db_path), bytes);
}

// ------------------------------------------------------------------ adoption

// Only records of the database being opened are adopted (its identity is in
// every record), so a larger file is of no use to it and is refused before
// a byte of it is read: a sparse or runaway file would otherwise cost its
// whole size in memory and time at every open.
//
// The bound holds for every record of this database, whatever its rows: a
// row takes at least 8 bytes of the database (its key alone); in a record
// it takes at most, per column-index column of its table, a posting entry
// and a posting key that names the column (9 + 9 + name + 40 bytes) and,
// for the ordered and the id index, at most 128 bytes more; its values
// appear in the record at most 5 times over (twice as blob hex, twice in
// the ordered key, once as an id), within 8 times the database's bytes,
// which also covers the table and column names each record repeats. The
// megabyte covers the container and a few records' own fields. A real
// sidecar, whose records hold a small part of that, is far below it.
std::uint64_t sidecar_size_limit(Connection& c) {
  constexpr std::uint64_t kSlack = std::uint64_t{1} << 20;
  constexpr std::uint64_t kPerRow = 128, kPerColumn = 64;
  const std::uint64_t db_bytes =
      std::uint64_t{error::store_call([&] { return c.store->db_size(); })} * oxa::store::format::kPageSize;
  std::uint64_t per_row = 0;
  for (const auto& entry : c.table_roots) {
    const std::vector<std::string> columns = c.catalog_col_index_columns(entry.first);
    if (columns.empty()) continue;
    std::uint64_t row = kPerRow;
    for (const std::string& name : columns) row += name.size() + kPerColumn;
    per_row = std::max(per_row, row);
  }
  const std::uint64_t rows = db_bytes / 8;
  const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  if (per_row != 0 && rows > (most - kSlack - 8 * db_bytes) / per_row) return most;
  return kSlack + 8 * db_bytes + rows * per_row;
}

void adopt_persisted_col_indexes(Connection& c) noexcept {
  try {
    const std::string db_path = db_path_of(*c.store);
    // A store over memory has no file and so no sidecar.
    if (db_path.empty()) return;
    std::optional<DbIdentity> identity;
    try {
      identity = c.read_only ? read_db_identity(*c.store, db_path) : ensure_db_identity(*c.store, db_path);
    } catch (const EngineError&) {
    }
    if (!identity) return;
    c.db_identity = *identity;

    // A writer takes a cached file when there is one (and copies what it
    // adopts below) but does not cache a file it decodes: it would copy
    // every map it adopts from it at once.
    std::shared_ptr<const PersistedColIndexes> file =
        load_sidecar(sidecar_path(db_path), c.read_only, [&] { return sidecar_size_limit(c); });
    if (!file || file->format_version != kSidecarFormatVersion) return;
    const std::string db_key = path_key(db_path);
    for (const PersistedTableIndex& r : file->tables) {
      if (r.database != c.db_identity) continue;
      const auto root = c.table_roots.find(r.table);
      if (root == c.table_roots.end()) continue;
      const std::vector<std::string> columns = c.catalog_col_index_columns(r.table);
      if (columns.empty() || !same_column_set(columns, r.columns) || !same_column_set(columns, r.index.columns()))
        continue;
      std::int64_t g = 0;
      try {
        g = error::store_call([&] { return c.meta.col_generation(*c.store, r.table); });
      } catch (const EngineError&) {
        continue;
      }
      if (g != r.generation) continue;
      RowCountKey key{db_key, c.db_identity.id, r.table, g};
      std::optional<std::uint64_t> n = cached_row_count(key);
      if (!n) {
        try {
          n = error::store_call([&] { return c.store->tree(root->second).count_cells(); });
        } catch (const EngineError&) {
          continue;
        }
        remember_row_count(std::move(key), *n);
      }
      if (*n != r.row_count) continue;
      if (r.id_index.built()) c.id_indexes.insert_or_assign(r.table, r.id_index);
      const bool ordered_fits =
          r.ordered_index.built() &&
          c.catalog_ordered_index_column(r.table, r.ordered_index.column()) == r.ordered_index.column();
      if (ordered_fits) c.ordered_indexes.insert_or_assign(r.table, r.ordered_index);
      c.col_indexes.insert_or_assign(r.table, r.index);
    }
    // Dropped first: when the writer decoded the file itself, its maps now
    // have no other holder and the copies below do not happen.
    file.reset();
    if (!c.read_only) {
      // The writer changes its maps in place; it must not share them with
      // the cache.
      for (auto& [table, index] : c.col_indexes)
        if (index.shared_map().use_count() > 1)
          index.assign(std::make_shared<exec::ColMap>(*index.shared_map()), index.built());
      for (auto& [table, index] : c.id_indexes) index.own_map();
    }
  } catch (...) {
    // Nothing half-adopted survives a failure (memory, most likely).
    c.col_indexes.clear();
    c.id_indexes.clear();
    c.ordered_indexes.clear();
  }
}

void clear_sidecar_caches_for_tests() {
  {
    SidecarCache& cache = sidecar_cache();
    oxa::base::MutexLock lock(cache.mu);
    cache.entries.clear();
  }
  RowCountCache& counts = row_count_cache();
  oxa::base::MutexLock lock(counts.mu);
  counts.counts.clear();
}

std::uint64_t sidecar_decode_count() { return g_decodes.load(std::memory_order_relaxed); }

}  // namespace oxa::engine::conn

namespace oxa::engine::conn {

void Connection::sidecar_adopt_hook() { adopt_persisted_col_indexes(*this); }

}  // namespace oxa::engine::conn
