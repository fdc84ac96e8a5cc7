// Test-side renderings of statement trees as short S-expressions, so that
// tables of cases can state whole trees in one line.
#pragma once

#include <string>

#include "oxa/engine/ast.hpp"

namespace sqltest {

using namespace oxa::engine::ast;

// Renders one value so that its type stays visible: integer 1 gives 1, real 1.0 gives r1, text 1
// gives '1'. Without the r prefix, a whole-number real would read the same as an integer.
inline std::string show_value(const Value& v) {
  static const char* hex = "0123456789abcdef";
  switch (v.tag()) {
    case Value::Tag::Null: return "NULL";
    case Value::Tag::Integer: return std::to_string(v.as_integer());
    case Value::Tag::Real: {
      char buf[64];
      // Seventeen significant digits are enough to tell any two distinct finite doubles apart, so
      // 0.1 appears as r0.10000000000000001. The longest such output fits well within the 64
      // bytes.
      std::snprintf(buf, sizeof buf, "r%.17g", v.as_real());
      return buf;
    }
    // Text is copied verbatim, with inner quotes left undoubled, so expected strings must be
    // written the same way.
    case Value::Tag::Text: return "'" + v.as_text() + "'";
    case Value::Tag::Blob: {
      std::string s = "x'";
      for (auto b : v.as_blob()) {
        // High nibble first, two digits per byte: 0x0a gives 0a, and an empty blob gives x''.
        s += hex[b >> 4];
        s += hex[b & 15];
      }
      return s + "'";
    }
  }
  return "?";
}

// Declared ahead because show_list and show call each other for nested expressions.
inline std::string show(const Expr& e);

inline std::string show_list(const std::vector<Expr>& items) {
  std::string s;
  for (const auto& i : items) {
    if (!s.empty()) s += ' ';
    s += show(i);
  }
  return s;
}

// Recurses through the operands and parenthesises each operator node, so nesting shows without
// precedence rules: operator + over column a and integer 1 gives (+ a 1). The placeholder branch
// names its return type because its bare literal would otherwise be a const char*, unlike the
// std::string of the other branches.
inline std::string show(const Expr& e) {
  return dispatch(
      e, [](const Expr::Literal& l) { return show_value(l.value); },
      [](const Expr::Placeholder&) -> std::string { return "?"; },
      [](const Expr::NamedParam& p) { return ":" + p.name; }, [](const Expr::Column& c) { return c.name; },
      [](const Expr::Excluded& x) { return "excluded." + x.column; },
      [](const Expr::Binary& b) { return "(" + b.op + " " + show(*b.left) + " " + show(*b.right) + ")"; },
      [](const Expr::Unary& u) { return "(" + u.op + " " + show(*u.operand) + ")"; },
      [](const Expr::IsNull& n) { return std::string(n.negated ? "(NOTNULL " : "(ISNULL ") + show(*n.operand) + ")"; },
      [](const Expr::InList& l) { return "(IN " + show(*l.operand) + " [" + show_list(l.items) + "])"; },
      [](const Expr::Func& f) {
        // A null function() prints as ?. The space after the name is unconditional, so a call
        // without arguments ends in " )".
        return "(" + std::string(f.function() ? f.function()->name : "?") + " " + show_list(f.args) + ")";
      });
}

inline std::string join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) {
    if (!s.empty()) s += ',';
    s += x;
  }
  return s;
}

inline std::string show_key(const OrderKey& k) {
  // The parentheses around each conditional are needed, since + binds tighter than ?:. Ascending
  // order is left unmarked.
  return (k.function ? std::string(k.function->name) + "(" + k.column + ")" : k.column) + (k.desc ? " desc" : "");
}

// Only the fields that are set, in field order.
inline std::string show(const SelectStmt& s) {
  std::string out = "from " + s.table;
  if (!s.columns.empty()) out += " cols=" + join(s.columns);
  if (s.where_clause) out += " where=" + show(*s.where_clause);
  if (s.aggregate) out += " agg=" + *s.aggregate;
  if (s.aggregate_column) out += " aggcol=" + *s.aggregate_column;
  if (s.count_alias) out += " countas=" + *s.count_alias;
  if (s.order_by) out += " order=" + show_key(*s.order_by);
  if (s.order_by_2) out += " order2=" + show_key(*s.order_by_2);
  for (const auto& x : s.select_exprs) out += " expr[" + show(x.expr) + " as " + x.name + "]";
  if (s.group_by) out += " group=" + *s.group_by;
  if (s.group_count_name) out += " countname=" + *s.group_count_name;
  for (const auto& g : s.group_items) out += " item[" + g.kind + " " + g.name + " " + g.column + "]";
  // Only having_op is tested, so having_value must be set whenever the operator is. The two are
  // printed with no space between them.
  if (s.having_op) out += " having" + *s.having_op + std::to_string(*s.having_value);
  if (s.limit) out += " limit=" + std::to_string(*s.limit);
  // A parameter limit has its own flag, separate from the optional number, and prints as ?; offset
  // follows the same pattern.
  if (s.limit_is_param) out += " limit=?";
  if (s.offset) out += " offset=" + std::to_string(*s.offset);
  if (s.offset_is_param) out += " offset=?";
  return out;
}

inline std::string show_assignments(const std::vector<std::pair<std::string, Expr>>& v) {
  std::string s;
  // Pairs keep their stored order, so a reordered SET list gives a different string.
  for (const auto& [c, e] : v) {
    if (!s.empty()) s += ',';
    s += c + "=" + show(e);
  }
  return s;
}

// Tests the statement kinds in turn and treats whatever remains as Ddl, so a new kind needs its
// own branch before that final as<Stmt::Ddl>() call.
inline std::string show(const Stmt& st) {
  if (st.is<SelectStmt>()) return "SELECT " + show(st.as<SelectStmt>());
  if (st.is<InsertStmt>()) {
    const auto& s = st.as<InsertStmt>();
    std::string out = std::string("INSERT") + (s.or_ignore ? " OR IGNORE" : "") + (s.or_replace ? " OR REPLACE" : "") +
                      " " + s.table + " (" + join(s.columns) + ") [" + show_list(s.values) + "]";
    // The conflict columns and set list are printed only when an action is present; an empty
    // column list then shows as on().
    if (s.conflict_action) {
      out += " on(" + join(s.conflict_columns) + ") " + *s.conflict_action;
      if (!s.conflict_set.empty()) out += " set " + show_assignments(s.conflict_set);
    }
    return out;
  }
  if (st.is<UpdateStmt>()) {
    const auto& s = st.as<UpdateStmt>();
    return "UPDATE " + s.table + " set " + show_assignments(s.assignments) +
           (s.where_clause ? " where=" + show(*s.where_clause) : "");
  }
  if (st.is<DeleteStmt>()) {
    const auto& s = st.as<DeleteStmt>();
    return "DELETE " + s.table + (s.where_clause ? " where=" + show(*s.where_clause) : "");
  }
  const auto& d = st.as<Stmt::Ddl>();
  return "DDL " + d.kind + ": " + d.sql;
}

}  // namespace sqltest
