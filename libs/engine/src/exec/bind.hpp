// Parameter binding and column-name resolution: the two things every
// statement execution does to its expressions before evaluating them.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "oxa/engine/ast.hpp"
#include "oxa/engine/catalog.hpp"

namespace oxa::engine::exec {

using oxa::store::codec::Value;

// Replaces every `?` and `:name` of a statement's expressions by a literal.
// One binder serves one statement execution and owns copies of its values;
// `?` placeholders take the queued values in the order the calls visit them.
// Every failure is an EngineError::Programming.
struct Binder {
  std::deque<Value> positional;
  // Present only when the parameters were given as a mapping; keys compared
  // exactly.
  std::optional<std::unordered_map<std::string, Value>> named;
  bool positional_used = false;
  bool named_used = false;

  // A copy of `expression` without placeholders; an IN list of 16 or more
  // Text literals (after binding) also gets its shared set of texts.
  ast::Expr bind(const ast::Expr& expression);

  // LIMIT or OFFSET: `literal` unchanged unless the clause was written as
  // `?`; then the next positional value read as an integer, or none.
  std::optional<std::int64_t> resolve_limit(std::optional<std::int64_t> literal, bool is_placeholder);

  // Throws the surplus-parameter error when positional values are left;
  // callers run it after their last bind.
  void check_no_surplus() const;

 private:
  void bind_in_place(ast::Expr& expression);
};

// Column references to declared names: ASCII case-insensitive, a qualified
// `t.c` by its last part. `rowid` and `_rowkey` resolve to themselves unless
// the table declares such a column. Holds a view of the names: the columns
// must outlive it; one thread at a time (lookups fill a cache).
class ColumnResolver {
 public:
  explicit ColumnResolver(std::span<const catalog::ColumnMeta> columns) : columns_(columns) {}

  // The declared name (or "rowid" / "_rowkey"); throws
  // EngineError::Operational "no such column: NAME" with the reference as
  // written.
  std::string_view resolve(std::string_view reference) const;
  // The declared position of the column, none for rowid and _rowkey.
  std::optional<std::size_t> position(std::string_view reference) const;

 private:
  // The first position of each lower-cased name, made once a wide table has
  // been searched a few times: a statement naming every column of a wide
  // table would otherwise cost the square of its width.
  std::optional<std::size_t> indexed_position(std::string_view name) const;

  std::span<const catalog::ColumnMeta> columns_;
  mutable std::size_t searches_ = 0;
  mutable std::unordered_map<std::string, std::size_t> folded_;
};

}  // namespace oxa::engine::exec
