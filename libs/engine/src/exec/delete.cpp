// DELETE: the rows the WHERE selects removed (every row at once when there
// is no WHERE), and the indexes given kept current.
#include <utility>

#include "exec/scan.hpp"
#include "exec/write_shared.hpp"
#include "oxa/engine/error.hpp"
#include "oxa/store/error.hpp"

namespace oxa::engine::exec {

using error::EngineError;
using oxa::store::error::StoreError;

namespace {

std::optional<std::string> text_id(const eval::Row& row) {
  const Value* v = row.get("id");
  if (v != nullptr && v->is_text()) return v->as_text();
  return std::nullopt;
}

// The rows DELETE's scan removes: those scan_candidates selects, the WHERE
// tested over one reused row (WhereProbe). A row is made only for a cell
// that goes, and holds just the columns named in `kept` (what the index
// upkeep reads), each with the value decode_to_row gives it.
std::vector<Candidate> scan_doomed(Tree& tree, const ast::Expr& where, const Pseudo& pseudo,
                                   std::span<const std::string> names, std::span<const std::string> kept) {
  const ast::Expr* const reads[] = {&where};
  WhereProbe probe(names, reads, pseudo);
  std::vector<std::pair<std::string, std::size_t>> keep_at;  // name, its last column
  std::vector<bool> keep_mask(names.size(), false);
  for (const std::string& k : kept) {
    for (std::size_t i = names.size(); i-- > 0;) {
      if (names[i] != k) continue;
      if (!keep_mask[i]) {
        keep_mask[i] = true;
        keep_at.emplace_back(k, i);
      }
      break;
    }
  }
  std::vector<Candidate> out;
  std::optional<scan::ScanError> err =
      tree.scan_cells_with<scan::ScanError>([&](RowKey key, oxa::store::codec::ByteView bytes) -> std::optional<scan::ScanError> {
        try {
          if (eval::eval_predicate(where, probe.read(key, bytes)) != eval::Truth::True) return std::nullopt;
          std::vector<Value> values = rowcodec::decode_row_columns(bytes, keep_mask);
          eval::Row row;
          row.reserve(keep_at.size());
          for (const auto& [name, i] : keep_at) row.set(name, i < values.size() ? std::move(values[i]) : Value());
          out.push_back({key, std::move(row)});
          return std::nullopt;
        } catch (const EngineError& e) {
          return scan::ScanError(e);
        } catch (const StoreError& e) {
          return scan::ScanError(e);
        }
      });
  if (err) throw std::move(err->error);
  return out;
}

// DELETE without a WHERE: the table's tree is emptied in one pass instead of
// row by row, and the indexes are left as removing every row leaves them.
WriteResult delete_every_row(Tree& tree, const Target& target, const std::string& table) {
  const Indexes& ix = target.indexes;
  // An empty table (a root leaf without cells; no other leaf is ever left
  // empty) changes nothing and begins no transaction.
  if (!error::store_call([&] { return tree.max_key(); })) return {};
  StatementScope scope(target.store, target.meta, table, target.in_transaction);
  const std::uint64_t removed = error::store_call([&] { return tree.clear(); });
  if (has_col_index_columns(target.catalog, table, ix)) target.meta.bump_col_generation(target.store, table);
  scope.commit();
  if (ix.id) ix.id->assign(std::make_shared<IdMap>(), ix.id->built());
  if (ix.ordered && ix.ordered->built()) ix.ordered->assign({}, true);
  if (ix.col && ix.col->built()) ix.col->assign(std::make_shared<ColMap>(), true);
  if (ix.conflict) ix.conflict->clear();
  return {std::nullopt, static_cast<std::int64_t>(removed)};
}

}  // namespace

WriteResult execute_delete(const ast::DeleteStmt& statement, const Target& target,
                           const std::vector<Value>& positional, const NamedParams& named) {
  Store& store = target.store;
  meta::MetaTable& meta = target.meta;
  const Indexes& ix = target.indexes;
  RowStatement s(statement.table, "delete", target, positional, named);
  s.bind_where(statement.where_clause);
  if (!s.where) return delete_every_row(s.tree, target, s.table);

  const RowFilter filter(s);
  // What the index upkeep below reads of a deleted row.
  std::vector<std::string> kept;
  if (ix.id) kept.emplace_back("id");
  if (ix.ordered) kept.push_back(ix.ordered->column());
  if (ix.col) kept.insert(kept.end(), ix.col->columns().begin(), ix.col->columns().end());
  const Selection sel = select_candidates(s, filter, ix.id, ix.col, [&] {
    return scan_doomed(s.tree, *s.where, s.pseudo, s.names, kept);
  });
  const std::vector<Candidate>& doomed = sel.rows;
  if (doomed.empty()) return {};

  StatementScope scope(store, meta, s.table, target.in_transaction);
  {
    std::vector<RowKey> keys;
    keys.reserve(doomed.size());
    for (const Candidate& c : doomed) keys.push_back(c.key);
    error::store_call([&] { s.tree.erase_many(keys); });
  }
  if (has_col_index_columns(target.catalog, s.table, ix)) meta.bump_col_generation(store, s.table);
  scope.commit();

  for (const Candidate& c : doomed)
    if (ix.id)
      if (std::optional<std::string> id = text_id(c.row)) ix.id->remove(*id, c.key);
  if (ix.ordered && ix.ordered->built()) {
    std::vector<std::pair<RowKey, const eval::Row*>> gone;
    gone.reserve(doomed.size());
    for (const Candidate& c : doomed) gone.emplace_back(c.key, &c.row);
    ix.ordered->remove_rows(gone);
  }
  if (ix.col && ix.col->built()) {
    std::vector<ColIndex::RowChange> changes;
    changes.reserve(doomed.size());
    for (const Candidate& c : doomed) changes.push_back({c.key, &c.row, nullptr});
    ix.col->apply(changes);
  }
  if (ix.conflict) ix.conflict->clear();
  return {std::nullopt, static_cast<std::int64_t>(doomed.size())};
}

}  // namespace oxa::engine::exec
