#include "oxa/engine/meta.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <set>
#include <unordered_set>
#include <utility>

#include "oxa/base/mutex.hpp"
#include "oxa/engine/parser.hpp"
#include "oxa/store/btree/cursor.hpp"
#include "oxa/store/btree/page.hpp"
#include "oxa/store/pager.hpp"
#include "oxa/text/text.hpp"

namespace oxa::engine::meta {

namespace {

using catalog::Catalog;
using error::EngineError;
using oxa::store::Store;
using oxa::store::codec::Bytes;
using oxa::store::error::StoreError;

using row_kind::kColgen;
using row_kind::kDdl;
using row_kind::kHwm;
using row_kind::kRoot;

struct KeyedRow {
  std::int64_t key;
  std::vector<Value> values;
};

// Runs a store step, turning its failure into this module's error.
template <class F>
auto guarded(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const StoreError& e) {
    throw store_err(e);
  }
}

// Runs `body` in the caller's transaction, or in a scope of its own.
template <class F>
void write_steps(Store& store, bool own_txn, F&& body) {
  TxnScope scope(store, !own_txn, TxnScope::Join::Bare, nullptr, &store_err);
  guarded(body);
  scope.commit();
}

std::vector<Value> decode_meta_row(oxa::store::codec::ByteView bytes) {
  return guarded([&] { return oxa::store::codec::decode_record(bytes, 0).values; });
}

std::vector<KeyedRow> scan_rows(Store& store) {
  std::vector<oxa::store::Pair> pairs = guarded([&] { return store.tree(META_ROOT_PAGE).full_scan(); });
  std::vector<KeyedRow> rows;
  rows.reserve(pairs.size());
  for (auto& [key, bytes] : pairs) rows.push_back({key, decode_meta_row(bytes)});
  return rows;
}

// A ["kind", Text, Integer] row.
bool is_named_counter(const std::vector<Value>& row, std::string_view kind) {
  return is_kind(row, kind) && row[1].is_text() && row[2].is_integer();
}

void insert_row(Store& store, std::int64_t key, const std::array<Value, 3>& values) {
  const Bytes record = oxa::store::codec::encode_record(values);
  store.tree(META_ROOT_PAGE).insert(key, record);
}

std::int64_t raised(std::int64_t current, std::string_view what, std::string_view table) {
  if (current == std::numeric_limits<std::int64_t>::max())
    throw EngineError::operational(std::string(what) + " of table " + oxa::text::debug_quote(table) + " is exhausted");
  return current + 1;
}

std::string upper_word(const std::vector<lexer::Token>& tokens, std::size_t i) {
  if (i >= tokens.size() || !tokens[i].is_word()) return {};
  return oxa::text::ascii_upper(tokens[i].text);
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool holds_table(const Catalog& catalog, std::string_view table) {
  try {
    (void)catalog.get(table);
    return true;
  } catch (const EngineError&) {
    return false;
  }
}

// Schemas already built from a DDL history, shared by every connection of
// the process. Applying a history to an empty catalog depends on nothing but
// the statements applied, in order, so a reopen, a second reader or a
// refresh that finds the very same statements takes a copy of the schema
// instead of parsing and applying them again. An entry is matched on the
// full texts, never on the hash alone, so a changed history can never be
// answered with an old schema. Only successful replays are kept; the few
// entries, each of a bounded size, are dropped least recently used first.
// Every access holds the mutex; the schemas are immutable once stored.
class ReplayMemo {
 public:
  using Texts = std::vector<const std::string*>;

  static std::size_t hash_of(const Texts& texts) {
    std::size_t h = texts.size();
    for (const std::string* t : texts) h = h * 1099511628211ULL ^ std::hash<std::string_view>{}(*t);
    return h;
  }

  std::shared_ptr<const Catalog> find(std::size_t hash, const Texts& texts) {
    oxa::base::MutexLock lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->hash != hash || it->texts.size() != texts.size()) continue;
      if (!std::equal(texts.begin(), texts.end(), it->texts.begin(),
                      [](const std::string* a, const std::string& b) { return *a == b; }))
        continue;
      std::rotate(entries_.begin(), it, std::next(it));
      return entries_.front().catalog;
    }
    return nullptr;
  }

