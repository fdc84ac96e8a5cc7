#include <string>
#include <utility>
#include <vector>

#include "conn/exec_calls.hpp"
#include "oxa/engine/conn/connection.hpp"
#include "oxa/engine/parser.hpp"
#include "oxa/engine/plan.hpp"
#include "oxa/store/pager.hpp"
#include "oxa/text/text.hpp"

namespace oxa::engine::conn {

using error::EngineError;

namespace {

constexpr std::string_view kReadonly = "attempt to write a readonly database";

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Passes over white space and comments from `i`; returns the next position.
std::size_t skip_gaps(std::string_view u, std::size_t i) {
  for (;;) {
    while (i < u.size() && ascii_space(u[i])) ++i;
    if (u.substr(i, 2) == "--") {
      const std::size_t nl = u.find('\n', i);
      i = nl == std::string_view::npos ? u.size() : nl + 1;
    } else if (u.substr(i, 2) == "/*") {
      const std::size_t end = u.find("*/", i + 2);
      i = end == std::string_view::npos ? u.size() : end + 2;
    } else {
      return i;
    }
  }
}

bool is_word_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

std::optional<std::int64_t> generation_of(Connection& c, std::string_view table) {
  try {
    return error::store_call([&] { return c.meta.col_generation(*c.store, table); });
  } catch (const EngineError&) {
  }
  return std::nullopt;
}

CursorState count_answer(const plan::SelectPlan& plan, std::int64_t n) {
  std::vector<std::vector<Value>> rows;
  rows.push_back({Value::integer(n)});
  return CursorState::from_rows({plan.count_alias.value_or("COUNT(*)")}, std::move(rows));
}

// The executor gives no row for LIMIT 0 or a positive OFFSET; the cached
// answers stand only where its answer is the one counted row.
bool single_count_row(const plan::SelectPlan& plan) {
  if (plan.limit_is_param || plan.offset_is_param) return false;
  if (plan.limit && *plan.limit <= 0) return false;
  if (plan.offset && *plan.offset != 0) return false;
  return true;
}

}  // namespace

std::vector<std::string_view> leading_words(std::string_view upper, std::size_t n) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (words.size() < n) {
    i = skip_gaps(upper, i);
    if (i >= upper.size()) break;
    const std::size_t start = i;
    while (i < upper.size() && !ascii_space(upper[i]) && upper.substr(i, 2) != "--" && upper.substr(i, 2) != "/*")
      ++i;
    words.push_back(upper.substr(start, i - start));
  }
  return words;
}

namespace {

// The bytes of a White_Space character other than ASCII at `i`; 0 if none.
std::size_t unicode_space_at(std::string_view u, std::size_t i) {
  if (i >= u.size()) return 0;
  const auto lead = static_cast<unsigned char>(u[i]);
  const std::size_t n = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (n == 0 || i + n > u.size()) return 0;
  const std::vector<char32_t> c = oxa::text::decode_lossy(u.substr(i, n));
  return c.size() == 1 && oxa::text::is_white_space(c[0]) ? n : 0;
}

// The statement's first keyword, past white space and comments. The parser
// passes over every White_Space character, so this does too: a keyword
// behind a comment and a non-ASCII space is still the statement's. The
// parser also takes a bracketed name for the word inside it ('[DELETE] FROM
// t' deletes), so a bracketed first word is read as its content.
std::string_view first_keyword(std::string_view upper) {
  std::size_t i = skip_gaps(upper, 0);
  while (const std::size_t n = unicode_space_at(upper, i)) i = skip_gaps(upper, i + n);
  if (i < upper.size() && upper[i] == '[') {
    const std::size_t close = upper.find(']', i + 1);
    if (close != std::string_view::npos) return upper.substr(i + 1, close - i - 1);
  }
  const std::size_t start = i;
  while (i < upper.size() && is_word_char(upper[i])) ++i;
  return upper.substr(start, i - start);
}

}  // namespace

bool is_write_sql(std::string_view upper) {
  const std::string_view w = first_keyword(upper);
  return w == "INSERT" || w == "UPDATE" || w == "DELETE" || w == "CREATE" || w == "ALTER" || w == "DROP";
}

