// The column-index sidecar: "records.colindex" in the directory of the
// database file's resolved name (db_path_of), one file per directory shared
// by every database there. It keeps the built column, id and ordered indexes
// of a writer so that connections of other processes, and a writer that
// starts again, need not scan tables.
//
// Byte layout (CBOR, RFC 8949, in the writer forms of index_codec.hpp):
//
//   {"format_version": 3, "tables": [record, ...]}
//
// A record is a map of the fields of kRecordFields (below), in its order.
// Records come in ascending table order. A container without records is
// exactly the 25 bytes A2 6E "format_version" 03 66 "tables" 80.
//
// The container is followed by a trailer of 20 bytes, which a CBOR reader
// ignores as bytes after the item:
//
//   "CIDXSUM1"    8 bytes, the trailer's magic
//   length        u64 big-endian, the bytes before the trailer
//   CRC-32        u32 big-endian (zlib's), of those bytes
//
// A damaged index would give wrong answers, never an error, so a file is
// read only when it ends in a trailer that covers exactly the bytes before
// it and whose checksum matches them; any other file is refused whole.
//
// Contract. The file is an optimisation only: opening never fails because of
// it, and a record is adopted only when its database (file name and the
// random identity of the metadata tree's "dbid" row), table, column set,
// write generation and row count all match the database being opened. Every
// write to a table with column-index columns raises its write generation, and
// a file re-created at the same path gets a new identity, so a matching
// record never describes other contents. The reader accepts what the index
// reader accepts, plus: the fields kRecordFields does not require may be
// missing; other keys are ignored; bytes after the container (within what
// the trailer covers) are ignored; "format_version" must fit in 32 bits.
// The version is read before the tables, wherever it stands: the tables of
// another version are never read as ours, and such a file is kept with no
// records. Any refusal discards the whole file. A file larger than the
// database being opened could need (sidecar_size_limit) is refused unread.
//
// The id index of a record is checked in full with the rest of the file, so
// a damaged one discards the file as before, but put in a hash map only at
// its first use (see PendingIdMap).
//
// Caching: a reader keeps the decoded file in the process-wide SidecarCache
// (by path, size and times) and shares its maps with every later reader. A
// writer takes the cached copy when there is one and copies what it adopts;
// a file it decodes itself stays out of the cache, so it owns those maps
// without copying them.
//
// Writing: only persist_col_indexes of a writer outside a transaction. The
// whole file goes to "records.colindex.tmp", created with O_EXCL and
// O_NOFOLLOW, mode 0600, and locked (flock) while written; it is then renamed
// over the sidecar. Nothing is ever written through a symbolic link; a stale
// temporary is removed only when it is a regular file of this user that no
// one holds locked. No durable sync: a lost file only costs rebuilding.
// Reading opens with O_NOFOLLOW and uses only regular files.
//
// Lock order: connection mutex (held by the caller), then at most one of the
// two process-wide cache mutexes (SidecarCache, RowCountCache), each held for
// one lookup or one insertion; reading, decoding and counting happen outside
// them. The flock of the temporary file is taken with no cache mutex held.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "oxa/engine/exec/index_codec.hpp"
#include "oxa/engine/exec/indexes.hpp"
#include "oxa/store/store.hpp"

