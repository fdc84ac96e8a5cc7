/*
 * Converts values to and from the byte form of records, built on a variable-length integer of one
 * to nine bytes. A record is a header, holding its own length and one serial type per column,
 * followed by the bodies in the same order; the serial type fixes a body's kind and size. Encoding
 * measures everything first, then writes in place. Decoding normally reads the whole header before
 * the bodies and throws an integrity StoreError on damage. Two column readers instead try a single
 * pass over ordinary records; one falls back to the full path when that fails, the other returns
 * nothing.
 */
#include "oxa/store/codec.hpp"

#include <cstring>
#include <optional>

#include "oxa/store/error.hpp"

namespace oxa::store::codec {

using error::StoreError;

namespace {

[[noreturn]] void fail(const char* detail) { throw StoreError::integrity(detail); }

// Offsets are built from lengths stored in the data. A sum that wrapped around would come out
// small and pass the later bounds checks, so it is turned into an error here.
std::size_t checked_add(std::size_t a, std::size_t b, const char* detail) {
  std::size_t r;
  if (__builtin_add_overflow(a, b, &r)) fail(detail);
  return r;
}

}  // namespace

// ------------------------------------------------------------------ varints

namespace {

// The varint of `value` written at `p`, which has room for it; the end.
std::uint8_t* put_varint(std::uint8_t* p, std::uint64_t value) noexcept {
  // Eight groups of seven bits cover 56 bits, so larger values take nine bytes: eight with the top
  // bit set, then one carrying a full eight bits. UINT64_MAX becomes nine 0xff bytes.
  // varint_length has to answer 9 for these values, since callers size the buffer by it.
  if (value >= (std::uint64_t{1} << 56)) {
    const std::uint64_t high = value >> 8;
    for (int i = 7; i >= 0; --i) *p++ = static_cast<std::uint8_t>(0x80 | ((high >> (7 * i)) & 0x7f));
    *p++ = static_cast<std::uint8_t>(value & 0xff);
    return p;
  }
  // Writes the most significant group first and sets the top bit on each byte but the last. 300
  // takes two bytes: 300 >> 7 is 2, giving 0x82, and the low seven bits are 44, giving 0x2c.
  for (std::size_t i = varint_length(value); i-- > 0;) {
    std::uint8_t b = static_cast<std::uint8_t>((value >> (7 * i)) & 0x7f);
    if (i != 0) b |= 0x80;
    *p++ = b;
  }
  return p;
}

}  // namespace

void encode_varint_into(std::uint64_t value, Bytes& out) {
  // Kept as an offset because resize may move the buffer.
  const std::size_t at = out.size();
  out.resize(at + varint_length(value));
  put_varint(out.data() + at, value);
}

Bytes encode_varint(std::uint64_t value) {
  Bytes out;
  out.reserve(9);
  encode_varint_into(value, out);
  return out;
}

// Returns the value and the number of bytes read. Longer forms than needed are accepted: 0x80 0x01
// gives 1 with a length of 2.
std::pair<std::uint64_t, std::size_t> decode_varint(ByteView buf, std::size_t pos) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 9; ++i) {
    // pos is compared with the size first, so that the subtraction cannot wrap when pos lies past
    // the end.
    if (pos >= buf.size() || i >= buf.size() - pos) fail("varint: buffer too short");
    const std::uint8_t b = buf[pos + i];
    // The ninth byte has no continuation bit; all eight of its bits belong to the value, which
    // completes 56 + 8 = 64.
    if (i == 8) return {(v << 8) | b, 9};
    v = (v << 7) | (b & 0x7f);
    if ((b & 0x80) == 0) return {v, i + 1};
  }
  fail("varint: buffer too short");  // unreachable
}

// ------------------------------------------------------------------ records

std::size_t body_size(std::int64_t serial_type) {
  // Types 3, 5, 10, 11 and negative ones have no size here and end in the throw below.
  switch (serial_type) {
    case 0: case 8: case 9: return 0;
    case 1: return 1;
    case 2: return 2;
    case 4: return 4;
    case 6: case 7: return 8;
    default: break;
  }
  // Even types are text and odd ones are blobs, with the length folded into the number. Types 18
  // and 19 both mean three bytes: (18 - 12) / 2 and (19 - 12 - 1) / 2.
  if (serial_type >= 12) return static_cast<std::size_t>((serial_type - 12 - (serial_type & 1)) / 2);
  throw StoreError::integrity("record: unknown serial type " + std::to_string(serial_type));
}