bool may_write_file(std::string_view upper) {
  if (is_write_sql(upper)) return true;
  const std::string_view w = first_keyword(upper);
  // Every BEGIN form opens a write transaction, which in rollback-journal
  // mode creates the journal beside the file at once and whose commit stamps
  // the file even when nothing changed; VACUUM rewrites the DDL history.
  if (w == "BEGIN" || w == "VACUUM") return true;
  // The PRAGMA forms the handler acts on (the same prefix tests): setting
  // the journal mode rewrites the header and creates the log, whatever the
  // value asked for; a checkpoint copies the log into the file. Without a
  // value, journal_mode only answers.
  if (starts_with(upper, "PRAGMA JOURNAL_MODE")) return upper.find('=') != std::string_view::npos;
  return starts_with(upper, "PRAGMA WAL_CHECKPOINT");
}

WriteGate raw_conn_gate(bool& flag, std::string_view sql) {
  std::string trimmed = oxa::text::trim_white_space(sql);
  const std::string upper = oxa::text::ascii_upper(trimmed);
  WriteGate g;
  if (upper.size() >= 17 && starts_with(upper, "PRAGMA QUERY_ONLY")) {
    if (upper.find('=') != std::string::npos) {
      const std::string v = pragma_rhs(upper);
      flag = v == "1" || v == "TRUE" || v == "ON";
      g.kind = WriteGate::Kind::Set;
    } else {
      g.kind = WriteGate::Kind::Report;
      g.flag = flag;
    }
    return g;
  }
  if (flag && may_write_file(upper)) {
    g.kind = WriteGate::Kind::ReadOnlyViolation;
    return g;
  }
  g.kind = WriteGate::Kind::Delegate;
  g.sql = std::move(trimmed);
  return g;
}

std::size_t parse_cache_entry_bytes(std::string_view sql) {
  return kCacheEntryOverhead + sizeof(ast::Stmt) + sql.size() * (1 + kTreeBytesPerTextByte);
}

std::size_t count_cache_entry_bytes(std::string_view table, std::string_view sql) {
  return kCacheEntryOverhead + table.size() + sql.size();
}

std::size_t Connection::parse_cache_bytes() const {
  std::size_t total = 0;
  for (const auto& e : parse_cache) total += parse_cache_entry_bytes(e.first);
  return total;
}

std::size_t Connection::count_cache_bytes() const {
  std::size_t total = 0;
  for (const auto& e : count_cache) total += count_cache_entry_bytes(e.first.first, e.first.second);
  return total;
}

std::shared_ptr<const ast::Stmt> Connection::parse_cached(const std::string& sql) {
  if (auto it = parse_cache.find(sql); it != parse_cache.end()) return it->second;
  auto statement = std::make_shared<const ast::Stmt>(parser::parse(sql));
  const std::size_t bytes = parse_cache_entry_bytes(sql);
  if (bytes > kParseCacheByteBudget) return statement;
  if (parse_cache.size() >= kParseCacheLimit || parse_cache_bytes() + bytes > kParseCacheByteBudget)
    parse_cache.clear();
  parse_cache.emplace(sql, statement);
  return statement;
}

void Connection::bump_content_generation(std::string_view table) {
  auto it = content_generations.find(table);
  if (it == content_generations.end()) it = content_generations.emplace(std::string(table), 0).first;
  ++it->second;
}

CursorState Connection::execute_inner(std::string_view sql, const std::vector<Value>& positional,
                                      const std::optional<NamedParams>& named) {
  if (closed_) throw EngineError::programming(std::string(kClosedDatabase));
  return error::store_call([&] { return dispatch(sql, positional, named); });
}

