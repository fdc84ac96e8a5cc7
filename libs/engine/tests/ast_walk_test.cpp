// The tree's own walks: the children of every kind of node, the walk that
// names only the kinds a pass cares about, the dispatch that must name them
// all, and the stack bound of every recursion over a tree, on a thread with
// a small stack and over trees deeper than the parser ever makes.
#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "../src/exec/bind.hpp"
#include "../src/exec/select.hpp"
#include "oxa/engine/ast.hpp"
#include "oxa/engine/error.hpp"
#include "oxa/engine/eval/expr.hpp"
#include "oxa/engine/parser.hpp"
#include "sql_text.hpp"

namespace {

using oxa::engine::error::EngineError;
using namespace oxa::engine;
using ast::Expr;
using sqltest::show;

// Returns the clause by value, because the statement that holds it ends with this call.
Expr where_of(const std::string& condition) {
  ast::Stmt s = parser::parse("SELECT * FROM t WHERE " + condition);
  return *s.as<ast::SelectStmt>().where_clause;
}

// E is deduced as Expr or const Expr, so one helper reaches both the mutable and the read-only
// form of for_each_child.
template <class E>
std::vector<std::string> children(E& e) {
  std::vector<std::string> out;
  ast::for_each_child(e, [&](auto& child) { out.push_back(show(child)); });
  return out;
}

TEST(Walk, ChildrenOfEveryKindInWrittenOrder) {
  struct Case {
    Expr tree;
    std::vector<std::string> children;
  };
  std::vector<Case> cases;
  cases.push_back({where_of("1"), {}});
  cases.push_back({where_of("?"), {}});
  cases.push_back({where_of(":p"), {}});
  cases.push_back({where_of("t.a"), {}});
  cases.push_back({Expr(Expr::Excluded{"a"}), {}});
  cases.push_back({where_of("a <= 'x'"), {"a", "'x'"}});
  cases.push_back({where_of("NOT a"), {"a"}});
  cases.push_back({where_of("a IS NOT NULL"), {"a"}});
  cases.push_back({where_of("(a OR b) IN (1, b, 'c')"), {"(OR a b)", "1", "b", "'c'"}});
  cases.push_back({where_of("COALESCE(a, 2)"), {"a", "2"}});
  cases.push_back({where_of("DATETIME(a, 'utc', b)"), {"a", "'utc'", "b"}});
  // A set, because the two function calls share one index: eleven cases give ten kinds. Comparing
  // with the variant's size makes a newly added kind fail here until it gets a case.
  std::set<std::size_t> kinds;
  for (Case& c : cases) {
    kinds.insert(c.tree.node.index());
    // Both forms of for_each_child must give the same children in the same order, so each tree is
    // walked once through a const reference and once as it is.
    const Expr& read_only = c.tree;
    EXPECT_EQ(children(read_only), c.children) << show(c.tree);
    EXPECT_EQ(children(c.tree), c.children) << show(c.tree);
  }
  EXPECT_EQ(kinds.size(), std::variant_size_v<Expr::Node>) << "a kind of node has no case here";
}

TEST(Walk, VisitsParentsFirstAndOnlyTheNamedKinds) {
  Expr e = where_of("a = 1 AND (b IN (c, :p, ?) OR NOT COALESCE(d, DATETIME(e)) IS NULL)");
  std::vector<std::string> columns;
  std::vector<std::string> ops;
  // Kinds without a handler are passed over but still descended into: b and c are found below IN,
  // d and e below NOT.
  ast::walk(
      std::as_const(e), [&](const Expr::Column& c) { columns.push_back(c.name); },
      [&](const Expr::Binary& b) { ops.push_back(b.op); });
  EXPECT_EQ(columns, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(ops, (std::vector<std::string>{"AND", "=", "OR"}));

  // A mutable walk changes payloads in place, below every kind.
  ast::walk(e, [](Expr::Column& c) { c.name = "t." + c.name; }, [](Expr::NamedParam& p) { p.name += "2"; });
  // The literal and the `?` have no handler and stay as they were, while the columns inside the
  // list and the nested calls are renamed too.
  EXPECT_EQ(show(e),
            "(AND (= t.a 1) (OR (IN t.b [t.c :p2 ?]) (NOT (ISNULL (coalesce t.d (datetime t.e))))))");

  // Only ANDs joined to the root by other ANDs are split. The one below NOT stays inside its term,
  // and so does the whole OR.
  std::vector<std::string> terms;
  // Each term is turned into text inside the handler, since the temporary tree is gone once the
  // call ends.
  ast::for_each_conjunct(where_of("a AND (b OR c) AND NOT (d AND e) AND f = 1"),
                         [&](const Expr& t) { terms.push_back(show(t)); });
  EXPECT_EQ(terms, (std::vector<std::string>{"a", "(OR b c)", "(NOT (AND d e))", "(= f 1)"}));
}

// Whether a dispatch with these handlers compiles.
template <class... Fs>
concept Dispatchable = requires(const Expr& e, Fs... fs) { ast::dispatch(e, fs...); };

// Leaf, Inner and Call together name each of the ten kinds once, which is what a dispatch has to
// be given.
struct Leaf {
  void operator()(const ast::OneOf<Expr::Literal, Expr::Placeholder, Expr::NamedParam, Expr::Column,
                                   Expr::Excluded> auto&) const {}
};
struct Inner {
  void operator()(const ast::OneOf<Expr::Binary, Expr::Unary, Expr::IsNull, Expr::InList> auto&) const {}
};
struct Call {
  void operator()(const Expr::Func&) const {}
};
struct Anything {
  void operator()(const auto&) const {}
};
// Takes the node itself rather than one of its payloads.
struct AnyExpr {
  void operator()(const Expr&) const {}
};

TEST(Walk, DispatchNamesEveryKind) {
  // These are checked while compiling, so a dispatch that grows too lenient stops the build
  // instead of failing a run.
  static_assert(Dispatchable<Leaf, Inner, Call>);
  static_assert(!Dispatchable<Leaf, Inner>, "a kind without a handler must not compile");
  static_assert(!Dispatchable<Leaf, Inner, Anything>, "a catch-all must not stand in for a kind");
  static_assert(!Dispatchable<Leaf, Inner, Call, Anything>, "nor sit beside the kinds");
  static_assert(!Dispatchable<AnyExpr>, "nor take the node as a whole");
  // The run-time half: exactly one handler runs, and it is the one for the node's own kind.
  int calls = 0;
  const Expr x = where_of("x");
  ast::dispatch(
      x, [&](const Expr::Column&) { ++calls; },
      [](const ast::OneOf<Expr::Literal, Expr::Placeholder, Expr::NamedParam, Expr::Excluded, Expr::Binary,
                          Expr::Unary, Expr::IsNull, Expr::InList, Expr::Func> auto&) {});
  EXPECT_EQ(calls, 1);
}

// Runs f on a thread with a 256 KiB stack; the text of the EngineError it
// throws, or "" when it returns.
std::string on_small_stack(const std::function<void()>& f) {
  // The thread gets a pointer to this local, which stays valid because the function joins the
  // thread before it returns.
  struct Job {
    const std::function<void()>* f;
    std::string error;
  } job{&f, ""};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t t;
  const int rc = pthread_create(
      &t, &attr,
      [](void* arg) -> void* {
        auto* j = static_cast<Job*>(arg);
        // An exception can't cross to the joining thread, so its text travels back in the job.
        try {
          (*j->f)();
        } catch (const EngineError& e) {
          j->error = e.text();
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  // Neither empty nor the stack message, so a thread that never started fails both kinds of
  // expectation.
  if (rc != 0) return "no thread";
  pthread_join(t, nullptr);
  return job.error;
}

// Far deeper than the parser allows: each kind with children on the path.
Expr deep_tree(int levels) {
  // Grows from the inside out, each step wrapping the tree so far. Three levels give an IS NULL
  // over a NOT over `a AND b`, and the kinds repeat every five levels.
  Expr e = Expr::column("a");
  for (int i = 0; i < levels; ++i) {
    switch (i % 5) {
      case 0: e = Expr::binary("AND", std::move(e), Expr::column("b")); break;
      case 1: e = Expr(Expr::Unary{"NOT", std::move(e)}); break;
      case 2: e = Expr(Expr::IsNull{std::move(e), false}); break;
      case 3: e = Expr(Expr::InList{std::move(e), {Expr::column("c")}, nullptr}); break;
      default: {
        // Not from an initializer list, which would copy the deep side.
        std::vector<Expr> items;
        items.push_back(std::move(e));
        items.push_back(Expr::column("d"));
        e = Expr(Expr::Func{"coalesce", std::move(items)});
      }
    }
  }
  return e;
}

Expr deep_chain(int terms) {
  // Leans to the left: three terms give (a0 AND a1) AND a2, so the depth grows with the number of
  // terms.
  Expr e = Expr::column("a0");
  for (int i = 1; i < terms; ++i) e = Expr::binary("AND", std::move(e), Expr::column("a" + std::to_string(i)));
  return e;
}

TEST(Walk, EveryRecursionStopsShortOfTheStackEnd) {
  const Expr deep = deep_tree(200000);
  // Splitting conjuncts goes down only through ANDs, and the root of deep is a coalesce (199999 %
  // 5 is 4), where it would stop at once. It needs a tree of ANDs alone.
  const Expr chain = deep_chain(200000);
  const std::string no_room = "expression too deep for this thread's stack";
  struct Pass {
    const char* name;
    std::function<void()> run;
  };
  const Pass passes[] = {
      {"walk", [&] { ast::walk(deep, [](const Expr::Column&) {}); }},
      {"mutable walk",
       [&] {
         // Built anew because copying deep would throw before the walk began. The tree is also
         // destroyed on the small stack, so the destructor must not use stack for each level.
         Expr copy = deep_tree(200000);
         ast::walk(copy, [](Expr::Column& c) { c.name += "x"; });
       }},
      {"conjuncts", [&] { ast::for_each_conjunct(chain, [](const Expr&) {}); }},
      {"copy", [&] { Expr copy = deep; }},
      {"bind", [&] { exec::Binder().bind(deep); }},
      {"columns",
       [&] {
         std::unordered_set<std::string> names;
         exec::collect_expr_columns(deep, names);
       }},
      {"evaluate", [&] { eval::eval_expr(deep, eval::Row()); }},
      {"predicate", [&] { eval::eval_predicate(chain, eval::Row()); }},
  };
  // rfind from position 0 can match only at the start, so this tests a prefix and the message may
  // go on after it. A pass that returns normally gives "" and fails.
  for (const Pass& p : passes) EXPECT_EQ(on_small_stack(p.run).rfind(no_room, 0), 0u) << p.name;
  // Shallow trees go through on the same stack.
  const Expr shallow = deep_tree(40);
  // Forty levels hold every kind eight times. Without this check, a bound that refused every tree
  // would still satisfy the expectations above.
  EXPECT_EQ(on_small_stack([&] { exec::Binder().bind(shallow); }), "");
  EXPECT_EQ(on_small_stack([&] { eval::eval_expr(shallow, eval::Row()); }), "");
}

}  // namespace
