// The store facade: the one object through which the SQL engine and the
// Python Store class use a database file. It owns the pager, hands out tree
// handles, runs single changes as transactions of their own when none is
// open, and caches each tree's cell count.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "oxa/base/mutex.hpp"
#include "oxa/store/btree/cursor.hpp"
#include "oxa/store/btree/page.hpp"
#include "oxa/store/btree/page_io.hpp"
#include "oxa/store/error.hpp"
#include "oxa/store/pager.hpp"

namespace oxa::store {

using btree::ByteView;
using btree::Bytes;
using btree::PageIo;
using btree::cursor::Pair;

class Store;
class Savepoint;

// A B-tree named by its root page for its whole life.
// Refers to its Store, which must outlive it; one thread at a time, as the Store.
class Tree {
 public:
  Tree(Store& store, std::uint32_t root) : store_(store), root_(root) {}

  void insert(std::int64_t key, ByteView value);
  void erase(std::int64_t key);
  // erase of each key in turn, as one step (one transaction of its own when
  // none is open): the pages end as those erases leave them, and a page the
  // step has written already is changed in place.
  void erase_many(std::span<const std::int64_t> keys);
  // Removes every key at once (the root stays, as an empty leaf; every other
  // page of the tree goes to the freelist); returns how many there were.
  // An empty tree is left alone, without a transaction.
  std::uint64_t clear();
  std::optional<Bytes> get(std::int64_t key);
  std::vector<Pair> get_many(std::span<const std::int64_t> ascending_keys);
  std::optional<std::int64_t> max_key();
  std::vector<Pair> full_scan();
  std::vector<Pair> range_scan(std::int64_t lo, std::int64_t hi);
  std::uint64_t count_cells();

  // Hands every cell, in key order, to `callback(key, value_view)`, which
  // returns std::optional<Err>: nullopt to go on, an error to stop the scan
  // with it. A store failure comes back as Err(StoreError). The view is
  // valid only during the call.
  template <class Err, class F>
  std::optional<Err> scan_cells_with(F&& callback);

  // Hands every cell, in key order, to `callback(key, value_view, out)`,
  // which returns true to give the cell the value it left in `out` (handed
  // over empty): the tree then holds exactly the pages that insert(key, out)
  // of each such cell in turn would leave, and the walk reads each key's old
  // value before that key is changed. Changes that stay inside a leaf are
  // gathered and the leaf written once; any other (an overflow chain freed
  // or written, a split) is an insert, after which the walk goes on past the
  // key. Counts one whole-tree walk, as full_scan. The view is valid only
  // during the call. Writing needs an open write transaction (through the
  // statement savepoint, when one is active); an exception from the
  // callback or the store ends the walk with earlier cells already changed,
  // for the caller's rollback to undo.
  template <class F>
  void rewrite_cells(F&& callback);

  // Hands the value of each of `ascending_keys` that the tree holds to
  // `callback(key, value_view)`, in key order and once per key, with the
  // callback contract of scan_cells_with; keys it does not hold are skipped,
  // as get_many skips them. Each key is found from the path to the key
  // before it: within the same leaf, or by a descent from the lowest page on
  // that path whose keys reach it, so keys spread thinly over a large tree
  // cost a short search each, not a walk along every leaf between them. No
  // value is copied, but one that overflows.
  template <class Err, class F>
  std::optional<Err> get_each_with(std::span<const std::int64_t> ascending_keys, F&& callback);

  std::uint32_t root() const { return root_; }

 private:
  using RewriteFn = bool (*)(void* callback, std::int64_t key, ByteView value, Bytes& out);
  void rewrite_cells_with(RewriteFn fn, void* callback);
  // get_each_with's walk: `visit(context, key, value)` returns false to stop
  // it. Store failures are thrown.
  using KeyVisitor = bool (*)(void* context, std::int64_t key, ByteView value);
  void visit_keys(std::span<const std::int64_t> ascending_keys, void* context, KeyVisitor visit);

  Store& store_;
  std::uint32_t root_;
};

// Owns its pager and must outlive every Tree, Cursor and Savepoint made over
// it. One thread at a time: the Python binding serialises its callers (the
// cell counts and their transaction snapshot have mutexes of their own).
class Store {
 public:
  // Opens (creating when missing) a database file read-write.
  static std::unique_ptr<Store> open(const std::string& path);
  static std::unique_ptr<Store> from_pager(std::unique_ptr<pager::Pager> pager);
  // Over any page store (tests run the trees over memory).
  explicit Store(std::unique_ptr<PageIo> pager);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  Tree tree(std::uint32_t root) { return Tree(*this, root); }
  std::uint32_t create_tree();
  void begin_write();
  void commit();
  void rollback();
  void flush();
  std::uint32_t db_size();
  void adjust_cell_count(std::uint32_t root, std::int64_t delta);

