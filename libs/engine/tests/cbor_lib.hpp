// Reading the engine's CBOR through libcbor, independently of our own
// decoder, for the tests of the index codec and of the sidecar file: hex
// literals, a loaded item that frees itself, and checked accessors.
#pragma once

#include <cbor.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace cbortest {

using Bytes = std::vector<std::uint8_t>;

// Bytes from hex digits; spaces between them are ignored.
inline Bytes hex(std::string_view h) {
  Bytes out;
  std::string digits;
  for (char c : h) {
    if (c != ' ') digits.push_back(c);
  }
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(std::uint8_t(std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// One item loaded by libcbor, which must take every byte without error.
// Owns the item; not copyable.
struct Lib {
  cbor_item_t* item = nullptr;
  explicit Lib(const Bytes& b) {
    cbor_load_result res;
    item = cbor_load(b.data(), b.size(), &res);
    EXPECT_EQ(res.error.code, CBOR_ERR_NONE);
    EXPECT_EQ(res.read, b.size());
  }
  Lib(const Lib&) = delete;
  Lib& operator=(const Lib&) = delete;
  ~Lib() {
    if (item) cbor_decref(&item);
  }
};

inline std::string lib_text(cbor_item_t* t) {
  EXPECT_TRUE(cbor_isa_string(t) && cbor_string_is_definite(t));
  return std::string(reinterpret_cast<const char*>(cbor_string_handle(t)), cbor_string_length(t));
}

inline std::int64_t lib_int(cbor_item_t* t) {
  const std::uint64_t v = cbor_get_int(t);
  if (cbor_isa_uint(t)) return std::int64_t(v);
  EXPECT_TRUE(cbor_isa_negint(t));
  return -1 - std::int64_t(v);
}

// The values of a definite map with exactly these keys in this order.
inline std::vector<cbor_item_t*> lib_fields(cbor_item_t* t, const std::vector<std::string>& names) {
  EXPECT_TRUE(cbor_isa_map(t) && cbor_map_is_definite(t));
  EXPECT_EQ(cbor_map_size(t), names.size());
  std::vector<cbor_item_t*> out;
  for (std::size_t i = 0; i < cbor_map_size(t) && i < names.size(); ++i) {
    EXPECT_EQ(lib_text(cbor_map_handle(t)[i].key), names[i]);
    out.push_back(cbor_map_handle(t)[i].value);
  }
  return out;
}

}  // namespace cbortest
