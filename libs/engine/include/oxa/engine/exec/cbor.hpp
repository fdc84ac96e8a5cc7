// CBOR (RFC 8949) as the engine's files use it: a writer of the few item
// kinds they hold and a reader that accepts what any conforming encoder of
// the same data could produce.
//
// What the writer produces, and nothing else: definite lengths only, no tags,
// no byte strings; integers and lengths in their shortest argument; booleans
// F4/F5; a float in the narrowest of half (F9), single (FA) and double (FB)
// precision that gives back the same 64 bits.
//
// What the reader accepts: the above, plus any number of tags before any
// item, indefinite-length maps, arrays and strings, non-shortest arguments,
// byte strings where the caller allows them, and in a structure (read_struct)
// keys given as byte strings (at most 4096 bytes) and unknown keys with any
// well-formed value (skipped). It refuses: a missing or repeated structure
// field, an item of the wrong type, integers outside signed 64 bits, invalid
// UTF-8 in text, nesting deeper than 256 containers, and anything malformed
// or cut short. Every refusal is an EngineError::Operational whose message
// begins "cbor: ".
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "oxa/store/codec.hpp"

namespace oxa::engine::exec::cbor {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::size_t kMaxDepth = 256;
inline constexpr std::size_t kMaxByteKey = 4096;

// ------------------------------------------------------------------ writer

void write_uint(Bytes& out, std::uint64_t v);
void write_int(Bytes& out, std::int64_t v);
void write_text(Bytes& out, std::string_view s);
void write_bool(Bytes& out, bool v);
void write_float(Bytes& out, double v);
void write_array_head(Bytes& out, std::uint64_t count);
void write_map_head(Bytes& out, std::uint64_t pairs);

// The 16- or 32-bit pattern of `bits` (a double) when it converts there and
// back unchanged.
bool double_to_half(std::uint64_t bits, std::uint16_t& out);
bool double_to_single(std::uint64_t bits, std::uint32_t& out);
std::uint64_t half_to_double(std::uint16_t h);
std::uint64_t single_to_double(std::uint32_t s);

// ------------------------------------------------------------------ reader

// Reads items one after another from a byte input; every read skips the tags
// in front of its item and throws on anything it does not accept. The input
// must outlive the reader and every view it hands out. Not for sharing
// between threads.
class Reader {
 public:
  explicit Reader(ByteView in) : in_(in) {}

  std::int64_t read_int();
  std::uint64_t read_uint();
  bool read_bool();
  double read_float();
  std::string read_text();
  // The same checks without a copy: a view into the input, or (for an
  // indefinite-length string) into a buffer of the reader that the next
  // string read overwrites.
  std::string_view read_text_view();
  // A structure key: a text string, or a byte string of at most 4096 bytes.
  // The view lives as long as one from read_text_view.
  std::string_view read_key();
  // Skips one well-formed item of any type.
  void skip();

  // Containers: enter, then `more` before each element (each pair of a map)
  // until it says false; `more` then also closes the container.
  struct Container {
    bool indefinite = false;
    std::uint64_t remaining = 0;
  };
  Container enter_array();
  Container enter_map();
  bool more(Container& c);

  // The next item (after its tags) is a text string, a map.
  bool next_is_text();
  bool next_is_map();
  bool next_is_byte_string();
  // Reads a byte string (definite or indefinite).
  Bytes read_bytes();

  std::size_t pos() const { return pos_; }
  // The input from byte `from` up to byte `to`.
  ByteView slice(std::size_t from, std::size_t to) const { return in_.subspan(from, to - from); }
  // Whether a view lies in the input (and so outlives the next read).
  bool in_input(std::string_view s) const {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    return p >= in_.data() && p + s.size() <= in_.data() + in_.size();
  }
  bool at_end() const { return pos_ == in_.size(); }

 private:
  struct Head {
    std::uint8_t major;
    std::uint8_t info;
    std::uint64_t arg;
    bool indefinite;
  };
  [[noreturn]] void fail(std::string_view what) const;
  std::uint8_t byte();
  Head head();
  void skip_tags();
  std::uint8_t peek_major();
  std::string_view read_string(std::uint8_t major, std::size_t limit);
  void descend();
  void skip_item();

