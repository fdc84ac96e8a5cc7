#include "oxa/engine/eval/expr.hpp"

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "oxa/engine/catalog.hpp"
#include "oxa/engine/eval/datetime.hpp"
#include "oxa/text/text.hpp"

namespace oxa::engine::eval {

namespace {

using ast::Expr;

const Value kNull;
const Value kZero = Value::integer(0);
const Value kOne = Value::integer(1);

// An evaluation result that borrows a value from the row or the expression
// where it can, so that predicates copy no texts.
struct Ref {
  const Value* ptr = &kNull;
  bool is_truth = false;
  Truth truth = Truth::Unknown;
  // Engaged only for computed values (datetime()); most results borrow, and
  // an empty optional costs one byte to set up per operand.
  std::optional<Value> owned;

  void borrow(const Value* v) noexcept {
    ptr = v;
    is_truth = false;
  }
  void own(Value v) noexcept {
    owned.emplace(std::move(v));
    ptr = &*owned;
    is_truth = false;
  }
  void set_truth(Truth t) noexcept {
    truth = t;
    is_truth = true;
  }
  bool holds_owned() const noexcept { return !is_truth && owned && ptr == &*owned; }
  const Value& value() const noexcept {
    if (!is_truth) return *ptr;
    return truth == Truth::True ? kOne : truth == Truth::False ? kZero : kNull;
  }
  Truth as_truth() const noexcept { return is_truth ? truth : eval::truth_of(*ptr); }
  // Null or an unknown truth.
  bool is_null() const noexcept { return is_truth ? truth == Truth::Unknown : ptr->is_null(); }
};

const Value* column_value(const Row& row, const std::string& name) noexcept {
  if (const Value* v = row.get(name)) return v;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos) return &kNull;
  const Value* v = row.get(std::string_view(name).substr(dot + 1));
  return v ? v : &kNull;
}

// `depth` counts the levels above `e`; the stack is measured every
// kLevelsPerStackCheck levels, so shallow predicates, nearly all of them, are
// never measured, and deep ones are measured well before the reserve that
// ensure_stack_room keeps can be used up.
constexpr unsigned kLevelsPerStackCheck = 16;

void eval(const Expr& e, const Row& row, Ref& out, unsigned depth);

// Literals and columns, the usual operands, are read in place without a
// recursive call; nullptr for every other form.
inline const Value* leaf(const Expr& e, const Row& row) noexcept {
  if (const auto* l = e.get_if<Expr::Literal>()) return &l->value;
  if (const auto* c = e.get_if<Expr::Column>()) return column_value(row, c->name);
  return nullptr;
}

// The operand's value: the leaf in place, or the evaluation kept in `slot`.
inline const Value& operand(const Expr& e, const Row& row, Ref& slot, unsigned depth) {
  if (const Value* v = leaf(e, row)) return *v;
  eval(e, row, slot, depth);
  return slot.value();
}

}  // namespace

// The evaluators of the function table read their arguments through here.
class Call {
 public:
  // A call written in an expression: its arguments are evaluated against
  // the row, each when it is read.
  Call(const std::vector<Expr>& args, const Row& row, unsigned depth, Ref& out) noexcept
      : args_(args.data()), end_(args.data() + args.size()), row_(&row), out_(out), depth_(depth) {}
  // A function applied to a value in hand, its one argument.
  Call(const Value& value, Ref& out) noexcept : value_(&value), out_(out) {}

  std::size_t size() const noexcept { return value_ != nullptr ? 1 : static_cast<std::size_t>(end_ - args_); }
  // Argument i as a value, kept in `slot` when it had to be computed; null
  // past the last argument.
  const Value* arg(std::size_t i, Ref& slot) const {
    if (value_ != nullptr) return i == 0 ? value_ : nullptr;
    return args_ + i != end_ ? &operand(args_[i], *row_, slot, depth_) : nullptr;
  }
  // Where the result goes; an argument may be computed into it.
  Ref& out() const noexcept { return out_; }

 private:
  const Value* value_ = nullptr;
  const Expr* args_ = nullptr;
  const Expr* end_ = nullptr;
  const Row* row_ = nullptr;
  Ref& out_;
  unsigned depth_ = 0;
};

