// The statement tree the parser produces and every later stage reads. Plain
// owned data: copies are deep, except the bound IN list's text set, which is
// read-only and shared between copies.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "oxa/engine/functions.hpp"
#include "oxa/store/codec.hpp"

namespace oxa::engine::ast {

using oxa::store::codec::Value;

// Every recursive walk over an expression tree calls this once per level:
// the parser bounds a tree's height, but a thread of the caller's with a
// small stack can still run out below that bound, which would end the
// process. Fails with an EngineError::Operational when less than a safe
// reserve is left.
void ensure_stack_room();

// A heap node with value semantics: copying copies the pointee.
template <class T>
class Box {
 public:
  Box(T value) : p_(std::make_unique<T>(std::move(value))) {}  // NOLINT: implicit by design
  Box(const Box& o) : p_((ensure_stack_room(), std::make_unique<T>(*o.p_))) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    ensure_stack_room();
    if (this != &o) p_ = std::make_unique<T>(*o.p_);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  const T* get() const { return p_.get(); }
  T* get() { return p_.get(); }  // null only in a moved-from box

  friend bool operator==(const Box& a, const Box& b) { return *a.p_ == *b.p_; }

 private:
  std::unique_ptr<T> p_;
};

using TextSet = std::shared_ptr<const std::unordered_set<std::string>>;

// The kind tests and payload access of a tree type over its `node` variant.
template <class Self>
class NodeAccess {
 public:
  template <class T>
  bool is() const noexcept {
    return std::holds_alternative<T>(self().node);
  }
  template <class T>
  const T& as() const {
    return std::get<T>(self().node);
  }
  template <class T>
  T& as() {
    return std::get<T>(self().node);
  }
  // The payload when the node is a T, else null.
  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&self().node);
  }
  template <class T>
  T* get_if() noexcept {
    return std::get_if<T>(&self().node);
  }

  friend bool operator==(const NodeAccess&, const NodeAccess&) = default;

 private:
  const Self& self() const noexcept { return static_cast<const Self&>(*this); }
  Self& self() noexcept { return static_cast<Self&>(*this); }
};

struct Expr : NodeAccess<Expr> {
  struct Literal {
    Value value;
    friend bool operator==(const Literal&, const Literal&) = default;
  };
  struct Placeholder {
    friend bool operator==(const Placeholder&, const Placeholder&) = default;
  };
  struct NamedParam {
    std::string name;  // without the colon
    friend bool operator==(const NamedParam&, const NamedParam&) = default;
  };
  struct Column {
    std::string name;  // as written; "table.column" when qualified
    friend bool operator==(const Column&, const Column&) = default;
  };
  struct Excluded {
    std::string column;
    friend bool operator==(const Excluded&, const Excluded&) = default;
  };
  struct Binary {
    std::string op;  // "OR", "AND", "LIKE", "NOT LIKE" or a comparison as lexed
    Box<Expr> left;
    Box<Expr> right;
    friend bool operator==(const Binary&, const Binary&) = default;
  };
  struct Unary {
    std::string op;  // always "NOT"
    Box<Expr> operand;
    friend bool operator==(const Unary&, const Unary&) = default;
  };
  struct IsNull {
    Box<Expr> operand;
    bool negated;
    friend bool operator==(const IsNull&, const IsNull&) = default;
  };
  struct InList {
    Box<Expr> operand;
    std::vector<Expr> items;
    TextSet text_set;  // filled by binding only; shared by copies
    friend bool operator==(const InList&, const InList&) = default;
  };
  // A call of a function of the table (functions.hpp). The node keeps the
  // row's position, so no stage after the parser looks the name up again and
  // the evaluator's dispatch compares one byte; functions::kNoPosition for a
  // name the table lacks, which evaluates to NULL.
  struct Func {
    std::vector<Expr> args;
    std::uint8_t position;
    Func(const functions::Function* f, std::vector<Expr> a)
        : args(std::move(a)), position(functions::position_of(f)) {}
    // By the table's exact (lower-case) name, as trees are written by hand.
    Func(std::string_view name, std::vector<Expr> a) : Func(functions::find(name), std::move(a)) {}
    const functions::Function* function() const noexcept { return functions::at_position(position); }
    friend bool operator==(const Func&, const Func&) = default;
  };

