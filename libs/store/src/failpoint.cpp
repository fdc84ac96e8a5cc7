/*
 * Lets one process-wide hook make a named point fail: a nonzero return is thrown as an I/O error.
 */
#include "oxa/store/failpoint.hpp"

#include <atomic>

#include "oxa/store/error.hpp"

namespace oxa::store::io::failpoint {

namespace {
std::atomic<Hook> g_hook{nullptr};
}

void set(Hook hook) noexcept { g_hook.store(hook, std::memory_order_relaxed); }

void check(Point point) {
  // Loaded once, so a concurrent set cannot null it between test and call.
  const Hook hook = g_hook.load(std::memory_order_relaxed);
  if (hook == nullptr) return;
  const int err = hook(name(point));
  if (err != 0) throw error::StoreError::io_os(err);
}

}  // namespace oxa::store::io::failpoint
