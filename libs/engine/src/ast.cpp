#include "oxa/engine/ast.hpp"

#include "oxa/base/os.hpp"
#include "oxa/engine/error.hpp"

namespace oxa::engine::ast {

// Enough for the deepest non-recursive work under one level (a comparison,
// a datetime, a page read) and for throwing this error.
constexpr std::size_t kStackReserve = 32 * 1024;

void ensure_stack_room() {
  if (oxa::base::stack_room() < kStackReserve)
    throw error::EngineError::operational(
        "expression too deep for this thread's stack; simplify the expression or run it on a thread with a "
        "larger stack");
}

namespace {

// Moves a node's children onto the worklist, leaving it childless.
void detach_children(Expr::Node& node, std::vector<Expr>& pending) {
  const auto take = [&](Box<Expr>& box) {
    if (Expr* child = box.get()) pending.push_back(std::move(*child));
  };
  const auto take_all = [&](std::vector<Expr>& items) {
    for (Expr& item : items) pending.push_back(std::move(item));
    items.clear();
  };
  if (auto* b = std::get_if<Expr::Binary>(&node)) {
    take(b->left);
    take(b->right);
  } else if (auto* u = std::get_if<Expr::Unary>(&node)) {
    take(u->operand);
  } else if (auto* n = std::get_if<Expr::IsNull>(&node)) {
    take(n->operand);
  } else if (auto* in = std::get_if<Expr::InList>(&node)) {
    take(in->operand);
    take_all(in->items);
  } else if (auto* c = std::get_if<Expr::Coalesce>(&node)) {
    take_all(c->items);
  } else if (auto* f = std::get_if<Expr::Func>(&node)) {
    take_all(f->args);
  }
}

bool is_leaf(const Expr::Node& node) {
  return std::holds_alternative<Expr::Literal>(node) || std::holds_alternative<Expr::Placeholder>(node) ||
         std::holds_alternative<Expr::NamedParam>(node) || std::holds_alternative<Expr::Column>(node) ||
         std::holds_alternative<Expr::Excluded>(node);
}

}  // namespace

Expr::~Expr() {
  if (is_leaf(node)) return;
  std::vector<Expr> pending;
  detach_children(node, pending);
  while (!pending.empty()) {
    Expr e = std::move(pending.back());
    pending.pop_back();
    detach_children(e.node, pending);
  }
}

}  // namespace oxa::engine::ast