  using Node = std::variant<Literal, Placeholder, NamedParam, Column, Excluded, Binary, Unary, IsNull, InList, Func>;
  Node node;

  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, Expr>)
  Expr(T n) : node(std::move(n)) {}  // NOLINT: implicit by design
  Expr(const Expr&) = default;
  Expr(Expr&&) noexcept = default;
  Expr& operator=(const Expr&) = default;
  Expr& operator=(Expr&&) noexcept = default;
  // Frees the subtrees from a worklist: a tree as deep as the parser's limit,
  // or a partial chain abandoned by a failed parse, never recurses here.
  ~Expr();

  // The value when the node is a literal, else null.
  const Value* literal_value() const noexcept {
    const Literal* l = get_if<Literal>();
    return l ? &l->value : nullptr;
  }

  static Expr literal(Value v) { return Expr(Literal{std::move(v)}); }
  static Expr column(std::string name) { return Expr(Column{std::move(name)}); }
  static Expr binary(std::string op, Expr l, Expr r) {
    return Expr(Binary{std::move(op), Box<Expr>(std::move(l)), Box<Expr>(std::move(r))});
  }

  friend bool operator==(const Expr&, const Expr&) = default;
};

// ------------------------------------------------------------------ walking a tree
//
// Two tools serve every pass over an expression tree. `dispatch` runs one
// handler chosen by the node's kind and must be given a handler for each
// kind, so a new kind does not compile until the few places that must know
// every kind (the children below, the evaluator) say what it means. `walk`
// and `for_each_child` serve the passes that care about a few kinds only:
// they name those kinds and leave the descent to the tree, which knows each
// kind's children in exactly one place.

// A set of handlers, one callable per kind: Handlers{[](const Expr::Column&)
// {...}, ...}.
template <class... Fs>
struct Handlers : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Handlers(Fs...) -> Handlers<Fs...>;

// One handler for several kinds: [](const OneOf<Expr::Placeholder,
// Expr::NamedParam> auto&) {...}.
template <class T, class... Kinds>
concept OneOf = (std::is_same_v<std::remove_cvref_t<T>, Kinds> || ...);

namespace detail {

// No node has this kind: a handler that takes it takes anything.
struct NotAKind {};

template <class E, class K>
using Payload = std::conditional_t<std::is_const_v<E>, const K, K>;

template <class E, class H, class... K>
constexpr bool handles_each(std::variant<K...>*) {
  return (std::is_invocable_v<H&, Payload<E, K>&> && ...);
}
template <class E, class H, class... K>
constexpr bool handles_some(std::variant<K...>*) {
  return (std::is_invocable_v<H&, Payload<E, K>&> || ...);
}

}  // namespace detail

// Handlers that take every kind of node, each by a handler of its own: no
// kind left out, no catch-all.
template <class E, class H>
concept HandlesEveryKind = detail::handles_each<E, H>(static_cast<Expr::Node*>(nullptr)) &&
                           !std::is_invocable_v<H&, detail::NotAKind&>;

// Calls the handler of the node's kind and returns what it returns; always
// inlined, as a switch over the kinds would be.
template <class E, class... Fs>
  requires std::is_same_v<std::remove_const_t<E>, Expr> && HandlesEveryKind<E, Handlers<std::decay_t<Fs>...>>
[[gnu::always_inline]] inline decltype(auto) dispatch(E& e, Fs&&... handlers) {
  Handlers<std::decay_t<Fs>...> h{std::forward<Fs>(handlers)...};
  return std::visit(h, e.node);
}