CursorState Connection::dispatch(std::string_view sql, const std::vector<Value>& positional,
                                 const std::optional<NamedParams>& named) {
  const std::string trimmed = oxa::text::trim_white_space(sql);
  const std::string upper = oxa::text::ascii_upper(trimmed);

  if (read_only) {
    store->file_pager()->revalidate_ro_snapshot_fence();
  } else if (!in_transaction) {
    publication_drain_pending_hook();
  }

  if ((read_only || query_only) && may_write_file(upper)) throw EngineError::operational(std::string(kReadonly));

  if (upper == "BEGIN" || upper == "BEGIN DEFERRED" || upper == "BEGIN IMMEDIATE" || upper == "BEGIN EXCLUSIVE") {
    if (in_transaction) throw EngineError::operational("cannot start a transaction within a transaction");
    store->begin_write();
    in_transaction = true;
    caches_dirty = false;
    txn_touched_meta_ = false;
    return CursorState::empty();
  }
  if (upper == "COMMIT") {
    if (!in_transaction) throw EngineError::operational("cannot commit - no transaction is active");
    store->commit();
    in_transaction = false;
    txn_touched_meta_ = false;
    if (caches_dirty) {
      drop_six_caches();
    } else {
      publication_on_commit_hook();
    }
    caches_dirty = false;
    return CursorState::empty();
  }
  if (upper == "ROLLBACK") {
    if (!in_transaction) throw EngineError::operational("cannot rollback - no transaction is active");
    rollback_open_transaction();
    return CursorState::empty();
  }

  require_schema();

  {
    std::string_view w = upper;
    while (!w.empty() && w.back() == ';') w.remove_suffix(1);
    while (!w.empty() && ascii_space(w.back())) w.remove_suffix(1);
    std::size_t e = 0;
    while (e < w.size() && !ascii_space(w[e])) ++e;
    const std::string_view first = w.substr(0, e);
    if (first == "VACUUM") {
      if (!in_transaction) meta::MetaTable::compact_ddl_history(*store);
      return CursorState::empty();
    }
    if (first == "ANALYZE" || first == "REINDEX") return CursorState::empty();
  }

  if (starts_with(upper, "PRAGMA ")) return execute_pragma(trimmed, upper);

  // DDL is routed by its words, whatever white space or comments lie between.
  const std::vector<std::string_view> words = leading_words(upper, 3);
  auto words_are = [&](std::initializer_list<std::string_view> want) {
    if (words.size() < want.size()) return false;
    std::size_t i = 0;
    for (std::string_view w : want)
      if (words[i++] != w) return false;
    return true;
  };
  if (words_are({"CREATE", "TABLE"})) {
    run_create_table(trimmed);
    return CursorState::empty();
  }
  if (words_are({"CREATE", "INDEX"}) || words_are({"CREATE", "UNIQUE", "INDEX"}) || words_are({"ALTER", "TABLE"}) ||
      words_are({"DROP", "TABLE"})) {
    run_ddl_passthrough(trimmed);
    return CursorState::empty();
  }

  const std::shared_ptr<const ast::Stmt> statement = parse_cached(trimmed);
  if (statement->is<ast::Stmt::Select>()) return run_select(trimmed, *statement, positional, named);
  if (statement->is<ast::Stmt::Insert>() || statement->is<ast::Stmt::Update>() ||
      statement->is<ast::Stmt::Delete>())
    return run_write(*statement, positional, named);

  const auto& ddl = statement->as<ast::Stmt::Ddl>();
  if (ddl.kind == "pragma") return CursorState::empty();
  // Every other DDL form has no handler that records it in the file, and a
  // schema change held in memory alone would vanish at the next open.
  catalog::Catalog scratch = catalog;
  scratch.apply_ddl(*statement, catalog::DdlOrigin::New);
  throw EngineError::operational("unsupported DDL statement: " + oxa::text::debug_quote(trimmed));
}

