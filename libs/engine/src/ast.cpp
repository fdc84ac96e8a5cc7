#include "oxa/engine/ast.hpp"

#include <new>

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

bool has_children(Expr& e) noexcept {
  bool any = false;
  detail::each_child(e, [&any](Expr&) { any = true; });
  return any;
}

// Frees everything below `root` without allocating and without recursing:
// cuts the children of a lowest node whose children have none, again and
// again. Quadratic in the tree's height, which matters only where it
// serves: when memory for the worklist cannot be had.
void free_below(Expr& root) noexcept {
  for (;;) {
    Expr* node = &root;
    for (Expr* deeper = node; deeper != nullptr;) {
      node = deeper;
      deeper = nullptr;
      detail::each_child(*node, [&deeper](Expr& child) {
        if (deeper == nullptr && has_children(child)) deeper = &child;
      });
    }
    if (!has_children(*node)) return;
    // Its children have none of their own, so freeing them ends here.
    node->node.emplace<Expr::Placeholder>();
  }
}

}  // namespace

Expr::~Expr() {
  std::vector<Expr> pending;
  // Moves a node's children onto the worklist, leaving it childless. A
  // child the worklist has no room for stays where it is.
  const auto detach = [&pending](Expr& e) {
    detail::each_child(e, [&pending](Expr& child) { pending.push_back(std::move(child)); });
  };
  try {
    detach(*this);
    while (!pending.empty()) {
      // Freed by its own destructor, under these same rules, should the
      // worklist fail to grow while it is detached.
      Expr e = std::move(pending.back());
      pending.pop_back();
      detach(e);
    }
  } catch (const std::bad_alloc&) {
    for (Expr& e : pending) free_below(e);
    free_below(*this);
  }
}

}  // namespace oxa::engine::ast