std::int64_t serial_type_of(const Value& v) noexcept {
  switch (v.tag()) {
    case Value::Tag::Null: return 0;
    case Value::Tag::Integer: {
      const std::int64_t i = v.as_integer();
      // 0 and 1 are tested before the ranges because their type alone carries the value and they
      // need no body. Other integers take the narrowest of 1, 2, 4 or 8 bytes that holds them with
      // their sign: 200 is above 127 and takes two.
      if (i == 0) return 8;
      if (i == 1) return 9;
      if (i >= -128 && i <= 127) return 1;
      if (i >= -32768 && i <= 32767) return 2;
      if (i >= INT32_MIN && i <= INT32_MAX) return 4;
      return 6;
    }
    case Value::Tag::Real: return 7;
    case Value::Tag::Text: return 2 * static_cast<std::int64_t>(v.as_text().size()) + 12;
    case Value::Tag::Blob: return 2 * static_cast<std::int64_t>(v.as_blob().size()) + 13;
  }
  return 0;
}

namespace {

// Writes the low n bytes of v, highest first, and returns the position after them. For a negative
// integer these are the low bytes of its two's complement form, so -2 in one byte is 0xfe, which
// decode_cell_into extends back to -2.
std::uint8_t* put_be(std::uint8_t* p, std::uint64_t v, std::size_t n) noexcept {
  for (std::size_t i = n; i-- > 0;) *p++ = static_cast<std::uint8_t>(v >> (8 * i));
  return p;
}

}  // namespace

// Appends the record to out and keeps what is already there.
void encode_record_into(std::span<const Value> values, Bytes& out) {
  std::size_t types_len = 0;
  std::size_t bodies_len = 0;
  for (const Value& v : values) {
    const std::int64_t t = serial_type_of(v);
    types_len += varint_length(static_cast<std::uint64_t>(t));
    bodies_len += body_size(t);
  }
  // The header length counts its own varint: iterate to the fixed point.
  std::size_t s = 1;
  std::uint64_t header = types_len + s;
  // A longer length varint can push the header over the next size limit. With 127 bytes of types
  // the first guess is 128, which needs two bytes, so the header becomes 129 and stays. With 16382
  // it goes from 16383 to 16384 to 16385, needing one, two and then three bytes.
  for (int i = 0; i < 3; ++i) {
    const std::size_t n = varint_length(header);
    if (n == s) break;
    s = n;
    header = types_len + s;
  }
  // Sized once, then written in place: every length is known.
  const std::size_t start = out.size();
  out.resize(start + varint_length(header) + types_len + bodies_len);
  std::uint8_t* p = out.data() + start;
  p = put_varint(p, header);
  // The types must come from the same function as in the measuring loop, since the buffer was
  // sized from its answers.
  for (const Value& v : values) p = put_varint(p, static_cast<std::uint64_t>(serial_type_of(v)));
  for (const Value& v : values) {
    switch (v.tag()) {
      case Value::Tag::Null: break;
      case Value::Tag::Integer: {
        const std::int64_t t = serial_type_of(v);
        // The type already is the value, and no room was reserved for a body.
        if (t == 8 || t == 9) break;
        p = put_be(p, static_cast<std::uint64_t>(v.as_integer()), body_size(t));
        break;
      }
      case Value::Tag::Real: {
        std::uint64_t bits;
        const double d = v.as_real();
        // Copies the bit pattern of the double, so the value survives exactly, including a NaN's
        // payload bits or a negative zero.
        std::memcpy(&bits, &d, 8);
        p = put_be(p, bits, 8);
        break;
      }
      case Value::Tag::Text: {
        const std::string& t = v.as_text();
        if (!t.empty()) std::memcpy(p, t.data(), t.size());
        p += t.size();
        break;
      }
      case Value::Tag::Blob: {
        const auto& b = v.as_blob();
        // An empty container may return a null data pointer, which memcpy must not receive even
        // for zero bytes.
        if (!b.empty()) std::memcpy(p, b.data(), b.size());
        p += b.size();
        break;
      }
    }
  }
}

Bytes encode_record(std::span<const Value> values) {
  Bytes out;
  encode_record_into(values, out);
  return out;
}

// Returns the index just past the header, which is where the bodies start. The length counts from
// start and includes its own varint; values of 2^63 and above are refused as negative.
std::size_t checked_header_end(std::size_t start, std::uint64_t header_length, std::size_t buf_length) {
  if (static_cast<std::int64_t>(header_length) < 0) fail("record: negative header size");
  std::size_t end;
  if (__builtin_add_overflow(start, header_length, &end)) fail("record: header end offset overflow");
  if (end > buf_length) fail("record: header runs past buffer");
  return end;
}