CursorState Connection::run_select(const std::string& sql, const ast::Stmt& statement,
                                   const std::vector<Value>& positional, const std::optional<NamedParams>& named) {
  plan::SelectPlan plan =
      plan::plan_select(statement.as<ast::Stmt::Select>(), catalog, positional, named.value_or(NamedParams{}));
  const std::string table = plan.table;
  const bool is_table = plan.source == plan::SourceKind::Table;
  const std::vector<std::string> columns = is_table ? catalog_col_index_columns(table) : std::vector<std::string>{};

  const bool counts = is_table && plan.aggregate == "count" && !plan.group_by && !plan.order_by &&
                      plan.select_exprs.empty() && !columns.empty() && single_count_row(plan);
  bool read_model_mark = false;
  if (counts && !plan.where_clause) {
    if (!in_transaction) {
      if (auto it = read_models.find(table); it != read_models.end()) {
        const auto g = generation_of(*this, table);
        if (g && *g == it->second.generation) return count_answer(plan, it->second.row_count);
      }
    }
    read_model_mark = true;
  }
  std::optional<std::pair<std::string, std::string>> count_key;
  if (counts && plan.where_clause && plan.params.empty() && plan.named_params.empty()) {
    std::pair<std::string, std::string> key{table, sql};
    if (!in_transaction) {
      if (auto it = count_cache.find(key); it != count_cache.end()) {
        const auto g = generation_of(*this, table);
        auto cg = content_generations.find(table);
        const std::int64_t content = cg == content_generations.end() ? 0 : cg->second;
        if (g && *g == it->second.generation && content == it->second.content_generation)
          return count_answer(plan, it->second.count);
      }
    }
    count_key = std::move(key);
  }

  std::optional<std::string> candidate;
  if (plan.order_by && (plan.limit || plan.limit_is_param)) {
    candidate = plan.order_by->column;
  } else if ((plan.aggregate == "min" || plan.aggregate == "max") && plan.aggregate_column) {
    candidate = plan.aggregate_column;
  }
  const std::optional<std::string> ordered_column =
      is_table ? catalog_ordered_index_column(table, candidate) : std::nullopt;

  exec::IdIndex scratch_ids;
  exec::IdIndex& ids = is_table ? id_indexes.try_emplace(table).first->second : scratch_ids;
  exec::ColIndex* cols = nullptr;
  if (!columns.empty()) cols = &col_indexes.try_emplace(table, exec::ColIndex(columns)).first->second;
  exec::OrderedColIndex* ordered = nullptr;
  if (ordered_column) {
    auto it = ordered_indexes.find(table);
    if (it == ordered_indexes.end()) {
      it = ordered_indexes.emplace(table, exec::OrderedColIndex(*ordered_column)).first;
    } else if (it->second.column() != *ordered_column) {
      it->second = exec::OrderedColIndex(*ordered_column);
    }
    ordered = &it->second;
  }

  std::optional<std::int64_t> g0;
  if ((count_key || read_model_mark) && !in_transaction) g0 = generation_of(*this, table);

  calls::SelectOutput out = calls::select(*this, plan, ids, cols, ordered);

  if (!in_transaction && (read_model_mark || count_key) && !out.rows.empty() && !out.rows[0].empty() &&
      out.rows[0][0].is_integer() && g0) {
    const auto g1 = generation_of(*this, table);
    if (g1 && *g1 == *g0) {
      const std::int64_t n = out.rows[0][0].as_integer();
      if (read_model_mark) read_models[table] = ReadModel{*g1, n};
      const std::size_t bytes = count_key ? count_cache_entry_bytes(count_key->first, count_key->second) : 0;
      if (count_key && bytes <= kCountCacheByteBudget) {
        // An entry stored again replaces itself: its old bytes are not kept.
        const std::size_t others = count_cache_bytes() - (count_cache.contains(*count_key) ? bytes : 0);
        if (count_cache.size() >= kCountCacheLimit || others + bytes > kCountCacheByteBudget) count_cache.clear();
        auto cg = content_generations.find(table);
        count_cache[*count_key] = CountEntry{*g1, cg == content_generations.end() ? 0 : cg->second, n};
      }
    }
  }
  if (read_only && !in_transaction) publication_after_read_hook(table);
  return CursorState::from_rows(std::move(out.names), std::move(out.rows));
}

CursorState Connection::run_write(const ast::Stmt& statement, const std::vector<Value>& positional,
                                  const std::optional<NamedParams>& named) {
  const bool is_insert = statement.is<ast::Stmt::Insert>();
  const std::string table = is_insert                                 ? statement.as<ast::Stmt::Insert>().table
                            : statement.is<ast::Stmt::Update>() ? statement.as<ast::Stmt::Update>().table
                                                                : statement.as<ast::Stmt::Delete>().table;
  const bool in_txn = in_transaction;
  const std::vector<std::string> columns = catalog_col_index_columns(table);

  calls::Indexes idx;
  idx.id = &id_indexes.try_emplace(table).first->second;
  if (is_insert) {
    idx.conflict = &conflict_indexes.try_emplace(table).first->second;
  } else if (auto it = conflict_indexes.find(table); it != conflict_indexes.end()) {
    idx.conflict = &it->second;
  }
  if (!columns.empty()) idx.col = &col_indexes.try_emplace(table, exec::ColIndex(columns)).first->second;
  if (auto it = ordered_indexes.find(table); it != ordered_indexes.end()) idx.ordered = &it->second;

  if (in_txn) txn_touched_meta_ = true;
  WriteResult r;
  try {
    r = calls::write(*this, statement, positional, named, in_txn, idx);
  } catch (...) {
    if (in_transaction) caches_dirty = true;
    throw;
  }
  if (r.affected >= 1) bump_content_generation(table);
  return write_cursor(r);
}

