// Who already owns a keyset value: the owner lookup of ON CONFLICT / OR
// IGNORE / OR REPLACE and the UNIQUE checks of the writes. Private to the
// write executor; runs on the connection's thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "oxa/engine/ast.hpp"
#include "oxa/engine/catalog.hpp"
#include "oxa/engine/eval/row.hpp"
#include "oxa/engine/exec/indexes.hpp"
#include "oxa/store/store.hpp"

namespace oxa::engine::exec {

using Keyset = std::vector<std::string>;
using ValueMap = std::unordered_map<std::string, Value>;

// The first row in key order whose target columns all compare equal ("=")
// with `incoming`; NULL on either side never matches.
std::optional<std::pair<RowKey, eval::Row>> scan_conflict(oxa::store::Tree& tree, std::span<const std::string> target,
                                                          const ValueMap& incoming,
                                                          std::span<const std::string> names);

// The row holding conflict key `key` for `keyset`: through the conflict
// index when it is built for the keyset, else by a scan comparing keys.
std::optional<RowKey> existing_owner_of_ckey(oxa::store::Tree& tree, const ConflictIndex* index, const Keyset& keyset,
                                             std::string_view key, std::span<const std::string> names);

// The owner of the target keyset's value for a conflict clause: the
// conflict index when given (built first), else scan_conflict.
std::optional<std::pair<RowKey, eval::Row>> find_conflict_owner(oxa::store::Tree& tree, ConflictIndex* index,
                                                                const Keyset& target, const ValueMap& incoming,
                                                                std::span<const std::string> names);

// The keyset a conflict clause refers to: the written ON CONFLICT columns
// (already resolved), else for OR IGNORE / OR REPLACE the primary key or the
// first UNIQUE keyset; empty when there is none.
Keyset conflict_target(const ast::InsertStmt& statement, const std::vector<Keyset>& unique_keysets);

// The first UNIQUE keyset (in catalog order) whose key in `values` another
// row than `self` owns; the conflict index, when given, is built for each
// keyset tested. Keysets in `skip` are not tested.
std::optional<Keyset> first_owned_keyset(oxa::store::Tree& tree, ConflictIndex* index,
                                         const std::vector<Keyset>& keysets, const ValueMap& values,
                                         std::optional<RowKey> self, std::span<const std::string> names,
                                         const Keyset* skip = nullptr);

// Brings every built keyset of the conflict index in line with the row
// under `key` changing from `old_row` (none for a new row) to `new_row`.
// A keyset outside `unique_keysets` may map a key shared by several rows:
// when such a key moves away from this row, the index is emptied instead.
void conflict_index_move(ConflictIndex& index, RowKey key, const eval::Row* old_row, const eval::Row& new_row,
                         const std::vector<Keyset>& unique_keysets);

// conflict_index_move for a new row, given as its values in the order of the
// table's column names `names`: each built keyset learns the row's key.
void conflict_index_add(ConflictIndex& index, RowKey key, std::span<const std::string> names,
                        std::span<const Value> values);

}  // namespace oxa::engine::exec
