// The callbacks the executor hands to the store's streaming scan: each walks
// one table tree in key order, decoding only the columns it needs, and
// either gathers rows or fills an index. Failures are thrown as EngineError;
// a store failure arrives converted. Run on the calling thread, under the
// connection's mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "oxa/engine/ast.hpp"
#include "oxa/engine/error.hpp"
#include "oxa/engine/eval/row.hpp"
#include "oxa/engine/exec/indexes.hpp"
#include "oxa/store/codec.hpp"
#include "oxa/store/error.hpp"
#include "oxa/store/store.hpp"

namespace oxa::engine::exec::scan {

using oxa::store::Tree;
using oxa::store::codec::ByteView;

// What a scan callback returns to stop the walk.
struct ScanError {
  explicit ScanError(const oxa::store::error::StoreError& e) : error(error::EngineError::from_store(e)) {}
  explicit ScanError(error::EngineError e) : error(std::move(e)) {}
  error::EngineError error;
};

// The error by which a callback ends a scan early on purpose; the scan's
// caller takes it, and only it, as success.
inline constexpr std::string_view kEarlyLimitText = "__scan_early_limit__";
error::EngineError early_limit();
bool is_early_limit(const error::EngineError& e);


// The row of a record: the values padded with Null to the table's column
// count, paired with the column names (as many pairs as the shorter list),
// then ("_rowkey", key).
eval::Row decoded_row(std::vector<Value> values, std::span<const std::string> names, RowKey key);

// One row refilled from cell after cell: the shape decoded_row gives (every
// name, then "_rowkey"), the wanted columns decoded over the previous cell's
// values, so that testing a WHERE or taking a sort key costs no allocation
// per cell once the buffers have grown. A row is built only for a cell that
// is kept (complete()).
class ScanRow {
 public:
  ScanRow(std::span<const std::string> names, std::vector<bool> wanted);

  // The cell's row: the wanted columns, Null for the others and for those
  // beyond a short record. Valid until the next read.
  const eval::Row& read(RowKey key, ByteView bytes);
  const eval::Row& row() const noexcept { return row_; }
  // A copy of the row last read with the columns of `more` decoded as well
  // from the same bytes: the row decoded_row gives for the union of both
  // masks.
  eval::Row complete(ByteView bytes, const std::vector<bool>& more) const;
  // The same in place: the row last read, the columns of `more` decoded
  // into it from the same bytes. Valid until the next read; a column in
  // neither mask may then hold an earlier cell's value.
  const eval::Row& read_more(ByteView bytes, const std::vector<bool>& more);

 private:
  // The value each name's column lands in: its pair in `row`, the pair of
  // the last column so named when names repeat, as Row::from_pairs keeps.
  static std::vector<Value*> slots_of(eval::Row& row, std::span<const std::string> names);
  // `more` without the columns whose name a later column shares.
  const std::vector<bool>& own_columns(const std::vector<bool>& more, std::vector<bool>& scratch) const;

  std::span<const std::string> names_;
  std::vector<bool> wanted_;
  eval::Row row_;
  std::vector<Value*> slots_;
  void set_key();

  std::size_t rowkey_ = 0;  // the pair of "_rowkey"
  RowKey key_ = 0;          // the key of the cell last read
  std::vector<bool> last_;  // per column: no later column has its name
  bool repeats_ = false;    // some name is shared
};

// The columns among `within` whose values the WHERE can see: a column it
// names, or one named by the part after the last "." of a name it reads.
// Decoding just these gives the WHERE the same values as decoding `within`.
std::vector<bool> read_by(const ast::Expr& where, std::span<const std::string> names, const std::vector<bool>& within);

// Runs `per_record(key, bytes)` over the records of the keys (ascending)
// that the tree holds, each once, in key order, as a scan hands its cells
// over: the bytes are valid only during the call, and a failure, the
// callback's or the store's, is thrown as EngineError.
template <class F>
void for_each_record(Tree& tree, std::span<const RowKey> keys, F&& per_record) {
  std::optional<ScanError> err =
      tree.get_each_with<ScanError>(keys, [&](std::int64_t key, ByteView bytes) -> std::optional<ScanError> {
        try {
          per_record(key, bytes);
          return std::nullopt;
        } catch (const error::EngineError& e) {
          return ScanError(e);
        } catch (const oxa::store::error::StoreError& e) {
          return ScanError(e);
        }
      });
  if (err) throw std::move(err->error);
}

// Every row of the table, in key order, with the columns `wanted` decoded.
std::vector<eval::Row> collect_rows(Tree& tree, std::span<const std::string> names, const std::vector<bool>& wanted);

// The early stop of a SELECT with computed projections: once `threshold`
// rows passed the WHERE clause the scan ends.
struct EarlyStop {
  bool enabled = false;
  std::size_t threshold = 0;
};

// Rows that pass `where` (all rows without one), decoded with `first` (the
// columns WHERE and ORDER BY name), completed from `second` (the further
// columns the projections name) only for rows that passed.
std::vector<eval::Row> collect_filtered_rows(Tree& tree, std::span<const std::string> names,
                                             const std::vector<bool>& first, const std::vector<bool>& second,
                                             const ast::Expr* where, EarlyStop stop);

// The number of rows for which `where` is true.
std::int64_t count_matching(Tree& tree, std::span<const std::string> names, const std::vector<bool>& wanted,
                            const ast::Expr& where);

// Index builds. Positions are (column position, column name) pairs of the
// table's columns, as positions_of gives them.
using Positions = std::vector<std::pair<std::size_t, std::string>>;
IdMap build_id_map(Tree& tree, std::size_t id_position);
ColMap build_col_map(Tree& tree, const Positions& positions);
// `keyset_size` is the number of keyset columns; when `positions` holds
// fewer (the table lacks one), every row reads NULL there and has no key.
TextMap<RowKey> build_keyset_owners(Tree& tree, std::size_t keyset_size, const Positions& positions);
void fill_ordered(Tree& tree, std::size_t position, OrderedColIndex::Map& map);

}  // namespace oxa::engine::exec::scan