CursorState Connection::executemany(std::string_view sql, const std::vector<std::vector<Value>>& rows) {
  if (closed_) throw EngineError::programming(std::string(kClosedDatabase));
  if (rows.empty()) return CursorState::empty();
  const std::string trimmed = oxa::text::trim_white_space(sql);
  const std::string upper = oxa::text::ascii_upper(trimmed);
  // A reader's store would refuse the write as a fault of its own.
  if ((query_only || read_only) && may_write_file(upper)) throw EngineError::operational(std::string(kReadonly));

  if (upper.size() > 5 && starts_with(upper, "INSERT") && !in_transaction) {
    return error::store_call([&] {
      require_schema();
      const std::shared_ptr<const ast::Stmt> statement = parse_cached(trimmed);
      if (!statement->is<ast::Stmt::Insert>())
        throw EngineError::operational("executemany: expected an INSERT statement");
      const ast::InsertStmt& insert = statement->as<ast::Stmt::Insert>();
      const std::string& table = insert.table;
      id_indexes.erase(table);
      col_indexes.erase(table);
      ordered_indexes.erase(table);
      read_models.erase(table);
      std::erase_if(count_cache, [&](const auto& e) { return e.first.first == table; });
      calls::Indexes idx;
      idx.conflict = &conflict_indexes.try_emplace(table).first->second;
      return write_cursor(calls::insert_many(*this, insert, rows, idx));
    });
  }

  std::int64_t total = 0;
  auto run_rows = [&] {
    for (const std::vector<Value>& row : rows) {
      const CursorState s = execute_inner(trimmed, row, std::nullopt);
      if (s.rowcount >= 0) total += s.rowcount;
    }
  };
  if (read_only || (query_only && !in_transaction)) {
    // These rows can only read: no write transaction, which would stamp the
    // file at its commit, holds them.
    run_rows();
  } else if (in_transaction) {
    try {
      run_rows();
    } catch (...) {
      if (in_transaction) caches_dirty = true;
      throw;
    }
  } else {
    error::store_call([&] { store->begin_write(); });
    in_transaction = true;
    txn_touched_meta_ = false;
    try {
      run_rows();
    } catch (...) {
      // A row may have ended the transaction itself (COMMIT or ROLLBACK).
      if (in_transaction) {
        try {
          rollback_open_transaction();
        } catch (...) {
        }
      }
      throw;
    }
    if (in_transaction) {
      try {
        error::store_call([&] { store->commit(); });
      } catch (const EngineError&) {
        try {
          rollback_open_transaction();
        } catch (...) {
        }
        throw;
      }
      in_transaction = false;
      txn_touched_meta_ = false;
      if (caches_dirty) drop_six_caches();
      caches_dirty = false;
    }
  }
  CursorState s;
  s.rowcount = total;
  return s;
}

void Connection::commit() {
  if (closed_) throw EngineError::programming(std::string(kClosedDatabase));
  if (in_transaction) {
    error::store_call([&] { store->commit(); });
    in_transaction = false;
    txn_touched_meta_ = false;
  }
  if (caches_dirty) {
    drop_six_caches();
  } else {
    publication_on_commit_hook();
  }
  caches_dirty = false;
}

void Connection::rollback() {
  if (closed_) throw EngineError::programming(std::string(kClosedDatabase));
  if (in_transaction) {
    rollback_open_transaction();
    return;
  }
  caches_dirty = false;
  drop_six_caches();
}

}  // namespace oxa::engine::conn