namespace detail {

// The children of a node in written order; the one place that knows them.
// A moved-from box has none, nor has a node left valueless. No stack check
// and no throw: the destructor uses it, inlined so that a node without
// children costs it little.
template <class E, class F>
[[gnu::always_inline]] inline void each_child(E& e, F&& f) {
  if (e.node.valueless_by_exception()) return;
  const auto box = [&](auto& b) {
    if (auto* child = b.get()) f(*child);
  };
  const auto all = [&](auto& items) {
    for (auto& item : items) f(item);
  };
  dispatch(
      e, [](const OneOf<Expr::Literal, Expr::Placeholder, Expr::NamedParam, Expr::Column, Expr::Excluded> auto&) {},
      [&](OneOf<Expr::Binary> auto& b) {
        box(b.left);
        box(b.right);
      },
      [&](OneOf<Expr::Unary, Expr::IsNull> auto& u) { box(u.operand); },
      [&](OneOf<Expr::InList> auto& in) {
        box(in.operand);
        all(in.items);
      },
      [&](OneOf<Expr::Func> auto& call) { all(call.args); });
}

}  // namespace detail

// Calls f on each child of the node, in written order (an IN list's tested
// operand before its items). Every recursion over a tree descends through
// here, and each level first asks for stack room (ensure_stack_room).
template <class F>
void for_each_child(const Expr& e, F&& f) {
  ensure_stack_room();
  detail::each_child(e, f);
}
template <class F>
void for_each_child(Expr& e, F&& f) {
  ensure_stack_room();
  detail::each_child(e, f);
}

namespace detail {

template <class E, class H>
void walk(E& e, H& h) {
  std::visit(
      [&](auto& node) {
        if constexpr (std::is_invocable_v<H&, decltype(node)>) h(node);
      },
      e.node);
  for_each_child(e, [&](E& child) { walk(child, h); });
}

}  // namespace detail

// Visits the node and every node below it, parents before their children,
// children in written order: each node of a kind one of the handlers takes
// goes to that handler; the others are passed through. A mutable walk may
// change the payloads it is handed (not replace the node: recurse through
// for_each_child for that).
template <class E, class... Fs>
  requires std::is_same_v<std::remove_const_t<E>, Expr>
void walk(E& e, Fs&&... handlers) {
  Handlers<std::decay_t<Fs>...> h{std::forward<Fs>(handlers)...};
  static_assert((detail::handles_some<E, std::decay_t<Fs>>(static_cast<Expr::Node*>(nullptr)) && ...),
                "a walk handler takes no kind of node (a const walk hands out const payloads)");
  detail::walk(e, h);
}

// The terms of an AND chain, left to right; an expression that is no AND is
// its own one term.
template <class F>
void for_each_conjunct(const Expr& e, F&& f) {
  const auto* b = e.get_if<Expr::Binary>();
  if (b == nullptr || b->op != "AND") {
    f(e);
    return;
  }
  for_each_child(e, [&](const Expr& side) { for_each_conjunct(side, f); });
}

struct OrderKey {
  std::string column;
  bool desc = false;
  const functions::Function* function = nullptr;  // written F(column): rows sort by F of the column
  friend bool operator==(const OrderKey&, const OrderKey&) = default;
};

struct SelectExpr {
  Expr expr;
  std::string name;
  friend bool operator==(const SelectExpr&, const SelectExpr&) = default;
};

struct GroupSelectItem {
  std::string kind;    // "col" or "count"
  std::string name;    // output column name
  std::string column;  // source column; empty for "count"
  friend bool operator==(const GroupSelectItem&, const GroupSelectItem&) = default;
};

struct SelectStmt {
  std::string table;
  std::vector<std::string> columns;
  std::optional<Expr> where_clause;
  std::optional<std::string> aggregate;
  std::optional<std::string> aggregate_column;
  std::optional<std::string> count_alias;
  std::optional<OrderKey> order_by;
  std::optional<OrderKey> order_by_2;
  std::vector<SelectExpr> select_exprs;
  std::optional<std::string> group_by;
  std::optional<std::string> group_count_name;
  std::vector<GroupSelectItem> group_items;
  std::optional<std::string> having_op;
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> offset;
  std::optional<std::int64_t> having_value;
  bool limit_is_param = false;
  bool offset_is_param = false;
  friend bool operator==(const SelectStmt&, const SelectStmt&) = default;
};

