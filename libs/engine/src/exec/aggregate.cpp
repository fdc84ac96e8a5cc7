// Scalar aggregates (COUNT(*), SUM, MIN, MAX) and grouped counts.
#include <algorithm>
#include <bit>
#include <cstring>
#include <cmath>
#include <numeric>
#include <functional>
#include <string_view>

#include "exec/scan.hpp"
#include "oxa/base/mix.hpp"
#include "exec/select.hpp"
#include "oxa/engine/error.hpp"
#include "oxa/engine/rowcodec.hpp"
#include "oxa/engine/eval/expr.hpp"
#include "oxa/text/text.hpp"

namespace oxa::engine::exec {

using error::EngineError;
using eval::Row;
using oxa::store::codec::ByteView;

// ------------------------------------------------------------------ SUM

void SumState::add_float(double x) {
  const double t = float_sum_ + x;
  if (std::fabs(float_sum_) >= std::fabs(x)) {
    compensation_ += (float_sum_ - t) + x;
  } else {
    compensation_ += (x - t) + float_sum_;
  }
  float_sum_ = t;
}

void SumState::add(const Value& v) {
  if (v.is_null()) return;
  seen_ = true;
  std::optional<std::int64_t> integer;
  std::optional<double> real;
  switch (v.tag()) {
    case Value::Tag::Integer: integer = v.as_integer(); break;
    case Value::Tag::Real: real = v.as_real(); break;
    case Value::Tag::Text:
      if ((integer = oxa::text::parse_int64(v.as_text()))) break;
      real = oxa::text::parse_real(v.as_text());
      if (!real) integer = 0;
      break;
    default: integer = 0; break;
  }
  if (real && !float_mode_) {
    float_mode_ = true;
    float_sum_ = static_cast<double>(int_sum_);
    compensation_ = 0.0;
  }
  if (float_mode_) {
    add_float(real ? *real : static_cast<double>(*integer));
    return;
  }
  // Integers add exactly; a sum that leaves 64 bits is an error, never a
  // silently wrapped or rounded total.
  if (__builtin_add_overflow(int_sum_, *integer, &int_sum_)) throw EngineError::operational("integer overflow");
}

Value SumState::result() const {
  if (!seen_) return Value();
  if (float_mode_) return Value::real(float_sum_ + compensation_);
  return Value::integer(int_sum_);
}

// ------------------------------------------------------------------ scalar aggregates

SelectResult aggregate_scalar(const Query& q, std::span<const Row> rows) {
  SelectResult result;
  result.names.push_back(q.aggregate_name);
  if (q.limit && *q.limit == 0) return result;
  const std::string& agg = *q.aggregate;
  const std::string column = q.aggregate_column ? *q.aggregate_column : std::string();
  Value value;
  if (agg == "count") {
    value = Value::integer(static_cast<std::int64_t>(rows.size()));
  } else if (agg == "sum") {
    SumState sum;
    for (const Row& r : rows)
      if (const Value* v = r.get(column)) sum.add(*v);
    value = sum.result();
  } else if (agg == "min" || agg == "max") {
    const bool want_min = agg == "min";
    const Value* best = nullptr;
    for (const Row& r : rows) {
      const Value* v = r.get(column);
      if (v == nullptr || v->is_null()) continue;
      if (best == nullptr) {
        best = v;
        continue;
      }
      const auto c = eval::compare_order(*v, *best);
      if (want_min ? c < 0 : c > 0) best = v;
    }
    if (best) value = *best;
  }
  result.rows.push_back({std::move(value)});
  return result;
}

SelectResult aggregate_scan(Tree& tree, const Query& q) {
  std::unordered_set<std::string> read = predicate_columns(q.where);
  if (q.aggregate_column) read.insert(*q.aggregate_column);
  scan::ScanRow reader(q.table_columns, decoding_mask(q.table_columns, read));
  const ast::Expr* where = q.where ? &*q.where : nullptr;
  const std::string& agg = *q.aggregate;
  const std::string column = q.aggregate_column ? *q.aggregate_column : std::string();
  const bool is_sum = agg == "sum";
  const bool want_min = agg == "min";
  const bool is_extreme = want_min || agg == "max";
  std::int64_t count = 0;
  SumState sum;
  // A sum that leaves 64 bits fails once every row was read, as it does
  // over rows gathered first: a record that does not decode still fails
  // first.
  std::optional<EngineError> overflow;
  std::optional<Value> best;
  std::optional<scan::ScanError> err = tree.scan_cells_with<scan::ScanError>(
      [&](std::int64_t key, oxa::store::codec::ByteView bytes) -> std::optional<scan::ScanError> {
        try {
          const Row& row = reader.read(key, bytes);
          if (where && eval::eval_predicate(*where, row) != eval::Truth::True) return std::nullopt;
          ++count;
          if (is_sum && !overflow) {
            if (const Value* v = row.get(column)) {
              try {
                sum.add(*v);
              } catch (const EngineError& e) {
                overflow = e;
              }
            }
          } else if (is_extreme) {
            const Value* v = row.get(column);
            if (v == nullptr || v->is_null()) return std::nullopt;
            // The first of equal values stays.
            if (!best || (want_min ? eval::compare_order(*v, *best) < 0 : eval::compare_order(*v, *best) > 0))
              best = *v;
          }
          return std::nullopt;
        } catch (const EngineError& e) {
          return scan::ScanError(e);
        }
      });
  if (err) throw std::move(err->error);
  SelectResult result;
  result.names.push_back(q.aggregate_name);
  if (q.limit && *q.limit == 0) return result;
  if (overflow) throw *overflow;
  Value value;
  if (agg == "count") {
    value = Value::integer(count);
  } else if (is_sum) {
    value = sum.result();
  } else if (best) {
    value = std::move(*best);
  }
  result.rows.push_back({std::move(value)});
  return result;
}

// ------------------------------------------------------------------ GROUP BY

namespace {

// Group values are told apart by exact identity: Integer 1 and Real 1.0
// differ, and so do 0.0 and -0.0 (by their bits); every NaN is one group;
// texts and blobs by their bytes; every NULL is one group.
bool same_group(const Value& a, const Value& b) noexcept {
  if (a.tag() != b.tag()) return false;
  switch (a.tag()) {
    case Value::Tag::Null: return true;
    case Value::Tag::Integer: return a.as_integer() == b.as_integer();
    case Value::Tag::Real:
      if (std::isnan(a.as_real())) return std::isnan(b.as_real());
      return std::bit_cast<std::uint64_t>(a.as_real()) == std::bit_cast<std::uint64_t>(b.as_real());
    case Value::Tag::Text: return a.as_text() == b.as_text();
    case Value::Tag::Blob: return a.as_blob() == b.as_blob();
  }
  return false;
}

std::size_t group_hash(const Value& v) noexcept {
  const auto mix = [](std::uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    return static_cast<std::size_t>(x);
  };
  switch (v.tag()) {
    case Value::Tag::Null: return 0;
    case Value::Tag::Integer: return mix(static_cast<std::uint64_t>(v.as_integer()));
    case Value::Tag::Real:
      return std::isnan(v.as_real()) ? 1 : mix(std::bit_cast<std::uint64_t>(v.as_real()) ^ 0x5bd1e995ULL);
    case Value::Tag::Text: return std::hash<std::string_view>{}(v.as_text());
    case Value::Tag::Blob:
      return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(v.as_blob().data()),
                                                            v.as_blob().size())) ^ 0x9e3779b9ULL;
  }
  return 0;
}