namespace oxa::engine::conn {

class Connection;

inline constexpr std::uint32_t kSidecarFormatVersion = 3;
inline constexpr std::size_t kSidecarCacheLimit = 4;
inline constexpr std::size_t kRowCountCacheLimit = 64;

// Which database a built index belongs to: its file name and the random
// identity kept in its metadata tree. Empty when the file has none yet.
struct DbIdentity {
  std::string file_name;
  std::string id;
  bool empty() const { return id.empty(); }
  friend bool operator==(const DbIdentity&, const DbIdentity&) = default;
};

struct PersistedTableIndex {
  std::string table;
  std::vector<std::string> columns;
  std::int64_t generation = 0;
  std::uint64_t row_count = 0;
  exec::ColIndex index;
  exec::IdIndex id_index;
  exec::OrderedColIndex ordered_index;
  DbIdentity database;
};

// One field of a record: its key, whether a reader requires it, and the
// member it carries, of the record or (for a DbIdentity member) of its
// `database`. The member's type gives the field's CBOR form: text for a
// string, an array of text for a list of strings, int for a signed and
// uint for an unsigned integer, and an index's form of index_codec.hpp.
struct RecordField {
  using Record = PersistedTableIndex;
  std::string_view key;
  bool required;
  std::variant<std::string Record::*, std::vector<std::string> Record::*, std::int64_t Record::*,
               std::uint64_t Record::*, exec::ColIndex Record::*, exec::IdIndex Record::*,
               exec::OrderedColIndex Record::*, std::string DbIdentity::*>
      member;
};

// The record's layout, which the writer, the reader and the tests all take
// from here. The required fields come first. A record without "database" or
// "database_id" names no database, and so is read but never adopted.
inline constexpr std::array kRecordFields = {
    RecordField{"table", true, &PersistedTableIndex::table},                   // the table's name
    RecordField{"columns", true, &PersistedTableIndex::columns},               // its column-index columns
    RecordField{"generation", true, &PersistedTableIndex::generation},         // its write generation
    RecordField{"row_count", true, &PersistedTableIndex::row_count},           // cells of its tree
    RecordField{"index", true, &PersistedTableIndex::index},                   // built
    RecordField{"id_index", false, &PersistedTableIndex::id_index},            // built when it has a column "id"
    RecordField{"ordered_index", false, &PersistedTableIndex::ordered_index},  // else empty, column ""
    RecordField{"database", false, &DbIdentity::file_name},                    // file name of the database
    RecordField{"database_id", false, &DbIdentity::id},                        // random identity kept in it
};

// The keys of kRecordFields, in its order.
inline constexpr auto kRecordKeys = [] {
  std::array<std::string_view, kRecordFields.size()> keys{};
  for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = kRecordFields[i].key;
  return keys;
}();

struct PersistedColIndexes {
  std::uint32_t format_version = kSidecarFormatVersion;
  std::vector<PersistedTableIndex> tables;
};

void encode_persisted(const PersistedColIndexes& file, exec::cbor::Bytes& out);
inline constexpr std::size_t kSidecarTrailerSize = 20;
// Appends the trailer over everything `out` holds.
void seal_sidecar(exec::cbor::Bytes& out);
// What a whole file's trailer covers; none when the file does not end in a
// trailer that covers exactly the bytes before it with a matching checksum.
std::optional<exec::cbor::ByteView> sealed_part(exec::cbor::ByteView file);
// Throws EngineError::Operational ("cbor: ...") on anything refused.
PersistedColIndexes decode_persisted(exec::cbor::ByteView in);

// A path as its components: repeated separators, a trailing separator and
// interior "." components dropped; nothing resolved on disk.
std::string path_key(std::string_view path);
// The sidecar beside `db_path`: "records.colindex" for a bare file name,
// "./records.colindex" for the root or an empty path.
std::string sidecar_path(std::string_view db_path);
std::string sidecar_temp_path(std::string_view db_path);
// The last component of `db_path`, empty when there is none.
std::string db_file_name(std::string_view db_path);
// The database file's one name, every symbolic link resolved (the store's
// journal and log lie beside it too), so that every name of the path finds
// one sidecar and one identity; empty for a store over memory.
std::string db_path_of(oxa::store::Store& store);

// The identity in the metadata tree, if any. Store failures are thrown.
std::optional<DbIdentity> read_db_identity(oxa::store::Store& store, std::string_view db_path);
// A writer's identity: read, or created in a transaction of its own when the
// file has none. Must run outside a transaction; failures are thrown.
DbIdentity ensure_db_identity(oxa::store::Store& store, std::string_view db_path);

// Writes the whole buffer to the temporary file and renames it over the
// sidecar, as the file comment says. Failures are thrown as
// EngineError::Operational with the two messages of persist_col_indexes.
void write_sidecar_file(const std::string& path, const std::string& temp_path, exec::cbor::ByteView bytes);

// The largest sidecar that could hold records `c` adopts; see the rule
// where it is defined. Store failures are thrown.
std::uint64_t sidecar_size_limit(Connection& c);

// Builds every taking-part table's column and id index and writes the
// sidecar. A writer outside a transaction only; a reader does nothing.
void persist_col_indexes(Connection& c);

// The sidecar step of opening: finds (and on a writer creates) the
// database's identity, then fills the connection's col_indexes, id_indexes
// and ordered_indexes from matching records. Never throws.
void adopt_persisted_col_indexes(Connection& c) noexcept;

// For tests: empty both process-wide caches.
void clear_sidecar_caches_for_tests();
// For tests: how many times a sidecar file was read and decoded.
std::uint64_t sidecar_decode_count();

}  // namespace oxa::engine::conn