  PageIo& pager() { return *pager_; }
  // The file pager; null for a store over another page store.
  pager::Pager* file_pager() { return file_pager_.get(); }

  // Forwarded to the file pager.
  void set_cache_pages(std::optional<std::size_t> budget);
  void enable_wal_mode();
  void checkpoint();
  // Moves a read-only store to the newest committed state; true when the
  // view moved, and then the cached cell counts are dropped.
  bool refresh_read_only();
  // Structural invariants of the tree rooted at `root` and the page
  // accounting of the file; empty when clean.
  std::vector<std::string> check_integrity(std::uint32_t root);
  void unlock();
  bool is_open();
  std::uint64_t full_scan_count();
  void reset_full_scan_count();
  std::uint64_t cells_visited_count();
  void reset_cells_visited_count();

  // An undo point inside the open write transaction: every page written and
  // every cached cell count changed while it is active can be put back, so a
  // failed group of changes (one SQL statement) leaves the transaction as it
  // was. Savepoints nest. Made and ended on the thread that owns the write
  // transaction; the store must outlive it, and a savepoint made later must
  // end first. Ending without release() rolls back (errors swallowed).
  class StatementSavepoint {
   public:
    // Requires an open write transaction (StoreError otherwise).
    explicit StatementSavepoint(Store& store);
    StatementSavepoint(const StatementSavepoint&) = delete;
    StatementSavepoint& operator=(const StatementSavepoint&) = delete;
    ~StatementSavepoint();
    // Keeps the changes; they stay part of the enclosing transaction.
    void release() noexcept;
    // Puts every page and cell count back as they were when it was made and
    // ends the savepoint. A failure of the page writes is thrown; the
    // transaction is then in an unknown state and must be rolled back whole.
    void rollback();
    bool active() const noexcept { return active_; }

   private:
    void end() noexcept;
    Store& store_;
    std::unique_ptr<Savepoint> pages_;
    Savepoint* outer_;
    std::unordered_map<std::uint32_t, std::uint64_t> counts_;
    bool active_ = true;
  };

 private:
  friend class Tree;
  // Runs `op` on the pager as one atomic step: its own transaction when none
  // is open, else under a statement savepoint that puts back every page the
  // step wrote if it fails, so the open transaction stays as it was.
  template <class Op>
  auto atomically(Op&& op) -> decltype(op(std::declval<PageIo&>()));

  std::unique_ptr<pager::Pager> file_pager_;  // declared first: pager_ may refer to it
  std::unique_ptr<PageIo> pager_;
  oxa::base::Mutex counts_mu_;
  std::unordered_map<std::uint32_t, std::uint64_t> cell_counts_ OXA_GUARDED_BY(counts_mu_);
  oxa::base::Mutex snapshot_mu_;
  std::optional<std::unordered_map<std::uint32_t, std::uint64_t>> counts_snapshot_ OXA_GUARDED_BY(snapshot_mu_);
  // The innermost active statement savepoint; single changes write through it.
  Savepoint* statement_ = nullptr;
  // The last inserts' descents in a few trees (a table and its indexes take
  // turns), reused round-robin.
  btree::cursor::DescentMemo* descent_memo(std::uint32_t root);
  std::array<btree::cursor::DescentMemo, 4> descent_memos_;
  std::size_t next_memo_ = 0;
};

// Records the image each page had before its first write in one operation,
// so the operation can be undone without ending the enclosing transaction.
// The images are the pager's own, shared: holding one costs no copy.
// Refers to the page store it wraps, which must outlive it; lives for one
// operation on one thread.
class Savepoint final : public PageIo {
 public:
  // An operation's own savepoint is undone only when the operation fails,
  // which it can no longer do once it edits a page in place (its last
  // change): such an edit needs no image from it. A statement's savepoint
  // may be undone after any number of operations, so it records the page
  // first, as for any write.
  enum class Scope { Operation, Statement };
  explicit Savepoint(PageIo& inner, Scope scope = Scope::Statement);
  // Writes every recorded image back (the header page and its fields last).
  void restore();

