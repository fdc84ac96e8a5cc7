// A plain model of the exact index for the tests to compare against.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <vector>

#include "oxa/vec/exact_index.hpp"
#include "oxa/vec/normalize.hpp"

namespace oxa::vec::model {

// A straightforward model of the search: every live slot's distance by one
// scalar running sum, then a stable sort on distance (NaN last) and the
// first k.
struct Model {
  std::size_t dim;
  std::vector<std::vector<float>> vecs;
  std::vector<std::int64_t> labels;
  std::vector<bool> deleted;
  std::map<std::int64_t, std::size_t> slot;

  void add(std::vector<float> v, std::int64_t label) {
    normalize(v.data(), dim);
    if (auto it = slot.find(label); it != slot.end()) {
      vecs[it->second] = v;
      deleted[it->second] = false;
      return;
    }
    slot[label] = labels.size();
    vecs.push_back(v);
    labels.push_back(label);
    deleted.push_back(false);
  }

  Neighbours top_k(std::vector<float> q, std::size_t k) const {
    normalize(q.data(), dim);
    std::vector<std::pair<float, std::int64_t>> all;
    for (std::size_t s = 0; s < vecs.size(); ++s) {
      if (deleted[s]) continue;
      float acc = 0.0f;
      for (std::size_t d = 0; d < dim; ++d) {
        const float p = vecs[s][d] * q[d];
        acc = acc + p;
      }
      all.push_back({1.0f - acc, labels[s]});
    }
    std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
      if (std::isnan(a.first)) return false;
      return std::isnan(b.first) || a.first < b.first;
    });
    Neighbours out;
    for (std::size_t i = 0; i < std::min(k, all.size()); ++i) {
      out.labels.push_back(all[i].second);
      out.distances.push_back(all[i].first);
    }
    return out;
  }
};

inline void expect_same(const Neighbours& got, const Neighbours& want) {
  ASSERT_EQ(got.labels, want.labels);
  ASSERT_EQ(got.distances.size(), want.distances.size());
  for (std::size_t i = 0; i < got.distances.size(); ++i) {
    ASSERT_EQ(std::memcmp(&got.distances[i], &want.distances[i], 4), 0) << i;
  }
}

}  // namespace oxa::vec::model
