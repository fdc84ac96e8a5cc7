// The names a database is reached by. Every symbolic link to the file (in
// its folders, in its last name, a chain of them) finds the one journal and
// the one log beside the file's resolved name; a file with a second name (a
// hard link) is not opened, and a writer whose file gains one, or whose log
// is replaced or removed at its name, refuses before it writes anything and
// loses no commit it acknowledged.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "oxa/store/error.hpp"
#include "oxa/store/failpoint.hpp"
#include "oxa/store/pager.hpp"
#include "oxa/store/store.hpp"
#include "store_test_util.hpp"

using namespace store_test;
using oxa::store::Pair;
using oxa::store::Store;
using oxa::store::error::Kind;
using oxa::store::error::StoreError;
using oxa::store::pager::Pager;

namespace {

const std::string kSecondName = "database file has more than one name (hard links): ";
const std::string kLogReplaced = "write-ahead log was replaced or removed at its path: ";

Bytes value_of(std::int64_t k) { return Bytes(1 + static_cast<std::size_t>(k % 300), static_cast<std::uint8_t>(k)); }

// The keys of the tree, each value checked against value_of.
std::vector<std::int64_t> keys_in(Store& s, std::uint32_t root) {
  std::vector<std::int64_t> keys;
  for (const Pair& p : s.tree(root).full_scan()) {
    if (p.second != value_of(p.first)) ADD_FAILURE() << "key " << p.first << " holds another value";
    keys.push_back(p.first);
  }
  return keys;
}

std::unique_ptr<Store> open_read_only(const std::string& path) {
  return Store::from_pager(Pager::open_read_only(path));
}

// A database at real/a.db, reached also through a link to it, a link to
// that link, and a link to its folder.
struct Names {
  TempDir dir;
  std::string real = dir.file("real/a.db");
  std::string link = dir.file("link.db");
  std::string chain = dir.file("chain.db");
  std::string folder = dir.file("via/a.db");
  Names() {
    fs::create_directories(dir.file("real"));
    fs::create_symlink("real/a.db", link);
    fs::create_symlink("link.db", chain);
    fs::create_symlink("real", dir.file("via"));
  }
  std::vector<std::string> all() const { return {real, link, chain, folder}; }
  // Every journal or log file in the directory and its folder, by name.
  std::vector<std::string> side_files() const {
    std::vector<std::string> out;
    for (const auto& where : {dir.path(), dir.path() / "real"})
      for (const auto& e : fs::directory_iterator(where)) {
        const std::string name = e.path().filename().string();
        if (name.ends_with(".journal") || name.ends_with("-wal")) out.push_back(e.path().string());
      }
    std::sort(out.begin(), out.end());
    return out;
  }
};

}  // namespace

// Writers through every name in turn, each followed by a reader and a
// writer through every other name: each sees every commit, one journal and
// one log serve them all, and checkpoints through any name lose nothing.
TEST(FileNames, EveryNameFindsTheOneJournalAndLog) {
  for (const bool wal : {false, true}) {
    Names n;
    std::uint32_t root;
    {
      auto s = Store::open(n.folder);  // created through the folder's link: made where it leads
      if (wal) s->enable_wal_mode();
      root = s->create_tree();
    }
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(n.real)));
    std::vector<std::int64_t> keys;
    std::int64_t next = 0;
    for (int round = 0; round < 2; ++round) {
      for (const std::string& name : n.all()) {
        const std::string where = std::string(wal ? "wal, " : "journal, ") + name;
        auto s = Store::open(name);
        EXPECT_EQ(keys_in(*s, root), keys) << where;
        s->begin_write();
        for (int k = 0; k < 40; ++k) {
          s->tree(root).insert(next, value_of(next));
          keys.push_back(next++);
        }
        if (!wal) {
          EXPECT_EQ(n.side_files(), std::vector<std::string>{n.real + ".journal"}) << where;
        }
        s->commit();
        if (round == 1) s->checkpoint();
        EXPECT_EQ(n.side_files(), wal ? std::vector<std::string>{n.real + "-wal"} : std::vector<std::string>{})
            << where;
        // The writer still holds the log: readers through every name take
        // its frames.
        for (const std::string& other : n.all()) {
          auto r = open_read_only(other);
          EXPECT_EQ(keys_in(*r, root), keys) << where << " read through " << other;
        }
      }
    }
    auto s = Store::open(n.real);
    EXPECT_EQ(keys_in(*s, root), keys);
    EXPECT_EQ(s->check_integrity(root), std::vector<std::string>{});
  }
}

