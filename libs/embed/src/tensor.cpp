/*
 * Opens a safetensors file by mapping it, checks its JSON header once in the constructor, and then
 * serves tensor data as float32 copies. The constructor turns the header into a table of element
 * types, shapes and byte ranges, and the read methods rely on those ranges having been checked
 * against the file size. Whole-tensor reads go through check and then read_range; a caller that
 * splits a tensor into ranges calls check itself first. Half-precision values are widened one at a
 * time, while F32 data is copied as it is.
 */
#include "tensor.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <string_view>

#include "error.hpp"
#include "json_doc.hpp"

namespace oxa::embed::tensor {

using error::EmbedError;

std::string shape_text(const std::vector<std::size_t>& shape) {
  std::string s = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(shape[i]);
  }
  return s + "]";
}

// Rebuilds the bits of a binary16 value as binary32: the exponent is rebiased from 15 to 127 and
// the 10-bit mantissa moves up 13 places. For example 0x3C00 has exponent 15, which becomes 127,
// giving 1.0.
float half_to_float(std::uint16_t h) {
  const std::uint32_t sign = std::uint32_t(h & 0x8000u) << 16;
  std::uint32_t exp = (h >> 10) & 0x1fu;
  std::uint32_t mant = h & 0x3ffu;
  std::uint32_t bits;
  if (exp == 0) {
    if (mant == 0) {
      bits = sign;
    } else {  // subnormal: renormalise
      // Shifts the mantissa until its leading one reaches bit 10, lowering the exponent for each
      // extra shift. For 0x0001 that takes ten shifts, so e is 9 and the exponent 112 - 9 = 103,
      // which is 2^-24.
      int e = -1;
      do {
        ++e;
        mant <<= 1;
      } while ((mant & 0x400u) == 0);
      bits = sign | (std::uint32_t(127 - 15 - e) << 23) | ((mant & 0x3ffu) << 13);
    }
  } else if (exp == 0x1f) {
    // Infinity keeps a zero mantissa, and a NaN keeps its payload bits.
    bits = sign | 0x7f800000u | (mant << 13);
  } else {
    bits = sign | ((exp + 127 - 15) << 23) | (mant << 13);
  }
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// A bfloat16 is the upper half of a binary32, so a shift is enough: 0x3F80 becomes 0x3F800000,
// which is 1.0.
float bf16_to_float(std::uint16_t h) {
  const std::uint32_t bits = std::uint32_t(h) << 16;
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

namespace {

[[noreturn]] void fail(const std::string& path, const std::string& what) {
  throw EmbedError::tensor(path + ": " + what);
}

// Returns 0 for an element type that cannot be read; the callers use that as their test for
// support.
std::size_t dtype_size(const std::string& dtype) {
  if (dtype == "F32") return 4;
  if (dtype == "F16" || dtype == "BF16") return 2;
  return 0;
}

}  // namespace

SafeTensors::SafeTensors(const std::string& path) : path_(path) {
  // c_str() would end the path at an embedded NUL and open a different file.
  if (error::has_nul(path)) throw EmbedError::tensor(std::string(error::kNulInPath));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(path, std::string("cannot open: ") + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may overwrite errno.
    const int e = errno;
    ::close(fd);
    fail(path, std::string("cannot stat: ") + std::strerror(e));
  }
  map_len_ = static_cast<std::size_t>(st.st_size);
  if (map_len_ < 8) {
    ::close(fd);
    fail(path, "file too short for a safetensors header");
  }
  void* m = ::mmap(nullptr, map_len_, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  // The mapping outlives the descriptor, which is closed whether or not mmap succeeded.
  const int e = errno;
  ::close(fd);
  if (m == MAP_FAILED) fail(path, std::string("cannot map: ") + std::strerror(e));
  map_ = static_cast<const std::uint8_t*>(m);
  // A constructor that throws gets no destructor call, so every failure from here on has to pass
  // through the handler that unmaps the file.
  try {
    std::uint64_t hlen = 0;
    // The header length is a little-endian 64-bit integer; reading from byte 7 down makes this
    // independent of the host's byte order.
    for (int i = 7; i >= 0; --i) hlen = (hlen << 8) | map_[i];
    // Compared with map_len_ - 8, which cannot wrap after the size check above, whereas hlen + 8
    // could.
    if (hlen > map_len_ - 8) fail(path, "header length " + std::to_string(hlen) + " exceeds the file");
    const char* hbegin = reinterpret_cast<const char*>(map_ + 8);
    std::optional<jsondoc::Document> doc;
    try {
      doc.emplace(std::string_view(hbegin, hlen));
    } catch (const jsondoc::json::exception& ex) {
      fail(path, std::string("invalid header: ") + ex.what());
    }
    const jsondoc::json& header = doc->root();
    if (!header.is_object()) fail(path, "invalid header: not an object");
    data_ = map_ + 8 + hlen;
    data_len_ = map_len_ - 8 - hlen;
    for (auto& [name, info] : header.items()) {
      if (name == "__metadata__") continue;
      if (!info.is_object() || !info.contains("dtype") || !info["dtype"].is_string() ||
          !info.contains("shape") || !info["shape"].is_array() || !info.contains("data_offsets") ||
          !info["data_offsets"].is_array() || info["data_offsets"].size() != 2)
        fail(path, "invalid header entry for " + name);
      Entry en;
      en.dtype = info["dtype"].get<std::string>();
      std::size_t count = 1;
      bool overflow = false;
      for (auto& d : info["shape"]) {
        if (!d.is_number_unsigned()) fail(path, "invalid shape for " + name);
        const auto v = d.get<std::uint64_t>();
        en.shape.push_back(v);
        // Tested by division before multiplying, since the product itself would wrap; the v != 0
        // test avoids dividing by a zero dimension.
        if (v != 0 && count > std::numeric_limits<std::size_t>::max() / v) overflow = true;
        count *= v;
      }
      const auto& offs = info["data_offsets"];
      if (!offs[0].is_number_unsigned() || !offs[1].is_number_unsigned())
        fail(path, "invalid data offsets for " + name);
      en.begin = offs[0].get<std::uint64_t>();
      en.end = offs[1].get<std::uint64_t>();
      if (en.begin > en.end || en.end > data_len_) fail(path, "data offsets out of bounds for " + name);
      const std::size_t es = dtype_size(en.dtype);
      // An unsupported type skips the length test, so a file that also holds such tensors still
      // opens; check refuses them only when they are asked for.
      if (es != 0 && (overflow || count > std::numeric_limits<std::size_t>::max() / es ||
                      count * es != en.end - en.begin))
        fail(path, "data length does not match shape for " + name);
      entries_.emplace(name, std::move(en));
    }
  } catch (...) {
    ::munmap(const_cast<std::uint8_t*>(map_), map_len_);
    map_ = nullptr;
    throw;
  }
}

SafeTensors::~SafeTensors() {
  if (map_) ::munmap(const_cast<std::uint8_t*>(map_), map_len_);
}

Tensor SafeTensors::get(const std::string& name, const std::vector<std::size_t>& shape) const {
  std::size_t count = 1;
  for (auto d : shape) count *= d;
  Tensor t;
  t.shape = shape;
  t.data.resize(count);
  read_into(name, shape, t.data.data());
  return t;
}

// Shapes must match exactly, dimension by dimension: [2, 3] does not satisfy a request for [3, 2]
// or [6].
void SafeTensors::check(const std::string& name, const std::vector<std::size_t>& shape) const {
  const auto it = entries_.find(name);
  if (it == entries_.end()) throw EmbedError::tensor("cannot find tensor " + name);
  const Entry& en = it->second;
  if (en.shape != shape)
    throw EmbedError::tensor("shape mismatch for " + name + ", expected " + shape_text(shape) +
                             ", got " + shape_text(en.shape));
  if (dtype_size(en.dtype) == 0) throw EmbedError::tensor("unsupported dtype " + en.dtype + " for " + name);
}

void SafeTensors::read_range(const std::string& name, std::size_t begin, std::size_t end,
                             float* out) const {
  const Entry& en = entries_.at(name);
  const std::size_t es = dtype_size(en.dtype);
  // Both bounds count elements, not bytes. An F16 tensor of 20 bytes has 10 elements, so [4, 10)
  // is accepted and starts 8 bytes into its data.
  if (es == 0 || end < begin || end > (en.end - en.begin) / es)
    throw EmbedError::tensor("invalid read of " + name);
  const std::uint8_t* p = data_ + en.begin + begin * es;
  const std::size_t n = end - begin;
  if (en.dtype == "F32") {
    // memcpy, because the data section need not be aligned for float.
    std::memcpy(out, p, n * 4);
  } else {
    const bool half = en.dtype == "F16";
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint16_t h = std::uint16_t(p[2 * i] | (p[2 * i + 1] << 8));
      out[i] = half ? half_to_float(h) : bf16_to_float(h);
    }
  }
}

void SafeTensors::read_into(const std::string& name, const std::vector<std::size_t>& shape,
                            float* out) const {
  check(name, shape);
  std::size_t count = 1;
  for (auto d : shape) count *= d;
  read_range(name, 0, count, out);
}

}  // namespace oxa::embed::tensor
