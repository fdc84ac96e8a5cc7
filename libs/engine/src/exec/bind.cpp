/*
 * Replaces parameters with literals in a copy of an expression, and maps column references to
 * declared names or positions. Positional values leave the front of one queue shared by bind and
 * resolve_limit, so those calls must run in the order the values were supplied. The two used flags
 * outlive each call, which catches mixed parameter styles even when they sit in separate clauses.
 * ColumnResolver works apart from this: it scans the names or looks them up in a lazily built
 * hash, and considers the row key names only after both have missed.
 */
#include "bind.hpp"

#include <cmath>
#include <limits>
#include <memory>
#include <unordered_set>
#include <utility>

#include "oxa/engine/error.hpp"
#include "oxa/engine/plan.hpp"
#include "oxa/text/text.hpp"

namespace oxa::engine::exec {

namespace {

using ast::Expr;
using error::EngineError;

// From this many Text items on, IN tests membership through a hash set.
constexpr std::size_t kTextSetMin = 16;

const char* const kMixed = "cannot mix named (:name) and positional (?) parameters in one statement";

// Null means no set: the list is short, or some item is not a Text literal. The set holds plain
// strings, so one NULL or number rules it out. Repeated texts collapse into one entry.
ast::TextSet text_set_of(const std::vector<Expr>& items) {
  if (items.size() < kTextSetMin) return nullptr;
  for (const Expr& e : items)
    if (!e.is<Expr::Literal>() || !e.as<Expr::Literal>().value.is_text()) return nullptr;
  auto set = std::make_shared<std::unordered_set<std::string>>();
  set->reserve(items.size());
  for (const Expr& e : items) set->insert(e.as<Expr::Literal>().value.as_text());
  return set;
}

std::optional<std::int64_t> limit_of(const Value& v) {
  switch (v.tag()) {
    case Value::Tag::Integer: return v.as_integer();
    case Value::Tag::Real: {
      const double d = v.as_real();
      // NaN has to be caught first: it fails both range tests below, and casting it to an integer
      // is undefined.
      if (std::isnan(d)) return 0;
      // 2^63 is the first double above the range; -2^63 is inside it.
      if (d >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
      if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
      // The cast truncates toward zero, so 2.9 gives 2 and -2.9 gives -2.
      return static_cast<std::int64_t>(d);
    }
    case Value::Tag::Text: return catalog::parse_int_text(v.as_text());
    default: return std::nullopt;
  }
}

}  // namespace

Expr Binder::bind(const Expr& e) {
  Expr bound = e;
  bind_in_place(bound);
  return bound;
}

void Binder::bind_in_place(Expr& e) {
  if (e.is<Expr::Placeholder>()) {
    // Each branch sets its own flag and then tests the other, so a mix is refused whichever style
    // comes first.
    positional_used = true;
    if (named_used) throw EngineError::programming(kMixed);
    if (positional.empty())
      throw EngineError::programming("Incorrect number of bindings supplied: too few parameters for '?' placeholders");
    // A queued value serves one placeholder, so it is moved out, and the pop then discards the
    // emptied element.
    e.node.emplace<Expr::Literal>(std::move(positional.front()));
    positional.pop_front();
    return;
  }
  if (const auto* p = e.get_if<Expr::NamedParam>()) {
    named_used = true;
    if (positional_used) throw EngineError::programming(kMixed);
    if (!named)
      throw EngineError::programming("a :name placeholder requires a dict param (none supplied for " +
                                     oxa::text::debug_quote(p->name) + ")");
    auto it = named->find(p->name);
    if (it == named->end())
      throw EngineError::programming("no value supplied for named parameter " + oxa::text::debug_quote(p->name));
    // Copied rather than moved, because one name may occur several times. The emplace destroys the
    // node that p points into, so p must not be read afterwards.
    e.node.emplace<Expr::Literal>(it->second);
    return;
  }
  if (auto* in = e.get_if<Expr::InList>()) {
    // The items take their values before the tested operand, out of the
    // written order the child walk keeps, so this level asks for stack room
    // itself; the set is decided on the bound items.
    ast::ensure_stack_room();
    // With 1, 2 and 3 queued, `? IN (?, ?)` gives the items 1 and 2 and the operand 3.
    for (Expr& item : in->items) bind_in_place(item);
    in->text_set = text_set_of(in->items);
    bind_in_place(*in->operand);
    return;
  }
  ast::for_each_child(e, [&](Expr& child) { bind_in_place(child); });
}

std::optional<std::int64_t> Binder::resolve_limit(std::optional<std::int64_t> literal_value, bool is_placeholder) {
  if (!is_placeholder) return literal_value;
  positional_used = true;
  if (named_used) throw EngineError::programming(kMixed);
  // An exhausted queue yields none here, where bind_in_place would throw.
  if (positional.empty()) return std::nullopt;
  const Value v = std::move(positional.front());
  positional.pop_front();
  return limit_of(v);
}

// Only the queue is checked: names in the mapping that no placeholder used raise nothing.
void Binder::check_no_surplus() const {
  if (!positional.empty()) throw plan::too_many_bindings_error(positional.size());
}

// Up to this many columns, or this many searches of a wider table, a
// search reads the names one by one; a wider table searched more often gets
// its lower-cased names hashed once.
constexpr std::size_t kScanColumns = 16;
constexpr std::size_t kScanSearches = 8;

std::optional<std::size_t> ColumnResolver::indexed_position(std::string_view name) const {
  // Empty means not built yet. The caller comes here only for wide tables, so a built map is never
  // empty.
  if (folded_.empty()) {
    folded_.reserve(columns_.size());
    // emplace keeps the first entry for a repeated name, which matches what the linear scan would
    // return.
    for (std::size_t i = 0; i < columns_.size(); ++i) folded_.emplace(oxa::text::ascii_lower(columns_[i].name), i);
  }
  const auto it = folded_.find(oxa::text::ascii_lower(name));
  if (it == folded_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::size_t> ColumnResolver::position(std::string_view reference) const {
  const std::size_t dot = reference.rfind('.');
  const std::string_view name = dot == std::string_view::npos ? reference : reference.substr(dot + 1);
  // With 17 columns the first 8 searches scan and the ninth builds the hash; with 16 columns the
  // counter is not even raised.
  if (columns_.size() > kScanColumns && ++searches_ > kScanSearches) {
    if (const std::optional<std::size_t> i = indexed_position(name)) return i;
  } else {
    for (std::size_t i = 0; i < columns_.size(); ++i)
      if (oxa::text::iequals_ascii(columns_[i].name, name)) return i;
  }
  if (oxa::text::iequals_ascii(name, "rowid") || oxa::text::iequals_ascii(name, "_rowkey")) return std::nullopt;
  throw EngineError::operational("no such column: " + std::string(reference));
}

// The view points into the columns or at a string literal, never into the reference passed in.
// position throws on unknown names, so a result of none leaves just two names to choose between.
std::string_view ColumnResolver::resolve(std::string_view reference) const {
  if (const std::optional<std::size_t> i = position(reference)) return columns_[*i].name;
  const std::size_t dot = reference.rfind('.');
  const std::string_view name = dot == std::string_view::npos ? reference : reference.substr(dot + 1);
  return oxa::text::iequals_ascii(name, "rowid") ? std::string_view("rowid") : std::string_view("_rowkey");
}

}  // namespace oxa::engine::exec