// Nothing is made wherever a link that leads nowhere points.
TEST(FileNames, ALinkToNothingIsRefused) {
  TempDir dir;
  const std::string link = dir.file("link.db"), target = dir.file("missing.db");
  fs::create_symlink("missing.db", link);
  const StoreError e = error_of([&] { Store::open(link); });
  EXPECT_EQ(e.kind(), Kind::Replaced);
  EXPECT_EQ(e.text(), "database path is a symbolic link to a missing file: " + link);
  EXPECT_EQ(error_of([&] { open_read_only(link); }).text(),
            "io error: No such file or directory (os error 2): " + link);
  EXPECT_FALSE(exists(target));
  EXPECT_FALSE(exists(link + ".journal") || exists(target + ".journal"));
}

// A hard link gives the file a name whose journal and log are other files:
// refused at every open, through either name or a link to one, before
// anything is read or written; once the second name is gone it opens.
TEST(FileNames, AFileWithASecondNameIsNotOpened) {
  for (const bool wal : {false, true}) {
    TempDir dir;
    const std::string path = dir.file("a.db"), second = dir.file("b.db"), link = dir.file("l.db");
    std::uint32_t root;
    {
      auto s = Store::open(path);
      if (wal) s->enable_wal_mode();
      root = s->create_tree();
      s->tree(root).insert(1, value_of(1));
    }
    fs::create_hard_link(path, second);
    fs::create_symlink("a.db", link);
    const Bytes before = read_file(path);
    for (const std::string& name : {path, second, link}) {
      for (const bool ro : {false, true}) {
        const StoreError e = error_of([&] { ro ? (void)open_read_only(name) : (void)Store::open(name); });
        EXPECT_EQ(e.kind(), Kind::Replaced) << name << (ro ? " read-only" : "");
        EXPECT_EQ(e.text(), kSecondName + name) << name << (ro ? " read-only" : "");
      }
    }
    EXPECT_EQ(read_file(path), before);
    EXPECT_FALSE(exists(path + ".journal") || exists(second + ".journal") || exists(second + "-wal"));
    fs::remove(second);
    auto s = Store::open(link);
    EXPECT_EQ(keys_in(*s, root), std::vector<std::int64_t>({1}));
  }
}

// A writer whose file gains a second name while it is open: begin, commit
// and checkpoint are refused before they write, a commit under way stays
// open for its rollback, and once the name is gone writing goes on.
TEST(FileNames, AWriterWhoseFileGainsASecondNameWritesNothingMore) {
  for (const bool wal : {false, true}) {
    const std::string mode = wal ? "wal" : "journal";
    TempDir dir;
    const std::string path = dir.file("a.db"), second = dir.file("b.db");
    auto s = Store::open(path);
    if (wal) s->enable_wal_mode();
    const std::uint32_t root = s->create_tree();
    s->tree(root).insert(1, value_of(1));
    s->begin_write();
    for (std::int64_t k = 2; k < 300; ++k) s->tree(root).insert(k, value_of(k));
    fs::create_hard_link(path, second);
    const Bytes file = read_file(path);
    const Bytes log = wal ? read_file(path + "-wal") : Bytes{};
    const StoreError e = error_of([&] { s->commit(); });
    EXPECT_EQ(e.kind(), Kind::Replaced) << mode;
    EXPECT_EQ(e.text(), kSecondName + path) << mode;
    EXPECT_TRUE(s->file_pager()->in_transaction()) << mode;
    s->rollback();
    std::vector<std::function<void()>> writes = {[&] { s->tree(root).insert(2, value_of(2)); },
                                                 [&] { s->begin_write(); }};
    if (wal) writes.push_back([&] { s->checkpoint(); });  // in journal mode it writes nothing
    for (const auto& write : writes) EXPECT_EQ(error_of(write).text(), kSecondName + path) << mode;
    EXPECT_EQ(read_file(path), file) << mode;
    if (wal) {
      EXPECT_EQ(read_file(path + "-wal"), log) << mode;
    }
    EXPECT_FALSE(exists(path + ".journal") || exists(second + ".journal") || exists(second + "-wal")) << mode;
    fs::remove(second);
    s->tree(root).insert(2, value_of(2));
    EXPECT_EQ(keys_in(*s, root), std::vector<std::int64_t>({1, 2})) << mode;
  }
}