  void store(std::size_t hash, const Texts& texts, const Catalog& catalog) {
    std::size_t bytes = 0;
    for (const std::string* t : texts) bytes += t->size();
    if (bytes > kMaxTextBytes) return;
    Entry e{hash, {}, std::make_shared<const Catalog>(catalog)};
    e.texts.reserve(texts.size());
    for (const std::string* t : texts) e.texts.push_back(*t);
    oxa::base::MutexLock lock(mutex_);
    entries_.insert(entries_.begin(), std::move(e));
    if (entries_.size() > kMaxEntries) entries_.pop_back();
  }

 private:
  static constexpr std::size_t kMaxEntries = 8;
  static constexpr std::size_t kMaxTextBytes = std::size_t{1} << 20;
  struct Entry {
    std::size_t hash;
    std::vector<std::string> texts;
    std::shared_ptr<const Catalog> catalog;
  };
  oxa::base::Mutex mutex_;
  std::vector<Entry> entries_ OXA_GUARDED_BY(mutex_);  // most recently used first
};

ReplayMemo& replay_memo() {
  static ReplayMemo* memo = new ReplayMemo();  // outlives every connection, even at exit
  return *memo;
}

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

bool is_kind(const std::vector<Value>& row, std::string_view kind) {
  return row.size() >= 3 && row[0].is_text() && row[0].as_text() == kind;
}

EngineError store_err(const StoreError& e) {
  // A moved snapshot fence is no fault of the metadata: a reader refreshes
  // and reads again, so it keeps its own error and class. Nor is a file
  // replaced at its path: the writer's every write says the same.
  using oxa::store::error::Kind;
  if (e.kind() == Kind::SnapshotFence || e.kind() == Kind::Replaced) return EngineError::from_store(e);
  return EngineError::operational("meta-table storage error: " + e.text());
}

std::int64_t next_ddl_seq(const std::vector<std::vector<Value>>& rows) {
  std::optional<std::int64_t> top;
  for (const auto& row : rows) {
    if (!is_kind(row, kDdl) || !row[1].is_integer()) continue;
    if (!top || row[1].as_integer() > *top) top = row[1].as_integer();
  }
  if (!top) return 0;
  // A damaged history could hold the largest sequence; the next statement
  // then shares it and replay keeps their key order.
  return *top == std::numeric_limits<std::int64_t>::max() ? *top : *top + 1;
}

bool ddl_is_destructive(std::string_view sql) {
  // The words of the text, compared in upper case: the same answer as
  // matching the upper-cased text with its white-space runs made single
  // spaces, without building that text for every statement of a history.
  std::vector<std::string_view> words;
  for (std::size_t i = 0; i < sql.size();) {
    while (i < sql.size() && ascii_space(sql[i])) ++i;
    if (i == sql.size()) break;
    const std::size_t from = i;
    while (i < sql.size() && !ascii_space(sql[i])) ++i;
    words.push_back(sql.substr(from, i - from));
    // Only DROP and ALTER TABLE can open a destructive statement.
    if (words.size() == 1 && !oxa::text::iequals_ascii(words[0], "DROP") &&
        !oxa::text::iequals_ascii(words[0], "ALTER"))
      return false;
  }
  if (words.size() < 2) return false;
  if (oxa::text::iequals_ascii(words[0], "DROP")) return true;
  if (words[1].size() < 5 || !oxa::text::iequals_ascii(words[1].substr(0, 5), "TABLE")) return false;
  // " DROP " or " RENAME ": a whole word with another after it.
  for (std::size_t k = 1; k + 1 < words.size(); ++k)
    if (oxa::text::iequals_ascii(words[k], "DROP") || oxa::text::iequals_ascii(words[k], "RENAME")) return true;
  return false;
}

ast::Stmt::Ddl parse_create_table(std::string_view sql) {
  std::vector<lexer::Token> tokens = lexer::tokenize(sql);
  if (upper_word(tokens, 0) != "CREATE") return {};
  return parser::Parser(std::move(tokens)).parse().as<ast::Stmt::Ddl>();
}

