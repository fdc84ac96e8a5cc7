// A database file opened the way a connection opens it, and a statement
// runner for the write executor tests: SQL text in, (result or error) out.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "oxa/engine/catalog.hpp"
#include "oxa/engine/error.hpp"
#include "oxa/engine/exec/indexes.hpp"
#include "oxa/engine/exec/write.hpp"
#include "oxa/engine/meta.hpp"
#include "oxa/engine/parser.hpp"
#include "oxa/engine/rowcodec.hpp"
#include "oxa/store/store.hpp"
#include "engine_fixture.hpp"

namespace writetest {

namespace fs = std::filesystem;
using oxa::engine::error::EngineError;
using WriteIndexes = oxa::engine::exec::Indexes;
using oxa::engine::exec::WriteResult;
using oxa::store::codec::Value;

class TempDir : public enginetest::ScratchDir {
 public:
  TempDir() : ScratchDir("oxa_write_") {}
};

// Holds either a result or an error, as attempt() fills it. text() reads the result whenever there
// is no error, so a default-made Outcome must not be asked for its text. An update of 3000 rows
// gives "ok 3000", which lets two runs be compared as strings.
struct Outcome {
  std::optional<WriteResult> result;
  std::optional<EngineError> error;
  std::string text() const { return error ? error->text() : "ok " + std::to_string(result->rows_changed); }
};

// The meta table, catalog and roots are an in-memory picture of what the store holds, so whatever
// replaces or undoes the store's contents has to refresh them too, as open() and rollback() do.
struct Db {
  std::string path;
  std::unique_ptr<oxa::store::Store> store;
  oxa::engine::meta::MetaTable meta;
  oxa::engine::catalog::Catalog catalog;
  oxa::engine::meta::TableRoots roots;

  explicit Db(std::string p) : path(std::move(p)) { open(); }
  void open() {
    store = oxa::store::Store::open(path);
    meta = oxa::engine::meta::MetaTable::open(*store);
    // Emptied before the replay, so that after a reopen no table or root from the earlier opening
    // is left among the replayed ones.
    catalog = {};
    roots = {};
    meta.replay(*store, catalog, roots);
  }
  void reopen() {
    // The old store goes first: open() alone would build the new one on the same path while the
    // old one still existed, since assignment frees it only afterwards.
    store.reset();
    open();
  }
  void create(const std::string& sql) { meta.create_table_scoped(*store, catalog, roots, sql, in_txn()); }
  bool in_txn() { return store->pager().in_transaction(); }
  void begin() { store->begin_write(); }
  void commit() { store->commit(); }
  void rollback() {
    // Comes after the store's rollback, so the reload sees the restored pages. Indexes handed to
    // exec() are not kept here, and a test that reuses them across a rollback has to invalidate
    // them itself.
    store->rollback();
    meta.reload_after_rollback(*store, catalog, roots);
  }

  WriteResult exec(const std::string& sql, const std::vector<Value>& params = {}, WriteIndexes ix = {}) {
    namespace x = oxa::engine::exec;
    const oxa::engine::ast::Stmt st = oxa::engine::parser::parse(sql);
    // Whether a transaction is open is read here, before the statement runs, so it tells of the
    // caller's transaction and not of one the statement begins.
    const x::Target target{*store, meta, catalog, roots, ix, in_txn()};
    if (auto* i = std::get_if<oxa::engine::ast::InsertStmt>(&st.node))
      return x::execute_insert(*i, target, params, std::nullopt);
    if (auto* u = std::get_if<oxa::engine::ast::UpdateStmt>(&st.node))
      return x::execute_update(*u, target, params, std::nullopt);
    if (auto* d = std::get_if<oxa::engine::ast::DeleteStmt>(&st.node))
      return x::execute_delete(*d, target, params, std::nullopt);
    // Not an EngineError, so attempt() lets it through: a wrong kind of statement in a test shows
    // up as an exception and not as an expected failure.
    throw std::runtime_error("not a write: " + sql);
  }
  WriteResult many(const std::string& sql, const std::vector<std::vector<Value>>& rows, WriteIndexes ix = {}) {
    const oxa::engine::ast::Stmt st = oxa::engine::parser::parse(sql);
    // std::get throws std::bad_variant_access for anything but an INSERT.
    return oxa::engine::exec::execute_insert_many(std::get<oxa::engine::ast::InsertStmt>(st.node),
                                                  {*store, meta, catalog, roots, ix}, rows);
  }
  // Turns only an EngineError into an outcome; an exception of another type escapes to the test.
  // When f throws, the assignment to the result never happens, so the result stays empty beside
  // the error.
  template <class F>
  Outcome attempt(F&& f) {
    Outcome o;
    try {
      o.result = f();
    } catch (const EngineError& e) {
      o.error = e;
    }
    return o;
  }
  Outcome run(const std::string& sql, const std::vector<Value>& params = {}, WriteIndexes ix = {}) {
    return attempt([&] { return exec(sql, params, ix); });
  }
  std::vector<std::string> names(const std::string& table) const {
    std::vector<std::string> out;
    for (const auto& c : catalog.get(table)) out.push_back(c.name);
    return out;
  }
  // The root is looked up at each call, and at() throws for a table that is not in the roots.
  oxa::store::Tree tree(const std::string& table) { return store->tree(roots.at(table)); }
  // (row key, stored values) in key order.
  std::vector<std::pair<std::int64_t, std::vector<Value>>> rows(const std::string& table) {
    std::vector<std::pair<std::int64_t, std::vector<Value>>> out;
    // Decoding gets the bytes alone, without the column names, so a row has as many values as its
    // record stores, which can differ from the declared columns.
    for (auto& [k, b] : tree(table).full_scan()) out.emplace_back(k, oxa::engine::rowcodec::decode_row(b));
    return out;
  }
};

// The in-memory indexes a connection may hold for one table, to hand to the
// executor and to check against the table afterwards.
struct TableIndexes {
  oxa::engine::exec::IdIndex id;
  oxa::engine::exec::ConflictIndex conflict;
  oxa::engine::exec::ColIndex col;
  oxa::engine::exec::OrderedColIndex ordered;

