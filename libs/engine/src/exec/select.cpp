// SELECT: statement preparation, the choice of access path, the WHERE-shape
// recognisers and the row sources. Whatever the path, every row it reads is
// tested against the WHERE again, and the rows kept are exactly those a full
// scan keeps: an index only narrows the candidates, and where it cannot list
// every candidate the table is scanned.
#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "exec/bind.hpp"
#include "exec/scan.hpp"
#include "exec/select.hpp"
#include "oxa/engine/error.hpp"
#include "oxa/engine/rowcodec.hpp"
#include "oxa/engine/eval/expr.hpp"
#include "oxa/store/error.hpp"
#include "oxa/text/text.hpp"

namespace oxa::engine::exec {

using ast::Expr;
using error::EngineError;
using eval::OrderingKey;
using eval::Row;

namespace {

bool is_eq(std::string_view op) { return op == "=" || op == "=="; }


std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? INT64_MAX : r;
}

}  // namespace

// ------------------------------------------------------------------ recognisers

std::optional<std::string> extract_id_eq(const Expr& where) {
  if (!where.is<Expr::Binary>()) return std::nullopt;
  const auto& b = where.as<Expr::Binary>();
  if (!is_eq(b.op)) return std::nullopt;
  for (const auto& [c, l] : {std::pair{b.left.get(), b.right.get()}, std::pair{b.right.get(), b.left.get()}}) {
    const Expr::Column* col = c->get_if<Expr::Column>();
    const Value* lit = l->literal_value();
    if (col && col->name == "id" && lit && lit->is_text()) return lit->as_text();
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> extract_id_in(const Expr& where) {
  if (!where.is<Expr::InList>()) return std::nullopt;
  const auto& in = where.as<Expr::InList>();
  const Expr::Column* col = in.operand->get_if<Expr::Column>();
  if (!col || col->name != "id" || in.items.empty()) return std::nullopt;
  std::vector<std::string> out;
  for (const Expr& item : in.items) {
    const Value* lit = item.literal_value();
    if (!lit || !lit->is_text()) return std::nullopt;
    out.push_back(lit->as_text());
  }
  return out;
}

std::optional<std::vector<Value>> equal_stored_values(const Value& v) {
  std::vector<Value> out;
  auto add_real = [&](double x) {
    // 0.0 and -0.0 are one number but two index entries.
    if (x == 0) {
      out.push_back(Value::real(0.0));
      out.push_back(Value::real(-0.0));
    } else {
      out.push_back(Value::real(x));
    }
  };
  switch (v.tag()) {
    case Value::Tag::Null: return out;
    case Value::Tag::Integer: {
      out.push_back(v);
      const double d = static_cast<double>(v.as_integer());
      if (eval::compare_order(v, Value::real(d)) == 0) add_real(d);
      out.push_back(Value::text(eval::numeric_text(v)));
      return out;
    }
    case Value::Tag::Real: {
      const double x = v.as_real();
      if (std::isnan(x)) return std::nullopt;  // every NaN bit pattern matches
      add_real(x);
      if (std::trunc(x) == x && x >= -9223372036854775808.0 && x < 9223372036854775808.0) {
        const Value i = Value::integer(static_cast<std::int64_t>(x));
        if (eval::compare_order(i, v) == 0) out.push_back(i);
      }
      out.push_back(Value::text(eval::numeric_text(v)));
      return out;
    }
    case Value::Tag::Text: {
      out.push_back(v);
      if (auto i = oxa::text::parse_int64(v.as_text())) out.push_back(Value::integer(*i));
      if (auto x = oxa::text::parse_real(v.as_text())) {
        if (std::isnan(*x)) return std::nullopt;
        add_real(*x);
      }
      return out;
    }
    case Value::Tag::Blob: out.push_back(v); return out;
  }
  return std::nullopt;
}

bool collect_indexed_in(const Expr& e, const ColIndex& index, std::vector<Probe>& probes) {
  ast::ensure_stack_room();
  const auto indexed = [&](const Expr& x) -> const Expr::Column* {
    const Expr::Column* c = x.get_if<Expr::Column>();
    if (!c) return nullptr;
    const auto& cols = index.columns();
    return std::find(cols.begin(), cols.end(), c->name) != cols.end() ? c : nullptr;
  };
  if (e.is<Expr::InList>()) {
    const auto& in = e.as<Expr::InList>();
    const Expr::Column* c = indexed(*in.operand);
    if (!c) return false;
    std::vector<Probe> mine;
    for (const Expr& item : in.items) {
      const Value* lit = item.literal_value();
      if (!lit) return false;
      mine.push_back({c->name, *lit});
    }
    probes.insert(probes.end(), mine.begin(), mine.end());
    return true;
  }
  if (!e.is<Expr::Binary>()) return false;
  const auto& b = e.as<Expr::Binary>();
  if (is_eq(b.op)) {
    for (const auto& [c, l] : {std::pair{b.left.get(), b.right.get()}, std::pair{b.right.get(), b.left.get()}}) {
      const Expr::Column* col = indexed(*c);
      const Value* lit = l->literal_value();
      if (col && lit) {
        probes.push_back({col->name, *lit});
        return true;
      }
    }
    return false;
  }
  if (b.op == "OR") {
    std::vector<Probe> mine;
    if (!collect_indexed_in(*b.left, index, mine) || !collect_indexed_in(*b.right, index, mine)) return false;
    probes.insert(probes.end(), mine.begin(), mine.end());
    return true;
  }
  if (b.op == "AND") {
    std::vector<Probe> mine;
    if (collect_indexed_in(*b.left, index, mine) || (mine.clear(), collect_indexed_in(*b.right, index, mine))) {
      probes.insert(probes.end(), mine.begin(), mine.end());
      return true;
    }
  }
  return false;
}

std::optional<std::vector<Probe>> indexed_in_columns(const Expr& where, const ColIndex& index) {
  std::vector<Probe> probes;
  if (!collect_indexed_in(where, index, probes) || probes.empty()) return std::nullopt;
  return probes;
}

namespace {

// The literal of a term column > literal or column >= literal on the column.
const Value* lower_bound_literal(const Expr& term, std::string_view column) {
  const auto* b = term.get_if<Expr::Binary>();
  if (!b || (b->op != ">" && b->op != ">=")) return nullptr;
  const Expr::Column* col = b->left->get_if<Expr::Column>();
  return col && col->name == column ? b->right->literal_value() : nullptr;
}

}  // namespace

std::optional<std::optional<std::string>> strict_ordered_lower_bound(const Expr& where, std::string_view column) {
  bool servable = true;
  std::optional<std::string> best;
  ast::for_each_conjunct(where, [&](const Expr& term) {
    const Value* lit = lower_bound_literal(term, column);
    if (!lit || !lit->is_text()) {
      servable = false;
      return;
    }
    if (!best || *best < lit->as_text()) best = lit->as_text();
  });
  if (!servable) return std::nullopt;
  return best;
}

std::optional<OrderingKey> literal_lower_key(const Value& lit) {
  switch (lit.tag()) {
    case Value::Tag::Integer:
    case Value::Tag::Real: return eval::order_key(lit);
    case Value::Tag::Text: {
      // A stored integer is compared with the text's integer reading, a
      // stored real with its real reading, a stored text bytewise: the bound
      // is the smallest of the readings that exist.
      std::optional<OrderingKey> best;
      if (auto i = oxa::text::parse_int64(lit.as_text())) best = eval::order_key(Value::integer(*i));
      if (auto x = oxa::text::parse_real(lit.as_text())) {
        OrderingKey k = eval::order_key(Value::real(*x));
        if (!best || k < *best) best = std::move(k);
      }
      if (!best) best = eval::order_key(lit);
      return best;
    }
    default: return std::nullopt;
  }
}

std::optional<OrderingKey> ordered_walk_lower_bound(const std::optional<Expr>& where, std::string_view column) {
  std::optional<OrderingKey> best;
  if (!where) return best;
  ast::for_each_conjunct(*where, [&](const Expr& term) {
    const Value* lit = lower_bound_literal(term, column);
    if (!lit) return;
    std::optional<OrderingKey> k = literal_lower_key(*lit);
    if (k && (!best || *best < *k)) best = std::move(k);
  });
  return best;
}

std::optional<TopK> extract_ordered_topk(const Query& q, std::string_view column) {
  if (!q.order_by || !q.order_by->desc || q.order_by->function || q.order_by->column != column) return std::nullopt;
  if (q.order_by_2 || (q.offset && *q.offset > 0) || !q.limit || *q.limit < 1) return std::nullopt;
  if (q.where && !strict_ordered_lower_bound(*q.where, column)) return std::nullopt;
  return TopK{ordered_walk_lower_bound(q.where, column), static_cast<std::size_t>(*q.limit)};
}

// ------------------------------------------------------------------ row sources

std::vector<Row> scan_rows(Tree& tree, const Query& q, const std::vector<bool>& mask) {
  return scan::collect_filtered_rows(tree, q.table_columns, mask, std::vector<bool>(q.table_columns.size(), false),
                                     q.where ? &*q.where : nullptr, scan::EarlyStop{});
}

std::uint64_t count_rows_no_decode(Tree& tree) { return tree.count_cells(); }

namespace {

// The columns a row read for the statement must hold: those its WHERE, its
// output (the plain select list, or the computed items, or the aggregate)
// and its ORDER BY keys read. The others are never looked at, so they are
// left Null.
std::vector<bool> statement_mask(const Query& q) {
  std::unordered_set<std::string> needed = predicate_columns(q.where);
  if (q.items.empty() && !q.aggregate) needed.insert(q.out_sources.begin(), q.out_sources.end());
  for (const auto* key : {&q.order_by, &q.order_by_2})
    if (*key) needed.insert((*key)->column);
  if (q.aggregate_column) needed.insert(*q.aggregate_column);
  for (const Projection& item : q.items) collect_expr_columns(item.first, needed);
  return decoding_mask(q.table_columns, needed);
}

// The rows of the keys (ascending, distinct) that pass `where` (all of
// them without one), with the statement's columns; `missing` counts keys
// not in the tree. Each record is read in place into one reused row for the
// WHERE, and a row is built only for one that passes.
std::vector<Row> fetch(Tree& tree, std::span<const RowKey> keys, const Query& q, const Expr* where,
                       std::size_t* missing) {
  const std::vector<bool> mask = statement_mask(q);
  scan::ScanRow reader(q.table_columns, where ? scan::read_by(*where, q.table_columns, mask) : std::vector<bool>());
  std::vector<Row> rows;
  std::size_t found = 0;
  scan::for_each_record(tree, keys, [&](RowKey key, oxa::store::codec::ByteView bytes) {
    ++found;
    const Row& row = reader.read(key, bytes);
    if (where && eval::eval_predicate(*where, row) != eval::Truth::True) return;
    rows.push_back(reader.complete(bytes, mask));
  });
  if (missing) *missing = keys.size() - found;
  return rows;
}

// The finished result over the rows of the keys (ascending, distinct) that
// pass the WHERE, as finish_row_pipeline gives it over fetch's rows; none
// when `whole` and some key is no longer in the tree. Without ORDER BY the
// rows stay in key order, so each record is read in place into one reused
// row (the WHERE's columns first, the rest of the statement's only once it
// passed) and projected from there: no row is built.
std::optional<SelectResult> keyed_result(Tree& tree, std::span<const RowKey> keys, const Query& q, bool whole) {
  std::size_t missing = 0;
  if (q.order_by) {
    std::vector<Row> rows = fetch(tree, keys, q, q.where ? &*q.where : nullptr, &missing);
    if (whole && missing != 0) return std::nullopt;
    return finish_row_pipeline(std::move(rows), q);
  }
  const Expr* where = q.where ? &*q.where : nullptr;
  const std::vector<bool> mask = statement_mask(q);
  std::vector<bool> tested = where ? scan::read_by(*where, q.table_columns, mask) : mask;
  std::vector<bool> rest = mask;
  for (std::size_t i = 0; i < rest.size() && i < tested.size(); ++i) rest[i] = rest[i] && !tested[i];
  const bool completes = where && std::find(rest.begin(), rest.end(), true) != rest.end();
  scan::ScanRow reader(q.table_columns, std::move(tested));
  // Where each output column sits in the reader's row, found once.
  std::vector<std::optional<std::size_t>> at;
  at.reserve(q.out_sources.size());
  for (const std::string& source : q.out_sources) at.push_back(reader.row().position(source));
  SelectResult result{{}, output_columns(q)};
  std::size_t found = 0;
  scan::for_each_record(tree, keys, [&](RowKey key, oxa::store::codec::ByteView bytes) {
    ++found;
    const Row* row = &reader.read(key, bytes);
    if (where && eval::eval_predicate(*where, *row) != eval::Truth::True) return;
    if (completes) row = &reader.read_more(bytes, rest);
    std::vector<Value> out;
    out.reserve(at.size());
    for (const std::optional<std::size_t>& p : at) out.push_back(p ? row->value_at(*p) : Value());
    result.rows.push_back(std::move(out));
  });
  if (whole && found != keys.size()) return std::nullopt;
  if (q.limit && *q.limit == 0) {
    result.rows.clear();
    return result;
  }
  apply_window(result.rows, q.limit, q.offset);
  return result;
}

}  // namespace

std::vector<Row> fetch_rows(Tree& tree, std::span<const RowKey> keys, const Query& q, const Expr* where) {
  return fetch(tree, keys, q, where, nullptr);
}

std::optional<std::vector<Row>> indexed_candidate_rows(Tree& tree, const Query& q, ColIndex& index) {
  const std::optional<std::vector<RowKey>> keys = indexed_candidate_keys(tree, q, index);
  if (!keys) return std::nullopt;
  return fetch(tree, *keys, q, nullptr, nullptr);
}

// ------------------------------------------------------------------ paths

namespace {

// Whole buckets from `lower` upwards (downwards to `lower` when descending),
// each key fetched and tested, until `needed` rows are kept; rows tied on
// the key are all read or all left.
std::vector<Row> ordered_walk(Tree& tree, const Query& q, OrderedColIndex& index, bool descending,
                              const std::optional<OrderingKey>& lower, std::size_t needed) {
  index.ensure_built(tree, q.table_columns);
  const OrderedColIndex::Map& map = index.map();
  const Expr* where = q.where ? &*q.where : nullptr;
  std::vector<Row> rows;
  auto take = [&](const std::vector<RowKey>& keys) {
    std::vector<Row> got = fetch(tree, keys, q, where, nullptr);
    for (Row& r : got) rows.push_back(std::move(r));
    return rows.size() >= needed;
  };
  if (!descending) {
    for (auto it = lower ? map.lower_bound(*lower) : map.begin(); it != map.end(); ++it)
      if (take(it->second)) break;
  } else {
    for (auto it = map.rbegin(); it != map.rend(); ++it) {
      if (lower && it->first < *lower) break;
      if (take(it->second)) break;
    }
  }
  return rows;
}

// MIN or MAX from the ordered index: the first row, in the value's order,
// that passes the WHERE; within a value, the smallest row key first, as the
// scan's first-of-equals rule gives.
std::optional<Row> ordered_extreme(Tree& tree, const Query& q, OrderedColIndex& index, bool max) {
  index.ensure_built(tree, q.table_columns);
  const OrderedColIndex::Map& map = index.map();
  const std::optional<OrderingKey> lower = ordered_walk_lower_bound(q.where, index.column());
  const Expr* where = q.where ? &*q.where : nullptr;
  auto first_in = [&](const std::vector<RowKey>& keys) -> std::optional<Row> {
    // Small chunks: the first key usually passes.
    for (std::size_t at = 0, n = 1; at < keys.size(); at += n, n = std::min<std::size_t>(n * 4, 1024)) {
      const std::size_t len = std::min(n, keys.size() - at);
      std::vector<Row> got = fetch(tree, std::span<const RowKey>(keys).subspan(at, len), q, where, nullptr);
      if (!got.empty()) return std::move(got.front());
    }
    return std::nullopt;
  };
  auto usable = [](const OrderedColIndex::Bucket& b) { return b.first.value_class != eval::kClassNull; };
  if (!max) {
    for (auto it = lower ? map.lower_bound(*lower) : map.begin(); it != map.end(); ++it)
      if (usable(*it))
        if (auto r = first_in(it->second)) return r;
  } else {
    for (auto it = map.rbegin(); it != map.rend(); ++it) {
      if (lower && it->first < *lower) break;
      if (usable(*it))
        if (auto r = first_in(it->second)) return r;
    }
  }
  return std::nullopt;
}

// The scan path's rows: only the columns the statement reads are decoded.
std::vector<Row> plain_scan(Tree& tree, const Query& q) { return scan_rows(tree, q, statement_mask(q)); }

// The scan path under ORDER BY with a LIMIT: the first `needed` rows of the
// stable sort are the `needed` smallest by (keys, arrival), so a bounded heap
// of those, fed in key order, holds exactly the rows the sort would keep,
// ties in arrival order. A cell is read into one reused row for its WHERE and
// ORDER BY columns; only a row that enters the heap is decoded further and
// kept, and rows the heap lets go are dropped at once.
std::vector<Row> top_rows(Tree& tree, const Query& q, std::size_t needed) {
  std::unordered_set<std::string> tested = predicate_columns(q.where);
  for (const auto* key : {&q.order_by, &q.order_by_2})
    if (*key) tested.insert((*key)->column);
  std::unordered_set<std::string> kept = tested;
  kept.insert(q.out_sources.begin(), q.out_sources.end());
  const std::vector<bool> rest = decoding_mask(q.table_columns, kept);
  scan::ScanRow reader(q.table_columns, decoding_mask(q.table_columns, tested));

  const ast::OrderKey& k1 = *q.order_by;
  const std::string c2 = q.order_by_2 ? q.order_by_2->column : std::string();
  using Keys = std::pair<eval::DirectedKey, std::optional<eval::DirectedKey>>;
  struct Entry {
    Keys keys;
    std::size_t arrival;
    Row row;
  };
  // The heap's top is the entry the sort would place last.
  const auto before = [](const Entry& a, const Entry& b) {
    auto c = a.keys.first <=> b.keys.first;
    if (c == 0 && a.keys.second) c = *a.keys.second <=> *b.keys.second;
    return c != 0 ? c < 0 : a.arrival < b.arrival;
  };
  // Without a function the raw values compare as their keys do, so a cell
  // that cannot enter is turned away without building its keys.
  const bool plain = !k1.function && !(q.order_by_2 && q.order_by_2->function);
  // Every row here has the reused row's pairs in its order (complete()
  // copies it), so a key's pair is found once, by name, for all of them.
  const std::optional<std::size_t> at_1 = reader.row().position(k1.column);
  const std::optional<std::size_t> at_2 = q.order_by_2 ? reader.row().position(c2) : std::nullopt;
  const auto directed = [&](const Row& a, const Row& b, const std::optional<std::size_t>& at, bool desc) {
    if (!at) return std::weak_ordering::equivalent;  // both NULL
    const std::weak_ordering c = eval::compare_order(a.value_at(*at), b.value_at(*at));
    return desc ? 0 <=> c : c;
  };
  std::vector<Entry> heap;
  heap.reserve(std::min<std::size_t>(needed, 1024));
  std::size_t arrival = 0;
  const Expr* where = q.where ? &*q.where : nullptr;
  std::optional<scan::ScanError> err = tree.scan_cells_with<scan::ScanError>(
      [&](std::int64_t key, oxa::store::codec::ByteView bytes) -> std::optional<scan::ScanError> {
        try {
          const Row& row = reader.read(key, bytes);
          if (where && eval::eval_predicate(*where, row) != eval::Truth::True) return std::nullopt;
          const std::size_t at = arrival++;
          if (heap.size() == needed) {
            const Row& top = heap.front().row;
            if (plain) {
              std::weak_ordering c = directed(row, top, at_1, k1.desc);
              if (c == 0 && q.order_by_2) c = directed(row, top, at_2, q.order_by_2->desc);
              if (c >= 0) return std::nullopt;
            }
          }
          Entry e{composite_key(row, k1.column, k1.desc, k1.function, q.order_by_2, c2), at, Row()};
          if (heap.size() == needed) {
            if (!before(e, heap.front())) return std::nullopt;
            std::pop_heap(heap.begin(), heap.end(), before);
            heap.pop_back();
          }
          e.row = reader.complete(bytes, rest);
          heap.push_back(std::move(e));
          std::push_heap(heap.begin(), heap.end(), before);
          return std::nullopt;
        } catch (const EngineError& e) {
          return scan::ScanError(e);
        } catch (const oxa::store::error::StoreError& e) {
          return scan::ScanError(e);
        }
      });
  if (err) throw std::move(err->error);
  std::sort_heap(heap.begin(), heap.end(), before);
  std::vector<Row> rows;
  rows.reserve(heap.size());
  for (Entry& e : heap) rows.push_back(std::move(e.row));
  return rows;
}

// id = 't' or id IN (...) from the id index: the result over every row of
// each id. None when the index cannot answer for certain: some stored id is
// not Text (an Integer 5 equals '5'), or the index names a row that is gone.
std::optional<SelectResult> id_result(Tree& tree, const Query& q, IdIndex& index,
                                      const std::vector<std::string>& ids) {
  index.ensure_built(tree, q.table_columns);
  if (index.has_non_text()) return std::nullopt;
  std::vector<RowKey> keys;
  for (const std::string& id : ids) {
    const std::vector<RowKey> rows = index.rows(id);
    keys.insert(keys.end(), rows.begin(), rows.end());
  }
  sort_unique(keys);
  return keyed_result(tree, keys, q, true);
}

bool declares(const Query& q, std::string_view name) {
  return std::find(q.table_columns.begin(), q.table_columns.end(), name) != q.table_columns.end();
}

SelectResult select_table(Tree& tree, const Query& q, IdIndex* id_index, ColIndex* col_index,
                       OrderedColIndex* ordered) {
  if (!q.items.empty()) {
    std::optional<std::vector<Row>> candidates;
    if (col_index && q.where) candidates = indexed_candidate_rows(tree, q, *col_index);
    return execute_select_exprs(&tree, q, std::move(candidates));
  }
  if (q.grouped) return execute_group_by(tree, q);
  if (q.aggregate == "count" && !q.order_by) {
    SelectResult r;
    r.names.push_back(q.aggregate_name);
    if (q.limit && *q.limit == 0) return r;
    std::int64_t n = 0;
    std::optional<std::vector<RowKey>> keys;
    if (col_index && q.where) keys = indexed_candidate_keys(tree, q, *col_index);
    if (!q.where) {
      n = static_cast<std::int64_t>(count_rows_no_decode(tree));
    } else if (keys) {
      n = count_passing(tree, *keys, q);
    } else {
      n = scan::count_matching(tree, q.table_columns, decoding_mask(q.table_columns, predicate_columns(q.where)),
                               *q.where);
    }
    r.rows.push_back({Value::integer(n)});
    return r;
  }
  if ((q.aggregate == "min" || q.aggregate == "max") && ordered && q.aggregate_column &&
      *q.aggregate_column == ordered->column()) {
    if (q.limit && *q.limit == 0) return aggregate_scalar(q, {});
    std::vector<Row> one;
    if (auto r = ordered_extreme(tree, q, *ordered, *q.aggregate == "max")) one.push_back(std::move(*r));
    return aggregate_scalar(q, one);
  }
  if (q.aggregate) {
    if (col_index && q.where) {
      // Candidates come in key order, the scan's, so SUM adds in the same
      // order and MIN and MAX keep the same first of equal values.
      if (auto candidates = indexed_candidate_rows(tree, q, *col_index))
        return aggregate_scalar(q, where_filter(std::move(*candidates), &*q.where));
    }
    return aggregate_scan(tree, q);
  }

  if (q.where && (!q.limit || *q.limit != 0) && declares(q, "id")) {
    std::optional<std::vector<std::string>> ids;
    if (auto one = extract_id_eq(*q.where)) {
      ids = std::vector<std::string>{std::move(*one)};
    } else if (id_index) {
      ids = extract_id_in(*q.where);
    }
    if (ids) {
      if (id_index)
        if (std::optional<SelectResult> r = id_result(tree, q, *id_index, *ids)) return std::move(*r);
      return finish_row_pipeline(plain_scan(tree, q), q);
    }
  }
  if (col_index && q.where) {
    if (auto keys = equality_candidate_keys(tree, q, *col_index)) return *keyed_result(tree, *keys, q, false);
  }
  if (ordered) {
    if (auto topk = extract_ordered_topk(q, ordered->column())) {
      return finish_row_pipeline(ordered_walk(tree, q, *ordered, true, topk->lower, topk->k), q);
    }
    const auto& key = q.order_by;
    if (key && q.limit && *q.limit >= 1 && key->column == ordered->column() && !key->function && !q.order_by_2) {
      const std::int64_t needed = q.offset && *q.offset > 0 ? saturating_add(*q.limit, *q.offset) : *q.limit;
      return finish_row_pipeline(ordered_walk(tree, q, *ordered, key->desc,
                                              ordered_walk_lower_bound(q.where, ordered->column()),
                                              static_cast<std::size_t>(needed)),
                                 q);
    }
  }
  if (q.limit && *q.limit == 0) return {{}, output_columns(q)};
  // Ranges come after the ordered walks: a walk stops after LIMIT rows,
  // where range candidates would all be read and sorted.
  if (col_index && q.where) {
    if (auto keys = range_candidate_keys(tree, q, *col_index)) return *keyed_result(tree, *keys, q, false);
  }
  if (q.order_by && q.limit && *q.limit > 0) {
    const std::int64_t needed = q.offset && *q.offset > 0 ? saturating_add(*q.limit, *q.offset) : *q.limit;
    return finish_row_pipeline(top_rows(tree, q, static_cast<std::size_t>(needed)), q);
  }
  return finish_row_pipeline(plain_scan(tree, q), q);
}

// ------------------------------------------------------------------ preparation

class Preparer {
 public:
  Preparer(std::span<const catalog::ColumnMeta> metas, Query& q) : resolver_(metas), q_(q) {
    for (const catalog::ColumnMeta& c : metas) q.table_columns.push_back(c.name);
    rowid_ = q.rowid_column();
  }

  // The row column a reference reads: the declared column, or the column
  // that stands for rowid, or "_rowkey". Throws "no such column".
  std::string column(std::string_view reference) const {
    if (auto p = resolver_.position(reference)) return q_.table_columns[*p];
    return resolver_.resolve(reference) == "rowid" ? rowid_ : "_rowkey";
  }

  // Whether every declared name, read as a reference, resolves to its own
  // column: none holds a "." (a reference reads its last part) or repeats
  // another in any ASCII case (a reference finds the first). Then the
  // all-columns list needs no lookup per column, which costs a scan of the
  // columns each.
  bool each_column_names_itself() const {
    std::unordered_set<std::string> folded;
    folded.reserve(q_.table_columns.size());
    for (const std::string& name : q_.table_columns) {
      if (name.find('.') != std::string::npos) return false;
      std::string lower = name;
      for (char& ch : lower)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
      if (!folded.insert(std::move(lower)).second) return false;
    }
    return true;
  }

  void rewrite(Expr& e) const {
    ast::walk(e, [&](Expr::Column& c) { c.name = column(c.name); });
  }

  void prepare(const plan::SelectPlan& plan, bool bind_items) {
    Binder binder;
    binder.positional.assign(plan.params.begin(), plan.params.end());
    if (!plan.named_params.empty()) binder.named = plan.named_params;
    if (bind_items) {
      for (const ast::SelectExpr& item : plan.select_exprs) {
        Expr e = binder.bind(item.expr);
        rewrite(e);
        q_.items.emplace_back(std::move(e), item.name);
      }
    }
    if (plan.where_clause) {
      q_.where = binder.bind(*plan.where_clause);
      rewrite(*q_.where);
    }
    q_.limit = binder.resolve_limit(plan.limit, plan.limit_is_param);
    q_.offset = binder.resolve_limit(plan.offset, plan.offset_is_param);
    binder.check_no_surplus();

    const bool all = plan.columns.empty() || (plan.columns.size() == 1 && plan.columns[0] == "*");
    if (all && each_column_names_itself()) {
      q_.out_names.insert(q_.out_names.end(), q_.table_columns.begin(), q_.table_columns.end());
      q_.out_sources.insert(q_.out_sources.end(), q_.table_columns.begin(), q_.table_columns.end());
    } else
    for (const std::string& c : all ? q_.table_columns : plan.columns) {
      if (c == "*") {
        q_.out_names.insert(q_.out_names.end(), q_.table_columns.begin(), q_.table_columns.end());
        q_.out_sources.insert(q_.out_sources.end(), q_.table_columns.begin(), q_.table_columns.end());
        continue;
      }
      q_.out_names.push_back(c);
      q_.out_sources.push_back(column(c));
    }
    for (auto [from, to] : {std::pair{&plan.order_by, &q_.order_by}, std::pair{&plan.order_by_2, &q_.order_by_2}}) {
      if (!*from) continue;
      *to = **from;
      if (!plan.group_by && plan.group_items.empty()) (*to)->column = column((*from)->column);
    }

    q_.aggregate = plan.aggregate;
    if (plan.aggregate_column) q_.aggregate_column = column(*plan.aggregate_column);
    if (plan.aggregate) {
      const std::string& a = *plan.aggregate;
      const std::string written = plan.aggregate_column.value_or("");
      if (a == "count") {
        q_.aggregate_name = plan.count_alias.value_or("COUNT(*)");
      } else if (a == "sum" || a == "min" || a == "max") {
        std::string upper = a;
        for (char& ch : upper) ch = static_cast<char>(ch - 'a' + 'A');
        q_.aggregate_name = upper + "(" + written + ")";
      } else {
        q_.aggregate_name = a;
      }
    }

    if (plan.group_by || !plan.group_items.empty()) {
      // Only counts are kept per group; a sum or an extreme per group would
      // otherwise come back as the groups' first rows.
      if (plan.aggregate && *plan.aggregate != "count")
        throw EngineError::operational("GROUP BY supports only plain columns and COUNT(*) in the select list");
      q_.grouped = true;
      if (plan.group_by) q_.group_by = column(*plan.group_by);
      if (!plan.group_items.empty()) {
        for (ast::GroupSelectItem item : plan.group_items) {
          if (item.kind != "count") item.column = column(item.column);
          q_.group_items.push_back(std::move(item));
        }
      } else if (plan.aggregate) {
        q_.group_items.push_back({"count", q_.aggregate_name, ""});
      } else if (!q_.items.empty()) {
        // Aliased columns group like plain ones; anything computed has no
        // single value per group in this subset.
        for (const Projection& item : q_.items) {
          const auto* c = item.first.get_if<Expr::Column>();
          if (!c) throw EngineError::operational("GROUP BY supports only plain columns and COUNT(*) in the select list");
          q_.group_items.push_back({"col", item.second, c->name});
        }
        q_.items.clear();
      } else {
        for (std::size_t i = 0; i < q_.out_names.size(); ++i)
          q_.group_items.push_back({"col", q_.out_names[i], q_.out_sources[i]});
      }
      q_.having_op = plan.having_op;
      q_.having_value = plan.having_value;
      for (const auto* key : {&plan.order_by, &plan.order_by_2}) {
        if (!*key) continue;
        GroupOrderKey k;
        k.desc = (*key)->desc;
        k.function = (*key)->function;
        const std::string& name = (*key)->column;
        for (int pass = 0; pass < 2 && !k.output; ++pass) {
          for (std::size_t i = 0; i < q_.group_items.size(); ++i) {
            const std::string& out = q_.group_items[i].name;
            if (pass == 0 ? out == name : oxa::text::iequals_ascii(out, name)) {
              k.output = i;
              break;
            }
          }
        }
        if (!k.output) k.column = column(name);
        q_.group_order.push_back(std::move(k));
      }
    }
  }

 private:
  ColumnResolver resolver_;
  Query& q_;
  std::string rowid_;
};

std::vector<catalog::ColumnMeta> schema_columns() {
  std::vector<catalog::ColumnMeta> out;
  for (const std::string& n : schema_column_names()) {
    catalog::ColumnMeta c;
    c.name = n;
    c.affinity = "TEXT";
    out.push_back(std::move(c));
  }
  return out;
}

SelectResult select_schema(const plan::SelectPlan& plan, const catalog::Catalog& catalog) {
  const std::vector<catalog::ColumnMeta> metas = schema_columns();
  Query q;
  Preparer(metas, q).prepare(plan, true);
  std::vector<Row> rows = where_filter(schema_rows(catalog.sqlite_master_rows()), q.where ? &*q.where : nullptr);
  if (!q.items.empty()) return execute_select_exprs(nullptr, q, std::move(rows));
  if (q.grouped) return execute_group_by_rows(std::move(rows), q);
  if (q.aggregate) return aggregate_scalar(q, rows);
  return finish_row_pipeline(std::move(rows), q);
}

}  // namespace

SelectResult execute_select(const plan::SelectPlan& plan, const Target& target) {
  oxa::store::Store& store = target.store;
  const catalog::Catalog& catalog = target.catalog;
  const meta::TableRoots& roots = target.roots;
  try {
    if (plan.source == plan::SourceKind::Schema) return select_schema(plan, catalog);
    if (plan.source == plan::SourceKind::Dbstat) {
      const std::string name = plan.aggregate_column.value_or("pgsize");
      const std::int64_t pages = store.db_size();
      SelectResult r;
      r.names.push_back(name);
      r.rows.push_back({Value::integer(pages * 4096)});
      return r;
    }
    const auto root = roots.find(plan.table);
    if (root == roots.end()) throw EngineError::operational("execute: unknown table " + oxa::text::debug_quote(plan.table));
    const std::vector<catalog::ColumnMeta>& metas = catalog.get(plan.table);
    Query q;
    Preparer(metas, q).prepare(plan, true);
    Tree tree = store.tree(root->second);
    return select_table(tree, q, target.indexes.id, target.indexes.col, target.indexes.ordered);
  } catch (const oxa::store::error::StoreError& e) {
    throw EngineError::from_store(e);
  }
}


}  // namespace oxa::engine::exec
