// The column index as a source of candidate row keys: equality and IN
// probes, ranges, and the cross-class matches neither a tag nor a bucket can
// name directly (a NaN matches every NaN bit pattern).
//
// Each indexed value is tested against the WHERE's own comparisons, with the
// evaluator's rules, before its postings are taken, so a candidate set holds
// exactly the rows whose indexed value passes those comparisons; the caller
// still tests the whole WHERE on every row it reads.
#include <algorithm>
#include <cmath>

#include "exec/select.hpp"
#include "oxa/engine/eval/expr.hpp"
#include "oxa/engine/eval/row.hpp"
#include "oxa/engine/rowcodec.hpp"
#include "exec/scan.hpp"
#include "oxa/text/text.hpp"

namespace oxa::engine::exec {

using ast::Expr;
using eval::CompareOp;
using eval::OrderingKey;
using eval::Row;

namespace {


bool is_indexed(const ColIndex& index, std::string_view column) {
  const auto& cols = index.columns();
  return std::find(cols.begin(), cols.end(), column) != cols.end();
}

Value value_of_key(const OrderingKey& k) {
  using K = eval::SortKey::Kind;
  switch (k.key.kind()) {
    case K::Null: return Value();
    case K::Int: return Value::integer(k.key.as_int());
    case K::Float: return Value::real(k.key.as_float());
    case K::Text: return Value::text(k.key.as_text());
    case K::Blob: return Value::blob(k.key.as_blob());
  }
  return Value();
}

OrderingKey text_key(std::string s) { return {eval::kClassText, eval::SortKey::of_text(std::move(s))}; }
// Below every key of the class, and so also the end of the class before.
OrderingKey class_start(eval::ValueClass c) { return {c, eval::SortKey::null()}; }

bool key_less(const SortedEntry& e, const OrderingKey& k) { return e.key < k; }
bool less_key(const OrderingKey& k, const SortedEntry& e) { return k < e.key; }

using Entry = SortedColumn::const_iterator;

std::pair<Entry, Entry> equal_to(const SortedColumn& view, const OrderingKey& k) {
  return {std::lower_bound(view.begin(), view.end(), k, key_less),
          std::upper_bound(view.begin(), view.end(), k, less_key)};
}

// Whether a stored value equals a probe's value, as "column = literal" and
// IN compare them.
bool probe_matches(const Value& stored, const Probe& p) {
  return eval::compare_column_literal(CompareOp::Eq, stored, p.value) == eval::Truth::True;
}

// The keys of every indexed value equal to the probe's, found in the sorted
// view: the values of the same key, and the text a number is compared as.
// A value met twice adds its keys twice; the caller removes duplicates.
void probe_sorted(ColIndex& index, const Probe& p, std::vector<RowKey>& keys) {
  const SortedColumn& view = index.sorted(p.column);
  auto take = [&](std::pair<Entry, Entry> range) {
    for (Entry it = range.first; it < range.second; ++it) {
      if (probe_matches(value_of_key(it->key), p)) keys.insert(keys.end(), it->postings->begin(), it->postings->end());
    }
  };
  const Value& v = p.value;
  switch (v.tag()) {
    case Value::Tag::Null: return;
    case Value::Tag::Integer:
    case Value::Tag::Real:
      take(equal_to(view, eval::order_key(v)));
      take(equal_to(view, text_key(eval::numeric_text(v))));
      return;
    case Value::Tag::Text: {
      take(equal_to(view, eval::order_key(v)));
      const auto i = oxa::text::parse_int64(v.as_text());
      const auto x = oxa::text::parse_real(v.as_text());
      if (i) take(equal_to(view, eval::order_key(Value::integer(*i))));
      // An integral real equal to the integer reading is in that range too.
      if (x && !(i && eval::compare_order(Value::integer(*i), Value::real(*x)) == 0))
        take(equal_to(view, eval::order_key(Value::real(*x))));
      return;
    }
    case Value::Tag::Blob: take(equal_to(view, eval::order_key(v))); return;
  }
}

// ------------------------------------------------------------------ ranges

// One class's part of the values a range may pass: nothing, or the keys
// between two inclusive bounds (open where absent). A superset: the values
// are tested exactly afterwards.
struct Span {
  bool empty = false;
  std::optional<OrderingKey> lo, hi;
};

Span none() { return Span{true, {}, {}}; }
Span all() { return Span{}; }
Span from(OrderingKey k) { return Span{false, std::move(k), {}}; }
Span upto(OrderingKey k) { return Span{false, {}, std::move(k)}; }

void intersect(Span& into, const Span& s) {
  if (into.empty || s.empty) {
    into = none();
    return;
  }
  if (s.lo && (!into.lo || *into.lo < *s.lo)) into.lo = s.lo;
  if (s.hi && (!into.hi || *s.hi < *into.hi)) into.hi = s.hi;
  if (into.lo && into.hi && *into.hi < *into.lo) into = none();
}

// Numbers, texts, blobs; NULL never passes a comparison.
constexpr eval::ValueClass kClasses[] = {eval::kClassNumber, eval::kClassText, eval::kClassBlob};

struct RangeAtom {
  const Expr* expr;  // the comparison as written, tested on each value
  CompareOp op;      // with the column on the left
  const Value* literal;
};

struct ColumnRange {
  std::string column;
  std::vector<RangeAtom> atoms;
  Span spans[3];
};

// The spans of column op literal for numbers, texts and blobs, following
// the evaluator: a numeric literal meets a stored text as its rendering, a
// text literal meets a stored Integer as its strict integer reading and a
// stored Real as its strict real reading (an unreadable text sits above every
// number), and classes order NULL < numbers < texts < blobs.
void atom_spans(CompareOp op, const Value& lit, Span out[3]) {
  const bool above = op == CompareOp::Gt || op == CompareOp::Ge;
  auto bound = [&](OrderingKey k) { return above ? from(std::move(k)) : upto(std::move(k)); };
  // What a class wholly below (or above) the literal's gives.
  const Span below_lit = above ? none() : all();
  const Span above_lit = above ? all() : none();
  switch (lit.tag()) {
    case Value::Tag::Null:
      for (int c = 0; c < 3; ++c) out[c] = none();
      return;
    case Value::Tag::Integer:
    case Value::Tag::Real:
      out[0] = bound(eval::order_key(lit));
      out[1] = bound(text_key(eval::numeric_text(lit)));
      out[2] = above_lit;
      return;
    case Value::Tag::Text: {
      const auto i = oxa::text::parse_int64(lit.as_text());
      const auto x = oxa::text::parse_real(lit.as_text());
      std::optional<OrderingKey> ki, kx;
      if (i) ki = eval::order_key(Value::integer(*i));
      if (x) kx = eval::order_key(Value::real(*x));
      if (above) {
        // Integers pass only against an integer reading, reals only against
        // a real one.
        if (!kx) {
          out[0] = none();
        } else {
          out[0] = from(ki && *ki < *kx ? *ki : *kx);
        }
      } else if (!ki || !kx) {
        out[0] = all();  // some number class sits wholly below the text
      } else {
        out[0] = upto(*kx < *ki ? *ki : *kx);
      }
      out[1] = bound(eval::order_key(lit));
      out[2] = above_lit;
      return;
    }
    case Value::Tag::Blob:
      out[0] = below_lit;
      out[1] = below_lit;
      out[2] = bound(eval::order_key(lit));
      return;
  }
}

// The range comparisons on indexed columns among the WHERE's AND-joined
// terms, grouped by column.
std::vector<ColumnRange> range_columns(const Expr& where, const ColIndex& index) {
  std::vector<ColumnRange> out;
  ast::for_each_conjunct(where, [&](const Expr& term) {
    const auto* binary = term.get_if<Expr::Binary>();
    if (!binary) return;
    const auto& b = *binary;
    const auto op = eval::parse_compare_op(b.op);
    if (!op || *op == CompareOp::Eq || *op == CompareOp::Ne) return;
    const Expr::Column* col = b.left->get_if<Expr::Column>();
    const Value* lit = b.right->literal_value();
    CompareOp oriented = *op;
    if (!col || !lit) {
      col = b.right->get_if<Expr::Column>();
      lit = b.left->literal_value();
      oriented = eval::mirrored(*op);
    }
    if (!col || !lit || !is_indexed(index, col->name)) return;
    auto it = std::find_if(out.begin(), out.end(), [&](const ColumnRange& r) { return r.column == col->name; });
    if (it == out.end()) {
      out.push_back(ColumnRange{col->name, {}, {}});
      it = out.end() - 1;
    }
    it->atoms.push_back(RangeAtom{&term, oriented, lit});
    Span s[3];
    atom_spans(oriented, *lit, s);
    for (int c = 0; c < 3; ++c) intersect(it->spans[c], s[c]);
  });
  return out;
}

// The view's entries within one class's span.
std::pair<Entry, Entry> span_entries(const SortedColumn& view, int c, const Span& s) {
  if (s.empty) return {view.end(), view.end()};
  const eval::ValueClass cls = kClasses[c];
  Entry first = std::lower_bound(view.begin(), view.end(), s.lo ? *s.lo : class_start(cls), key_less);
  Entry last = s.hi ? std::upper_bound(view.begin(), view.end(), *s.hi, less_key)
                    : std::lower_bound(view.begin(), view.end(), class_start(cls + 1), key_less);
  if (last < first) last = first;
  return {first, last};
}

}  // namespace

void sort_unique(std::vector<RowKey>& keys) {
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
}

std::vector<RowKey> probe_keys(ColIndex& index, std::span<const Probe> probes) {
  std::vector<RowKey> keys;
  for (const Probe& p : probes) {
    if (std::optional<std::vector<Value>> values = equal_stored_values(p.value)) {
      for (const Value& v : *values) {
        const std::span<const RowKey> posted = index.probe(p.column, v);
        keys.insert(keys.end(), posted.begin(), posted.end());
      }
    } else {
      probe_sorted(index, p, keys);
    }
  }
  sort_unique(keys);
  return keys;
}

std::optional<std::vector<RowKey>> equality_candidate_keys(Tree& tree, const Query& q, ColIndex& index) {
  if (!q.where) return std::nullopt;
  const std::optional<std::vector<Probe>> probes = indexed_in_columns(*q.where, index);
  if (!probes) return std::nullopt;
  index.ensure_built(tree, q.table_columns);
  return probe_keys(index, *probes);
}

std::optional<std::vector<RowKey>> range_candidate_keys(Tree& tree, const Query& q, ColIndex& index) {
  if (!q.where) return std::nullopt;
  std::vector<ColumnRange> ranges = range_columns(*q.where, index);
  if (ranges.empty()) return std::nullopt;
  index.ensure_built(tree, q.table_columns);
  // The column whose spans hold the fewest distinct values.
  const ColumnRange* best = nullptr;
  std::size_t best_count = 0;
  for (const ColumnRange& r : ranges) {
    const SortedColumn& view = index.sorted(r.column);
    std::size_t n = 0;
    for (int c = 0; c < 3; ++c) {
      const auto [first, last] = span_entries(view, c, r.spans[c]);
      n += static_cast<std::size_t>(last - first);
    }
    if (!best || n < best_count) {
      best = &r;
      best_count = n;
    }
  }
  const SortedColumn& view = index.sorted(best->column);
  Row probe_row;
  probe_row.set(best->column, Value());
  std::vector<RowKey> keys;
  for (int c = 0; c < 3; ++c) {
    const auto [first, last] = span_entries(view, c, best->spans[c]);
    for (Entry it = first; it < last; ++it) {
      probe_row.set_at(0, value_of_key(it->key));
      const bool passes = std::all_of(best->atoms.begin(), best->atoms.end(), [&](const RangeAtom& a) {
        return eval::eval_predicate(*a.expr, probe_row) == eval::Truth::True;
      });
      if (passes) keys.insert(keys.end(), it->postings->begin(), it->postings->end());
    }
  }
  sort_unique(keys);
  return keys;
}

std::optional<std::vector<RowKey>> indexed_candidate_keys(Tree& tree, const Query& q, ColIndex& index) {
  if (auto keys = equality_candidate_keys(tree, q, index)) return keys;
  return range_candidate_keys(tree, q, index);
}

std::int64_t count_passing(Tree& tree, std::span<const RowKey> keys, const Query& q) {
  const Expr* where = q.where ? &*q.where : nullptr;
  // Each record is read, where it lies on its page, into one reused row
  // holding the WHERE's columns alone.
  scan::ScanRow reader(q.table_columns, decoding_mask(q.table_columns, predicate_columns(q.where)));
  std::int64_t n = 0;
  scan::for_each_record(tree, keys, [&](RowKey key, oxa::store::codec::ByteView bytes) {
    if (!where || eval::eval_predicate(*where, reader.read(key, bytes)) == eval::Truth::True) ++n;
  });
  return n;
}

}  // namespace oxa::engine::exec