// The name a creator gives the file before it is linked at its path
// ("<name>.creating-" and six characters): a writer creating that way is
// not refused, and one a killed creator left is removed by the next
// read-write open and passed over by a reader; another file's is left alone.
TEST(FileNames, CreationNamesAreNotSecondNames) {
  TempDir dir;
  {
    // Created under a temporary name, as where no unnamed files can be made.
    const std::string path = dir.file("named.db");
    const int status = status_of_forked([&] {
      oxa::store::io::failpoint::set(
          +[](const char* name) { return std::strcmp(name, "create.unnamed") == 0 ? EOPNOTSUPP : 0; });
      auto s = Store::open(path);
      s->tree(s->create_tree()).insert(1, value_of(1));
    });
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    EXPECT_NO_THROW(Store::open(path)->create_tree());
  }
  {
    // Killed between linking the file at its path and removing its first
    // name: the file is empty, and made a database by the next writer.
    const std::string path = dir.file("killed.db"), left = path + ".creating-Ab3xZ9";
    const std::string foreign = path + ".creating-Q0q0Q0";
    write_file(path, {});
    fs::create_hard_link(path, left);
    write_file(foreign, {});
    EXPECT_EQ(error_of([&] { open_read_only(path); }).text(), "integrity violation: open_read_only: store file is empty");
    std::uint32_t root;
    {
      auto s = Store::open(path);
      EXPECT_FALSE(exists(left));
      EXPECT_TRUE(exists(foreign)) << "another file's name is left alone";
      root = s->create_tree();
      s->tree(root).insert(1, value_of(1));
    }
    EXPECT_EQ(keys_in(*open_read_only(path), root), std::vector<std::int64_t>({1}));
  }
  {
    // Left beside a database (by an earlier version): passed over by a
    // reader, removed by a writer.
    const std::string path = dir.file("old.db"), left = path + ".creating-000000";
    Store::open(path).reset();
    fs::create_hard_link(path, left);
    EXPECT_NO_THROW(open_read_only(path));
    EXPECT_TRUE(exists(left));
    auto s = Store::open(path);
    EXPECT_FALSE(exists(left));
    EXPECT_NO_THROW(s->create_tree());
  }
}

// A writer in write-ahead mode whose log is replaced at its name by a byte
// copy, or removed, between commits: every later write is refused with the
// path of the log checked (beside the file's one name), a copy at the log's
// path is left as it is, a removed log's commits are saved there, and a new
// reader sees every commit the writer reported.
TEST(FileNames, AReplacedOrRemovedLogLosesNoAcknowledgedCommit) {
  struct Case {
    const char* name;
    bool removed;
    bool through_link;
  } cases[] = {{"replaced by a copy", false, false}, {"removed", true, false}, {"replaced, through a link", false, true},
               {"removed, through a link", true, true}};
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = dir.file("a.db"), link = dir.file("l.db");
    fs::create_symlink("a.db", link);
    const std::string given = c.through_link ? link : path;
    Store::open(path).reset();
    auto s = Store::open(given);
    s->enable_wal_mode();
    const std::uint32_t root = s->create_tree();
    s->tree(root).insert(100, value_of(100));  // in the log alone
    s->begin_write();
    s->tree(root).insert(101, value_of(101));
    const std::string log = path + "-wal";
    if (c.removed) {
      fs::remove(log);
    } else {
      fs::copy_file(log, log + ".copy");
      fs::rename(log + ".copy", log);
    }
    const std::optional<Bytes> at_log = c.removed ? std::nullopt : std::optional<Bytes>(read_file(log));
    const auto expect_refused = [&](const std::function<void()>& write, const char* what) {
      const StoreError e = error_of(write);
      EXPECT_EQ(e.kind(), Kind::Replaced) << c.name << ", " << what;
      EXPECT_EQ(e.text(), kLogReplaced + log) << c.name << ", " << what;
    };
    expect_refused([&] { s->commit(); }, "commit under way");
    s->rollback();
    expect_refused([&] { s->tree(root).insert(102, value_of(102)); }, "insert");
    expect_refused([&] { s->begin_write(); }, "begin");
    expect_refused([&] { s->checkpoint(); }, "checkpoint");
    EXPECT_EQ(keys_in(*s, root), std::vector<std::int64_t>({100})) << c.name;
    if (at_log) {
      EXPECT_EQ(read_file(log), *at_log) << c.name;
    } else {
      EXPECT_TRUE(exists(log)) << c.name << ": the commits held are saved at the name";
    }
    EXPECT_FALSE(exists(link + "-wal")) << c.name;
    EXPECT_EQ(keys_in(*open_read_only(path), root), std::vector<std::int64_t>({100})) << c.name;
    s.reset();
    auto again = Store::open(given);
    EXPECT_EQ(keys_in(*again, root), std::vector<std::int64_t>({100})) << c.name;
    EXPECT_EQ(again->check_integrity(root), std::vector<std::string>{}) << c.name;
    // A log the writer made anew serves commits again.
    again->tree(root).insert(103, value_of(103));
    again.reset();
    EXPECT_EQ(keys_in(*open_read_only(path), root), std::vector<std::int64_t>({100, 103})) << c.name;
  }
}