namespace {

// Runs the evaluator of the row at `position` on a call made of `call_args`
// (Call's constructor arguments, less the result's place). Each row's
// evaluator is named by a constant, so the call is direct and can be inlined,
// and each makes its own Call, which then stays in registers. A position the
// table lacks gives NULL.
template <std::size_t I, class... A>
void run_row(A&&... call_args) {
  Call call(std::forward<A>(call_args)...);
  constexpr auto evaluate = functions::kFunctions[I].evaluate;
  evaluate(call);
}
constexpr auto kEveryRow = std::make_index_sequence<functions::kFunctions.size()>();
template <class... A, std::size_t... I>
void run_function(std::uint8_t position, Ref& out, std::index_sequence<I...>, const A&... call_args) {
  const bool ran = ((position == I && (run_row<I>(call_args..., out), true)) || ...);
  if (!ran) out.borrow(&kNull);
}

// Two operands compared, a column against a literal by the rule of
// compare_column_literal. IN compares its operand with each item through
// here as well, so x IN (a, b) keeps exactly the rows x = a OR x = b keeps.
Truth compare_operands(CompareOp op, const Expr& left, const Value& lv, const Expr& right, const Value& rv) {
  if (left.is<Expr::Column>() && right.is<Expr::Literal>()) return compare_column_literal(op, lv, rv);
  if (left.is<Expr::Literal>() && right.is<Expr::Column>()) return compare_column_literal(mirrored(op), rv, lv);
  return compare_values(op, lv, rv);
}

Truth compare(const Expr::Binary& b, std::string_view op, const Row& row, unsigned depth) {
  Ref l, r;
  const Value& lv = operand(*b.left, row, l, depth);
  const Value& rv = operand(*b.right, row, r, depth);
  const auto code = parse_compare_op(op);
  if (!code) return Truth::Unknown;
  return compare_operands(*code, *b.left, lv, *b.right, rv);
}

Truth in_list(const Expr::InList& in, const Row& row, unsigned depth) {
  Ref slot;
  const Value& v = operand(*in.operand, row, slot, depth);
  if (v.is_null()) return Truth::Unknown;
  // Texts against texts: the set answers as the comparisons would.
  if (in.text_set && v.is_text()) return truth_from(in.text_set->count(v.as_text()) != 0);
  bool saw_null = false;
  Ref item;
  for (const Expr& e : in.items) {
    const Value& iv = operand(e, row, item, depth);
    if (iv.is_null()) {
      saw_null = true;
      continue;
    }
    if (compare_operands(CompareOp::Eq, *in.operand, v, e, iv) == Truth::True) return Truth::True;
  }
  return saw_null ? Truth::Unknown : Truth::False;
}

void eval_binary(const Expr::Binary& b, const Row& row, Ref& out, unsigned depth) {
  // Comparison operators start with a symbol, the others with a letter.
  if (!b.op.empty() && (b.op[0] == '=' || b.op[0] == '<' || b.op[0] == '>' || b.op[0] == '!')) {
    out.set_truth(compare(b, b.op, row, depth));
    return;
  }
  // Evaluation is pure, so skipping the right operand once the left
  // decides AND or OR changes no result.
  if (oxa::text::iequals_ascii(b.op, "OR") || oxa::text::iequals_ascii(b.op, "AND")) {
    const bool is_or = b.op.size() == 2;
    Ref side;
    eval(*b.left, row, side, depth);
    const Truth l = side.as_truth();
    const Truth decisive = is_or ? Truth::True : Truth::False;
    if (l == decisive) {
      out.set_truth(decisive);
      return;
    }
    eval(*b.right, row, side, depth);
    const Truth r = side.as_truth();
    if (r == decisive)
      out.set_truth(decisive);
    else if (l == Truth::Unknown || r == Truth::Unknown)
      out.set_truth(Truth::Unknown);
    else
      out.set_truth(is_or ? Truth::False : Truth::True);
    return;
  }
  const bool like = oxa::text::iequals_ascii(b.op, "LIKE");
  if (like || oxa::text::iequals_ascii(b.op, "NOT LIKE")) {
    Ref l, r;
    const Value& lv = operand(*b.left, row, l, depth);
    const Value& rv = operand(*b.right, row, r, depth);
    const Truth t = like_match(lv, rv);
    out.set_truth(like ? t : truth_not(t));
    return;
  }
  // Comparison operators hold no letters, so raising the case is moot.
  out.set_truth(compare(b, b.op, row, depth));
}

void eval(const Expr& e, const Row& row, Ref& out, unsigned depth) {
  if (depth % kLevelsPerStackCheck == kLevelsPerStackCheck - 1) ast::ensure_stack_room();
  const unsigned below = depth + 1;
  ast::dispatch(
      e, [&](const Expr::Literal& l) { out.borrow(&l.value); },
      // Parameters are bound before evaluation; EXCLUDED reads as NULL here.
      [&](const ast::OneOf<Expr::Placeholder, Expr::NamedParam, Expr::Excluded> auto&) { out.borrow(&kNull); },
      [&](const Expr::Column& c) { out.borrow(column_value(row, c.name)); },
      [&](const Expr::Binary& b) { eval_binary(b, row, out, below); },
      [&](const Expr::Unary& u) {
        if (!oxa::text::iequals_ascii(u.op, "NOT")) {
          out.borrow(&kNull);
          return;
        }
        Ref operand;
        eval(*u.operand, row, operand, below);
        out.set_truth(truth_not(operand.as_truth()));
      },
      [&](const Expr::IsNull& n) {
        Ref operand;
        eval(*n.operand, row, operand, below);
        out.set_truth(truth_from(operand.is_null() != n.negated));
      },
      [&](const Expr::InList& in) { out.set_truth(in_list(in, row, below)); },
      [&](const Expr::Func& f) { run_function(f.position, out, kEveryRow, f.args, row, below); });
}

// The value of an evaluation, moved out of the slot when it owns it.
Value take_value(Ref& out) {
  if (out.holds_owned()) return std::move(*out.owned);
  return out.value();
}

char fold(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool like_bytes(std::string_view subject, std::string_view pattern) noexcept {
  std::size_t p = 0, s = 0;
  std::size_t star_p = std::string_view::npos, star_s = 0;
  while (s < subject.size()) {
    if (p < pattern.size() && pattern[p] == '%') {
      star_p = p;
      star_s = s;
      ++p;
    } else if (p < pattern.size() && (pattern[p] == '_' || fold(pattern[p]) == fold(subject[s]))) {
      ++p;
      ++s;
    } else if (star_p != std::string_view::npos) {
      s = ++star_s;
      p = star_p + 1;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '%') ++p;
  return p == pattern.size();
}

}  // namespace

// The evaluator's hot path: inlined into its dispatch, which GCC does for a
// function of the table only when told to (and then warns that it might not
// be able to, since the table needs it out of line as well).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"
[[gnu::always_inline]] void call_coalesce(Call& call) {
  Ref& out = call.out();
  // Each argument is computed into the result's own place, so that it can
  // stay there.
  for (std::size_t i = 0; const Value* v = call.arg(i, out); ++i) {
    if (!v->is_null()) {
      out.borrow(v);
      return;
    }
  }
  out.borrow(&kNull);
}
#pragma GCC diagnostic pop

void call_datetime(Call& call) {
  Ref& out = call.out();
  Ref first_slot;
  const Value* first = call.arg(0, first_slot);
  if (first == nullptr) {
    out.borrow(&kNull);
    return;
  }
  if (call.size() == 1) {
    out.own(datetime_scalar(*first));
    return;
  }
  std::vector<std::string> modifiers;
  modifiers.reserve(call.size() - 1);
  Ref slot;
  for (std::size_t i = 1; const Value* m = call.arg(i, slot); ++i)
    modifiers.push_back(m->is_text() ? m->as_text() : std::string());
  out.own(datetime_with_modifiers(*first, modifiers));
}

Value apply(const functions::Function& function, const Value& value) {
  Ref out;
  run_function(functions::position_of(&function), out, kEveryRow, value);
  return take_value(out);
}

Value to_value(Evaluated e) {
  if (auto* t = std::get_if<Truth>(&e))
    return *t == Truth::True ? Value::integer(1) : *t == Truth::False ? Value::integer(0) : Value();
  return std::move(std::get<Value>(e));
}

Truth truth_of(const Evaluated& e) noexcept {
  if (auto* t = std::get_if<Truth>(&e)) return *t;
  return truth_of(std::get<Value>(e));
}

Evaluated eval_expr(const ast::Expr& expr, const Row& row) {
  Ref out;
  eval(expr, row, out, 0);
  if (out.is_truth) return out.truth;
  return take_value(out);
}

Truth eval_predicate(const ast::Expr& expr, const Row& row) {
  // A lone comparison, the commonest WHERE clause, skips the general walk.
  if (const auto* b = expr.get_if<Expr::Binary>()) {
    const std::string& op = b->op;
    if (!op.empty() && (op[0] == '=' || op[0] == '<' || op[0] == '>' || op[0] == '!')) return compare(*b, op, row, 1);
  }
  Ref out;
  eval(expr, row, out, 0);
  return out.as_truth();
}

Truth like_match(const Value& value, const Value& pattern) {
  if (value.is_null() || pattern.is_null()) return Truth::Unknown;
  if (!pattern.is_text()) return Truth::False;
  const std::string& pat = pattern.as_text();
  switch (value.tag()) {
    case Value::Tag::Text: return truth_from(like_bytes(value.as_text(), pat));
    case Value::Tag::Integer: {
      char buf[24];
      const auto r = std::to_chars(buf, buf + sizeof buf, value.as_integer());
      return truth_from(like_bytes(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)), pat));
    }
    case Value::Tag::Real: return truth_from(like_bytes(catalog::render_float_text(value.as_real()), pat));
    case Value::Tag::Blob: return truth_from(like_bytes(oxa::text::replace_invalid_utf8(std::string_view(reinterpret_cast<const char*>(value.as_blob().data()), value.as_blob().size())), pat));
    default: return Truth::Unknown;
  }
}

}  // namespace oxa::engine::eval
