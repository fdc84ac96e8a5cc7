/*
 * Finds the row that already holds a given set of column values, and keeps the conflict index in
 * step as rows are written. The owner lookups reduce the values to one key string and ask the
 * index which row has it, or walk the whole tree when there is no index to ask. Lookups that may
 * build the index do so before they read it. The two upkeep functions touch only keysets already
 * built, and every key string must be formed alike for lookups to match.
 */
#include "exec/conflict.hpp"

#include <algorithm>

#include "oxa/engine/error.hpp"
#include "oxa/engine/eval/row.hpp"
#include "oxa/engine/exec/write.hpp"
#include "oxa/store/error.hpp"

namespace oxa::engine::exec {

using error::EngineError;
using oxa::store::Tree;
using oxa::store::error::StoreError;

namespace {

}  // namespace

// For table "t" and keyset {"a", "b"} the message ends in "t.a, t.b".
EngineError integrity_unique_error(std::string_view table, std::span<const std::string> keyset) {
  std::string msg = "UNIQUE constraint failed: ";
  for (std::size_t i = 0; i < keyset.size(); ++i) {
    if (i > 0) msg += ", ";
    msg += table;
    msg += '.';
    msg += keyset[i];
  }
  return EngineError::integrity(std::move(msg));
}

std::optional<std::pair<RowKey, eval::Row>> scan_conflict(Tree& tree, std::span<const std::string> target,
                                                          const ValueMap& incoming,
                                                          std::span<const std::string> names) {
  std::vector<Value> wanted;
  wanted.reserve(target.size());
  for (const std::string& c : target) {
    auto it = incoming.find(c);
    // A target column missing from `incoming` is treated like NULL, so the scan is skipped.
    if (it == incoming.end() || it->second.is_null()) return std::nullopt;  // NULL never equals
    wanted.push_back(it->second);
  }
  for (auto& [key, bytes] : error::store_call([&] { return tree.full_scan(); })) {
    eval::Row row = decode_to_row(bytes, names);
    // Starts true, so an empty target would match the first row scanned. A NULL in the stored row
    // makes the comparison something other than True and rules the row out.
    bool all = true;
    for (std::size_t i = 0; i < target.size() && all; ++i)
      all = eval::sql_compare("=", row.get_or_null(target[i]), wanted[i]) == eval::Truth::True;
    if (all) return std::make_pair(key, std::move(row));
  }
  return std::nullopt;
}

std::optional<RowKey> existing_owner_of_ckey(Tree& tree, const ConflictIndex* index, const Keyset& keyset,
                                             std::string_view key, std::span<const std::string> names) {
  // The index is const here and is never built by this call; a caller that wants the fast path
  // builds it first.
  if (index != nullptr && index->built_for(keyset)) return index->lookup(keyset, key);
  for (auto& [k, bytes] : error::store_call([&] { return tree.full_scan(); })) {
    const std::optional<std::string> rk = row_conflict_key(keyset, decode_to_row(bytes, names));
    if (rk && *rk == key) return k;
  }
  return std::nullopt;
}

std::optional<std::pair<RowKey, eval::Row>> find_conflict_owner(Tree& tree, ConflictIndex* index,
                                                                const Keyset& target, const ValueMap& incoming,
                                                                std::span<const std::string> names) {
  if (index == nullptr) return scan_conflict(tree, target, incoming, names);
  error::store_call([&] { index->ensure_built(tree, target, names); });
  const std::optional<std::string> key = conflict_key_string(target, incoming);
  if (!key) return std::nullopt;
  const std::optional<RowKey> owner = index->lookup(target, *key);
  if (!owner) return std::nullopt;
  std::optional<oxa::store::Bytes> bytes = error::store_call([&] { return tree.get(*owner); });
  // The index named a row the tree does not hold, so the answer is taken from the tree itself.
  if (!bytes) return scan_conflict(tree, target, incoming, names);
  return std::make_pair(*owner, decode_to_row(*bytes, names));
}

Keyset conflict_target(const ast::InsertStmt& statement, const std::vector<Keyset>& unique_keysets) {
  if (!statement.conflict_columns.empty()) return statement.conflict_columns;
  // Takes the front keyset as it stands, so the order of `unique_keysets` decides which one is
  // used.
  if ((statement.or_ignore || statement.or_replace) && !unique_keysets.empty()) return unique_keysets.front();
  return {};
}

std::optional<Keyset> first_owned_keyset(Tree& tree, ConflictIndex* index, const std::vector<Keyset>& keysets,
                                         const ValueMap& values, std::optional<RowKey> self,
                                         std::span<const std::string> names, const Keyset* skip) {
  for (const Keyset& ks : keysets) {
    if (skip != nullptr && *skip == ks) continue;
    const std::optional<std::string> key = conflict_key_string(ks, values);
    if (!key) continue;  // a NULL is never a duplicate
    if (index != nullptr) error::store_call([&] { index->ensure_built(tree, ks, names); });
    const std::optional<RowKey> owner = existing_owner_of_ckey(tree, index, ks, *key, names);
    // With no `self`, as for a new row, any owner counts as another row.
    if (owner && owner != self) return ks;
  }
  return std::nullopt;
}

void conflict_index_move(ConflictIndex& index, RowKey key, const eval::Row* old_row, const eval::Row& new_row,
                         const std::vector<Keyset>& unique_keysets) {
  // Copied so that the removals and insertions below do not run while index.keysets() is being
  // iterated.
  std::vector<Keyset> built;
  for (const auto& [ks, m] : index.keysets())
    if (m.built) built.push_back(ks);
  for (const Keyset& ks : built) {
    const std::optional<std::string> before = old_row ? row_conflict_key(ks, *old_row) : std::nullopt;
    const std::optional<std::string> after = row_conflict_key(ks, new_row);
    if (before == after) continue;
    // An entry that names another row is left alone.
    if (before && index.lookup(ks, *before) == key) {
      if (std::find(unique_keysets.begin(), unique_keysets.end(), ks) == unique_keysets.end()) {
        // If rows 3 and 7 share a key mapped to 3, removing it when row 3 changes would make the
        // key look free although row 7 still holds it.
        index.clear();
        return;
      }
      index.remove(ks, *before);
    }
    if (after) index.insert(ks, *after, key);
  }
}

void conflict_index_add(ConflictIndex& index, RowKey key, std::span<const std::string> names,
                        std::span<const Value> values) {
  std::vector<std::pair<const Keyset*, std::string>> keys;
  for (const auto& [ks, m] : index.keysets()) {
    if (!m.built) continue;
    // As row_conflict_key over the row the names and values make, which
    // holds the last value of a repeated name.
    std::string out;
    bool present = true;
    for (std::size_t i = 0; i < ks.size() && present; ++i) {
      const auto at = std::find(names.rbegin(), names.rend(), ks[i]);
      // For names {a, b, a} and column a, the reverse search stops at once and gives 3 - 1 = 2.
      // When nothing is found the subtraction wraps, and the rend test on the next line discards
      // it.
      const std::size_t pos = static_cast<std::size_t>(names.rend() - at) - 1;
      present = at != names.rend() && pos < values.size();
      if (!present) break;
      if (i > 0) out.push_back('\0');
      present = append_scalar_index_tag(values[pos], out);
    }
    if (present) keys.emplace_back(&ks, std::move(out));
  }
  // Inserted only after the loop over keysets() ends; the saved pointers must stay valid through
  // these inserts.
  for (auto& [ks, k] : keys) index.insert(*ks, std::move(k), key);
}

}  // namespace oxa::engine::exec