struct Group {
  eval::OrderingKey key;
  Row first;
  std::int64_t count = 0;
};

// Groups with their first rows, in the order first met.
class GroupSet {
 public:
  explicit GroupSet(const Query& q) : q_(q) {}

  // A row of a known group is only counted: it is copied only when it
  // starts a group, so a scan may hand over one reused row. The position of
  // the row's group.
  std::size_t add(const Row& row) {
    static const Value null;
    const Value* v = q_.group_by ? row.get(*q_.group_by) : nullptr;
    const Value& gv = v ? *v : null;
    const std::size_t h = group_hash(gv);
    if (!slots_.empty()) {
      const std::size_t mask = slots_.size() - 1;
      for (std::size_t s = h & mask;; s = (s + 1) & mask) {
        const std::uint32_t slot = slots_[s];
        if (slot == 0) break;
        if (hashes_[slot - 1] == h && same_group(values_[slot - 1], gv)) {
          ++groups_[slot - 1].count;
          return slot - 1;
        }
      }
    }
    groups_.push_back(Group{eval::order_key(gv), row, 1});
    values_.push_back(gv);
    hashes_.push_back(h);
    if (groups_.size() * 2 > slots_.size()) {
      // At most half full: rebuilt at each doubling.
      slots_.assign(std::max<std::size_t>(64, slots_.size() * 2), 0);
      for (std::size_t i = 0; i < groups_.size(); ++i) place(i);
    } else {
      place(groups_.size() - 1);
    }
    return groups_.size() - 1;
  }
  // One more row of the group at `position`.
  void count_one(std::size_t position) { ++groups_[position].count; }
  std::vector<Group> take() { return std::move(groups_); }

