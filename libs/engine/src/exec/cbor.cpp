/*
 * Writes CBOR items in their shortest form and reads them back through a cursor over the input.
 * Integers, texts and containers share one head writer, while floats try half, then single, then
 * double precision and take the first that loses no bit. On the reading side a typed call passes
 * over tags, takes a head, checks its major type and converts the argument; a mismatch throws with
 * the cursor's position. Entering a container checks its count against the bytes left and raises
 * the nesting depth before any element is read.
 */
#include "oxa/engine/exec/cbor.hpp"

#include <bit>
#include <limits>

#include "oxa/engine/error.hpp"
#include "oxa/store/codec.hpp"

namespace oxa::engine::exec::cbor {

namespace {

// The largest argument for either sign: a negative integer stores -1 - v, so this argument also
// stands for the lowest int64.
constexpr std::uint64_t kInt64Max = std::uint64_t(std::numeric_limits<std::int64_t>::max());

// The major type fills the top three bits. The low five hold the argument itself below 24, or 24
// to 27 for 1, 2, 4 or 8 big-endian bytes that follow. Major 0 with 500 gives 19 01 F4.
void write_head(Bytes& out, std::uint8_t major, std::uint64_t arg) {
  const std::uint8_t m = std::uint8_t(major << 5);
  if (arg < 24) {
    out.push_back(std::uint8_t(m | arg));
    return;
  }
  int n;
  if (arg <= 0xFF) {
    out.push_back(m | 24);
    n = 1;
  } else if (arg <= 0xFFFF) {
    out.push_back(m | 25);
    n = 2;
  } else if (arg <= 0xFFFFFFFFu) {
    out.push_back(m | 26);
    n = 4;
  } else {
    out.push_back(m | 27);
    n = 8;
  }
  for (int i = n - 1; i >= 0; --i) out.push_back(std::uint8_t(arg >> (8 * i)));
}

// Narrows a double's bit pattern to a binary format of `e_bits` exponent and
// `m_bits` mantissa bits when that loses nothing (NaN payloads and signs
// included).
bool narrow(std::uint64_t b, int e_bits, int m_bits, std::uint64_t& out) {
  const std::uint64_t sign = b >> 63;
  const std::uint64_t exp = (b >> 52) & 0x7FF;
  const std::uint64_t mant = b & ((std::uint64_t(1) << 52) - 1);
  // The number of mantissa bits that would be lost: 42 for half, 29 for single. The value fits
  // only if those bits are zero.
  const int drop = 52 - m_bits;
  const std::uint64_t low = (std::uint64_t(1) << drop) - 1;
  const std::int64_t bias = (std::int64_t(1) << (e_bits - 1)) - 1;
  const std::uint64_t top = (std::uint64_t(1) << e_bits) - 1;
  const std::uint64_t s = sign << (e_bits + m_bits);
  if (exp == 0x7FF) {
    // A NaN whose payload lies only in the dropped bits would turn into an infinity, so it is
    // refused.
    if (mant & low) return false;
    out = s | (top << m_bits) | (mant >> drop);
    return true;
  }
  if (exp == 0) {
    // Zero keeps its sign. Double subnormals lie far below the smallest half or single value, so
    // they cannot be narrowed.
    if (mant != 0) return false;
    out = s;
    return true;
  }
  const std::int64_t e = std::int64_t(exp) - 1023;
  if (e > bias) return false;
  if (e >= 1 - bias) {
    if (mant & low) return false;
    // For 1.5 as a half, e is 0: the exponent field gives 0x3C00 and the mantissa 0x200, together
    // 0x3E00.
    out = s | (std::uint64_t(e + bias) << m_bits) | (mant >> drop);
    return true;
  }
  // Below the normal range the target has no implicit leading one, so it is made explicit and
  // shifted down. For 2^-24 as a half the shift is 42 + 10 = 52, leaving 1.
  const std::int64_t shift = drop + (1 - bias - e);
  // A longer shift would always lose the leading one, and from 64 on the shifts below would be
  // undefined.
  if (shift > 53) return false;
  const std::uint64_t full = (std::uint64_t(1) << 52) | mant;
  if (full & ((std::uint64_t(1) << shift) - 1)) return false;
  out = s | (full >> shift);
  return true;
}

// The inverse of narrow. It cannot fail, since a double represents every half and single exactly.
std::uint64_t widen(std::uint64_t v, int e_bits, int m_bits) {
  const std::uint64_t sign = (v >> (e_bits + m_bits)) & 1;
  const std::uint64_t exp = (v >> m_bits) & ((std::uint64_t(1) << e_bits) - 1);
  std::uint64_t mant = v & ((std::uint64_t(1) << m_bits) - 1);
  const int drop = 52 - m_bits;
  const std::int64_t bias = (std::int64_t(1) << (e_bits - 1)) - 1;
  const std::uint64_t top = (std::uint64_t(1) << e_bits) - 1;
  const std::uint64_t s = sign << 63;
  if (exp == top) return s | (std::uint64_t(0x7FF) << 52) | (mant << drop);
  if (exp == 0) {
    if (mant == 0) return s;
    // Subnormal: mant * 2^(1 - bias - m_bits), normalised for the double.
    const int p = 63 - std::countl_zero(mant);
    // For the half 0x0001, p is 0 and e is -24. Even the smallest single subnormal, 2^-149, is a
    // normal double, so the exponent field stays positive.
    const std::int64_t e = p + (1 - bias - m_bits);
    mant = (mant << (52 - p)) & ((std::uint64_t(1) << 52) - 1);
    return s | (std::uint64_t(e + 1023) << 52) | mant;
  }
  return s | (std::uint64_t(std::int64_t(exp) - bias + 1023) << 52) | (mant << drop);
}

}  // namespace

// On false, out is left untouched; the same holds for double_to_single.
bool double_to_half(std::uint64_t bits, std::uint16_t& out) {
  std::uint64_t v;
  if (!narrow(bits, 5, 10, v)) return false;
  out = std::uint16_t(v);
  return true;
}

bool double_to_single(std::uint64_t bits, std::uint32_t& out) {
  std::uint64_t v;
  if (!narrow(bits, 8, 23, v)) return false;
  out = std::uint32_t(v);
  return true;
}

std::uint64_t half_to_double(std::uint16_t h) { return widen(h, 5, 10); }
std::uint64_t single_to_double(std::uint32_t s) { return widen(s, 8, 23); }

// Takes the full 64-bit range, but values above kInt64Max can be read back only with read_uint.
void write_uint(Bytes& out, std::uint64_t v) { write_head(out, 0, v); }

// -500 is written as major 1 with argument 499. The lowest int64 gives exactly kInt64Max, so
// read_int accepts whatever is written here.
void write_int(Bytes& out, std::int64_t v) {
  if (v >= 0) {
    write_head(out, 0, std::uint64_t(v));
  } else {
    write_head(out, 1, ~std::uint64_t(v));  // -1 - v without overflow
  }
}

void write_text(Bytes& out, std::string_view s) {
  // The length counts bytes, not characters.
  write_head(out, 3, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

void write_bool(Bytes& out, bool v) { out.push_back(v ? 0xF5 : 0xF4); }

// The choice is made on the bit pattern, so -0.0 and NaN payloads survive. 1.5 becomes F9 3E 00,
// while 0.1 needs all eight bytes.
void write_float(Bytes& out, double v) {
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(v);
  std::uint16_t h;
  std::uint32_t s;
  if (double_to_half(bits, h)) {
    out.push_back(0xF9);
    out.push_back(std::uint8_t(h >> 8));
    out.push_back(std::uint8_t(h));
  } else if (double_to_single(bits, s)) {
    out.push_back(0xFA);
    for (int i = 3; i >= 0; --i) out.push_back(std::uint8_t(s >> (8 * i)));
  } else {
    out.push_back(0xFB);
    for (int i = 7; i >= 0; --i) out.push_back(std::uint8_t(bits >> (8 * i)));
  }
}

// Only the head is written: the caller must follow it with exactly count items, or for a map with
// pairs keys, each followed by its value.
void write_array_head(Bytes& out, std::uint64_t count) { write_head(out, 4, count); }
void write_map_head(Bytes& out, std::uint64_t pairs) { write_head(out, 5, pairs); }

// ------------------------------------------------------------------ reader

void Reader::fail(std::string_view what) const {
  throw error::EngineError::operational("cbor: " + std::string(what) + " at byte " + std::to_string(pos_));
}

// Tags are consumed but the item's own head is not, so the next_is tests can be repeated before a
// read.
std::uint8_t Reader::peek_major() {
  skip_tags();
  if (pos_ >= in_.size()) fail("input ends before an item");
  return in_[pos_] >> 5;
}

void Reader::descend() {
  // skip_item recurses once per nested container, so this limit also bounds its use of the stack.
  if (++depth_ > kMaxDepth) fail("nesting too deep");
}

std::int64_t Reader::read_int() {
  // Posting lists are millions of untagged integers: read those here, and
  // leave tags, other types and short input to the general path below.
  if (pos_ < in_.size()) {
    const std::uint8_t ib = in_[pos_];
    const std::uint8_t major = ib >> 5, info = ib & 31;
    if (major <= 1 && info <= 27) {
      // Info 24, 25, 26 and 27 mean 1, 2, 4 and 8 argument bytes. For 19 01 F4, n is 2, arg
      // becomes 500 and the cursor moves by 3.
      const std::size_t n = info < 24 ? 0 : std::size_t(1) << (info - 24);
      if (in_.size() - pos_ - 1 >= n) {
        std::uint64_t arg = info < 24 ? info : 0;
        for (std::size_t i = 1; i <= n; ++i) arg = (arg << 8) | in_[pos_ + i];
        pos_ += 1 + n;
        if (arg > kInt64Max) fail("integer out of range");
        return major == 0 ? std::int64_t(arg) : -1 - std::int64_t(arg);
      }
    }
  }
  skip_tags();
  const Head h = head();
  if (h.major != 0 && h.major != 1) fail("expected an integer");
  if (h.arg > kInt64Max) fail("integer out of range");
  return h.major == 0 ? std::int64_t(h.arg) : -1 - std::int64_t(h.arg);
}

std::uint64_t Reader::read_uint() {
  skip_tags();
  const Head h = head();
  if (h.major != 0) fail("expected an unsigned integer");
  return h.arg;
}

bool Reader::read_bool() {
  skip_tags();
  const Head h = head();
  // 20 is false and 21 is true, the low bits of the F4 and F5 that write_bool emits.
  if (h.major != 7 || (h.info != 20 && h.info != 21)) fail("expected a boolean");
  return h.info == 21;
}

double Reader::read_float() {
  skip_tags();
  const Head h = head();
  // 25, 26 and 27 are half, single and double. An integer item is refused rather than converted.
  if (h.major != 7 || h.info < 25 || h.info > 27) fail("expected a float");
  if (h.info == 25) return std::bit_cast<double>(half_to_double(std::uint16_t(h.arg)));
  if (h.info == 26) return std::bit_cast<double>(single_to_double(std::uint32_t(h.arg)));
  return std::bit_cast<double>(h.arg);
}

std::string Reader::read_text() { return std::string(read_text_view()); }

cbor::Bytes Reader::read_bytes() {
  skip_tags();
  const std::string_view s = read_string(2, std::numeric_limits<std::size_t>::max());
  return Bytes(s.begin(), s.end());
}

std::string_view Reader::read_key() {
  // This has already passed any tags, so read_string starts at the key itself. Byte-string keys
  // get a length limit of their own.
  const std::uint8_t m = peek_major();
  if (m == 3) return read_string(3, std::numeric_limits<std::size_t>::max());
  if (m == 2) return read_string(2, kMaxByteKey);
  fail("expected a text or byte-string key");
}

bool Reader::next_is_text() { return peek_major() == 3; }
bool Reader::next_is_map() { return peek_major() == 5; }
bool Reader::next_is_byte_string() { return peek_major() == 2; }

Reader::Container Reader::enter_array() {
  skip_tags();
  const Head h = head();
  if (h.major != 4) fail("expected an array");
  // Each element takes at least one byte: a count beyond the input is a lie.
  if (!h.indefinite && h.arg > in_.size() - pos_) fail("array runs past the input");
  descend();
  return Container{h.indefinite, h.arg};
}

Reader::Container Reader::enter_map() {
  skip_tags();
  const Head h = head();
  if (h.major != 5) fail("expected a map");
  // A pair takes at least two bytes. Halving the remaining input avoids the overflow that doubling
  // a huge count could cause.
  if (!h.indefinite && h.arg > (in_.size() - pos_) / 2) fail("map runs past the input");
  descend();
  return Container{h.indefinite, h.arg};
}

void Reader::skip() { skip_item(); }

void Reader::skip_item() {
  skip_tags();
  const Head h = head();
  switch (h.major) {
    case 0:
    case 1: return;
    case 2:
    case 3: {
      auto body = [&](std::uint64_t n) {
        // Compared with the bytes left rather than added to pos_, so a huge length cannot wrap
        // around.
        if (n > in_.size() - pos_) fail("string runs past the input");
        pos_ += std::size_t(n);
      };
      if (!h.indefinite) {
        body(h.arg);
        return;
      }
      // An indefinite string is a run of chunks ended by 0xFF. Each chunk must have the same major
      // type and a definite length.
      for (;;) {
        if (pos_ >= in_.size()) fail("input ends inside a string");
        if (in_[pos_] == 0xFF) {
          ++pos_;
          return;
        }
        const Head c = head();
        if (c.major != h.major || c.indefinite) fail("bad chunk in an indefinite string");
        body(c.arg);
      }
    }
    case 4:
    case 5: {
      if (!h.indefinite && h.arg > in_.size() - pos_) fail("container runs past the input");
      descend();
      Container c{h.indefinite, h.arg};
      while (more(c)) {
        skip_item();
        // A map entry is two items, so the value is skipped after its key.
        if (h.major == 5) skip_item();
      }
      return;
    }
    case 7:
      // Two-byte simple values below 32 are not well-formed.
      if (h.info == 24 && h.arg < 32) fail("malformed simple value");
      return;
  }
  fail("malformed item");
}

// Has no cursor to consult, so unlike Reader::fail its message carries no byte position.
[[noreturn]] void refuse(std::string_view what) {
  throw error::EngineError::operational("cbor: " + std::string(what));
}

}  // namespace oxa::engine::exec::cbor
