#include "oxa/engine/rowcodec.hpp"

#include <cstdint>
#include <cstring>
#include <string>

#include "oxa/engine/error.hpp"
#include "oxa/store/error.hpp"

namespace oxa::engine::rowcodec {

namespace {

using error::EngineError;
using oxa::store::codec::Bytes;
using oxa::store::error::StoreError;

EngineError decode_error(const StoreError& e) { return EngineError::operational("row decode: " + e.text()); }

// decode_row_into repeats the codec's checks in the codec's order, with its
// detail texts, so that both decoders agree on every input, damaged or not.
[[noreturn]] void fail(const char* detail) { throw StoreError::integrity(detail); }

std::size_t checked_add(std::size_t a, std::size_t b, const char* detail) {
  std::size_t r;
  if (__builtin_add_overflow(a, b, &r)) fail(detail);
  return r;
}

// Serial types of one header; rows with more columns than fit inline spill.
class Types {
 public:
  void push_back(std::int64_t t) {
    if (n_ < kInline) {
      inline_[n_++] = t;
      return;
    }
    if (heap_.empty()) heap_.assign(inline_, inline_ + kInline);
    heap_.push_back(t);
    ++n_;
  }
  std::size_t size() const { return n_; }
  std::int64_t operator[](std::size_t i) const { return n_ <= kInline ? inline_[i] : heap_[i]; }

 private:
  static constexpr std::size_t kInline = 64;
  std::int64_t inline_[kInline];
  std::vector<std::int64_t> heap_;
  std::size_t n_ = 0;
};

bool valid_utf8(const std::uint8_t* p, std::size_t n) {
  // Mostly-ASCII text is checked eight bytes at a time; the first byte with
  // its high bit set hands the rest to the full validator.
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w & 0x8080808080808080ULL) break;
  }
  for (; i < n && p[i] < 0x80; ++i) {
  }
  return i == n || oxa::store::codec::is_valid_utf8(p + i, n - i);
}

void decode_into(ByteView buf, std::vector<Value>& out) {
  const auto [header_len, n] = oxa::store::codec::decode_varint(buf, 0);
  std::size_t p = n;
  const std::size_t end = oxa::store::codec::checked_header_end(0, header_len, buf.size());
  Types types;
  while (p < end) {
    std::int64_t t;
    std::size_t len;
    if (buf[p] < 0x80) {
      t = buf[p];
      len = 1;
    } else {
      const auto [v, l] = oxa::store::codec::decode_varint(buf, p);
      t = static_cast<std::int64_t>(v);
      len = l;
    }
    types.push_back(t);
    p = checked_add(p, len, "record: header offset overflow");
  }

  out.resize(types.size());
  std::size_t pos = end;
  for (std::size_t i = 0; i < types.size(); ++i) {
    const std::int64_t t = types[i];
    const std::size_t size = oxa::store::codec::body_size(t);
    Value::Storage& slot = out[i].storage();
    auto body_end = [&](const char* past_end) {
      std::size_t e;
      if (__builtin_add_overflow(pos, size, &e)) fail("record: body end offset overflow");
      if (e > buf.size()) fail(past_end);
    };
    switch (t) {
      case 0: slot.emplace<0>(); break;
      case 8: slot.emplace<1>(0); break;
      case 9: slot.emplace<1>(1); break;
      case 7: {
        // The codec checks the eight bytes of a real, whatever its size says.
        std::size_t e;
        if (__builtin_add_overflow(pos, std::size_t{8}, &e)) fail("record: body end offset overflow");
        if (e > buf.size()) fail("record: float body past end");
        std::uint64_t bits = 0;
        for (std::size_t k = 0; k < 8; ++k) bits = (bits << 8) | buf[pos + k];
        double d;
        std::memcpy(&d, &bits, 8);
        slot.emplace<2>(d);
        break;
      }
      case 1: case 2: case 4: case 6: {
        body_end("record: integer body past end");
        std::uint64_t v = (buf[pos] & 0x80) ? ~std::uint64_t{0} : 0;
        for (std::size_t k = 0; k < size; ++k) v = (v << 8) | buf[pos + k];
        slot.emplace<1>(static_cast<std::int64_t>(v));
        break;
      }
      default: {
        const char* body = reinterpret_cast<const char*>(buf.data() + pos);
        if (t % 2 == 0) {
          body_end("record: text body past end");
          if (!valid_utf8(buf.data() + pos, size)) fail("record: text column is not valid UTF-8");
          if (auto* s = std::get_if<std::string>(&slot))
            s->assign(body, size);
          else
            slot.emplace<3>(body, size);
        } else {
          body_end("record: blob body past end");
          const std::uint8_t* b = buf.data() + pos;
          if (auto* v = std::get_if<Bytes>(&slot))
            v->assign(b, b + size);
          else
            slot.emplace<4>(b, b + size);
        }
        break;
      }
    }
    pos = checked_add(pos, size, "record: body offset overflow");
  }
}

}  // namespace

std::vector<Value> decode_row(ByteView bytes) {
  try {
    return oxa::store::codec::decode_record(bytes, 0).values;
  } catch (const StoreError& e) {
    throw decode_error(e);
  }
}

std::vector<Value> decode_row_columns(ByteView bytes, const std::vector<bool>& wanted) {
  try {
    return oxa::store::codec::decode_record_columns(bytes, 0, wanted);
  } catch (const StoreError& e) {
    throw decode_error(e);
  }
}

void decode_row_into(ByteView bytes, std::vector<Value>& out) {
  try {
    decode_into(bytes, out);
  } catch (const StoreError& e) {
    throw decode_error(e);
  }
}

}  // namespace oxa::engine::rowcodec
