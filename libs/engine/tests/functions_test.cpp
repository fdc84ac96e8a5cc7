// The function table drives the parser and the evaluator: each row's
// places, argument counts, nesting bound and naming rule are what the parser
// accepts and refuses, and a parsed call keeps its row through binding, so
// that evaluation and ORDER BY keys reach the row's evaluator without the
// name. Every row is checked, so a new function is covered by adding it.
#include <gtest/gtest.h>

#include <string>

#include "../src/exec/bind.hpp"
#include "oxa/engine/error.hpp"
#include "oxa/engine/eval/expr.hpp"
#include "oxa/engine/eval/sort_key.hpp"
#include "oxa/engine/functions.hpp"
#include "oxa/engine/parser.hpp"
#include "oxa/text/text.hpp"

namespace {

using namespace oxa::engine;
using ast::Expr;
using error::EngineError;
using functions::Function;

const char* const kNoFunctionItems =
    "function calls are not supported in the SELECT list; use COUNT(*) or SUM(col) for aggregates, or "
    "COALESCE(col, lit)";

// "NAME(inner, 1, 1, ...)" with the row's least argument count.
std::string call(const Function& f, const std::string& name, const std::string& inner) {
  std::string s = name + "(" + inner;
  for (std::size_t i = 1; i < f.min_args; ++i) s += ", 1";
  return s + ")";
}

// The refusal of a statement, or "" when it parses.
std::string refusal(const std::string& sql) {
  try {
    parser::parse(sql);
    return "";
  } catch (const EngineError& e) {
    return e.text();
  }
}

ast::SelectStmt select(const std::string& sql) { return parser::parse(sql).as<ast::SelectStmt>(); }

TEST(Functions, EachRowDecidesWhereACallMayStand) {
  for (const Function& f : functions::kFunctions) {
    SCOPED_TRACE(std::string(f.name));
    const std::string upper = oxa::text::ascii_upper(f.name);
    for (const std::string& spelling : {upper, std::string(f.name)}) {
      const std::string c = call(f, spelling, "a");
      // In an expression, the call keeps its row.
      const std::string where = "SELECT * FROM t WHERE " + c + " IS NULL";
      if (f.places & functions::kInExpression) {
        const Expr e = *select(where).where_clause;
        EXPECT_EQ(e.as<Expr::IsNull>().operand->as<Expr::Func>().function(), &f);
      } else {
        EXPECT_NE(refusal(where), "");
      }
      // As an item of the select list, named by its alias only.
      const std::string item = "SELECT " + c + " AS v FROM t";
      if (f.places & functions::kAsSelectItem) {
        const ast::SelectStmt s = select(item);
        ASSERT_EQ(s.select_exprs.size(), 1u);
        EXPECT_EQ(s.select_exprs[0].expr.as<Expr::Func>().function(), &f);
        EXPECT_EQ(s.select_exprs[0].name, "v");
        ASSERT_EQ(f.unaliased, functions::Unaliased::Refused);
        EXPECT_EQ(refusal("SELECT " + c + " FROM t"), "a COALESCE projection requires an output name (use AS <name>)");
      } else {
        EXPECT_EQ(refusal(item), kNoFunctionItems);
      }
      // As an ORDER BY key around one column.
      const std::string key = "SELECT * FROM t ORDER BY " + spelling + "(a) DESC";
      if (f.places & functions::kAsOrderKey) {
        const ast::SelectStmt s = select(key);
        EXPECT_EQ(s.order_by->column, "a");
        EXPECT_EQ(s.order_by->function, &f);
        EXPECT_TRUE(s.order_by->desc);
      } else {
        EXPECT_EQ(refusal(key), "unexpected trailing tokens after statement: '(' at position 7");
      }
    }
  }
  // A name the table lacks is no call in an expression: its "(" ends it.
  EXPECT_EQ(refusal("SELECT * FROM t WHERE lower(a) = 1"),
            "unexpected trailing tokens after statement: '(' at position 6");
}

TEST(Functions, EachRowCountsItsArgumentsAndBoundsItsNesting) {
  for (const Function& f : functions::kFunctions) {
    SCOPED_TRACE(std::string(f.name));
    const std::string name = oxa::text::ascii_upper(f.name);
    const auto with_args = [&](std::size_t n) {
      std::string args;
      for (std::size_t i = 0; i < n; ++i) args += i ? ", a" : "a";
      return refusal("SELECT * FROM t WHERE " + name + "(" + args + ") = 1");
    };
    const auto count_message = [&](std::size_t n) {
      return name + " expects exactly " + std::to_string(f.min_args) + " arguments, got " + std::to_string(n);
    };
    EXPECT_EQ(with_args(f.min_args), "");
    if (f.min_args == f.max_args) {
      EXPECT_EQ(with_args(f.max_args + 1), count_message(f.max_args + 1));
      if (f.min_args > 1) {
        EXPECT_EQ(with_args(f.min_args - 1), count_message(f.min_args - 1));
      }
    } else {
      EXPECT_EQ(with_args(f.min_args + 3), "");
    }
    if (f.min_args == 1) {
      EXPECT_EQ(with_args(0), "unexpected token ')' in expression");
    }

    const auto nested = [&](int levels) {
      std::string e = "a";
      for (int i = 0; i < levels; ++i) e = call(f, name, e);
      return refusal("SELECT * FROM t WHERE " + e + " = 1");
    };
    EXPECT_EQ(nested(50), "");
    EXPECT_EQ(nested(51), f.nesting == functions::Nesting::Parenthesis
                              ? "expression nesting depth exceeds maximum of 50; simplify the predicate"
                              : name + " nesting depth exceeds maximum of 50; simplify the expression");
    // Calls that count as parentheses share the bound with them.
    const std::string half = std::string(25, '(') + "a" + std::string(25, ')');
    std::string e = half;
    for (int i = 0; i < 26; ++i) e = call(f, name, e);
    EXPECT_EQ(refusal("SELECT * FROM t WHERE " + e + " = 1"),
              f.nesting == functions::Nesting::Parenthesis
                  ? "expression nesting depth exceeds maximum of 50; simplify the predicate"
                  : "");
  }
}

TEST(Functions, ACallKeepsItsRowThroughBindingAndCopies) {
  for (const Function& f : functions::kFunctions) {
    SCOPED_TRACE(std::string(f.name));
    if (!(f.places & functions::kInExpression)) continue;
    const Expr parsed = *select("SELECT * FROM t WHERE " + call(f, std::string(f.name), "?") + " = 1").where_clause;
    exec::Binder binder;
    binder.positional.push_back(ast::Value::text("2024-01-15 10:30"));
    const Expr bound = binder.bind(parsed);
    const Expr copy = bound;
    EXPECT_EQ(copy.as<Expr::Binary>().left->as<Expr::Func>().function(), &f);
    EXPECT_EQ(copy.as<Expr::Binary>().left->as<Expr::Func>().position, functions::position_of(&f));
  }
  EXPECT_EQ(Expr::Func("upper", {}).function(), nullptr);
  EXPECT_EQ(Expr::Func("DATETIME", {}).function(), nullptr);  // the table's own spelling only
}

TEST(Functions, AnOrderKeyAppliesTheRowsEvaluator) {
  // Sorting by F(column) orders by what F(column) evaluates to.
  const eval::Row row = eval::Row::from_pairs({{"ts", ast::Value::text("2024-01-15T10:30:00+02:00")}});
  for (const Function& f : functions::kFunctions) {
    SCOPED_TRACE(std::string(f.name));
    if (!(f.places & functions::kAsOrderKey)) continue;
    const Expr e = *select("SELECT * FROM t WHERE " + std::string(f.name) + "(ts) IS NULL").where_clause;
    const ast::Value evaluated = eval::to_value(eval::eval_expr(*e.as<Expr::IsNull>().operand, row));
    EXPECT_EQ(eval::apply(f, *row.get("ts")), evaluated);
    EXPECT_EQ(eval::sort_value(*row.get("ts"), true, &f), eval::sort_value(evaluated, true));
  }
}

}  // namespace