 private:
  void place(std::size_t i) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t s = hashes_[i] & mask;
    while (slots_[s] != 0) s = (s + 1) & mask;
    slots_[s] = static_cast<std::uint32_t>(i + 1);
  }

  const Query& q_;
  std::vector<Group> groups_;
  // Per group: its value and the value's hash; `slots_` holds group
  // positions + 1 by hash (0 marks an empty slot).
  std::vector<Value> values_;
  std::vector<std::size_t> hashes_;
  std::vector<std::uint32_t> slots_;
};

// The groups of the stored forms of one column's value: (serial type, body
// bytes) to the position of the group the value belongs to. Equal stored
// forms decode to equal values, so a cell whose form is known is counted
// without decoding; a value may have several forms (an integer in bodies of
// different widths), each of which finds its group once by decoding.
class StoredForms {
 public:
  // Forms with longer bodies are not kept: hashing and holding them would
  // cost as much as decoding them.
  static constexpr std::size_t kMaxBody = 256;

  static std::size_t hash(std::int64_t serial_type, ByteView body) noexcept {
    std::uint64_t h = oxa::base::mix64(static_cast<std::uint64_t>(serial_type));
    std::size_t i = 0;
    for (; i + 8 <= body.size(); i += 8) {
      std::uint64_t w;
      std::memcpy(&w, body.data() + i, 8);
      h = oxa::base::mix64(h ^ w);
    }
    if (i < body.size()) {
      std::uint64_t w = 0;
      std::memcpy(&w, body.data() + i, body.size() - i);
      h = oxa::base::mix64(h ^ w ^ (std::uint64_t{body.size() - i} << 59));
    }
    return static_cast<std::size_t>(h);
  }

  // The group of the form; none when it was not seen.
  std::optional<std::size_t> find(std::size_t h, std::int64_t serial_type, ByteView body) const noexcept {
    if (slots_.empty()) return std::nullopt;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t s = h & mask;; s = (s + 1) & mask) {
      const std::uint32_t slot = slots_[s];
      if (slot == 0) return std::nullopt;
      const Form& f = forms_[slot - 1];
      if (f.hash == h && f.serial_type == serial_type && f.size == body.size() &&
          (body.empty() || std::memcmp(bytes_.data() + f.offset, body.data(), body.size()) == 0))
        return f.group;
    }
  }

  void insert(std::size_t h, std::int64_t serial_type, ByteView body, std::size_t group) {
    forms_.push_back(Form{h, serial_type, bytes_.size(), body.size(), group});
    bytes_.insert(bytes_.end(), body.begin(), body.end());
    if (forms_.size() * 2 > slots_.size()) {
      // At most half full: rebuilt at each doubling.
      slots_.assign(std::max<std::size_t>(64, slots_.size() * 2), 0);
      for (std::size_t i = 0; i < forms_.size(); ++i) place(i);
    } else {
      place(forms_.size() - 1);
    }
  }

 private:
  struct Form {
    std::size_t hash;
    std::int64_t serial_type;
    std::size_t offset, size;  // the body in bytes_
    std::size_t group;
  };
  void place(std::size_t i) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t s = forms_[i].hash & mask;
    while (slots_[s] != 0) s = (s + 1) & mask;
    slots_[s] = static_cast<std::uint32_t>(i + 1);
  }
  std::vector<Form> forms_;
  std::vector<std::uint8_t> bytes_;
  std::vector<std::uint32_t> slots_;  // form positions + 1 by hash; 0 empty
};

// The one column a grouping reads straight from the records: without a
// WHERE, when the group column is the only column decoded. Not "_rowkey",
// which a declared column of that name yields to the row key.
std::optional<std::size_t> stored_group_column(const Query& q, const std::vector<bool>& mask) {
  if (q.where || !q.group_by || *q.group_by == "_rowkey") return std::nullopt;
  std::optional<std::size_t> only;
  for (std::size_t i = 0; i < mask.size(); ++i) {
    if (!mask[i]) continue;
    if (only) return std::nullopt;
    only = i;
  }
  if (!only || q.table_columns[*only] != *q.group_by) return std::nullopt;
  return only;
}

SelectResult finish_groups(std::vector<Group> groups, const Query& q);

}  // namespace

SelectResult execute_group_by_rows(std::vector<Row> rows, const Query& q) {
  GroupSet set(q);
  for (const Row& r : rows) set.add(r);
  return finish_groups(set.take(), q);
}

