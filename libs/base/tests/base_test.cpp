/*
 * Checks the base library's aligned vector, OS error text, durable sync calls, stack measurement
 * and SplitMix64 against fixed expectations. Two of the sync tests change a process-wide
 * environment variable and unset it when done, so they must not overlap with other code in this
 * process that reads it. The stack test passes a probe to a new thread and reads it only after the
 * join.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "oxa/base/memory.hpp"
#include "oxa/base/mix.hpp"
#include "oxa/base/os.hpp"

using oxa::base::SyncMode;

TEST(BigVector, AlignedAcrossSizesAndKeepsContents) {
  for (std::size_t n : {0u, 1u, 1000u, 1u << 20, 3u << 20}) {
    oxa::base::BigVector<float> v(n);
    if (n) {
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(v.data()) % 64, 0u) << n;
    }
    // A float holds integers below 2^24 exactly, and the largest index here is under 3145728, so
    // comparing for equality later is exact.
    for (std::size_t i = 0; i < n; ++i) v[i] = float(i);
    // Growing past the filled length may move the elements to a new block; the old values must
    // come along.
    v.resize(n + 5);
    for (std::size_t i = 0; i < n; i += 4099) ASSERT_EQ(v[i], float(i));
  }
}

TEST(OsErrorText, DescriptionAndNumber) {
  EXPECT_EQ(oxa::base::os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(oxa::base::os_error_text(EACCES), "Permission denied (os error 13)");
}

TEST(DurableSync, ModeSelection) {
  // Of these values only the exact lower-case word selects Fast. Other case, added spaces, an
  // empty value, stray bytes and an unset variable (null) fall back to Full.
  struct Case {
    const char* value;
    SyncMode mode;
  } cases[] = {
      {nullptr, SyncMode::Full}, {"fast", SyncMode::Fast}, {"FAST", SyncMode::Full},
      {"Fast", SyncMode::Full},  {" fast", SyncMode::Full}, {"fast ", SyncMode::Full},
      {"", SyncMode::Full},      {"full", SyncMode::Full},  {"\xff\xfe", SyncMode::Full},
  };
  for (const Case& c : cases) EXPECT_EQ(oxa::base::sync_mode_from(c.value), c.mode) << (c.value ? c.value : "(unset)");
}

TEST(DurableSync, ReadsTheVariableAtEveryCall) {
  ::setenv("VESKA_FSYNC_MODE", "fast", 1);
  EXPECT_EQ(oxa::base::current_sync_mode(), SyncMode::Fast);
  ::setenv("VESKA_FSYNC_MODE", "full", 1);
  // A mode remembered from the first call would still be Fast here.
  EXPECT_EQ(oxa::base::current_sync_mode(), SyncMode::Full);
  ::unsetenv("VESKA_FSYNC_MODE");
  EXPECT_EQ(oxa::base::current_sync_mode(), SyncMode::Full);
}

TEST(DurableSync, ReportsTheErrnoOfEachFailure) {
  const auto dir = std::filesystem::temp_directory_path() / ("oxa_base_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = dir / "f";
  const int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "abc", 3), 3);
  for (const char* mode : {"fast", "full", "other"}) {
    ::setenv("VESKA_FSYNC_MODE", mode, 1);
    EXPECT_EQ(oxa::base::durable_fsync(fd), 0) << mode;
  }
  ::unsetenv("VESKA_FSYNC_MODE");
  ::close(fd);
  // The number was closed just above and nothing has reopened it, so the call fails; the errno is
  // the return value.
  EXPECT_EQ(oxa::base::durable_fsync(fd), EBADF);
  // Only the parent has to exist, not the named file: a bare name has the current directory as
  // parent. With "f" itself as the parent, the result is ENOTDIR.
  const struct {
    std::string path;
    int err;
  } parents[] = {
      {path.string(), 0},
      {"just-a-name", 0},
      {"/top-level-name", 0},
      {"/no/such/directory/f", ENOENT},
      {path.string() + "/below-a-file", ENOTDIR},
  };
  for (const auto& c : parents) EXPECT_EQ(oxa::base::fsync_parent_directory(c.path), c.err) << c.path;
  std::filesystem::remove_all(dir);
}

namespace {

struct StackProbe {
  std::size_t at_entry = 0;
  std::size_t deeper = 0;
};

[[gnu::noinline]] std::size_t room() { return oxa::base::stack_room(); }

[[gnu::noinline]] std::size_t room_below_a_frame() {
  volatile char frame[4096];
  frame[0] = 1;
  // Adding 1 and subtracting it leaves the result unchanged, but the volatile read after the call
  // keeps the frame in place while room() measures.
  return room() + frame[0] - 1;
}

void* probe_stack(void* arg) {
  auto* p = static_cast<StackProbe*>(arg);
  p->at_entry = oxa::base::stack_room();
  p->deeper = room_below_a_frame();
  return nullptr;
}

}  // namespace

TEST(StackRoom, MeasuresThisThreadsOwnStack) {
  for (std::size_t size : {std::size_t{128} << 10, std::size_t{1} << 20}) {
    pthread_attr_t attr;
    ASSERT_EQ(::pthread_attr_init(&attr), 0);
    ASSERT_EQ(::pthread_attr_setstacksize(&attr, size), 0);
    StackProbe p;
    pthread_t t;
    ASSERT_EQ(::pthread_create(&t, &attr, probe_stack, &p), 0);
    ::pthread_join(t, nullptr);
    ::pthread_attr_destroy(&attr);
    // Nearly all of a fresh thread's stack is left, never more than it has.
    EXPECT_LE(p.at_entry, size) << size;
    // The 32 KiB allowance covers what thread start-up uses: with a 128 KiB stack the reading must
    // lie above 96 KiB.
    EXPECT_GT(p.at_entry, size - (32u << 10)) << size;
    EXPECT_LT(p.deeper, p.at_entry - 4096) << size;
  }
  EXPECT_GT(oxa::base::stack_room(), std::size_t{64} << 10);  // the test's own thread
}

// The published reference outputs of SplitMix64 for seeds 0 and 1234567:
// seeded data in files and tests depend on every bit.
TEST(SplitMix64, ReferenceOutputs) {
  const struct {
    std::uint64_t seed;
    std::uint64_t out[3];
  } cases[] = {
      {0, {0xE220A8397B1DCDAFull, 0x6E789E6AA1B965F4ull, 0x06C45D188009454Full}},
      {1234567, {6457827717110365317ull, 3203168211198807973ull, 9817491932198370423ull}},
  };
  for (const auto& c : cases) {
    // The state is passed by reference and advances at each call, so three calls in a row give the
    // three outputs.
    std::uint64_t state = c.seed;
    for (std::uint64_t want : c.out) EXPECT_EQ(oxa::base::splitmix64(state), want) << c.seed;
  }
  static_assert(oxa::base::mix64(0) == 0);
  std::uint64_t s = 0;
  // From state 0 the generator first adds the gamma and then mixes, so its first output equals
  // mixing the gamma directly.
  EXPECT_EQ(oxa::base::mix64(oxa::base::kSplitMixGamma), oxa::base::splitmix64(s));
}
