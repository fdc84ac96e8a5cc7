#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace oxa::store::testing {

// Sets (or clears) VESKA_LEAF_MAX_CELLS for one scope.
class LeafCap {
 public:
  explicit LeafCap(std::optional<std::string> value) {
    if (const char* old = std::getenv("VESKA_LEAF_MAX_CELLS")) old_ = old;
    if (value) setenv("VESKA_LEAF_MAX_CELLS", value->c_str(), 1);
    else unsetenv("VESKA_LEAF_MAX_CELLS");
  }
  ~LeafCap() {
    if (old_) setenv("VESKA_LEAF_MAX_CELLS", old_->c_str(), 1);
    else unsetenv("VESKA_LEAF_MAX_CELLS");
  }

 private:
  std::optional<std::string> old_;
};

}  // namespace oxa::store::testing