SelectResult execute_group_by(Tree& tree, const Query& q) {
  std::unordered_set<std::string> needed = predicate_columns(q.where);
  if (q.group_by) needed.insert(*q.group_by);
  for (const ast::GroupSelectItem& item : q.group_items)
    if (item.kind != "count") needed.insert(item.column);
  for (const GroupOrderKey& k : q.group_order)
    if (!k.output) needed.insert(k.column);
  const std::vector<bool> mask = decoding_mask(q.table_columns, needed);

  GroupSet set(q);
  const ast::Expr* where = q.where ? &*q.where : nullptr;
  // Rows are counted as they stream by, read into one reused row; only each
  // group's first row is kept.
  scan::ScanRow reader(q.table_columns, mask);
  // When the group column is all that is read, a cell whose stored form of
  // it was met before joins that form's group undecoded.
  const std::optional<std::size_t> stored = stored_group_column(q, mask);
  StoredForms forms;
  std::optional<scan::ScanError> err = tree.scan_cells_with<scan::ScanError>(
      [&](std::int64_t key, oxa::store::codec::ByteView bytes) -> std::optional<scan::ScanError> {
        try {
          if (stored) {
            // A record the single-pass decoder does not read is decoded as
            // ever, and fails as ever when it is damaged.
            if (const auto col = rowcodec::ordinary_column(bytes, *stored);
                col && col->body.size() <= StoredForms::kMaxBody) {
              // A record too short to reach the column reads Null, as a
              // stored Null (serial type 0, no body) does.
              const std::size_t h = StoredForms::hash(col->serial_type, col->body);
              if (const auto g = forms.find(h, col->serial_type, col->body)) {
                set.count_one(*g);
              } else {
                forms.insert(h, col->serial_type, col->body, set.add(reader.read(key, bytes)));
              }
              return std::nullopt;
            }
          }
          const Row& row = reader.read(key, bytes);
          if (where && eval::eval_predicate(*where, row) != eval::Truth::True) return std::nullopt;
          set.add(row);
          return std::nullopt;
        } catch (const EngineError& e) {
          return scan::ScanError(e);
        }
      });
  if (err) throw std::move(err->error);
  return finish_groups(set.take(), q);
}

namespace {

SelectResult finish_groups(std::vector<Group> groups, const Query& q) {
  // Without GROUP BY the whole table is the one group, even when empty.
  if (!q.group_by && groups.empty()) groups.push_back(Group{eval::order_key(Value()), Row(), 0});
  std::stable_sort(groups.begin(), groups.end(),
                   [](const Group& a, const Group& b) { return (a.key <=> b.key) < 0; });

  SelectResult result;
  for (const ast::GroupSelectItem& item : q.group_items) result.names.push_back(item.name);
  struct Out {
    std::vector<Value> row;
    const Group* group;
  };
  std::vector<Out> out;
  for (const Group& g : groups) {
    if (q.having_op && q.having_value && !compare_int(*q.having_op, g.count, *q.having_value)) continue;
    std::vector<Value> row;
    row.reserve(q.group_items.size());
    for (const ast::GroupSelectItem& item : q.group_items) {
      if (item.kind == "count") {
        row.push_back(Value::integer(g.count));
      } else {
        row.push_back(g.first.get_or_null(item.column));
      }
    }
    out.push_back({std::move(row), &g});
  }
  if (!q.group_order.empty() && out.size() > 1) {
    auto key_of = [&](const Out& o, const GroupOrderKey& k) {
      const Value v = k.output ? o.row[*k.output] : o.group->first.get_or_null(k.column);
      return eval::sort_value(v, k.desc, k.function);
    };
    std::vector<std::pair<eval::DirectedKey, std::optional<eval::DirectedKey>>> keys;
    keys.reserve(out.size());
    for (const Out& o : out) {
      std::optional<eval::DirectedKey> second;
      if (q.group_order.size() > 1) second = key_of(o, q.group_order[1]);
      keys.emplace_back(key_of(o, q.group_order[0]), std::move(second));
    }
    std::vector<std::size_t> order(out.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      const auto c = keys[a].first <=> keys[b].first;
      if (c != 0) return c < 0;
      return keys[a].second && (*keys[a].second <=> *keys[b].second) < 0;
    });
    std::vector<Out> sorted;
    sorted.reserve(out.size());
    for (std::size_t i : order) sorted.push_back(std::move(out[i]));
    out = std::move(sorted);
  }
  if (q.limit && *q.limit == 0) return result;
  std::size_t begin = 0;
  if (q.offset && *q.offset > 0) begin = std::min<std::uint64_t>(static_cast<std::uint64_t>(*q.offset), out.size());
  std::size_t end = out.size();
  if (q.limit && *q.limit > 0) end = std::min<std::uint64_t>(end, begin + static_cast<std::uint64_t>(*q.limit));
  for (std::size_t i = begin; i < end; ++i) result.rows.push_back(std::move(out[i].row));
  return result;
}

}  // namespace

}  // namespace oxa::engine::exec
