#include "oxa/store/store.hpp"

#include <algorithm>
#include <limits>
#include <tuple>

#include "btree/rebalance.hpp"
#include "oxa/store/btree/cursor.hpp"
#include "oxa/store/btree/pager_io.hpp"
#include "oxa/store/check.hpp"

namespace oxa::store {

using btree::cursor::Cursor;

// ------------------------------------------------------------------ Savepoint

Savepoint::Savepoint(PageIo& inner, Scope scope)
    : inner_(inner), scope_(scope), db_size_at_start_(inner.read_header_u32(format::kHeaderPageCountOffset)) {}

namespace {
constexpr std::size_t kFewSaved = 16;
}  // namespace

bool Savepoint::saved(std::uint32_t p) const {
  if (before_.size() > kFewSaved) return many_.count(p) != 0;
  for (const auto& [q, _] : before_)
    if (q == p) return true;
  return false;
}

void Savepoint::save(std::uint32_t p) {
  // Pages added by this operation need no image: putting the header back
  // drops them from the file's page count.
  if (p == 0 || p > db_size_at_start_ || saved(p)) return;
  before_.emplace_back(p, inner_.read_page_scan(p));
  if (before_.size() <= kFewSaved) return;
  try {
    if (before_.size() == kFewSaved + 1) {
      many_.clear();
      for (const auto& [q, _] : before_) many_.insert(q);
    } else {
      many_.insert(p);
    }
  } catch (...) {
    before_.pop_back();  // not saved: the search stays on what is
    throw;
  }
}

void Savepoint::write_page(std::uint32_t p, PageRef image) {
  save(p);
  inner_.write_page(p, std::move(image));
}

void Savepoint::write_page(std::uint32_t p, ByteView bytes) {
  save(p);
  inner_.write_page(p, bytes);
}

bool Savepoint::edit_in_place(std::uint32_t p, PageRef& held, InPlaceEdit edit, void* context) {
  // Recording the page holds its image, so the edit below then finds it
  // shared and declines: the caller writes a new image, and later edits of
  // the page in this statement can go in place.
  if (scope_ == Scope::Statement) save(p);
  return inner_.edit_in_place(p, held, edit, context);
}

bool Savepoint::changed_in_operation(std::uint32_t p) {
  return scope_ == Scope::Operation && p != 0 && (p > db_size_at_start_ || saved(p));
}

std::uint32_t Savepoint::extend_file() {
  save_header_field(format::kHeaderPageCountOffset);
  return inner_.extend_file();
}

void Savepoint::update_header_u32(std::size_t off, std::uint32_t v) {
  save_header_field(off);
  inner_.update_header_u32(off, v);
}

void Savepoint::save_header_field(std::size_t off) {
  // The field alone, not the header page's image: holding the image would
  // make the pager copy the whole page at the operation's first field
  // change. A field's first value is the one to put back; once the page is
  // recorded whole, its image puts every later change back.
  if (saved(1)) return;
  for (const auto& [o, _] : header_fields_)
    if (o == off) return;
  header_fields_.emplace_back(off, inner_.read_header_u32(off));
}

void Savepoint::restore() {
  // The freelist pages go back too: the map no longer describes them.
  if (FreePageMap* m = inner_.free_page_map()) m->reset();
  const PageRef* header = nullptr;
  for (const auto& [p, img] : before_) {
    if (p == 1)
      header = &img;
    else
      inner_.write_page(p, img);
  }
  // The header last. Fields were recorded only before the page was recorded
  // whole, so its image holds their changes: they are undone after it.
  if (header) inner_.write_page(1, *header);
  for (const auto& [off, value] : header_fields_) inner_.update_header_u32(off, value);
  before_.clear();
  many_.clear();
  header_fields_.clear();
}

// ------------------------------------------------------------------ Store

btree::cursor::DescentMemo* Store::descent_memo(std::uint32_t root) {
  for (auto& m : descent_memos_)
    if (m.root == root) return &m;
  btree::cursor::DescentMemo& m = descent_memos_[next_memo_];
  next_memo_ = (next_memo_ + 1) % descent_memos_.size();
  m.root = root;
  m.levels.clear();
  return &m;
}

Store::Store(std::unique_ptr<PageIo> pager) : pager_(std::move(pager)) {}

std::unique_ptr<Store> Store::open(const std::string& path) { return from_pager(pager::Pager::open(path)); }

std::unique_ptr<Store> Store::from_pager(std::unique_ptr<pager::Pager> pager) {
  auto io = std::make_unique<btree::PagerIo>(*pager);
  auto st = std::make_unique<Store>(std::move(io));
  st->file_pager_ = std::move(pager);
  return st;
}

namespace {
pager::Pager& need(pager::Pager* p) {
  if (p == nullptr) throw error::StoreError::io_message("store has no database file");
  return *p;
}
}  // namespace

void Store::set_cache_pages(std::optional<std::size_t> budget) { need(file_pager_.get()).set_cache_pages(budget); }
void Store::checkpoint() { need(file_pager_.get()).checkpoint(); }
void Store::enable_wal_mode() { need(file_pager_.get()).enable_wal_mode(); }
bool Store::refresh_read_only() {
  const bool moved = need(file_pager_.get()).refresh_ro_snapshot();
  if (moved) {
    oxa::base::MutexLock lock(counts_mu_);
    cell_counts_.clear();
  }
  return moved;
}
std::vector<std::string> Store::check_integrity(std::uint32_t root) { return check::check_integrity(*this, root); }
void Store::unlock() { need(file_pager_.get()).unlock(); }
bool Store::is_open() { return file_pager_ && file_pager_->is_open(); }
std::uint64_t Store::full_scan_count() { return need(file_pager_.get()).full_scan_count(); }
void Store::reset_full_scan_count() { need(file_pager_.get()).reset_full_scan_count(); }
std::uint64_t Store::cells_visited_count() { return need(file_pager_.get()).cells_visited(); }
void Store::reset_cells_visited_count() { need(file_pager_.get()).reset_cells_visited(); }

std::uint32_t Store::create_tree() {
  return atomically([](PageIo& io) {
    const std::uint32_t root = io.extend_file();
    btree::cursor::init_root_leaf(io, root);
    return root;
  });
}

void Store::begin_write() {
  pager_->begin_write();
  std::unordered_map<std::uint32_t, std::uint64_t> copy;
  {
    oxa::base::MutexLock g(counts_mu_);
    copy = cell_counts_;
  }
  oxa::base::MutexLock g(snapshot_mu_);
  counts_snapshot_ = std::move(copy);
}

void Store::commit() {
  pager_->commit();
  oxa::base::MutexLock g(snapshot_mu_);
  counts_snapshot_.reset();
}

void Store::rollback() {
  std::optional<std::unordered_map<std::uint32_t, std::uint64_t>> snap;
  {
    oxa::base::MutexLock g(snapshot_mu_);
    snap = std::move(counts_snapshot_);
    counts_snapshot_.reset();
  }
  {
    oxa::base::MutexLock g(counts_mu_);
    if (snap)
      cell_counts_ = std::move(*snap);
    else
      cell_counts_.clear();
  }
  pager_->rollback();
}

void Store::flush() {
  if (pager_->in_transaction()) return;
  pager_->begin_write();
  pager_->commit();
}

std::uint32_t Store::db_size() { return pager_->read_header_u32(format::kHeaderPageCountOffset); }

void Store::adjust_cell_count(std::uint32_t root, std::int64_t delta) {
  oxa::base::MutexLock g(counts_mu_);
  auto it = cell_counts_.find(root);
  if (it == cell_counts_.end()) return;
  std::uint64_t& c = it->second;
  if (delta < 0) {
    const std::uint64_t d = std::uint64_t(-(delta + 1)) + 1;
    c = c < d ? 0 : c - d;
  } else {
    const std::uint64_t d = std::uint64_t(delta);
    c = c > std::numeric_limits<std::uint64_t>::max() - d ? std::numeric_limits<std::uint64_t>::max() : c + d;
  }
}

// ------------------------------------------------------------------ StatementSavepoint

Store::StatementSavepoint::StatementSavepoint(Store& store) : store_(store), outer_(store.statement_) {
  if (!store.pager_->in_transaction())
    throw error::StoreError::io_message("statement savepoint needs an open write transaction");
  PageIo& inner = outer_ != nullptr ? static_cast<PageIo&>(*outer_) : *store.pager_;
  pages_ = std::make_unique<Savepoint>(inner);
  {
    oxa::base::MutexLock g(store.counts_mu_);
    counts_ = store.cell_counts_;
  }
  store.statement_ = pages_.get();
}

Store::StatementSavepoint::~StatementSavepoint() {
  if (!active_) return;
  try {
    rollback();
  } catch (...) {
  }
}

void Store::StatementSavepoint::end() noexcept {
  store_.statement_ = outer_;
  active_ = false;
}

void Store::StatementSavepoint::release() noexcept {
  if (active_) end();
}

void Store::StatementSavepoint::rollback() {
  if (!active_) return;
  // Ended first: whatever the restore does, later changes no longer go
  // through this savepoint.
  end();
  {
    oxa::base::MutexLock g(store_.counts_mu_);
    store_.cell_counts_ = std::move(counts_);
  }
  pages_->restore();
}

// ------------------------------------------------------------------ Tree

void Tree::insert(std::int64_t key, ByteView value) {
  btree::cursor::DescentMemo* memo = store_.descent_memo(root_);
  store_.atomically([&](PageIo& io) {
    if (Cursor(io, root_, memo).insert(key, value)) store_.adjust_cell_count(root_, 1);
  });
}

void Tree::erase(std::int64_t key) {
  btree::cursor::DescentMemo* memo = store_.descent_memo(root_);
  store_.atomically([&](PageIo& io) {
    if (Cursor(io, root_, memo).erase(key)) store_.adjust_cell_count(root_, -1);
  });
}

void Tree::rewrite_cells_with(RewriteFn fn, void* callback) {
  PageIo& pager = store_.pager();
  pager.note_full_scan();
  btree::cursor::LeafRewrite leaf;
  Bytes out, spilled;
  auto writable = [&]() -> PageIo& {
    if (!pager.in_transaction()) throw error::StoreError::io_message("cell rewrite needs an open write transaction");
    return store_.statement_ != nullptr ? static_cast<PageIo&>(*store_.statement_) : pager;
  };
  btree::cursor::WalkBound bound(pager, "leaf chain");
  std::uint32_t page_no = Cursor(pager, root_).leftmost_leaf();
  std::size_t from = 0;
  while (page_no != 0) {
    bound.step(page_no);
    leaf.load(pager.read_page(page_no));
    std::size_t i = from;
    for (; i < leaf.count(); ++i) {
      const btree::page::RawLeafCell& c = leaf.cell(i);
      ByteView value;
      if (c.spilled) {
        spilled = btree::cursor::payload_of(pager, leaf.page(), c);
        value = spilled;
      } else {
        value = leaf.value(i);
      }
      out.clear();
      if (fn(callback, c.key, value, out) && !leaf.replace(i, out)) break;
    }
    if (leaf.changed()) writable().write_page(page_no, leaf.image());
    if (i == leaf.count()) {
      page_no = btree::page::get_sibling(leaf.page());
      from = 0;
      continue;
    }
    // A change the leaf cannot take alone: the insert makes it (with the
    // leaf's image let go, so it may edit the page in place), and the walk
    // takes up again after the key wherever it now is.
    const std::int64_t key = leaf.cell(i).key;
    leaf.clear();
    (void)writable();
    insert(key, out);
    std::tie(page_no, from) = Cursor(pager, root_).move_to(key);
    ++from;
    // Splits add pages: the guard starts again from the new page count.
    bound = btree::cursor::WalkBound(pager, "leaf chain");
  }
}

void Tree::erase_many(std::span<const std::int64_t> keys) {
  if (keys.empty()) return;
  store_.atomically([&](PageIo& io) {
    std::int64_t found = 0;
    for (const std::int64_t key : keys) found += Cursor(io, root_).erase(key, false) ? 1 : 0;
    store_.adjust_cell_count(root_, -found);
  });
}

std::uint64_t Tree::clear() {
  {
    const PageRef pg = store_.pager().read_page(root_);
    if (!btree::page::is_interior(pg) && btree::page::cell_count(pg) == 0) return 0;
  }
  const std::uint64_t n = store_.atomically([&](PageIo& io) { return btree::rebalance::clear_tree(io, root_); });
  oxa::base::MutexLock g(store_.counts_mu_);
  if (auto it = store_.cell_counts_.find(root_); it != store_.cell_counts_.end()) it->second = 0;
  return n;
}

std::optional<Bytes> Tree::get(std::int64_t key) { return Cursor(store_.pager(), root_).get(key); }

std::vector<Pair> Tree::get_many(std::span<const std::int64_t> keys) {
  return Cursor(store_.pager(), root_).get_many(keys);
}

void Tree::visit_keys(std::span<const std::int64_t> keys, void* context, KeyVisitor visit) {
  namespace page = btree::page;
  PageIo& pager = store_.pager();
  // The interior pages of the path to the last key, root first: the image,
  // the child taken, and the keys that child holds (below `child_hi`) and
  // the page itself holds (below `page_hi`); none means no bound.
  struct Level {
    PageRef image;
    std::size_t count = 0;
    std::size_t child = 0;
    std::optional<std::int64_t> child_hi, page_hi;
  };
  std::vector<Level> levels;
  PageRef leaf;
  std::size_t n = 0;    // cells on `leaf`
  std::size_t pos = 0;  // where the search on `leaf` resumes
  // The child of `level` that holds `want`: the number of separators at or
  // below it, which is never below the child taken for a smaller key.
  // Galloped to, as the next key usually lies a few children on.
  auto take_child = [](Level& level, std::int64_t want) {
    std::size_t lo = level.child, hi = lo, step = 1;
    while (hi < level.count && page::read_interior_cell(level.image, hi).second <= want) {
      lo = hi + 1;
      hi = lo + step;
      step *= 2;
    }
    hi = std::min(hi, level.count);
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (page::read_interior_cell(level.image, mid).second <= want) lo = mid + 1; else hi = mid;
    }
    level.child = lo;
    if (lo < level.count) {
      const auto [child, separator] = page::read_interior_cell(level.image, lo);
      level.child_hi = separator;
      return child;
    }
    level.child_hi = level.page_hi;
    return page::get_u32(level.image, 8);
  };
  for (std::size_t k = 0; k < keys.size(); ++k) {
    const std::int64_t want = keys[k];
    if (k > 0 && want == keys[k - 1]) continue;
    if (!leaf || n == 0 || page::read_leaf_key(leaf, n - 1) < want) {
      // Up to the lowest page whose keys reach `want`, then down again.
      while (!levels.empty() && levels.back().page_hi && *levels.back().page_hi <= want) levels.pop_back();
      btree::cursor::WalkBound bound(pager, "descent");
      std::uint32_t next = levels.empty() ? root_ : take_child(levels.back(), want);
      for (;;) {
        bound.step(next);
        PageRef pg = pager.read_page(next);
        if (!page::is_interior(pg)) {
          leaf = std::move(pg);
          break;
        }
        Level level;
        level.count = page::cell_count(pg);
        level.page_hi = levels.empty() ? std::nullopt : levels.back().child_hi;
        level.image = std::move(pg);
        next = take_child(level, want);
        levels.push_back(std::move(level));
      }
      n = page::cell_count(leaf);
      pos = 0;
    }
    std::size_t hi = n;
    while (pos < hi) {
      const std::size_t mid = pos + (hi - pos) / 2;
      if (page::read_leaf_key(leaf, mid) < want) pos = mid + 1; else hi = mid;
    }
    if (pos >= n) continue;
    const page::RawLeafCell c = page::read_leaf_cell_raw(leaf, pos, page::kMaxInline);
    if (c.key != want) continue;
    bool go_on;
    if (c.spilled) {
      const Bytes v = btree::cursor::payload_of(pager, leaf, c);
      go_on = visit(context, c.key, ByteView(v));
    } else {
      const std::uint64_t end = std::uint64_t(c.payload_offset) + c.value_len;
      if (end > format::kUsableSize) (void)btree::cursor::payload_of(pager, leaf, c);  // throws the bounds error
      go_on = visit(context, c.key, ByteView(leaf.data() + c.payload_offset, c.value_len));
    }
    if (!go_on) return;
  }
}

std::optional<std::int64_t> Tree::max_key() { return Cursor(store_.pager(), root_).max_key(); }

std::vector<Pair> Tree::full_scan() { return Cursor(store_.pager(), root_).full_scan(); }

std::vector<Pair> Tree::range_scan(std::int64_t lo, std::int64_t hi) {
  return Cursor(store_.pager(), root_).range_scan(lo, hi);
}

std::uint64_t Tree::count_cells() {
  {
    oxa::base::MutexLock g(store_.counts_mu_);
    auto it = store_.cell_counts_.find(root_);
    if (it != store_.cell_counts_.end()) return it->second;
  }
  const std::uint32_t first = Cursor(store_.pager(), root_).leftmost_leaf();
  const std::uint64_t n = store_.pager().count_leaf_cells(first, 3, 8);
  oxa::base::MutexLock g(store_.counts_mu_);
  store_.cell_counts_[root_] = n;
  return n;
}

}  // namespace oxa::store
