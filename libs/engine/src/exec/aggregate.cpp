// Scalar aggregates (COUNT(*), SUM, MIN, MAX) and grouped counts.
#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>
#include <functional>
#include <string_view>

#include "exec/scan.hpp"
#include "exec/select.hpp"
#include "oxa/engine/rowcodec.hpp"
#include "oxa/engine/error.hpp"
#include "oxa/engine/rowcodec.hpp"
#include "oxa/engine/eval/expr.hpp"
#include "oxa/text/text.hpp"

namespace oxa::engine::exec {

using error::EngineError;
using eval::Row;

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
  // starts a group, so a scan may hand over one reused row.
  void add(const Row& row) {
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
          return;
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
  }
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
  std::optional<scan::ScanError> err = tree.scan_cells_with<scan::ScanError>(
      [&](std::int64_t key, oxa::store::codec::ByteView bytes) -> std::optional<scan::ScanError> {
        try {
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