MetaTable MetaTable::open(Store& store) {
  const oxa::store::PageRef page = guarded([&] { return store.pager().read_page(META_ROOT_PAGE); });
  const auto usable = oxa::store::codec::ByteView(page.data(), oxa::store::format::kUsableSize);
  if (std::all_of(usable.begin(), usable.end(), [](std::uint8_t b) { return b == 0; })) {
    // A reader that meets the page before the writer creating the database
    // has written it is early, not facing damage: the pager's one test (a
    // writer's mark, the file moved under the snapshot, or the path naming
    // another file now) says so. So does a header that counts only the pages
    // creation reserves, whatever became of its creator: a creator killed
    // before it wrote the tree leaves that until a read-write open writes it.
    oxa::store::pager::Pager* file = store.file_pager();
    if (file && file->is_read_only()) {
      const bool fresh = guarded([&] {
        return file->read_header_u32(oxa::store::format::kHeaderPageCountOffset) ==
               oxa::store::format::kFreshPageCount;
      });
      if (fresh || guarded([&] { return file->being_created(); }))
        throw store_err(StoreError::snapshot_fence(oxa::store::pager::kBeingCreated));
      // A reader never starts the write that would make the tree; it is
      // refused in the words of that write.
      throw store_err(StoreError::integrity(oxa::store::pager::kReadOnlyBeginWrite));
    }
    // A new file reserves page 3 zeroed; anything else there is a schema (or
    // damage) that must never be overwritten.
    write_steps(store, true, [&] { oxa::store::btree::cursor::init_root_leaf(store.pager(), META_ROOT_PAGE); });
  } else {
    guarded([&] { (void)oxa::store::btree::page::is_interior(usable); });
  }
  return MetaTable{};
}

std::int64_t MetaTable::next_key(Store& store) {
  const std::optional<std::int64_t> top = guarded([&] { return store.tree(META_ROOT_PAGE).max_key(); });
  if (!top) return 1;
  if (*top == std::numeric_limits<std::int64_t>::max())
    throw EngineError::operational("meta-table storage error: no key left after the largest key");
  return *top + 1;
}

std::vector<std::vector<Value>> MetaTable::read_rows(Store& store) {
  std::vector<std::vector<Value>> out;
  for (auto& row : scan_rows(store)) out.push_back(std::move(row.values));
  return out;
}

std::int64_t MetaTable::append_row(Store& store, const std::array<Value, 3>& values, bool in_txn) {
  const std::int64_t key = next_key(store);
  write_steps(store, !in_txn, [&] { insert_row(store, key, values); });
  return key;
}

void MetaTable::record_ddl(Store& store, std::string_view sql, bool in_txn) {
  const std::int64_t seq = next_ddl_seq(read_rows(store));
  append_row(store, {Value::text(std::string(kDdl)), Value::integer(seq), Value::text(std::string(sql))}, in_txn);
}

void MetaTable::record_root(Store& store, std::string_view table, std::uint32_t root_page, bool in_txn) {
  append_row(store, {Value::text(std::string(kRoot)), Value::text(std::string(table)), Value::integer(root_page)},
             in_txn);
}

std::uint32_t MetaTable::create_table_scoped(Store& store, Catalog& catalog, TableRoots& table_roots,
                                             std::string_view sql, bool in_txn) {
  return create_table_scoped(store, catalog, table_roots, sql, parse_create_table(sql), in_txn);
}

std::uint32_t MetaTable::create_table_scoped(Store& store, Catalog& catalog, TableRoots& table_roots,
                                             std::string_view sql, const ast::Stmt::Ddl& statement, bool in_txn) {
  const std::optional<std::string>& name = statement.declared_table;
  if (!name) throw EngineError::operational("cannot extract table name from DDL: " + oxa::text::debug_quote(sql));
  if (auto it = table_roots.find(*name); it != table_roots.end()) {
    if (statement.if_exists) return it->second;
    throw EngineError::operational("table " + *name + " already exists");
  }

  // The statement is tried on a copy of the catalog before anything is
  // written: replay applies the stored text at every open, so a text the
  // catalog refuses would make the file unopenable. A repeated column name is
  // the one refusal replay passes over; it is still recorded.
  Catalog applied = catalog;
  std::optional<EngineError> refused;
  try {
    applied.apply_ddl(statement, catalog::DdlOrigin::New);
  } catch (const EngineError& e) {
    if (!starts_with(e.message(), "duplicate column name")) throw;
    refused = e;
  }
  // The root row is kept under the name read here; a catalog that files the
  // table under another name would lose it at the next open.
  if (!refused && !holds_table(applied, *name))
    throw EngineError::operational("cannot extract table name from DDL: " + oxa::text::debug_quote(sql));

  const std::int64_t seq = next_ddl_seq(read_rows(store));
  std::uint32_t root = 0;
  write_steps(store, !in_txn, [&] {
    root = store.create_tree();
    append_row(store, {Value::text(std::string(kDdl)), Value::integer(seq), Value::text(std::string(sql))}, true);
    append_row(store, {Value::text(std::string(kRoot)), Value::text(*name), Value::integer(root)}, true);
  });
  if (refused) throw *refused;

  applied.set_rootpage(*name, root);
  catalog = std::move(applied);
  table_roots[*name] = root;
  return root;
}

