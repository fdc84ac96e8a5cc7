// A writer whose database file was replaced or removed at its path since it
// was opened: every write is refused before it touches anything (its
// journal and log lie beside the path, which may name another database now),
// a commit already under way is refused and rolls back, and the file it
// holds keeps what was committed before and stays readable.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "oxa/store/error.hpp"
#include "oxa/store/pager.hpp"
#include "oxa/store/store.hpp"
#include "store_test_util.hpp"

using namespace store_test;
using oxa::store::Store;
using oxa::store::error::Kind;
using oxa::store::error::StoreError;
using oxa::store::pager::Pager;

namespace {

const std::string kReplaced = "database file was replaced or removed at its path: ";

// What lies at the path and beside it; a missing file has no entry.
std::map<std::string, Bytes> files_at(const std::string& path) {
  std::map<std::string, Bytes> out;
  for (const char* suffix : {"", ".journal", "-wal"})
    if (exists(path + suffix)) out[suffix] = read_file(path + suffix);
  return out;
}

// Puts `bytes` at `path` as a new file (renamed over whatever is there, so
// a file held open there keeps its own bytes).
void place(const std::string& path, const Bytes& bytes) {
  write_file(path + ".placing", bytes);
  fs::rename(path + ".placing", path);
}

// A database of its own at `path`: a tree holding key 1 -> "other".
void make_other(const std::string& path) {
  auto s = Store::open(path);
  s->tree(s->create_tree()).insert(1, Bytes{'o', 't', 'h', 'e', 'r'});
}

struct Setting {
  bool wal;
  bool removed;  // else another database is renamed over the path
  std::string name() const { return std::string(wal ? "wal" : "journal") + (removed ? ", removed" : ", replaced"); }
};

const Setting kSettings[] = {{false, false}, {false, true}, {true, false}, {true, true}};

// Makes the path stop naming the writer's file, which is moved to `kept`
// (where it can be opened once the writer is done; to the writer, whose
// path names nothing now, that is a removal). Replaced: another database
// then takes the path, with a journal and a log of its own beside it.
void move_away(const Setting& s, const std::string& path, const std::string& other, const std::string& kept) {
  fs::rename(path, kept);
  if (s.removed) return;
  make_other(other);
  fs::rename(other, path);
  place(path + ".journal", Bytes(100, 'j'));
  place(path + "-wal", Bytes(100, 'w'));
}

// The writer: a tree `root` holding key 1 -> "kept", committed (and in
// write-ahead mode checkpointed, so that the file alone holds it).
struct Writer {
  std::unique_ptr<Store> store;
  std::uint32_t root = 0;
  Writer(const Setting& s, const std::string& path) {
    store = Store::open(path);
    if (s.wal) store->enable_wal_mode();
    root = store->create_tree();
    store->tree(root).insert(1, Bytes{'k', 'e', 'p', 't'});
    store->checkpoint();
  }
};

// The file the writer held, opened at its other name: what was committed
// before the path moved, and nothing else.
void expect_only_the_first_commit(const std::string& kept, std::uint32_t root, const std::string& where) {
  auto s = Store::open(kept);
  EXPECT_EQ(s->tree(root).full_scan(), (std::vector<oxa::store::Pair>{{1, Bytes{'k', 'e', 'p', 't'}}})) << where;
  EXPECT_TRUE(s->check_integrity(root).empty()) << where;
}

}  // namespace