  TableIndexes(std::vector<std::string> col_columns, std::string ordered_column)
      : col(std::move(col_columns)), ordered(std::move(ordered_column)) {}
  // Points into this object, so it must stay in place and outlive every statement given these
  // pointers.
  WriteIndexes all() { return {&id, &conflict, &col, &ordered}; }

  // Every built one equals a fresh build from the table's tree. A conflict
  // index over one of the `shared` keysets (columns no UNIQUE constraint
  // covers, so several rows may hold one key) names one of the rows holding
  // a key, not necessarily the one a build names: it must hold the build's
  // keys, each naming a row that holds it.
  void expect_current(Db& db, const std::string& table, const std::vector<std::vector<std::string>>& shared) const {
    namespace x = oxa::engine::exec;
    auto tree = db.tree(table);
    const auto names = db.names(table);
    // An index that was never built, or was dropped by a statement, is skipped; a test that needs
    // it built must check that separately.
    if (id.built()) {
      x::IdIndex fresh;
      fresh.ensure_built(tree, names);
      EXPECT_EQ(id.has_non_text(), fresh.has_non_text());
      EXPECT_EQ(id.map().ids.size(), fresh.map().ids.size());
      // Going through the fresh ids finds rows the kept index lost; the loop over its own ids
      // below finds entries it should have dropped.
      for (const auto& [text, rows] : fresh.map().ids) {
        EXPECT_EQ(id.rows(text), fresh.rows(text)) << "id " << text;
        EXPECT_TRUE(id.lookup(text).has_value()) << "id " << text;
      }
      for (const auto& [text, rows] : id.map().ids) EXPECT_EQ(id.rows(text), fresh.rows(text)) << "id " << text;
    }
    if (col.built()) {
      x::ColIndex fresh(col.columns());
      fresh.ensure_built(tree, names);
      EXPECT_EQ(col.map(), fresh.map());
    }
    if (ordered.built()) {
      x::OrderedColIndex fresh(ordered.column());
      fresh.ensure_built(tree, names);
      EXPECT_EQ(ordered.map(), fresh.map());
    }
    for (const auto& [ks, m] : conflict.keysets()) {
      if (!m.built) continue;
      x::ConflictIndex fresh;
      fresh.ensure_built(tree, ks, names);
      const auto& want = fresh.keysets().at(ks).owners;
      // With a UNIQUE constraint a key has one possible owner, so the maps must match exactly,
      // rows included.
      if (std::find(shared.begin(), shared.end(), ks) == shared.end()) {
        EXPECT_EQ(m.owners, want) << "keyset " << ks[0];
        continue;
      }
      // Equal sizes, with each key found in the fresh build, prove the same set of keys. If rows 3
      // and 8 both hold a key, the index may name 8 where the build names 3: the row's own key is
      // recomputed below instead of comparing owners.
      EXPECT_EQ(m.owners.size(), want.size()) << "keyset " << ks[0];
      for (const auto& [key, row] : m.owners) {
        EXPECT_TRUE(want.contains(key)) << key;
        const auto bytes = tree.get(row);
        // Must stop here and not merely record a failure, as the next line dereferences the bytes.
        ASSERT_TRUE(bytes) << row;
        EXPECT_EQ(x::row_conflict_key(ks, x::decode_to_row(*bytes, names)), key);
      }
    }
  }
};

// "n", "i:5", "r:2.5", "t:x", "b:..": a value's class and payload.
inline std::string show(const Value& v) {
  switch (v.tag()) {
    case Value::Tag::Null: return "n";
    case Value::Tag::Integer: return "i:" + std::to_string(v.as_integer());
    case Value::Tag::Real: {
      char buf[40];
      // 17 significant digits tell any two different finite doubles apart: 2.5 prints as r:2.5,
      // but 0.1 as r:0.10000000000000001. The longest such text is 26 characters, well within the
      // buffer.
      std::snprintf(buf, sizeof buf, "r:%.17g", v.as_real());
      return buf;
    }
    case Value::Tag::Text: return "t:" + v.as_text();
    case Value::Tag::Blob: return "b:" + std::string(v.as_blob().begin(), v.as_blob().end());
  }
  return "?";
}

inline std::string show_row(const std::vector<Value>& vals) {
  std::string s;
  // An empty string marks the first value, which works because show() returns at least one
  // character even for NULL: a NULL and the integer 5 give "n|i:5".
  for (const Value& v : vals) s += (s.empty() ? "" : "|") + show(v);
  return s;
}

}  // namespace writetest
