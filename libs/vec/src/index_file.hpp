// The index file's path helpers; the file itself is written and read by
// ExactIndex::save and ExactIndex::load.
#pragma once

#include <string>
#include <string_view>

#include "oxa/vec/exact_index.hpp"

namespace oxa::vec {

// The file name a save writes first: the extension of the last path
// component replaced by "tmp-vecidx" (appended after a "." when it has none;
// a leading dot does not start an extension).
std::string temp_path_for(std::string_view path);

// Rust-style debug quoting of a path for load's read error.
std::string quote_path(std::string_view path);

}  // namespace oxa::vec