TEST(ReplacedFile, EveryWriteIsRefusedAndNothingLandsBesideThePath) {
  for (const Setting& s : kSettings) {
    TempDir dir;
    const std::string path = dir.file("db"), other = dir.file("other"), kept = dir.file("kept");
    Writer w(s, path);
    move_away(s, path, other, kept);
    const auto before = files_at(path);

    auto tree = w.store->tree(w.root);
    const std::vector<std::pair<std::string, std::function<void()>>> writes = {
        {"insert", [&] { tree.insert(2, Bytes{'x'}); }},
        {"erase", [&] { tree.erase(1); }},
        {"create_tree", [&] { w.store->create_tree(); }},
        {"begin_write", [&] { w.store->begin_write(); }},
        {"enable_wal_mode", [&] { w.store->enable_wal_mode(); }},
        {"flush", [&] { w.store->flush(); }},
    };
    for (const auto& [what, write] : writes) {
      if (what == "enable_wal_mode" && s.wal) continue;  // already switched: nothing to write
      const StoreError e = error_of(write);
      EXPECT_EQ(e.kind(), Kind::Replaced) << s.name() << ", " << what << ": " << e.text();
      EXPECT_EQ(e.text(), kReplaced + path) << s.name() << ", " << what;
      EXPECT_FALSE(w.store->file_pager()->in_transaction()) << s.name() << ", " << what;
    }
    EXPECT_TRUE(files_at(path) == before) << s.name();
    // Reads go on from the file the writer holds.
    EXPECT_EQ(tree.get(1), (Bytes{'k', 'e', 'p', 't'})) << s.name();
    w.store.reset();
    EXPECT_TRUE(files_at(path) == before) << s.name() << ": closing the writer";
    expect_only_the_first_commit(kept, w.root, s.name());
  }
}

// The path moves while a transaction is open: its commit is refused before
// anything is made durable, the transaction stays open, and its rollback
// puts the writer back without touching what the path holds now.
TEST(ReplacedFile, ACommitUnderWayIsRefusedAndRollsBack) {
  for (const Setting& s : kSettings) {
    TempDir dir;
    const std::string path = dir.file("db"), other = dir.file("other"), kept = dir.file("kept");
    Writer w(s, path);
    auto tree = w.store->tree(w.root);
    w.store->begin_write();
    tree.insert(1, Bytes{'n', 'e', 'w'});
    for (std::int64_t k = 2; k < 400; ++k) tree.insert(k, Bytes(100, 'x'));  // grows the file
    move_away(s, path, other, kept);
    const auto before = files_at(path);

    const StoreError e = error_of([&] { w.store->commit(); });
    EXPECT_EQ(e.kind(), Kind::Replaced) << s.name() << ": " << e.text();
    EXPECT_EQ(e.text(), kReplaced + path) << s.name();
    EXPECT_TRUE(w.store->file_pager()->in_transaction()) << s.name();
    EXPECT_NO_THROW(w.store->rollback()) << s.name();
    EXPECT_FALSE(w.store->file_pager()->in_transaction()) << s.name();
    EXPECT_EQ(tree.full_scan(), (std::vector<oxa::store::Pair>{{1, Bytes{'k', 'e', 'p', 't'}}})) << s.name();
    // Removed, the path keeps nothing but this writer's own empty journal,
    // which its rollback takes away; replaced, what is there is untouched.
    if (s.removed) {
      EXPECT_FALSE(exists(path)) << s.name();
      EXPECT_FALSE(exists(path + ".journal")) << s.name();
    } else {
      EXPECT_TRUE(files_at(path) == before) << s.name();
    }
    w.store.reset();
    expect_only_the_first_commit(kept, w.root, s.name());
  }
}

// A second writer takes the new file at the path and is inside a commit of
// its own when the first one gives up its transaction: the first must not
// take away the journal that the second's crash recovery needs.
TEST(ReplacedFile, TheRefusedWriterLeavesTheNewWritersJournalAlone) {
  TempDir dir;
  const std::string path = dir.file("db"), other = dir.file("other"), kept = dir.file("kept");
  Writer w(Setting{false, false}, path);
  w.store->begin_write();
  w.store->tree(w.root).insert(2, Bytes{'x'});
  fs::rename(path, kept);
  make_other(other);
  fs::rename(other, path);

  auto second = Store::open(path);  // its recovery discards the first's empty journal
  second->begin_write();
  second->tree(second->create_tree()).insert(5, Bytes{'s'});
  ASSERT_TRUE(exists(path + ".journal"));
  const Bytes journal = read_file(path + ".journal");

  EXPECT_EQ(error_of([&] { w.store->commit(); }).kind(), Kind::Replaced);
  w.store->rollback();
  w.store.reset();
  ASSERT_TRUE(exists(path + ".journal")) << "the second writer's journal was removed";
  EXPECT_EQ(read_file(path + ".journal"), journal);
  second->commit();
  second.reset();
  expect_only_the_first_commit(kept, w.root, "first writer's file");
}
