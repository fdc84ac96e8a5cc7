// datetime(): a date and time written as text, or seconds since 1970 under
// "unixepoch", to one normalised text "YYYY-MM-DD HH:MM:SS" in UTC. Every
// failure is a NULL result, never an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "oxa/store/codec.hpp"

namespace oxa::engine::eval {

using oxa::store::codec::Value;

// A Text or Null.
Value datetime_scalar(const Value& v);
// A Text or Null; with no modifiers the same as datetime_scalar.
Value datetime_with_modifiers(const Value& v, const std::vector<std::string>& modifiers);
// The normalised text, or nothing when the text is not a date and time.
std::optional<std::string> parse_datetime(std::string_view text);
std::string datetime_from_unix_epoch(std::int64_t seconds);

}  // namespace oxa::engine::eval
