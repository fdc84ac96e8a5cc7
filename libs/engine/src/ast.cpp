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

Expr::~Expr() {
  std::vector<Expr> pending;
  // Moves a node's children onto the worklist, leaving it childless.
  const auto detach = [&pending](Expr& e) {
    detail::each_child(e, [&pending](Expr& child) { pending.push_back(std::move(child)); });
  };
  detach(*this);
  while (!pending.empty()) {
    Expr e = std::move(pending.back());
    pending.pop_back();
    detach(e);
  }
}

}  // namespace oxa::engine::ast
