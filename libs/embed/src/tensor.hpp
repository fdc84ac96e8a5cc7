// The small CPU tensor layer the embedder needs: owned float32 tensors and
// the safetensors reader (memory-mapped, F32/F16/BF16 widened to F32).
// Failures are EmbedError::Tensor.
#pragma once

#include "oxa/base/memory.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace oxa::embed::tensor {

// Weights are written right after allocation, so they skip the zero-fill,
// and large blocks ask for huge pages: loading a model is mostly a copy.
using FloatVec = oxa::base::BigVector<float>;

struct Tensor {
  std::vector<std::size_t> shape;
  FloatVec data;
  std::size_t dim(std::size_t i) const { return shape.at(i); }
};

// "[a, b]" as shapes appear in messages.
std::string shape_text(const std::vector<std::size_t>& shape);

// An open safetensors file. The mapping lives as long as this object; the
// tensors it hands out are copies the caller owns.
// Contract: owns its mapping; the const members may be called from several
// threads at once (loading copies ranges in parallel), and nothing it hands
// out refers back to it.
class SafeTensors {
 public:
  explicit SafeTensors(const std::string& path);
  ~SafeTensors();
  SafeTensors(const SafeTensors&) = delete;
  SafeTensors& operator=(const SafeTensors&) = delete;

  // The tensor `name` as float32, which must have exactly `shape`.
  Tensor get(const std::string& name, const std::vector<std::size_t>& shape) const;
  // The same, written to `out` (which holds the shape's element count).
  void read_into(const std::string& name, const std::vector<std::size_t>& shape, float* out) const;
  // Fails as `get` does when the tensor is missing, of another shape or of
  // an unsupported element type.
  void check(const std::string& name, const std::vector<std::size_t>& shape) const;
  // Elements [begin, end) of a checked tensor, widened to float32.
  void read_range(const std::string& name, std::size_t begin, std::size_t end, float* out) const;
  bool contains(const std::string& name) const { return entries_.count(name) != 0; }

 private:
  struct Entry {
    std::string dtype;
    std::vector<std::size_t> shape;
    std::size_t begin = 0, end = 0;  // byte offsets into the data section
  };
  std::string path_;
  const std::uint8_t* map_ = nullptr;
  std::size_t map_len_ = 0;
  const std::uint8_t* data_ = nullptr;
  std::size_t data_len_ = 0;
  std::map<std::string, Entry> entries_;
};

float half_to_float(std::uint16_t h);
float bf16_to_float(std::uint16_t h);

}  // namespace oxa::embed::tensor
