#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "conn/statement.hpp"
#include "oxa/engine/conn/connection.hpp"
#include "oxa/engine/exec/select.hpp"
#include "oxa/engine/exec/write.hpp"
#include "oxa/engine/parser.hpp"
#include "oxa/engine/plan.hpp"
#include "oxa/store/pager.hpp"
#include "oxa/text/text.hpp"

namespace oxa::engine::conn {

using error::EngineError;

namespace {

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

// Runs `write`, a write to `table`. The executor keeps the table's indexes
// and counts in step with each row it writes, after the row is in: when it
// runs out of memory on the way, one may miss a row the file holds or hold
// one the file lost, so they go with the failure, to be built again when
// next needed.
template <class F>
decltype(auto) forgetting_table_on_oom(Connection& c, std::string_view table, F&& write) {
  try {
    return write();
  } catch (const std::bad_alloc&) {
    c.drop_table_caches(table);
    throw;
  }
}

}  // namespace

WriteGate raw_conn_gate(bool& flag, std::string_view sql, bool read_only) {
  Statement s = read_statement(sql);
  WriteGate g;
  // The adapter answers PRAGMA query_only with its own flag; the
  // connection's flag is not touched.
  if (s.pragma && s.pragma->name == kQueryOnlyPragma) {
    if (!s.assigns) {
      g.kind = WriteGate::Kind::Report;
      g.flag = flag;
    } else if (const bool on = read_pragma_arg(*s.pragma, s).flag; read_only && !on) {
      g.kind = WriteGate::Kind::ReadOnlyViolation;
    } else {
      flag = on;
      g.kind = WriteGate::Kind::Set;
    }
    return g;
  }
  const bool ends_transaction = s.kind == StatementKind::Commit || s.kind == StatementKind::Rollback;
  if ((flag || read_only) && (s.changes_file() || (read_only && ends_transaction))) {
    g.kind = WriteGate::Kind::ReadOnlyViolation;
    return g;
  }
  g.kind = WriteGate::Kind::Delegate;
  g.sql = std::move(s.text);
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

template <class F>
void Connection::in_rows_transaction(ScopeRole role, F&& rows) {
  // These rows can only read: no write transaction, which would stamp the
  // file at its commit, holds them.
  if (read_only || (query_only && !in_transaction)) {
    rows();
    return;
  }
  Follower follower(*this, role);
  TxnScope scope(*store, in_transaction, TxnScope::Join::Bare, &follower);
  rows();
  scope.commit();
}

void Connection::enter_transaction() {
  in_transaction = true;
  caches_dirty = false;
  txn_touched_meta_ = false;
}

void Connection::leave_committed(bool publish) {
  in_transaction = false;
  txn_touched_meta_ = false;
  if (caches_dirty) {
    drop_six_caches();
  } else if (publish) {
    // The transaction is durable: sharing the built indexes is no part of
    // it, and one that cannot be had for want of memory may not report the
    // commit failed. The next commit publishes them.
    try {
      publication_on_commit_hook();
    } catch (const std::bad_alloc&) {
    }
  }
  caches_dirty = false;
}

void Connection::forget_transaction() {
  in_transaction = false;
  caches_dirty = false;
  drop_six_caches();
  if (std::exchange(txn_touched_meta_, false)) reload_schema();
}

void Connection::Follower::began() {
  if (role_ == ScopeRole::Ddl) return;
  // As BEGIN outside a transaction: the publications held back go first.
  if (role_ == ScopeRole::Rows) c_.publication_drain_pending_hook();
  c_.enter_transaction();
}

void Connection::Follower::committed() {
  if (role_ == ScopeRole::Ddl) return;
  c_.leave_committed(role_ == ScopeRole::Rows);
}

void Connection::Follower::failed(Undone undone) noexcept {
  try {
    // DDL changes the catalog and the roots as it goes: they are read
    // again from the tree it left.
    if (role_ == ScopeRole::Ddl && undone != Undone::Whole) {
      c_.reload_schema();
      return;
    }
    // Rows may have ended the transaction themselves (COMMIT, ROLLBACK).
    if (!c_.in_transaction) return;
    if (undone == Undone::Nothing) {
      c_.caches_dirty = true;
    } else {
      c_.forget_transaction();
    }
  } catch (...) {
    // A failed rebuild is kept as the schema error the next statement meets.
  }
}

CursorState Connection::execute_inner(std::string_view sql, const std::vector<Value>& positional,
                                      const std::optional<NamedParams>& named) {
  if (closed_) throw EngineError::programming(std::string(kClosedDatabase));
  return error::store_call([&] { return dispatch(sql, positional, named); });
}

CursorState Connection::dispatch(std::string_view sql, const std::vector<Value>& positional,
                                 const std::optional<NamedParams>& named) {
  const Statement s = read_statement(sql);

  if (read_only) {
    store->file_pager()->revalidate_ro_snapshot_fence();
  } else if (!in_transaction) {
    publication_drain_pending_hook();
  }

  if ((read_only || query_only) && s.changes_file()) throw EngineError::operational(std::string(kReadonlyDatabase));

  switch (s.kind) {
    case StatementKind::Begin: {
      if (in_transaction) throw EngineError::operational("cannot start a transaction within a transaction");
      TxnScope scope(*store, false, TxnScope::Join::Bare);
      enter_transaction();
      scope.hand_over();
      return CursorState::empty();
    }
    case StatementKind::Commit:
      // The keyword needs a transaction; the rest is the commit call's.
      if (!in_transaction) throw EngineError::operational("cannot commit - no transaction is active");
      commit();
      return CursorState::empty();
    case StatementKind::Rollback:
      if (!in_transaction) throw EngineError::operational("cannot rollback - no transaction is active");
      rollback_open_transaction();
      return CursorState::empty();
    default:
      break;
  }

  require_schema();

  switch (s.kind) {
    case StatementKind::Vacuum:
      if (!in_transaction) meta::MetaTable::compact_ddl_history(*store);
      return CursorState::empty();
    case StatementKind::Ignored:
      return CursorState::empty();
    case StatementKind::Pragma:
      return execute_pragma(s);
    case StatementKind::CreateTable:
      run_create_table(s.text);
      return CursorState::empty();
    case StatementKind::Ddl:
      run_ddl_passthrough(s.text);
      return CursorState::empty();
    default:
      break;
  }

  const std::shared_ptr<const ast::Stmt> statement = parse_cached(s.text);
  if (statement->is<ast::Stmt::Select>()) return run_select(s.text, *statement, positional, named);
  if (statement->is<ast::Stmt::Insert>() || statement->is<ast::Stmt::Update>() ||
      statement->is<ast::Stmt::Delete>())
    return run_write(*statement, positional, named);

  const auto& ddl = statement->as<ast::Stmt::Ddl>();
  if (ddl.kind == "pragma") return CursorState::empty();
  // Every other DDL form has no handler that records it in the file, and a
  // schema change held in memory alone would vanish at the next open.
  catalog::Catalog scratch = catalog;
  scratch.apply_ddl(*statement, catalog::DdlOrigin::New);
  throw EngineError::operational("unsupported DDL statement: " + oxa::text::debug_quote(s.text));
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
        const auto g = write_generation(table);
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
        const auto g = write_generation(table);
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
  exec::Target target{*store, meta, catalog, table_roots, {}, in_transaction};
  target.indexes.id = is_table ? &id_indexes.try_emplace(table).first->second : &scratch_ids;
  if (!columns.empty()) target.indexes.col = &col_indexes.try_emplace(table, exec::ColIndex(columns)).first->second;
  if (ordered_column) {
    auto it = ordered_indexes.find(table);
    if (it == ordered_indexes.end()) {
      it = ordered_indexes.emplace(table, exec::OrderedColIndex(*ordered_column)).first;
    } else if (it->second.column() != *ordered_column) {
      it->second = exec::OrderedColIndex(*ordered_column);
    }
    target.indexes.ordered = &it->second;
  }

  std::optional<std::int64_t> g0;
  if ((count_key || read_model_mark) && !in_transaction) g0 = write_generation(table);

  exec::SelectResult out = exec::execute_select(plan, target);

  if (!in_transaction && (read_model_mark || count_key) && !out.rows.empty() && !out.rows[0].empty() &&
      out.rows[0][0].is_integer() && g0) {
    const auto g1 = write_generation(table);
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

  exec::Target target{*store, meta, catalog, table_roots, {}, in_txn};
  exec::Indexes& idx = target.indexes;
  idx.id = &id_indexes.try_emplace(table).first->second;
  if (is_insert) {
    idx.conflict = &conflict_indexes.try_emplace(table).first->second;
  } else if (auto it = conflict_indexes.find(table); it != conflict_indexes.end()) {
    idx.conflict = &it->second;
  }
  if (!columns.empty()) idx.col = &col_indexes.try_emplace(table, exec::ColIndex(columns)).first->second;
  if (auto it = ordered_indexes.find(table); it != ordered_indexes.end()) idx.ordered = &it->second;

  // Inside a transaction the statement's failure marks it (and a lost
  // transaction ends it); outside one the executor's scope is all there is.
  Follower follower(*this, ScopeRole::Statement);
  std::optional<TxnScope> scope;
  if (in_txn) {
    txn_touched_meta_ = true;
    scope.emplace(*store, true, TxnScope::Join::Bare, &follower);
  }
  // Had before the write: once the statement's changes are in, counting
  // them may not fail it.
  const auto content_generation = content_generations.try_emplace(table, 0).first;
  return forgetting_table_on_oom(*this, table, [&] {
    WriteResult r;
    if (is_insert) {
      r = exec::execute_insert(statement.as<ast::Stmt::Insert>(), target, positional, named);
    } else if (statement.is<ast::Stmt::Update>()) {
      r = exec::execute_update(statement.as<ast::Stmt::Update>(), target, positional, named);
    } else {
      r = exec::execute_delete(statement.as<ast::Stmt::Delete>(), target, positional, named);
    }
    if (scope) scope->commit();
    if (r.rows_changed >= 1) ++content_generation->second;
    return write_cursor(r);
  });
}

CursorState Connection::executemany(std::string_view sql, const std::vector<std::vector<Value>>& rows) {
  if (closed_) throw EngineError::programming(std::string(kClosedDatabase));
  if (rows.empty()) return CursorState::empty();
  const Statement s = read_statement(sql);
  // A reader's store would refuse the write as a fault of its own.
  if ((query_only || read_only) && s.changes_file()) throw EngineError::operational(std::string(kReadonlyDatabase));

  // Outside a transaction, a text led by INSERT (no space needed) runs as
  // one batch in a transaction of its own; anything else runs row by row.
  if (s.upper.starts_with("INSERT") && !in_transaction) {
    return error::store_call([&] {
      require_schema();
      const std::shared_ptr<const ast::Stmt> statement = parse_cached(s.text);
      if (!statement->is<ast::Stmt::Insert>())
        throw EngineError::operational("executemany: expected an INSERT statement");
      const ast::InsertStmt& insert = statement->as<ast::Stmt::Insert>();
      const std::string& table = insert.table;
      id_indexes.erase(table);
      col_indexes.erase(table);
      ordered_indexes.erase(table);
      read_models.erase(table);
      std::erase_if(count_cache, [&](const auto& e) { return e.first.first == table; });
      exec::Target target{*store, meta, catalog, table_roots, {}, in_transaction};
      target.indexes.conflict = &conflict_indexes.try_emplace(table).first->second;
      return forgetting_table_on_oom(*this, table,
                                     [&] { return write_cursor(exec::execute_insert_many(insert, target, rows)); });
    });
  }

  std::int64_t total = 0;
  in_rows_transaction(ScopeRole::Batch, [&] {
    for (const std::vector<Value>& row : rows) {
      const CursorState r = execute_inner(s.text, row, std::nullopt);
      if (r.rowcount >= 0) total += r.rowcount;
    }
  });
  CursorState out;
  out.rowcount = total;
  return out;
}

CursorState Connection::execute_rows(std::string_view sql, const std::vector<Params>& rows) {
  if (closed_) throw EngineError::programming(std::string(kClosedDatabase));
  const std::string trimmed = oxa::text::trim_white_space(sql);
  std::int64_t total = 0;
  in_rows_transaction(ScopeRole::Rows, [&] {
    for (const Params& row : rows) {
      const CursorState s = execute_inner(trimmed, row.positional, row.named);
      if (s.rowcount >= 0) total += s.rowcount;
    }
  });
  CursorState s;
  s.rowcount = total;
  return s;
}

void Connection::commit() {
  if (closed_) throw EngineError::programming(std::string(kClosedDatabase));
  if (in_transaction) error::store_call([&] { store->commit(); });
  leave_committed(true);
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