struct InsertStmt {
  std::string table;
  std::vector<std::string> columns;
  std::vector<Expr> values;
  std::vector<std::string> conflict_columns;
  std::optional<std::string> conflict_action;  // "nothing" or "update"
  std::vector<std::pair<std::string, Expr>> conflict_set;
  bool or_ignore = false;
  bool or_replace = false;
  friend bool operator==(const InsertStmt&, const InsertStmt&) = default;
};

struct UpdateStmt {
  std::string table;
  std::vector<std::pair<std::string, Expr>> assignments;
  std::optional<Expr> where_clause;
  friend bool operator==(const UpdateStmt&, const UpdateStmt&) = default;
};

struct DeleteStmt {
  std::string table;
  std::optional<Expr> where_clause;
  friend bool operator==(const DeleteStmt&, const DeleteStmt&) = default;
};

struct Stmt : NodeAccess<Stmt> {
  using Select = SelectStmt;
  using Insert = InsertStmt;
  using Update = UpdateStmt;
  using Delete = DeleteStmt;
  // A schema statement: its kind ("create_table", "create_index",
  // "drop_table", "alter_add_column", "alter_drop_column",
  // "alter_rename_table", "pragma"), its tokens joined by single spaces, and
  // the names the parser read from it, as the catalog files them (a
  // bracketed name without its brackets). The parser refuses no shape here:
  // one the schema reader cannot follow carries its refusal, which applying
  // the statement raises, so that the checks before it keep their order.
  struct Ddl {
    std::string kind;
    std::string sql;
    // The table created, dropped, renamed or altered; the table an index is on.
    std::string table;
    // The index created, the table's new name, the column added or dropped.
    std::string name;
    // create_table: the word in the name's place after CREATE TABLE [IF NOT
    // EXISTS], read apart from the rest: the name the table's root page is
    // filed under. None when that place holds no word.
    std::optional<std::string> declared_table;
    // alter_add_column: the type word, without its size.
    std::optional<std::string> type;
    // create_index: the indexed column.
    std::string column;
    bool if_exists = false;  // IF NOT EXISTS, or IF EXISTS of DROP TABLE
    bool unique = false;     // create_index
    bool partial = false;    // create_index: a WHERE follows the column
    // "DDL: expected ..." where the statement leaves the form of its kind.
    std::optional<std::string> refusal;
    // alter_add_column: the refusal a newly issued statement meets when
    // something follows the type, which replay reads past.
    std::optional<std::string> stray;

    // create_table: one column definition as the schema reader takes it.
    struct Column {
      std::string name;
      std::optional<std::string> type;  // the type word, without its size
      bool not_null = false;
      bool primary_key = false;
      bool unique = false;
      std::optional<Value> default_value;  // as written, before the column's affinity applies
      // Raised on every path when the column is applied; nothing after it
      // was read.
      std::optional<std::string> refusal;
      // Raised for a newly issued statement when the definition goes on past
      // what the reader takes; replay reads on from there.
      std::optional<std::string> stray;
      friend bool operator==(const Column&, const Column&) = default;
    };
    // create_table: a table constraint with a parenthesised group.
    struct Constraint {
      // The first word (PRIMARY, UNIQUE, CHECK, FOREIGN), or the word after
      // CONSTRAINT and its name.
      std::string kind;
      // PRIMARY KEY written without CONSTRAINT: it marks the columns named
      // so far.
      bool marks_columns = false;
      // The words at the group's top level, commas left out.
      std::vector<std::string> names;
      friend bool operator==(const Constraint&, const Constraint&) = default;
    };
    // create_table: the token after the header, which the table is filed
    // under, and the columns and table constraints in the order written.
    std::string defined_table;
    // create_table: "DDL: expected ..." where the header leaves its form;
    // no definition after it was read.
    std::optional<std::string> definition_refusal;
    std::vector<std::variant<Column, Constraint>> elements;
    friend bool operator==(const Ddl&, const Ddl&) = default;
  };

  using Node = std::variant<SelectStmt, InsertStmt, UpdateStmt, DeleteStmt, Ddl>;
  Node node;

  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, Stmt>)
  Stmt(T n) : node(std::move(n)) {}  // NOLINT: implicit by design

  friend bool operator==(const Stmt&, const Stmt&) = default;
};

}  // namespace oxa::engine::ast
