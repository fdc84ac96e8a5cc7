#include "oxa/base/guarded.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using oxa::base::Benign;
using oxa::base::Guarded;
using oxa::base::Unusable;

struct Expected : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct OwnerOnly {
  static constexpr const char* poisoned = "poisoned: reopen";
  static constexpr const char* other_process = "opened in another process";
  using benign = Benign<Expected, std::bad_alloc>;
};

struct AnyProcess {
  static constexpr const char* poisoned = "poisoned";
  static constexpr const char* other_process = nullptr;
  using benign = Benign<>;
};

// The reason and text of the refusal `f` throws, or "" when it throws none.
std::string refusal(const std::function<void()>& f) {
  try {
    f();
  } catch (const Unusable& e) {
    return std::string(e.reason() == Unusable::Reason::Poisoned ? "poisoned|" : "other|") + e.what();
  }
  return "";
}

TEST(Guarded, OnlyAnUnexpectedExceptionPoisonsAndThePoisonLastsForGood) {
  struct Case {
    const char* what;
    std::function<void(int&)> fail;
    bool poisons;
  };
  const Case cases[] = {
      {"benign error", [](int&) { throw Expected("expected"); }, false},
      {"benign bad_alloc", [](int&) { throw std::bad_alloc(); }, false},
      {"logic_error", [](int&) { throw std::logic_error("invariant"); }, true},
      {"a non-exception", [](int&) { throw 7; }, true},
  };
  for (const Case& c : cases) {
    Guarded<int, OwnerOnly> g(41);
    g.with([](int& v) { ++v; });
    EXPECT_ANY_THROW(g.with(c.fail)) << c.what;
    if (!c.poisons) {
      EXPECT_EQ(g.with([](int& v) { return v; }), 42) << c.what;
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(refusal([&] { g.with([](int&) {}); }), "poisoned|poisoned: reopen") << c.what;
    }
  }
  // No benign types at all: even a runtime_error poisons.
  Guarded<int, AnyProcess> g(0);
  EXPECT_THROW(g.with([](int&) { throw Expected("x"); }), Expected);
  EXPECT_EQ(refusal([&] { g.with([](int&) {}); }), "poisoned|poisoned");
}

TEST(Guarded, ReturnsTheCallsResultAndPassesTheValueByReference) {
  Guarded<std::vector<int>, OwnerOnly> g(std::vector<int>{1, 2});
  g.with([](std::vector<int>& v) { v.push_back(3); });
  EXPECT_EQ(g.with([](const std::vector<int>& v) { return v.size(); }), 3u);
}

// Holds `g`'s lock on a thread of its own from construction until
// release(). The guarded value must outlive this; one test thread drives it.
template <class G>
class HeldByAnotherThread {
 public:
  explicit HeldByAnotherThread(G& g)
      : thread_([this, &g] {
          g.with([&](auto&) {
            std::unique_lock<std::mutex> lk(m_);
            holding_ = true;
            cv_.notify_all();
            cv_.wait(lk, [&] { return release_; });
          });
        }) {
    std::unique_lock<std::mutex> lk(m_);
    cv_.wait(lk, [&] { return holding_; });
  }
  ~HeldByAnotherThread() { release(); }
  void release() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> lk(m_);
      release_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool holding_ = false, release_ = false;
  std::thread thread_;
};

// try_with never waits: none while another thread holds the lock, the
// result once it is free, and the same refusals and poisoning as with().
TEST(Guarded, TryWithGivesNoneWhileHeldAndNeverWaits) {
  Guarded<int, OwnerOnly> g(7);
  EXPECT_EQ(g.try_with([](int& v) { return v; }), std::optional<int>(7));
  HeldByAnotherThread holder(g);
  bool called = false;
  EXPECT_EQ(g.try_with([&](int& v) { called = true; return v; }), std::nullopt);
  EXPECT_FALSE(called);
  holder.release();
  EXPECT_EQ(g.try_with([](int& v) { return ++v; }), std::optional<int>(8));
  EXPECT_THROW(g.try_with([](int&) -> int { throw std::logic_error("x"); }), std::logic_error);
  EXPECT_EQ(refusal([&] { (void)g.try_with([](int& v) { return v; }); }), "poisoned|poisoned: reopen");
}

// Runs `child` in a forked child and returns its exit status (10 + its
// result); a child stuck for a minute is killed and shows as a signal.
int in_child(const std::function<int()>& child) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(60);
    int code = 99;
    try {
      code = child();
    } catch (...) {
      code = 98;
    }
    ::_exit(10 + code);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

TEST(Guarded, AForkedChildIsRefusedBeforeTheLockUnlessThePolicyAllowsIt) {
  Guarded<int, OwnerOnly> owner_only(5);
  Guarded<int, AnyProcess> any(5);
  // A second thread holds the owner-only value's lock while the fork
  // happens: the child must be refused, not wait for a thread it lacks.
  HeldByAnotherThread holder(owner_only);
  const int refused = in_child([&] {
    return refusal([&] { owner_only.with([](int&) {}); }) == "other|opened in another process" ? 0 : 1;
  });
  holder.release();
  EXPECT_EQ(refused, 10);
  EXPECT_EQ(in_child([&] { return any.with([](int& v) { return v == 5 ? 0 : 1; }); }), 10);
  // The parent is unaffected.
  EXPECT_EQ(owner_only.with([](int& v) { return v; }), 5);
}

TEST(Guarded, CallsRunOneAtATime) {
  struct Counter {
    long value = 0;
    std::atomic<int> inside{0};
  };
  Guarded<Counter, OwnerOnly> g;
  std::atomic<int> overlaps{0};
  constexpr int kThreads = 8, kRounds = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        g.with([&](Counter& c) {
          if (c.inside.fetch_add(1) != 0) overlaps.fetch_add(1);
          const long v = c.value;  // a lost update shows if another call interleaves here
          std::this_thread::yield();
          c.value = v + 1;
          c.inside.fetch_sub(1);
        });
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(g.with([](Counter& c) { return c.value; }), long(kThreads) * kRounds);
}

}  // namespace