bool is_valid_utf8(const std::uint8_t* p, std::size_t n) noexcept {
  // Mostly-ASCII text is passed eight bytes at a time.
  std::size_t i = 0;
  // Stops at the first block with a byte of 0x80 or more. The loop below then checks the rest byte
  // by byte, including a tail shorter than eight. memcpy allows the read at an unaligned address.
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w & 0x8080808080808080ULL) break;
  }
  while (i < n) {
    const std::uint8_t c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint8_t lo = 0x80, hi = 0xbf;  // allowed range of the second byte
    // Lead bytes 0xc0 and 0xc1 could only start overlong forms, 0x80 to 0xbf are continuation
    // bytes, and those above 0xf4 would exceed the Unicode range, so they all fall to the last
    // branch.
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      if (c == 0xe0) lo = 0xa0;  // no overlong forms
      if (c == 0xed) hi = 0x9f;  // no surrogates
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      if (c == 0xf0) lo = 0x90;  // no overlong forms
      if (c == 0xf4) hi = 0x8f;  // nothing above U+10FFFF
    } else {
      return false;
    }
    // Must precede the reads of the following bytes. A three-byte sequence with only two bytes
    // left is invalid.
    if (n - i < len) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if ((p[i + k] & 0xc0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

// size must be body_size(serial_type). Each bounds and content check comes before the slot is
// changed, so a StoreError leaves out with its previous value.
void decode_cell_into(std::int64_t serial_type, std::size_t size, ByteView buf, std::size_t pos, Value& out) {
  auto body_end = [&](const char* past_end) {
    std::size_t end;
    if (__builtin_add_overflow(pos, size, &end)) fail("record: body end offset overflow");
    if (end > buf.size()) fail(past_end);
    return end;
  };
  Value::Storage& slot = out.storage();
  switch (serial_type) {
    case 0: slot.emplace<0>(); return;
    case 8: slot.emplace<1>(0); return;
    case 9: slot.emplace<1>(1); return;
    case 7: {
      std::size_t end;
      if (__builtin_add_overflow(pos, std::size_t{8}, &end)) fail("record: body end offset overflow");
      if (end > buf.size()) fail("record: float body past end");
      std::uint64_t bits = 0;
      for (std::size_t i = 0; i < 8; ++i) bits = (bits << 8) | buf[pos + i];
      double d;
      std::memcpy(&d, &bits, 8);
      slot.emplace<2>(d);
      return;
    }
    case 1: case 2: case 4: case 6: {
      body_end("record: integer body past end");
      // Starting from all ones keeps the sign of a short negative number: 0xfe shifted into it
      // gives -2. With eight bytes the starting value is shifted out completely.
      std::uint64_t v = (buf[pos] & 0x80) ? ~std::uint64_t{0} : 0;  // sign-extend from the first byte
      for (std::size_t i = 0; i < size; ++i) v = (v << 8) | buf[pos + i];
      slot.emplace<1>(static_cast<std::int64_t>(v));
      return;
    }
    default: break;
  }
  // Text and blob bodies go into the slot's own buffer when it already holds
  // one, so a caller decoding row after row into the same values allocates
  // only when a value outgrows its predecessor.
  if (serial_type >= 12 && serial_type % 2 == 0) {
    body_end("record: text body past end");
    const std::uint8_t* p = buf.data() + pos;
    if (!is_valid_utf8(p, size)) fail("record: text column is not valid UTF-8");
    const char* text = reinterpret_cast<const char*>(p);
    if (auto* existing = std::get_if<std::string>(&slot)) {
      existing->assign(text, size);
    } else {
      slot.emplace<3>(text, size);
    }
    return;
  }
  if (serial_type >= 13) {
    body_end("record: blob body past end");
    const std::uint8_t* p = buf.data() + pos;
    if (auto* existing = std::get_if<Bytes>(&slot)) {
      existing->assign(p, p + size);
    } else {
      slot.emplace<4>(p, p + size);
    }
    return;
  }
  throw StoreError::integrity("record: unknown serial type " + std::to_string(serial_type));
}

Value decode_cell(std::int64_t serial_type, std::size_t size, ByteView buf, std::size_t pos) {
  Value v;
  decode_cell_into(serial_type, size, buf, pos, v);
  return v;
}

namespace {

// The serial types of one header. Rows rarely have more than a few dozen
// columns, so the common case keeps them on the stack.
class SerialTypes {
 public:
  void push_back(std::int64_t t) {
    if (n_ < kInline) {
      inline_[n_++] = t;
      return;
    }
    // The 33rd type moves the first 32 over as well, so that from then on heap_ holds the complete
    // list.
    if (heap_.empty()) heap_.assign(inline_, inline_ + kInline);
    heap_.push_back(t);
    ++n_;
  }
  std::size_t size() const { return n_; }
  // The switch matches push_back: up to and including 32 entries live in inline_, and with more
  // than that heap_ alone is read.
  std::int64_t operator[](std::size_t i) const { return n_ <= kInline ? inline_[i] : heap_[i]; }

 private:
  static constexpr std::size_t kInline = 32;
  // Left uninitialised; only the first n_ entries may be read.
  std::int64_t inline_[kInline];
  std::vector<std::int64_t> heap_;
  std::size_t n_ = 0;
};

struct Header {
  SerialTypes types;
  std::size_t body_start;
};

// Appends to h.types, so h has to be a fresh Header. A stored length of 0 puts end before the
// first type, and the record has no columns.
void read_header(ByteView buf, std::size_t start, Header& h) {
  const auto [header_len, n] = decode_varint(buf, start);
  std::size_t p = checked_add(start, n, "record: header offset overflow");
  const std::size_t end = checked_header_end(start, header_len, buf.size());
  h.body_start = end;
  while (p < end) {
    // A varint that starts inside the header is read whole even if it ends after it.
    std::int64_t t;
    std::size_t len;
    // Shortcut for one-byte types. The read is in bounds because p is below end, which was checked
    // against the buffer size.
    if (buf[p] < 0x80) {
      t = buf[p];
      len = 1;
    } else {
      const auto [v, l] = decode_varint(buf, p);
      t = static_cast<std::int64_t>(v);
      len = l;
    }
    h.types.push_back(t);
    p = checked_add(p, len, "record: header offset overflow");
  }
}

// Produces one value per column, with a default value for unwanted ones so that indexes still
// match. An unwanted body is skipped without checking that it lies inside the buffer, though its
// type must be known. pos ends up just past the last body.
template <class Wanted>
std::vector<Value> decode_bodies(ByteView buf, const Header& h, Wanted&& wanted, std::size_t& pos) {
  std::vector<Value> values;
  values.reserve(h.types.size());
  pos = h.body_start;
  for (std::size_t i = 0; i < h.types.size(); ++i) {
    const std::size_t size = body_size(h.types[i]);
    if (wanted(i)) {
      values.push_back(decode_cell(h.types[i], size, buf, pos));
    } else {
      values.emplace_back();
    }
    pos = checked_add(pos, size, "record: body offset overflow");
  }
  return values;
}

}  // namespace

DecodedRecord decode_record(ByteView buf, std::size_t start) {
  Header h;
  read_header(buf, start, h);
  std::size_t pos = 0;
  std::vector<Value> values = decode_bodies(buf, h, [](std::size_t) { return true; }, pos);
  // The second result is the record's full length in bytes, header and bodies together.
  return {std::move(values), pos - start};
}

void decode_record_into(ByteView buf, std::size_t start, std::vector<Value>& out) {
  Header h;
  read_header(buf, start, h);
  // Values already in out keep their buffers through the resize, which lets decode_cell_into reuse
  // them for the next row. If a column fails, the ones before it have already been overwritten.
  out.resize(h.types.size());
  std::size_t pos = h.body_start;
  for (std::size_t i = 0; i < h.types.size(); ++i) {
    const std::size_t size = body_size(h.types[i]);
    decode_cell_into(h.types[i], size, buf, pos, out[i]);
    pos = checked_add(pos, size, "record: body offset overflow");
  }
}

namespace {

// The two-pass walk of decode_record_columns: the whole header first, then
// the bodies, so that a damaged record reports the fault it reports there.
std::size_t columns_into_checked(ByteView buf, std::size_t start, const std::vector<bool>& wanted,
                                 std::span<Value* const> slots) {
  Header h;
  read_header(buf, start, h);
  std::size_t pos = h.body_start;
  for (std::size_t i = 0; i < h.types.size(); ++i) {
    const std::size_t size = body_size(h.types[i]);
    // A slot is dereferenced only for a wanted column that the record has, so slots must reach at
    // least that far. Columns beyond the end of wanted count as unwanted.
    if (i < wanted.size() && wanted[i]) decode_cell_into(h.types[i], size, buf, pos, *slots[i]);
    pos = checked_add(pos, size, "record: body offset overflow");
  }
  // The count covers the columns stored in the record, wanted or not, and can differ from
  // wanted.size().
  return h.types.size();
}

// The one-pass walk of an ordinary record: one whose header length fits one
// byte and whose every serial type and body lies inside the buffer, which is
// nearly every record. Hands each column's (position, serial type, body
// offset, body size) to `visit` in order and returns the number of values,
// or none when the record is not ordinary; anything unusual is left to the
// two-pass walk, which then reports the fault the other decoders report.
template <class Visit>
std::optional<std::size_t> walk_ordinary(ByteView buf, std::size_t start, Visit&& visit) {
  const std::size_t size = buf.size();
  if (start >= size || buf[start] >= 0x80) return std::nullopt;
  // Cannot overflow: start is inside the buffer and the length byte is below 128.
  const std::size_t end = start + buf[start];
  if (end > size) return std::nullopt;
  const std::uint8_t* const b = buf.data();
  std::size_t p = start + 1;
  std::size_t pos = end;
  std::size_t n = 0;
  while (p < end) {
    std::uint64_t t = b[p];
    if (t < 0x80) {
      ++p;
    } else {
      // Serial types of long texts and blobs take a few bytes.
      t = 0;
      std::size_t i = 0;
      for (; i < 8 && p + i < size; ++i) {
        t = (t << 7) | (b[p + i] & 0x7f);
        if ((b[p + i] & 0x80) == 0) break;
      }
      // Either eight bytes passed without a final one, or the buffer ended in the middle of the
      // varint.
      if (i == 8 || p + i >= size) return std::nullopt;
      p += i + 1;
    }
    std::size_t body;
    switch (t) {
      case 0: case 8: case 9: body = 0; break;
      case 1: body = 1; break;
      case 2: body = 2; break;
      case 4: body = 4; break;
      case 6: case 7: body = 8; break;
      default:
        if (t < 12 || t > (std::uint64_t{1} << 40)) return std::nullopt;
        body = static_cast<std::size_t>((t - 12 - (t & 1)) / 2);
    }
    // Written as a subtraction so that it cannot overflow. pos starts at end, which is at most
    // size, and grows only by bodies that fit, so size - pos never wraps.
    if (body > size - pos) return std::nullopt;
    // Runs before the later columns have been looked at. A walk that ends in nullopt may already
    // have visited some, so callers must be able to discard or overwrite those results.
    visit(n, static_cast<std::int64_t>(t), pos, body);
    pos += body;
    ++n;
  }
  return n;
}

}  // namespace

std::size_t decode_record_columns_into(ByteView buf, std::size_t start, const std::vector<bool>& wanted,
                                       std::span<Value* const> slots) {
  // A failure in the fast pass, such as invalid UTF-8, is swallowed and the record is decoded
  // again from the start. The second pass overwrites slots already filled and decides which error
  // is thrown: a header varint that runs off the buffer then wins over bad text in an earlier
  // column.
  try {
    const std::optional<std::size_t> n =
        walk_ordinary(buf, start, [&](std::size_t i, std::int64_t t, std::size_t pos, std::size_t body) {
          if (i < wanted.size() && wanted[i]) decode_cell_into(t, body, buf, pos, *slots[i]);
        });
    if (n) return *n;
  } catch (const StoreError&) {
  }
  return columns_into_checked(buf, start, wanted, slots);
}

std::optional<RecordColumn> ordinary_record_column(ByteView buf, std::size_t start, std::size_t index) noexcept {
  RecordColumn out;
  const std::optional<std::size_t> n =
      walk_ordinary(buf, start, [&](std::size_t i, std::int64_t t, std::size_t pos, std::size_t body) {
        // The walk goes on after the match, because the count and the verdict that the record is
        // ordinary need all columns. The body is a view into buf, and its content is not decoded
        // or checked as UTF-8.
        if (i == index) {
          out.serial_type = t;
          out.body = buf.subspan(pos, body);
        }
      });
  if (!n) return std::nullopt;
  // When index is not below count, no column matched and the other fields keep their initial
  // values, so callers have to compare the two.
  out.count = *n;
  return out;
}

std::vector<Value> decode_record_columns(ByteView buf, std::size_t start, const std::vector<bool>& wanted) {
  Header h;
  read_header(buf, start, h);
  std::size_t pos = 0;
  // Unlike the slot version, this returns a value for each stored column, and the end position in
  // pos is not used.
  return decode_bodies(buf, h, [&](std::size_t i) { return i < wanted.size() && wanted[i]; }, pos);
}

}  // namespace oxa::store::codec