void MetaTable::replay(Store& store, Catalog& catalog, TableRoots& table_roots) {
  const std::vector<KeyedRow> rows = scan_rows(store);
  std::vector<std::pair<std::string, std::uint32_t>> roots;
  std::vector<std::pair<std::int64_t, const std::string*>> ddl;
  for (const KeyedRow& r : rows) {
    const auto& v = r.values;
    if (is_named_counter(v, kColgen)) {
      col_generations[v[1].as_text()] = v[2].as_integer();
      col_generation_keys[v[1].as_text()] = r.key;
    } else if (is_named_counter(v, kHwm)) {
      vec_label_hwm[v[1].as_text()] = v[2].as_integer();
      vec_label_hwm_keys[v[1].as_text()] = r.key;
    } else if (is_named_counter(v, kRoot)) {
      roots.emplace_back(v[1].as_text(), static_cast<std::uint32_t>(v[2].as_integer()));
    } else if (is_kind(v, kDdl) && v[2].is_text()) {
      ddl.emplace_back(v[1].is_integer() ? v[1].as_integer() : 0, &v[2].as_text());
    }
  }
  std::stable_sort(ddl.begin(), ddl.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  const bool destructive =
      std::any_of(ddl.begin(), ddl.end(), [](const auto& d) { return ddl_is_destructive(*d.second); });
  ReplayMemo::Texts applied;
  applied.reserve(ddl.size());
  if (destructive) {
    for (const auto& d : ddl) applied.push_back(d.second);
  } else {
    std::unordered_set<std::string_view> seen;
    seen.reserve(ddl.size());
    for (const auto& d : ddl)
      if (seen.insert(*d.second).second) applied.push_back(d.second);
  }

  // The memo holds schemas built from an empty catalog only.
  const bool memo_fits = catalog == Catalog{};
  const std::size_t hash = ReplayMemo::hash_of(applied);
  if (auto known = memo_fits ? replay_memo().find(hash, applied) : nullptr) {
    catalog = *known;
  } else {
    for (const std::string* sql : applied) {
      const ast::Stmt statement = parser::parse(*sql);
      try {
        catalog.apply_ddl(statement, catalog::DdlOrigin::Replay);
      } catch (const EngineError& e) {
        if (!starts_with(e.message(), "duplicate column name")) throw;
      }
    }
    if (memo_fits) replay_memo().store(hash, applied, catalog);
  }

  for (const auto& [table, page] : roots) {
    table_roots[table] = page;
    catalog.set_rootpage(table, page);
    col_generations.try_emplace(table, 0);
  }
  for (auto it = table_roots.begin(); it != table_roots.end();)
    it = holds_table(catalog, it->first) ? std::next(it) : table_roots.erase(it);
}

void MetaTable::reload_after_rollback(Store& store, Catalog& catalog, TableRoots& table_roots) {
  MetaTable fresh;
  Catalog fresh_catalog;
  TableRoots fresh_roots;
  fresh.replay(store, fresh_catalog, fresh_roots);
  *this = std::move(fresh);
  catalog = std::move(fresh_catalog);
  table_roots = std::move(fresh_roots);
}

std::size_t MetaTable::compact_ddl_history(Store& store) {
  struct Entry {
    std::int64_t seq;
    std::int64_t key;
    const std::string* sql;
  };
  const std::vector<KeyedRow> rows = scan_rows(store);
  std::vector<Entry> ddl;
  for (const KeyedRow& r : rows)
    if (is_kind(r.values, kDdl) && r.values[1].is_integer() && r.values[2].is_text())
      ddl.push_back({r.values[1].as_integer(), r.key, &r.values[2].as_text()});
  if (std::any_of(ddl.begin(), ddl.end(), [](const Entry& e) { return ddl_is_destructive(*e.sql); })) return 0;
  // Key order breaks ties, so the first occurrence kept is the oldest row.
  std::stable_sort(ddl.begin(), ddl.end(), [](const Entry& a, const Entry& b) { return a.seq < b.seq; });
  std::set<std::string_view> seen;
  std::vector<std::int64_t> doomed;
  for (const Entry& e : ddl)
    if (!seen.insert(*e.sql).second) doomed.push_back(e.key);
  if (doomed.empty()) return 0;
  write_steps(store, true, [&] {
    for (std::int64_t key : doomed) store.tree(META_ROOT_PAGE).erase(key);
  });
  return doomed.size();
}

// ------------------------------------------------------------------ counters

void MetaTable::load_col_generation_from_disk(Store& store, std::string_view table) {
  std::optional<std::pair<std::int64_t, std::int64_t>> found;  // (generation, key)
  for (const KeyedRow& r : scan_rows(store))
    if (is_named_counter(r.values, kColgen) && r.values[1].as_text() == table)
      found = {r.values[2].as_integer(), r.key};
  const std::string name(table);
  if (found) {
    col_generations[name] = found->first;
    col_generation_keys[name] = found->second;
  } else {
    col_generations[name] = 0;
    col_generation_keys.erase(name);
  }
}

std::int64_t MetaTable::col_generation(Store& store, std::string_view table) {
  auto it = col_generations.find(table);
  if (it == col_generations.end()) {
    load_col_generation_from_disk(store, table);
    it = col_generations.find(table);
  }
  return it->second;
}

std::int64_t MetaTable::bump_col_generation(Store& store, std::string_view table) {
  const std::int64_t next = raised(col_generation(store, table), "write generation", table);
  auto k = col_generation_keys.find(table);
  const std::int64_t key = k != col_generation_keys.end() ? k->second : next_key(store);
  guarded([&] { insert_row(store, key, {Value::text(std::string(kColgen)), Value::text(std::string(table)),
                                        Value::integer(next)}); });
  col_generations[std::string(table)] = next;
  col_generation_keys[std::string(table)] = key;
  return next;
}

MetaTable::CounterMark MetaTable::mark_counters(std::string_view table) const {
  CounterMark mark{std::string(table), {}};
  const auto maps = counter_maps(*this);
  for (std::size_t i = 0; i < mark.values.size(); ++i)
    if (auto it = maps[i]->find(table); it != maps[i]->end()) mark.values[i] = it->second;
  return mark;
}

void MetaTable::restore_counters(const CounterMark& mark) noexcept {
  const auto maps = counter_maps(*this);
  for (std::size_t i = 0; i < mark.values.size(); ++i) {
    auto it = maps[i]->find(mark.table);
    if (!mark.values[i]) {
      if (it != maps[i]->end()) maps[i]->erase(it);
    } else if (it != maps[i]->end()) {
      it->second = *mark.values[i];
    } else {
      // Not expected: entries are set, never dropped, while a scope is
      // open.
      try {
        maps[i]->emplace(mark.table, *mark.values[i]);
      } catch (...) {
      }
    }
  }
}

std::int64_t MetaTable::bump_vec_label(Store& store, std::string_view table, bool own_txn) {
  auto h = vec_label_hwm.find(table);
  const std::int64_t next = raised(h != vec_label_hwm.end() ? h->second : 0, "label counter", table);
  auto k = vec_label_hwm_keys.find(table);
  const std::int64_t key = k != vec_label_hwm_keys.end() ? k->second : next_key(store);
  write_steps(store, own_txn, [&] {
    insert_row(store, key, {Value::text(std::string(kHwm)), Value::text(std::string(table)), Value::integer(next)});
  });
  vec_label_hwm[std::string(table)] = next;
  vec_label_hwm_keys[std::string(table)] = key;
  return next;
}

void MetaTable::set_vec_label_hwm(Store& store, std::string_view table, std::int64_t value, bool own_txn) {
  if (vec_label_hwm.find(table) == vec_label_hwm.end()) {
    for (const KeyedRow& r : scan_rows(store)) {
      if (!is_named_counter(r.values, kHwm) || r.values[1].as_text() != table) continue;
      vec_label_hwm[std::string(table)] = r.values[2].as_integer();
      vec_label_hwm_keys[std::string(table)] = r.key;
    }
  }
  auto h = vec_label_hwm.find(table);
  const std::int64_t current = h != vec_label_hwm.end() ? h->second : 0;
  if (value <= current) return;
  auto k = vec_label_hwm_keys.find(table);
  const std::int64_t key = k != vec_label_hwm_keys.end() ? k->second : next_key(store);
  write_steps(store, own_txn, [&] {
    insert_row(store, key, {Value::text(std::string(kHwm)), Value::text(std::string(table)), Value::integer(value)});
  });
  vec_label_hwm[std::string(table)] = value;
  vec_label_hwm_keys[std::string(table)] = key;
}

}  // namespace oxa::engine::meta
