// The SQL functions of the dialect, one row each. The parser reads a call
// by its row (where it may stand, how many arguments it takes, how nested
// calls are bounded, what an unaliased select item of it is called), the
// tree keeps the row's position, and the evaluator runs the row's
// evaluator: after the parser no stage knows a function by its name. A new
// function is a row here and its evaluator.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

namespace oxa::engine::eval {

// One call being evaluated: its arguments, each evaluated when it is read,
// and the place of its result (eval/expr.cpp).
class Call;

void call_coalesce(Call& call);
void call_datetime(Call& call);

}  // namespace oxa::engine::eval

namespace oxa::engine::functions {

// Where a call may be written; a row allows any combination.
enum Place : unsigned {
  kInExpression = 1,  // an expression: WHERE, VALUES, SET, IN items, arguments
  kAsSelectItem = 2,  // an item of the select list on its own
  kAsOrderKey = 4,    // an ORDER BY key F(column): rows sort by F of the column
};

// What bounds calls nested in each other's arguments.
enum class Nesting : std::uint8_t {
  Parenthesis,  // each call is a level of the parenthesis depth
  OwnDepth,     // the function's calls are counted apart, to the same limit
};

// The output name of a select item that is an unaliased call.
enum class Unaliased : std::uint8_t {
  Refused,  // there is none: the item needs an alias
};

inline constexpr std::size_t kNoMaximum = std::numeric_limits<std::size_t>::max();

struct Function {
  std::string_view name;  // lower case; SQL text matches it in any ASCII case
  std::size_t min_args;
  std::size_t max_args;  // kNoMaximum: any count from min_args on
  void (*evaluate)(eval::Call&);
  unsigned places;  // Place flags
  Nesting nesting;
  Unaliased unaliased;
};

inline constexpr std::array kFunctions{
    // The first argument that is not NULL.
    Function{"coalesce", 2, 2, eval::call_coalesce, kInExpression | kAsSelectItem, Nesting::OwnDepth,
             Unaliased::Refused},
    // A date and time in normal form; further arguments are modifiers.
    Function{"datetime", 1, kNoMaximum, eval::call_datetime, kInExpression | kAsOrderKey, Nesting::Parenthesis,
             Unaliased::Refused},
};

// The parser refuses a wrong count with "F expects exactly N arguments", and
// its grammar reads at least one argument: every row takes a fixed count or
// one argument and more.
static_assert(std::ranges::all_of(kFunctions, [](const Function& f) {
  return f.min_args == f.max_args || (f.min_args <= 1 && f.max_args == kNoMaximum);
}));
// An ORDER BY key applies the function to the one column.
static_assert(std::ranges::all_of(kFunctions, [](const Function& f) {
  return (f.places & kAsOrderKey) == 0 || (f.min_args <= 1 && f.max_args >= 1);
}));

// A row's position in the table, which a parsed call keeps: kNoPosition for
// none.
inline constexpr std::uint8_t kNoPosition = 0xFF;
static_assert(kFunctions.size() < kNoPosition);
constexpr std::uint8_t position_of(const Function* f) noexcept {
  return f != nullptr ? static_cast<std::uint8_t>(f - kFunctions.data()) : kNoPosition;
}
constexpr const Function* at_position(std::uint8_t position) noexcept {
  return position < kFunctions.size() ? &kFunctions[position] : nullptr;
}

// The row of exactly this (lower-case) name, or null.
constexpr const Function* find(std::string_view name) noexcept {
  for (const Function& f : kFunctions)
    if (f.name == name) return &f;
  return nullptr;
}

}  // namespace oxa::engine::functions
