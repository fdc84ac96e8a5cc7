#include "oxa/parallel/pool.hpp"

#include <oneapi/tbb/info.h>

namespace oxa::parallel {

oneapi::tbb::task_arena& shared_arena() {
  // A function-local static: created (without starting threads; TBB starts
  // workers at the first parallel call) on first use, thread-safely.
  static oneapi::tbb::task_arena arena(oneapi::tbb::info::default_concurrency());
  return arena;
}

int concurrency() { return shared_arena().max_concurrency(); }

}  // namespace oxa::parallel
