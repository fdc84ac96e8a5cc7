#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>

#include "oxa/base/memory.hpp"
#include "oxa/base/os.hpp"

TEST(BigVector, AlignedAcrossSizesAndKeepsContents) {
  for (std::size_t n : {0u, 1u, 1000u, 1u << 20, 3u << 20}) {
    oxa::base::BigVector<float> v(n);
    if (n) {
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(v.data()) % 64, 0u) << n;
    }
    for (std::size_t i = 0; i < n; ++i) v[i] = float(i);
    v.resize(n + 5);
    for (std::size_t i = 0; i < n; i += 4099) ASSERT_EQ(v[i], float(i));
  }
}

TEST(OsErrorText, DescriptionAndNumber) {
  EXPECT_EQ(oxa::base::os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(oxa::base::os_error_text(EACCES), "Permission denied (os error 13)");
}
