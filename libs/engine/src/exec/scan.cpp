#include "exec/scan.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "exec/lists.hpp"
#include "exec/select.hpp"
#include "oxa/engine/eval/expr.hpp"
#include "oxa/engine/rowcodec.hpp"
#include "oxa/store/error.hpp"

namespace oxa::engine::exec::scan {

using error::EngineError;

namespace {

// Runs the scan and throws its error, if any.
template <class F>
void run(Tree& tree, F&& per_cell) {
  std::optional<ScanError> err = tree.scan_cells_with<ScanError>(
      [&](std::int64_t key, ByteView value) -> std::optional<ScanError> {
        try {
          return per_cell(key, value);
        } catch (const EngineError& e) {
          return ScanError(e);
        } catch (const oxa::store::error::StoreError& e) {
          return ScanError(e);
        }
      });
  if (err) throw std::move(err->error);
}

// A mask wanting only the given positions.
std::vector<bool> mask_of(const Positions& positions) {
  std::vector<bool> wanted;
  for (const auto& [pos, name] : positions) {
    if (wanted.size() <= pos) wanted.resize(pos + 1, false);
    wanted[pos] = true;
  }
  return wanted;
}

const Value& at_or_null(const std::vector<Value>& values, std::size_t pos) {
  static const Value null;
  return pos < values.size() ? values[pos] : null;
}

}  // namespace

std::vector<bool> read_by(const ast::Expr& where, std::span<const std::string> names, const std::vector<bool>& within) {
  std::unordered_set<std::string> read;
  collect_expr_columns(where, read);
  std::vector<bool> mask = decoding_mask(names, read);
  for (std::size_t i = 0; i < mask.size(); ++i)
    mask[i] = i < within.size() && within[i] && (mask[i] || read.count(names[i]) != 0);
  return mask;
}

EngineError early_limit() { return EngineError::operational(std::string(kEarlyLimitText)); }

bool is_early_limit(const EngineError& e) { return e.text() == kEarlyLimitText; }

eval::Row decoded_row(std::vector<Value> values, std::span<const std::string> names, RowKey key) {
  if (values.size() < names.size()) values.resize(names.size());
  std::vector<std::pair<std::string, Value>> pairs = record_pairs(names, std::move(values));
  pairs.emplace_back("_rowkey", Value::integer(key));
  return eval::Row::from_pairs(std::move(pairs));
}

ScanRow::ScanRow(std::span<const std::string> names, std::vector<bool> wanted)
    : names_(names), wanted_(std::move(wanted)) {
  // Every wanted position needs a slot.
  wanted_.resize(names.size(), false);
  // Of columns sharing a name, decoded_row keeps the last one's value: only
  // that one is read into the shared pair.
  last_.assign(names.size(), true);
  std::unordered_set<std::string_view> later;
  for (std::size_t i = names.size(); i-- > 0;) {
    if (later.insert(names[i]).second) continue;
    last_[i] = false;
    repeats_ = true;
  }
  for (std::size_t i = 0; i < names.size(); ++i)
    if (!last_[i]) wanted_[i] = false;
  std::vector<eval::Row::Pair> pairs;
  pairs.reserve(names.size() + 1);
  for (const std::string& n : names) pairs.emplace_back(n, Value());
  pairs.emplace_back("_rowkey", Value());
  row_ = eval::Row::from_pairs(std::move(pairs));
  slots_ = slots_of(row_, names);
  rowkey_ = *row_.position("_rowkey");
}

std::vector<Value*> ScanRow::slots_of(eval::Row& row, std::span<const std::string> names) {
  std::vector<Value*> slots;
  slots.reserve(names.size());
  for (const std::string& n : names) slots.push_back(&row.value_at(*row.position(n)));
  return slots;
}

const eval::Row& ScanRow::read(RowKey key, ByteView bytes) {
  const std::size_t stored = rowcodec::decode_row_columns_into(bytes, wanted_, slots_);
  // A column the record does not reach reads Null, after every stored one,
  // as the padding of decoded_row comes after the values.
  for (std::size_t i = stored; i < slots_.size(); ++i)
    if (last_[i] && !slots_[i]->is_null()) *slots_[i] = Value();
  key_ = key;
  set_key();
  return row_;
}

void ScanRow::set_key() {
  // Last, as decoded_row appends it after the columns.
  Value::Storage& rowkey = row_.value_at(rowkey_).storage();
  if (auto* k = std::get_if<std::int64_t>(&rowkey)) {
    *k = key_;
  } else {
    rowkey.emplace<std::int64_t>(key_);
  }
}

const std::vector<bool>& ScanRow::own_columns(const std::vector<bool>& more, std::vector<bool>& scratch) const {
  if (!repeats_ && more.size() <= slots_.size()) return more;
  scratch.assign(slots_.size(), false);
  for (std::size_t i = 0; i < scratch.size() && i < more.size(); ++i) scratch[i] = more[i] && last_[i];
  return scratch;
}

eval::Row ScanRow::complete(ByteView bytes, const std::vector<bool>& more) const {
  eval::Row out = row_;
  const std::vector<Value*> slots = slots_of(out, names_);
  std::vector<bool> own;
  const std::size_t stored = rowcodec::decode_row_columns_into(bytes, own_columns(more, own), slots);
  for (std::size_t i = stored; i < slots.size(); ++i)
    if (last_[i]) *slots[i] = Value();
  // A declared column named "_rowkey" yields to the key, as in read().
  out.value_at(rowkey_) = row_.value_at(rowkey_);
  return out;
}

const eval::Row& ScanRow::read_more(ByteView bytes, const std::vector<bool>& more) {
  std::vector<bool> own;
  // read() already set every column beyond the record to Null.
  (void)rowcodec::decode_row_columns_into(bytes, own_columns(more, own), slots_);
  // A declared column named "_rowkey" yields to the key, as in read().
  set_key();
  return row_;
}

std::vector<eval::Row> collect_rows(Tree& tree, std::span<const std::string> names,
                                    const std::vector<bool>& wanted) {
  std::vector<eval::Row> rows;
  run(tree, [&](std::int64_t key, ByteView value) -> std::optional<ScanError> {
    rows.push_back(decoded_row(rowcodec::decode_row_columns(value, wanted), names, key));
    return std::nullopt;
  });
  return rows;
}

std::vector<eval::Row> collect_filtered_rows(Tree& tree, std::span<const std::string> names,
                                             const std::vector<bool>& first, const std::vector<bool>& second,
                                             const ast::Expr* where, EarlyStop stop) {
  const bool completes = std::find(second.begin(), second.end(), true) != second.end();
  // The WHERE reads only its own columns: they are decoded into one reused
  // row, and the row kept is built only for a cell that passes.
  ScanRow scan(names, where != nullptr ? read_by(*where, names, first) : std::vector<bool>());
  std::vector<eval::Row> rows;
  try {
    run(tree, [&](std::int64_t key, ByteView value) -> std::optional<ScanError> {
      const eval::Row& probe = scan.read(key, value);
      if (where != nullptr && eval::eval_predicate(*where, probe) != eval::Truth::True) return std::nullopt;
      eval::Row row = scan.complete(value, first);
      if (completes) {
        std::vector<Value> more = rowcodec::decode_row_columns(value, second);
        for (std::size_t i = 0; i < second.size() && i < more.size() && i < names.size(); ++i) {
          if (second[i]) row.set(names[i], std::move(more[i]));
        }
      }
      rows.push_back(std::move(row));
      if (stop.enabled && rows.size() >= stop.threshold) return ScanError(early_limit());
      return std::nullopt;
    });
  } catch (const EngineError& e) {
    if (!is_early_limit(e)) throw;
  }
  return rows;
}

std::int64_t count_matching(Tree& tree, std::span<const std::string> names, const std::vector<bool>& wanted,
                            const ast::Expr& where) {
  std::int64_t count = 0;
  ScanRow scan(names, wanted);
  run(tree, [&](std::int64_t key, ByteView value) -> std::optional<ScanError> {
    if (eval::eval_predicate(where, scan.read(key, value)) == eval::Truth::True) ++count;
    return std::nullopt;
  });
  return count;
}

IdMap build_id_map(Tree& tree, std::size_t id_position) {
  std::vector<bool> wanted(id_position + 1, false);
  wanted[id_position] = true;
  IdMap map;
  run(tree, [&](std::int64_t key, ByteView value) -> std::optional<ScanError> {
    std::vector<Value> values = rowcodec::decode_row_columns(value, wanted);
    if (id_position >= values.size() || values[id_position].is_null()) return std::nullopt;
    Value& id = values[id_position];
    if (!id.is_text()) {
      map.non_text = true;
      return std::nullopt;
    }
    const auto [it, fresh] = map.ids.try_emplace(std::move(std::get<3>(id.storage())));
    if (!fresh) it->second.others.push_back(it->second.last);
    it->second.last = key;
    return std::nullopt;
  });
  return map;
}

ColMap build_col_map(Tree& tree, const Positions& positions) {
  const std::vector<bool> wanted = mask_of(positions);
  ColMap map;
  // One inner map per position, found once: a row costs one hash lookup per
  // indexed column, and no allocation when its value was seen before.
  std::vector<TextMap<Postings>*> inner;
  for (const auto& [pos, name] : positions) inner.push_back(&map[name]);
  std::string tag;
  run(tree, [&](std::int64_t key, ByteView value) -> std::optional<ScanError> {
    const std::vector<Value> values = rowcodec::decode_row_columns(value, wanted);
    for (std::size_t i = 0; i < positions.size(); ++i) {
      tag.clear();
      if (!append_scalar_index_tag(at_or_null(values, positions[i].first), tag)) continue;
      auto it = inner[i]->find(std::string_view(tag));
      if (it == inner[i]->end()) it = inner[i]->try_emplace(tag).first;
      // A column named twice in the index's list sees the same row twice.
      if (it->second.empty() || it->second.back() != key) it->second.push_back(key);
    }
    return std::nullopt;
  });
  // A column with no non-NULL value has no entry, as after remove_row.
  std::erase_if(map, [](const auto& entry) { return entry.second.empty(); });
  return map;
}

TextMap<RowKey> build_keyset_owners(Tree& tree, std::size_t keyset_size, const Positions& positions) {
  const std::vector<bool> wanted = mask_of(positions);
  const bool complete = positions.size() == keyset_size;
  TextMap<RowKey> owners;
  std::string conflict_key;
  run(tree, [&](std::int64_t key, ByteView value) -> std::optional<ScanError> {
    const std::vector<Value> values = rowcodec::decode_row_columns(value, wanted);
    if (!complete) return std::nullopt;
    conflict_key.clear();
    for (std::size_t i = 0; i < positions.size(); ++i) {
      if (i > 0) conflict_key.push_back('\0');
      if (!append_scalar_index_tag(at_or_null(values, positions[i].first), conflict_key)) return std::nullopt;
    }
    const auto it = owners.find(std::string_view(conflict_key));
    if (it != owners.end()) {
      it->second = key;
    } else {
      owners.emplace(conflict_key, key);
    }
    return std::nullopt;
  });
  return owners;
}

void fill_ordered(Tree& tree, std::size_t position, OrderedColIndex::Map& map) {
  std::vector<bool> wanted(position + 1, false);
  wanted[position] = true;
  // Keys are gathered first and sorted once: a stable sort keeps each
  // value's row keys ascending (the scan meets them in that order), and the
  // buckets then go into the map at its end without searching.
  std::vector<std::pair<eval::OrderingKey, RowKey>> items;
  run(tree, [&](std::int64_t key, ByteView value) -> std::optional<ScanError> {
    const std::vector<Value> values = rowcodec::decode_row_columns(value, wanted);
    items.emplace_back(eval::order_key(at_or_null(values, position)), key);
    return std::nullopt;
  });
  std::stable_sort(items.begin(), items.end(),
                   [](const auto& a, const auto& b) { return (a.first <=> b.first) < 0; });
  for (std::size_t i = 0; i < items.size();) {
    std::size_t j = i + 1;
    while (j < items.size() && (items[i].first <=> items[j].first) == 0) ++j;
    std::vector<RowKey> keys;
    keys.reserve(j - i);
    for (std::size_t k = i; k < j; ++k) keys.push_back(items[k].second);
    // Equal keys share a bucket under the first row's key.
    map.emplace_hint(map.end(), std::move(items[i].first), std::move(keys));
    i = j;
  }
}

}  // namespace oxa::engine::exec::scan
