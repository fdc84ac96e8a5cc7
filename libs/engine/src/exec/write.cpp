// What the three writes share (write_shared.hpp), the row helpers of
// write.hpp, and the row rewrite of ALTER TABLE ... DROP COLUMN.
#include "oxa/engine/exec/write.hpp"

#include <algorithm>
#include <unordered_map>

#include "exec/scan.hpp"
#include "exec/select.hpp"
#include "exec/write_shared.hpp"
#include "oxa/engine/error.hpp"
#include "oxa/store/error.hpp"

namespace oxa::engine::exec {

using error::EngineError;

// The result refers into the catalog's own storage, so it lasts only while the catalog does.
// RowStatement keeps it as cols for the whole statement.
const std::vector<ColumnMeta>& table_columns(const catalog::Catalog& catalog, const std::string& table) {
  for (const auto& [name, columns] : catalog.tables)
    if (name == table) return columns;
  throw EngineError::operational("catalog: unknown table " + oxa::text::debug_quote(table));
}

std::uint32_t table_root(const meta::TableRoots& roots, const std::string& table, std::string_view verb) {
  auto it = roots.find(table);
  if (it == roots.end()) throw EngineError::operational(std::string(verb) + ": unknown table " + oxa::text::debug_quote(table));
  return it->second;
}

// An index object already held by the caller settles the question at once. Otherwise the catalog's
// list decides: a column whose flag says all partial does not count, except embedding_pending,
// which counts either way.
bool has_col_index_columns(const catalog::Catalog& catalog, std::string_view table, const Indexes& indexes) {
  if (indexes.col != nullptr) return true;
  for (const auto& [column, all_partial] : catalog.indexed_columns(table))
    if (!all_partial || column == "embedding_pending") return true;
  return false;
}

bool has_vec_label_column(std::span<const ColumnMeta> cols) {
  for (const ColumnMeta& c : cols)
    if (is_vec_label(c.name)) return true;
  return false;
}

void resolve_expr(ast::Expr& e, const ColumnResolver& resolver, Pseudo& pseudo) {
  ast::walk(
      e,
      [&](ast::Expr::Column& c) {
        const std::string_view r = resolver.resolve(c.name);
        // resolve comes first, so a name that gets here without a declared position is a pseudo
        // column: rowid, or else _rowkey. A column with a position sets neither flag. The position
        // is looked up under the written name, before c.name is replaced.
        if (!resolver.position(c.name)) (r == "rowid" ? pseudo.rowid : pseudo.rowkey) = true;
        c.name = std::string(r);
      },
      [&](ast::Expr::Excluded& x) {
        // An excluded reference must name a column with a position. The pseudo columns have none
        // here, so excluded.rowid fails unless the resolver knows a declared column for it.
        if (!resolver.position(x.column)) throw EngineError::operational("no such column: " + x.column);
        x.column = std::string(resolver.resolve(x.column));
      });
}

void raise_label_mark(Store& store, meta::MetaTable& meta, const std::string& table, std::optional<std::int64_t> label) {
  // A missing label, zero or a negative one leaves the mark as it was.
  if (label && *label > 0) meta.set_vec_label_hwm(store, table, *label, /*own_txn=*/false);
}

// Builds one row with every column NULL and notes where its pairs sit, so that read and take can
// later overwrite values in place. The steps are ordered: pairs are added first, positions are
// looked up next, and pointers to the values are taken last.
WhereProbe::WhereProbe(std::span<const std::string> names, std::span<const ast::Expr* const> reads,
                       const Pseudo& pseudo) {
  row_ = row_of(names, {});
  // The 0 key and the false are fillers that only create the pseudo pairs. set_pseudo writes the
  // real key or label for each record, using the positions noted below.
  add_pseudo(row_, pseudo, 0, false);
  if (pseudo.rowkey) rowkey_ = row_.position("_rowkey");
  if (pseudo.rowid) {
    rowid_ = row_.position("rowid");
    label_ = label_pair(row_);
  }
  const std::vector<bool> every(names.size(), true);
  std::vector<bool> read(names.size(), false);
  for (const ast::Expr* e : reads) {
    // Each expression gives its own mask of columns, and the masks are joined: a WHERE reading a
    // and a right side reading c mark both.
    const std::vector<bool> mask = scan::read_by(*e, names, every);
    for (std::size_t i = 0; i < names.size(); ++i) read[i] = read[i] || mask[i];
  }
  // Columns sharing a name share its pair, which holds the last one's
  // value, as in decode_to_row: only that one is filled.
  std::unordered_map<std::string_view, std::size_t> last;
  // With names a, b, a the map holds a=2 and b=1. A read of a then sets read_[2] and leaves
  // read_[0] false, so the earlier value is not written over the later one.
  for (std::size_t i = 0; i < names.size(); ++i) last[names[i]] = i;
  read_.assign(names.size(), false);
  for (std::size_t i = 0; i < names.size(); ++i)
    if (read[i]) read_[last[names[i]]] = true;
  // rowid takes its value from the label pair, so that column must be decoded even when no
  // expression names it.
  if (label_) read_[last[row_.pairs()[*label_].first]] = true;
  slots_.reserve(names.size());
  // These point into row_, so no pair may be added after this. They are also why the class cannot
  // be copied: a copy's slots would still point into the first object's row.
  for (const std::string& n : names) slots_.push_back(&row_.value_at(*row_.position(n)));
}

// ------------------------------------------------------------------ rows

eval::Row decode_to_row(oxa::store::codec::ByteView record, std::span<const std::string> names) {
  // The lengths may differ: row_of gives NULL to names past a short record's end and ignores
  // values beyond the last name.
  std::vector<Value> values = rowcodec::decode_row(record);
  return row_of(names, values);
}

// Only positions present in both lists are checked, so a column with no value in a short list
// passes. The first failing column in declared order is the one reported.
void enforce_not_null(std::span<const ColumnMeta> columns, std::span<const Value> values, std::string_view table) {
  for (std::size_t i = 0; i < columns.size() && i < values.size(); ++i)
    if (!columns[i].nullable && values[i].is_null())
      throw EngineError::operational("NOT NULL constraint failed: " + std::string(table) + "." + columns[i].name);
}

// ------------------------------------------------------------------ UPDATE and DELETE

RowStatement::RowStatement(const std::string& table_name, std::string_view verb, const Target& target,
                           const std::vector<Value>& positional, const NamedParams& named)
    : table(table_name),
      tree(target.store.tree(table_root(target.roots, table_name, verb))),
      cols(table_columns(target.catalog, table_name)),
      resolver(cols),
      binder(make_binder(positional, named)),
      has_vec_label(has_vec_label_column(cols)) {
  names.reserve(cols.size());
  for (const ColumnMeta& c : cols) names.push_back(c.name);
}

void RowStatement::bind_where(const std::optional<ast::Expr>& where_clause) {
  if (where_clause) {
    where = binder.bind(*where_clause);
    resolve_expr(*where, resolver, pseudo);
  }
  // Outside the branch, so parameters left over are refused without a WHERE too. UPDATE's right
  // sides must be bound before this, or their parameters would count as surplus.
  binder.check_no_surplus();
}

namespace {

// `id = 'text'` or `id IN ('a', ...)` over the declared column id.
std::optional<std::vector<std::string>> id_texts(const ast::Expr& where) {
  if (std::optional<std::string> id = extract_id_eq(where)) return std::vector{std::move(*id)};
  return extract_id_in(where);
}

// The rows of `keys` (ascending, distinct) that pass the filter; none when
// the tree no longer holds every key, so the index that named them is stale.
std::optional<std::vector<Candidate>> fetch_candidates(Tree& tree, const std::vector<RowKey>& keys,
                                                       const RowFilter& filter, std::span<const std::string> names) {
  std::vector<oxa::store::Pair> got = error::store_call([&] { return tree.get_many(keys); });
  // Counted before the filter runs: a row that fails the WHERE is an ordinary miss, while three
  // keys that bring back two pairs mean the index is out of date.
  if (got.size() != keys.size()) return std::nullopt;
  std::vector<Candidate> out;
  out.reserve(got.size());
  for (auto& [key, bytes] : got)
    if (auto row = filter.keep(key, bytes, names)) out.push_back({key, std::move(*row)});
  return out;
}

// Every row key the column index posts for the WHERE's equality or IN
// probes (see probe_keys); none when the WHERE has no such shape or a probe
// stands for values that cannot all be listed.
std::optional<std::vector<RowKey>> col_index_keys(Tree& tree, const ast::Expr& where, ColIndex& index,
                                                  std::span<const std::string> names) {
  const std::optional<std::vector<Probe>> probes = indexed_in_columns(where, index);
  if (!probes) return std::nullopt;
  for (const Probe& p : *probes) {
    // rowid and _rowkey read the row key, which no posting holds.
    if (std::find(names.begin(), names.end(), p.column) == names.end()) return std::nullopt;
    if (!equal_stored_values(p.value)) return std::nullopt;
  }
  // Built only once every probe has proved usable, so a WHERE this index cannot answer does not
  // cost a build.
  error::store_call([&] { index.ensure_built(tree, names); });
  return probe_keys(index, *probes);
}

}  // namespace

std::vector<Candidate> scan_candidates(Tree& tree, const RowFilter& filter, std::span<const std::string> names) {
  std::vector<Candidate> out;
  for (auto& [key, bytes] : error::store_call([&] { return tree.full_scan(); }))
    if (auto row = filter.keep(key, bytes, names)) out.push_back({key, std::move(*row)});
  return out;
}

// Tries the id index, then the column index. One that names missing rows is invalidated and
// control moves on, so a stale id index can still be followed by a column index answer.
std::optional<Selection> index_candidates(RowStatement& s, const RowFilter& filter, IdIndex* id_index,
                                          ColIndex* col_index) {
  Selection sel;
  if (id_index != nullptr && s.where) {
    if (std::optional<std::vector<std::string>> ids = id_texts(*s.where)) {
      error::store_call([&] { id_index->ensure_built(s.tree, s.names); });
      // An id that is not Text could match the WHERE without being found under the text looked up.
      // The index is then passed over but stays built.
      if (!id_index->has_non_text()) {
        std::vector<RowKey> keys;
        for (const std::string& t : *ids)
          for (RowKey k : id_index->rows(t)) keys.push_back(k);
        // id IN ('a', 'a') collects the same keys twice, and fetch_candidates needs them ascending
        // and distinct for its count to hold.
        sort_unique(keys);
        // An engaged result with no rows is still an answer: an id found nowhere yields an empty
        // selection and does not lead to a scan.
        if (auto rows = fetch_candidates(s.tree, keys, filter, s.names)) {
          sel.rows = std::move(*rows);
          sel.through_id_index = true;
          return sel;
        }
        id_index->invalidate();
      }
    }
  }
  if (col_index != nullptr && s.where) {
    if (std::optional<std::vector<RowKey>> keys = col_index_keys(s.tree, *s.where, *col_index, s.names)) {
      if (auto rows = fetch_candidates(s.tree, *keys, filter, s.names)) {
        sel.rows = std::move(*rows);
        return sel;
      }
      col_index->invalidate();
    }
  }
  return std::nullopt;
}

Selection select_candidates(RowStatement& s, const RowFilter& filter, IdIndex* id_index, ColIndex* col_index,
                            const std::function<std::vector<Candidate>()>& scan) {
  if (std::optional<Selection> sel = index_candidates(s, filter, id_index, col_index)) return std::move(*sel);
  Selection sel;
  // Reached only when no index answered, so through_id_index keeps its false.
  sel.rows = scan ? scan() : scan_candidates(s.tree, filter, s.names);
  return sel;
}

// ------------------------------------------------------------------ DROP COLUMN

std::int64_t rewrite_rows_drop_column(Store& store, std::uint32_t root, std::size_t position) {
  Tree tree = store.tree(root);
  std::int64_t n = 0;
  oxa::store::Bytes record;
  for (auto& [key, bytes] : error::store_call([&] { return tree.full_scan(); })) {
    std::vector<Value> values = rowcodec::decode_row(bytes);
    // A record too short to hold this column has nothing to remove. It is left as stored and not
    // counted in the result.
    if (position >= values.size()) continue;
    // Later values move down one place: dropping position 1 from (7, 8, 9) stores (7, 9), matching
    // a column list without that entry.
    values.erase(values.begin() + static_cast<std::ptrdiff_t>(position));
    // One buffer serves every record, so it must be emptied before the next is encoded.
    record.clear();
    oxa::store::codec::encode_record_into(values, record);
    error::store_call([&] { tree.insert(key, record); });
    ++n;
  }
  return n;
}

}  // namespace oxa::engine::exec