  PageRef read_page(std::uint32_t p) override { return inner_.read_page(p); }
  PageRef read_page_scan(std::uint32_t p) override { return inner_.read_page_scan(p); }
  void write_page(std::uint32_t p, PageRef image) override;
  void write_page(std::uint32_t p, ByteView bytes) override;
  bool edit_in_place(std::uint32_t p, PageRef& held, InPlaceEdit edit, void* context) override;
  // An operation's savepoint holds the image from before the operation of
  // every page it wrote, and drops the pages the operation added.
  bool changed_in_operation(std::uint32_t p) override;
  std::uint32_t extend_file() override;
  std::uint32_t read_header_u32(std::size_t off) override { return inner_.read_header_u32(off); }
  void update_header_u32(std::size_t off, std::uint32_t v) override;
  std::uint64_t count_leaf_cells(std::uint32_t first, std::size_t c, std::size_t n) override {
    return inner_.count_leaf_cells(first, c, n);
  }
  void note_full_scan() override { inner_.note_full_scan(); }
  void note_cells_visited(std::uint64_t n) override { inner_.note_cells_visited(n); }
  FreePageMap* free_page_map() override { return inner_.free_page_map(); }
  bool in_transaction() override { return inner_.in_transaction(); }
  void begin_write() override { inner_.begin_write(); }
  void commit() override { inner_.commit(); }
  void rollback() override { inner_.rollback(); }

 private:
  void save(std::uint32_t p);
  bool saved(std::uint32_t p) const;
  void save_header_field(std::size_t off);
  PageIo& inner_;
  Scope scope_;
  std::uint32_t db_size_at_start_;
  // An operation saves a handful of pages: a vector searched in order, with
  // a set beside it only once there are many.
  std::vector<std::pair<std::uint32_t, PageRef>> before_;
  std::unordered_set<std::uint32_t> many_;
  // Header fields (offset, first value) changed while the header page was
  // not recorded whole, each once.
  std::vector<std::pair<std::size_t, std::uint32_t>> header_fields_;
};

template <class Op>
auto Store::atomically(Op&& op) -> decltype(op(std::declval<PageIo&>())) {
  if (!pager_->in_transaction()) {
    begin_write();
    try {
      if constexpr (std::is_void_v<decltype(op(*pager_))>) {
        op(*pager_);
        commit();
      } else {
        auto r = op(*pager_);
        commit();
        return r;
      }
    } catch (...) {
      try {
        rollback();
      } catch (...) {
      }
      throw;
    }
  } else {
    Savepoint sp(statement_ != nullptr ? static_cast<PageIo&>(*statement_) : *pager_, Savepoint::Scope::Operation);
    try {
      return op(static_cast<PageIo&>(sp));
    } catch (...) {
      sp.restore();
      throw;
    }
  }
}

template <class F>
void Tree::rewrite_cells(F&& callback) {
  using Callback = std::remove_reference_t<F>;
  rewrite_cells_with(
      [](void* cb, std::int64_t key, ByteView value, Bytes& out) -> bool {
        return (*static_cast<Callback*>(cb))(key, value, out);
      },
      const_cast<void*>(static_cast<const void*>(&callback)));
}

template <class Err, class F>
std::optional<Err> Tree::scan_cells_with(F&& callback) {
  PageIo& pager = store_.pager();
  try {
    btree::cursor::Cursor cur(pager, root_);
    btree::cursor::WalkBound bound(pager, "leaf chain");
    for (std::uint32_t leaf = cur.leftmost_leaf(); leaf != 0;) {
      bound.step(leaf);
      const PageRef pg = pager.read_page_scan(leaf);
      const std::size_t n = btree::page::read_leaf_header(pg).first;
      for (std::size_t i = 0; i < n; ++i) {
        btree::page::RawLeafCell c = btree::page::read_leaf_cell_raw(pg, i, btree::page::kMaxInline);
        std::optional<Err> r;
        if (c.spilled) {
          Bytes v = btree::cursor::payload_of(pager, pg, c);
          pager.note_cells_visited(1);
          r = callback(c.key, ByteView(v));
        } else {
          // Inline values are handed out straight from the page image.
          const std::uint64_t end = std::uint64_t(c.payload_offset) + c.value_len;
          if (end > format::kUsableSize) (void)btree::cursor::payload_of(pager, pg, c);  // throws the bounds error
          pager.note_cells_visited(1);
          r = callback(c.key, ByteView(pg.data() + c.payload_offset, c.value_len));
        }
        if (r) return r;
      }
      leaf = btree::page::get_sibling(pg);
    }
  } catch (const error::StoreError& e) {
    return Err(e);
  }
  return std::nullopt;
}

template <class Err, class F>
std::optional<Err> Tree::get_each_with(std::span<const std::int64_t> keys, F&& callback) {
  struct Context {
    F& callback;
    std::optional<Err> result;
  } context{callback, std::nullopt};
  try {
    visit_keys(keys, &context, [](void* c, std::int64_t key, ByteView value) {
      Context& ctx = *static_cast<Context*>(c);
      ctx.result = ctx.callback(key, value);
      return !ctx.result.has_value();
    });
  } catch (const error::StoreError& e) {
    return Err(e);
  }
  return std::move(context.result);
}

}  // namespace oxa::store