  ByteView in_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  // The chunks of the last indefinite-length string.
  std::string joined_;
};

// The reads the index decoders make per id, per posting list and per
// container, millions of times in a large file: defined here so that they
// inline into those loops.

inline std::uint8_t Reader::byte() {
  if (pos_ >= in_.size()) fail("input ends inside an item");
  return in_[pos_++];
}

inline Reader::Head Reader::head() {
  const std::uint8_t ib = byte();
  Head h{std::uint8_t(ib >> 5), std::uint8_t(ib & 31), 0, false};
  if (h.info < 24) {
    h.arg = h.info;
  } else if (h.info <= 27) {
    const int n = 1 << (h.info - 24);
    if (in_.size() - pos_ < std::size_t(n)) fail("input ends inside an item");
    for (int i = 0; i < n; ++i) h.arg = (h.arg << 8) | in_[pos_++];
  } else if (h.info == 31 && h.major >= 2 && h.major <= 5) {
    h.indefinite = true;
  } else if (h.info == 31 && h.major == 7) {
    fail("unexpected break");
  } else {
    fail("malformed initial byte");
  }
  return h;
}

inline void Reader::skip_tags() {
  while (pos_ < in_.size() && (in_[pos_] >> 5) == 6) (void)head();
}

inline std::string_view Reader::read_string(std::uint8_t major, std::size_t limit) {
  const Head h = head();
  if (h.major != major) fail(major == 3 ? "expected a text string" : "expected a byte string");
  std::string_view out;
  if (!h.indefinite) {
    if (h.arg > in_.size() - pos_) fail("string runs past the input");
    if (h.arg > limit) fail("byte-string key too long");
    out = std::string_view(reinterpret_cast<const char*>(in_.data() + pos_), std::size_t(h.arg));
    pos_ += std::size_t(h.arg);
  } else {
    joined_.clear();
    for (;;) {
      if (pos_ >= in_.size()) fail("input ends inside a string");
      if (in_[pos_] == 0xFF) {
        ++pos_;
        break;
      }
      const Head c = head();
      if (c.major != major || c.indefinite) fail("bad chunk in an indefinite string");
      if (c.arg > in_.size() - pos_) fail("string runs past the input");
      if (c.arg > limit - joined_.size()) fail("byte-string key too long");
      joined_.append(reinterpret_cast<const char*>(in_.data() + pos_), std::size_t(c.arg));
      pos_ += std::size_t(c.arg);
    }
    out = joined_;
  }
  if (major == 3 && !oxa::store::codec::is_valid_utf8(reinterpret_cast<const std::uint8_t*>(out.data()), out.size())) {
    fail("text string is not valid UTF-8");
  }
  return out;
}

inline std::string_view Reader::read_text_view() {
  skip_tags();
  return read_string(3, std::numeric_limits<std::size_t>::max());
}

inline bool Reader::more(Container& c) {
  if (c.indefinite) {
    if (pos_ >= in_.size()) fail("input ends inside a container");
    if (in_[pos_] != 0xFF) return true;
    ++pos_;
  } else if (c.remaining > 0) {
    --c.remaining;
    return true;
  }
  --depth_;
  return false;
}

// Fails the read with the Operational error "cbor: " + what.
[[noreturn]] void refuse(std::string_view what);

// Reads a structure map: `field(i)` reads the value of names[i]; unknown keys
// are skipped; a field given twice fails; the first `required` names must be
// present. A `field` that returns false ends the read there, with the rest of
// the map unread (and unchecked): the reader is then of no further use.
template <std::size_t N, class F>
void read_struct(Reader& in, const std::array<std::string_view, N>& names, std::size_t required, F&& field) {
  std::array<bool, N> seen{};
  Reader::Container c = in.enter_map();
  while (in.more(c)) {
    const std::string_view key = in.read_key();
    const auto it = std::find(names.begin(), names.end(), key);
    if (it == names.end()) {
      in.skip();
      continue;
    }
    const std::size_t i = std::size_t(it - names.begin());
    if (seen[i]) refuse("repeated field \"" + std::string(key) + "\"");
    seen[i] = true;
    if constexpr (std::is_same_v<decltype(field(i)), bool>) {
      if (!field(i)) return;
    } else {
      field(i);
    }
  }
  for (std::size_t i = 0; i < required; ++i) {
    if (!seen[i]) refuse("missing field \"" + std::string(names[i]) + "\"");
  }
}

}  // namespace oxa::engine::exec::cbor
