// The CBOR form of the indexes: the writer's bytes for worked examples and
// edge cases, the reader's acceptances and refusals, random indexes
// round-tripped and read back independently by libcbor, and damaged bytes
// that must give an error and never a crash.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "oxa/engine/error.hpp"
#include "oxa/engine/exec/index_codec.hpp"
#include "oxa/engine/exec/indexes.hpp"
#include "cbor_lib.hpp"
#include "sort_key_util.hpp"

namespace {

using oxa::engine::error::EngineError;
using namespace oxa::engine::exec;
using cbor::Bytes;
using oxa::store::codec::Value;
using namespace sktest;
using namespace cbortest;

std::string show(const Bytes& b) {
  std::string out;
  char buf[4];
  for (std::size_t i = 0; i < b.size(); ++i) {
    std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", b[i]);
    out += buf;
  }
  return out;
}

template <class F>
Bytes encoded(F&& write) {
  Bytes out;
  write(out);
  return out;
}

// The message of the EngineError `fn` throws, or "accepted".
template <class F>
std::string refusal(F&& fn) {
  try {
    fn();
  } catch (const EngineError& e) {
    EXPECT_EQ(e.kind(), EngineError::Kind::Operational);
    return e.message();
  }
  return "accepted";
}

IdIndex id_index(std::initializer_list<std::pair<std::string, RowKey>> entries, bool built) {
  auto m = std::make_shared<IdMap>();
  for (const auto& [id, key] : entries) m->ids[id] = IdRows{key, {}};
  IdIndex out;
  out.assign(std::move(m), built);
  return out;
}

// ------------------------------------------------------------------ writer

TEST(IndexCodec, WorkedExamples) {
  EXPECT_EQ(show(encoded([](Bytes& o) { encode_id_index(id_index({{"a", 5}}, true), o); })),
            "A2 63 6D 61 70 A1 61 61 05 65 62 75 69 6C 74 F5");
  EXPECT_EQ(show(encoded([](Bytes& o) { encode_id_index(IdIndex(), o); })),
            "A2 63 6D 61 70 A0 65 62 75 69 6C 74 F4");
  {
    ColIndex c({"c"});
    auto m = std::make_shared<ColMap>();
    (*m)["c"]["i7"] = {1, 300};
    c.assign(m, true);
    EXPECT_EQ(show(encoded([&](Bytes& o) { encode_col_index(c, o); })),
              "A3 67 63 6F 6C 75 6D 6E 73 81 61 63 63 6D 61 70 A1 82 61 63 62 69 37 82 01 19 01 2C 65 62 75 "
              "69 6C 74 F5");
  }
  {
    OrderedColIndex o("c");
    OrderedColIndex::Map m;
    m[OrderingKey{1, sk_int(7)}] = {1};
    o.assign(std::move(m), true);
    EXPECT_EQ(show(encoded([&](Bytes& out) { encode_ordered_col_index(o, out); })),
              "A3 66 63 6F 6C 75 6D 6E 61 63 63 6D 61 70 A1 82 01 A1 63 49 6E 74 07 81 01 65 62 75 69 6C 74 F5");
  }
  const std::pair<oxa::engine::eval::SortKey, const char*> keys[] = {
      {sk_null(), "64 4E 75 6C 6C"},
      {sk_int(-1), "A1 63 49 6E 74 20"},
      {sk_float(1.5), "A1 65 46 6C 6F 61 74 F9 3E 00"},
      {sk_float(100000.0), "A1 65 46 6C 6F 61 74 FA 47 C3 50 00"},
      {sk_float(0.1), "A1 65 46 6C 6F 61 74 FB 3F B9 99 99 99 99 99 9A"},
      {sk_float(std::numeric_limits<double>::infinity()), "A1 65 46 6C 6F 61 74 F9 7C 00"},
      {sk_float(-0.0), "A1 65 46 6C 6F 61 74 F9 80 00"},
      {sk_float(std::numeric_limits<double>::quiet_NaN()), "A1 65 46 6C 6F 61 74 F9 7E 00"},
      {sk_text("\xC3\xA9"), "A1 64 54 65 78 74 62 C3 A9"},
      {sk_blob({0x00, 0xFF}), "A1 64 42 6C 6F 62 82 00 18 FF"},
      {sk_blob({}), "A1 64 42 6C 6F 62 80"},
      {sk_blob({0x17, 0x18}), "A1 64 42 6C 6F 62 82 17 18 18"},
  };
  for (const auto& [key, want] : keys) {
    EXPECT_EQ(show(encoded([&](Bytes& o) { encode_sort_key(key, o); })), want);
  }
}

TEST(IndexCodec, ShortestArgumentsAndLengths) {
  const std::pair<std::int64_t, const char*> ints[] = {
      {0, "00"},
      {23, "17"},
      {24, "18 18"},
      {255, "18 FF"},
      {256, "19 01 00"},
      {65536, "1A 00 01 00 00"},
      {std::int64_t(1) << 32, "1B 00 00 00 01 00 00 00 00"},
      {-1, "20"},
      {-24, "37"},
      {-25, "38 18"},
      {-300, "39 01 2B"},
      {std::numeric_limits<std::int64_t>::min(), "3B 7F FF FF FF FF FF FF FF"},
      {std::numeric_limits<std::int64_t>::max(), "1B 7F FF FF FF FF FF FF FF"},
  };
  for (const auto& [v, want] : ints) EXPECT_EQ(show(encoded([&](Bytes& o) { cbor::write_int(o, v); })), want);
  EXPECT_EQ(show(encoded([](Bytes& o) { cbor::write_map_head(o, 24); })), "B8 18");
  EXPECT_EQ(show(encoded([](Bytes& o) { cbor::write_array_head(o, 24); })), "98 18");
  EXPECT_EQ(show(encoded([](Bytes& o) { cbor::write_map_head(o, 256); })), "B9 01 00");
  EXPECT_EQ(show(encoded([](Bytes& o) { cbor::write_text(o, "\xC3\xA9"); })), "62 C3 A9");
  EXPECT_EQ(show(encoded([](Bytes& o) { encode_col_index(ColIndex(), o); })),
            "A3 67 63 6F 6C 75 6D 6E 73 80 63 6D 61 70 A0 65 62 75 69 6C 74 F4");
}

// Every half-precision pattern widens to a double that narrows back to it;
// whether a double fits in single precision agrees with the hardware's
// conversion (which keeps every non-NaN value it can represent).
TEST(IndexCodec, FloatWidths) {
  for (std::uint32_t h = 0; h <= 0xFFFF; ++h) {
    const std::uint64_t d = cbor::half_to_double(std::uint16_t(h));
    std::uint16_t back;
    ASSERT_TRUE(cbor::double_to_half(d, back)) << h;
    EXPECT_EQ(back, h);
    std::uint32_t s;
    ASSERT_TRUE(cbor::double_to_single(d, s)) << h;
    EXPECT_EQ(cbor::single_to_double(s), d);
    const double v = std::bit_cast<double>(d);
    if (!std::isnan(v)) {
      EXPECT_EQ(double(float(v)), v);
    }
  }
  const std::uint64_t seed = std::random_device{}();
  std::printf("FloatWidths seed %llu\n", static_cast<unsigned long long>(seed));
  std::mt19937_64 rng(seed);
  for (int i = 0; i < 200000; ++i) {
    std::uint64_t bits = rng();
    // Bias towards values with short mantissas so all three widths occur.
    if (i % 3 == 0) bits &= ~((std::uint64_t(1) << (rng() % 53)) - 1);
    const double v = std::bit_cast<double>(bits);
    std::uint32_t s;
    const bool fits = cbor::double_to_single(bits, s);
    if (!std::isnan(v)) {
      EXPECT_EQ(fits, std::bit_cast<std::uint64_t>(double(float(v))) == bits) << bits;
    }
    if (fits) {
      EXPECT_EQ(cbor::single_to_double(s), bits) << bits;
    }
    std::uint16_t h;
    if (cbor::double_to_half(bits, h)) {
      EXPECT_EQ(cbor::half_to_double(h), bits) << bits;
    }
  }
}

// ------------------------------------------------------------------ reader

TEST(IndexCodec, ReaderAcceptsTheLenientForms) {
  struct Case {
    const char* what;
    const char* bytes;
    std::vector<std::pair<std::string, RowKey>> ids;
    bool built;
  };
  const Case cases[] = {
      {"writer's form", "A2 63 6D 61 70 A1 61 61 05 65 62 75 69 6C 74 F5", {{"a", 5}}, true},
      {"fields swapped", "A2 65 62 75 69 6C 74 F5 63 6D 61 70 A1 61 61 05", {{"a", 5}}, true},
      {"tags before every item", "C1 A2 C2 63 6D 61 70 D8 20 A1 C3 61 61 C4 05 65 62 75 69 6C 74 C5 F5",
       {{"a", 5}}, true},
      {"indefinite maps", "BF 63 6D 61 70 BF 61 61 05 FF 65 62 75 69 6C 74 F4 FF", {{"a", 5}}, false},
      {"byte-string keys", "A2 43 6D 61 70 A1 61 61 05 45 62 75 69 6C 74 F5", {{"a", 5}}, true},
      {"non-shortest arguments", "B9 00 02 78 03 6D 61 70 A1 61 61 1B 00 00 00 00 00 00 00 05 65 62 75 69 6C 74 F5",
       {{"a", 5}}, true},
      {"unknown key skipped", "A3 64 6E 6F 74 65 82 BF 01 9F FF FF F9 3C 00 63 6D 61 70 A0 65 62 75 69 6C 74 F5",
       {}, true},
      {"indefinite text", "A2 7F 62 6D 61 61 70 FF A1 61 61 05 65 62 75 69 6C 74 F5", {{"a", 5}}, true},
      {"later pair replaces", "A2 63 6D 61 70 A2 61 61 05 61 61 06 65 62 75 69 6C 74 F5", {{"a", 6}}, true},
  };
  for (const Case& c : cases) {
    for (const bool pending : {false, true}) {
      const Bytes b = hex(c.bytes);
      cbor::Reader r(b);
      IdIndex idx;
      ASSERT_EQ(refusal([&] { idx = pending ? decode_id_index_pending(r) : decode_id_index(r); }), "accepted")
          << c.what;
      EXPECT_TRUE(r.at_end()) << c.what;
      EXPECT_EQ(idx.built(), c.built) << c.what;
      EXPECT_EQ(idx.pending(), pending && !c.ids.empty()) << c.what;
      for (const auto& [id, key] : c.ids) EXPECT_EQ(idx.lookup(id), key) << c.what;
      EXPECT_EQ(idx.map().ids.size(), c.ids.size()) << c.what;
      EXPECT_FALSE(idx.pending()) << c.what;
    }
  }
  // A Blob as a byte string, a Float in every width.
  const std::pair<const char*, oxa::engine::eval::SortKey> keys[] = {
      {"A1 64 42 6C 6F 62 42 00 FF", sk_blob({0x00, 0xFF})},
      {"A1 44 42 6C 6F 62 5F 41 00 41 FF FF", sk_blob({0x00, 0xFF})},
      {"A1 65 46 6C 6F 61 74 FB 3F F8 00 00 00 00 00 00", sk_float(1.5)},
      {"A1 65 46 6C 6F 61 74 FA 3F C0 00 00", sk_float(1.5)},
      {"BF 63 49 6E 74 3B 7F FF FF FF FF FF FF FF FF", sk_int(std::numeric_limits<std::int64_t>::min())},
      {"C6 64 4E 75 6C 6C", sk_null()},
  };
  for (const auto& [bytes, want] : keys) {
    const Bytes b = hex(bytes);
    cbor::Reader r(b);
    oxa::engine::eval::SortKey got = sk_null();
    ASSERT_EQ(refusal([&] { got = decode_sort_key(r); }), "accepted") << bytes;
    EXPECT_TRUE(same_key(got, want)) << bytes;
  }
}

TEST(IndexCodec, ReaderRefusals) {
  enum Kind { Id, Col, Ordered, Key };
  struct Case {
    Kind kind;
    const char* bytes;
    const char* message_part;
  };
  // 65 62 75 69 6C 74 = "built", 63 6D 61 70 = "map", 66 63 6F 6C 75 6D 6E = "column".
  const Case cases[] = {
      {Id, "A2 63 6D 61 70 A0 65 62 75 69 6C 74 01", "expected a boolean"},
      {Id, "A1 63 6D 61 70 A0", "missing field \"built\""},
      {Id, "A1 65 62 75 69 6C 74 F5", "missing field \"map\""},
      {Id, "A3 63 6D 61 70 A0 65 62 75 69 6C 74 F5 63 6D 61 70 A0", "repeated field \"map\""},
      {Id, "A2 63 4D 41 50 A0 65 62 75 69 6C 74 F5", "missing field \"map\""},
      {Id, "A2 01 A0 65 62 75 69 6C 74 F5", "expected a text or byte-string key"},
      {Id, "A2 63 6D 61 70 A1 61 61 1B 80 00 00 00 00 00 00 00 65 62 75 69 6C 74 F5", "integer out of range"},
      {Id, "A2 63 6D 61 70 A1 61 61 F9 3C 00 65 62 75 69 6C 74 F5", "expected an integer"},
      {Id, "A2 63 6D 61 70 A1 41 61 05 65 62 75 69 6C 74 F5", "expected a text string"},
      {Id, "A2 63 6D 61 70 A1 61 FF 05 65 62 75 69 6C 74 F5", "not valid UTF-8"},
      {Id, "A2 63 6D 61 70 A1 61 61 05 65 62 75 69 6C 74", "input ends"},
      {Id, "A2 63 6D 61 70 BF 61 61 05", "input ends"},
      {Id, "A2 63 6D 61 70 A0 65 62 75 69 6C 74 FC", "malformed initial byte"},
      {Id, "A2 63 6D 61 70 A0 65 62 75 69 6C 74 FF", "unexpected break"},
      {Id, "A2 63 6D 61 70 A0 64 6E 6F 74 65 F8 10 65 62 75 69 6C 74 F5", "malformed simple value"},
      {Id, "A2 63 6D 61 70 A0 64 6E 6F 74 65 5F 61 61 FF 65 62 75 69 6C 74 F5", "bad chunk"},
      {Id, "A2 63 6D 61 70 A0 65 62 75 69 6C 74 F6", "expected a boolean"},
      {Id, "9B 00 00 00 00 FF FF FF FF", "expected a map"},
      {Id, "BB 00 00 00 00 FF FF FF FF", "map runs past the input"},
      {Col, "A3 67 63 6F 6C 75 6D 6E 73 81 01 63 6D 61 70 A0 65 62 75 69 6C 74 F5", "expected a text string"},
      {Col, "A3 67 63 6F 6C 75 6D 6E 73 80 63 6D 61 70 A1 83 61 63 62 69 37 61 78 81 01 65 62 75 69 6C 74 F5",
       "not a pair"},
      {Col, "A3 67 63 6F 6C 75 6D 6E 73 80 63 6D 61 70 A1 81 61 63 81 01 65 62 75 69 6C 74 F5", "not a pair"},
      {Col, "A3 67 63 6F 6C 75 6D 6E 73 80 63 6D 61 70 A1 82 61 63 62 69 37 82 01 01 65 62 75 69 6C 74 F5",
       "repeats a key"},
      {Col, "A2 67 63 6F 6C 75 6D 6E 73 80 63 6D 61 70 A0", "missing field \"built\""},
      {Ordered, "A3 66 63 6F 6C 75 6D 6E 61 63 63 6D 61 70 A1 82 19 01 00 A1 63 49 6E 74 07 81 01 65 62 75 69 6C 74 F5",
       "value class out of range"},
      {Ordered, "A3 66 63 6F 6C 75 6D 6E 61 63 63 6D 61 70 A1 82 20 A1 63 49 6E 74 07 81 01 65 62 75 69 6C 74 F5",
       "expected an unsigned integer"},
      {Ordered, "A3 66 63 6F 6C 75 6D 6E 61 63 63 6D 61 70 A1 82 02 A1 63 49 6E 74 07 81 01 65 62 75 69 6C 74 F5",
       "does not match"},
      {Ordered, "A3 66 63 6F 6C 75 6D 6E 61 63 63 6D 61 70 A1 82 01 A1 63 49 6E 74 07 82 02 01 65 62 75 69 6C 74 F5",
       "not strictly ascending"},
      {Ordered, "A3 66 63 6F 6C 75 6D 6E 61 63 63 6D 61 70 A1 82 01 A1 63 49 6E 74 07 82 01 01 65 62 75 69 6C 74 F5",
       "not strictly ascending"},
      {Ordered, "A3 66 63 6F 6C 75 6D 6E 01 63 6D 61 70 A0 65 62 75 69 6C 74 F5", "expected a text string"},
      {Key, "64 6E 75 6C 6C", "unknown sort key variant"},
      {Key, "A1 63 69 6E 74 07", "unknown sort key variant"},
      {Key, "A1 65 46 6C 6F 61 74 01", "expected a float"},
      {Key, "A1 63 49 6E 74 1B 80 00 00 00 00 00 00 00", "integer out of range"},
      {Key, "A1 63 49 6E 74 C2 41 01", "expected an integer"},
      {Key, "A2 63 49 6E 74 07 63 49 6E 74 07", "more than one pair"},
      {Key, "A0", "without a variant"},
      {Key, "A1 64 42 6C 6F 62 81 19 01 00", "blob byte out of range"},
      {Key, "A1 64 42 6C 6F 62 81 20", "expected an unsigned integer"},
      {Key, "A1 64 54 65 78 74 41 61", "expected a text string"},
      {Key, "F6", "expected a map"},
      {Key, "81 64 4E 75 6C 6C", "expected a map"},
  };
  for (const Case& c : cases) {
    const Bytes b = hex(c.bytes);
    cbor::Reader r(b);
    const std::string msg = refusal([&] {
      switch (c.kind) {
        case Id: (void)decode_id_index(r); break;
        case Col: (void)decode_col_index(r); break;
        case Ordered: (void)decode_ordered_col_index(r); break;
        case Key: (void)decode_sort_key(r); break;
      }
    });
    EXPECT_NE(msg.find(c.message_part), std::string::npos) << c.bytes << " gave: " << msg;
    EXPECT_EQ(msg.rfind("cbor: ", 0), 0u) << msg;
    if (c.kind == Id) {
      // The decoder that fills its map later checks everything now.
      cbor::Reader again(b);
      EXPECT_EQ(refusal([&] { (void)decode_id_index_pending(again); }), msg) << c.bytes;
    }
  }
}

TEST(IndexCodec, ByteKeyLimitAndNestingDepth) {
  auto with_key = [](Bytes key_item) {
    Bytes b = hex("A3");
    b.insert(b.end(), key_item.begin(), key_item.end());
    b.push_back(0x00);
    const Bytes rest = hex("63 6D 61 70 A0 65 62 75 69 6C 74 F5");
    b.insert(b.end(), rest.begin(), rest.end());
    return b;
  };
  auto byte_key = [](std::size_t n) {
    Bytes k = encoded([&](Bytes& o) { cbor::write_text(o, std::string(n, 'k')); });
    k[0] = std::uint8_t((k[0] & 0x1F) | 0x40);  // the same length as a byte string
    return k;
  };
  auto decode = [](const Bytes& b) {
    return refusal([&] {
      cbor::Reader r(b);
      (void)decode_id_index(r);
    });
  };
  EXPECT_EQ(decode(with_key(byte_key(4096))), "accepted");
  EXPECT_NE(decode(with_key(byte_key(4097))).find("key too long"), std::string::npos);
  EXPECT_EQ(decode(with_key(encoded([](Bytes& o) { cbor::write_text(o, std::string(5000, 'k')); }))), "accepted");
  // An unknown field whose value nests arrays: 255 inside the index's own
  // map make 256 levels, one more fails.
  auto nested = [&](std::size_t levels) {
    Bytes v(levels, 0x81);
    v.push_back(0x00);
    Bytes b = hex("A3 64 6E 6F 74 65");
    b.insert(b.end(), v.begin(), v.end());
    const Bytes rest = hex("63 6D 61 70 A0 65 62 75 69 6C 74 F5");
    b.insert(b.end(), rest.begin(), rest.end());
    return b;
  };
  EXPECT_EQ(decode(nested(255)), "accepted");
  EXPECT_NE(decode(nested(256)).find("nesting too deep"), std::string::npos);
  EXPECT_NE(decode(nested(100000)).find("nesting too deep"), std::string::npos);
}

// ------------------------------------------------------------------ round trips

std::vector<RowKey> lib_keys(cbor_item_t* t) {
  EXPECT_TRUE(cbor_isa_array(t));
  std::vector<RowKey> out;
  for (std::size_t i = 0; i < cbor_array_size(t); ++i) out.push_back(lib_int(cbor_array_handle(t)[i]));
  return out;
}

bool lib_bool(cbor_item_t* t) {
  EXPECT_TRUE(cbor_is_bool(t));
  return cbor_get_bool(t);
}

oxa::engine::eval::SortKey lib_sort_key(cbor_item_t* t) {
  if (cbor_isa_string(t)) {
    EXPECT_EQ(lib_text(t), "Null");
    return sk_null();
  }
  EXPECT_TRUE(cbor_isa_map(t) && cbor_map_size(t) == 1);
  const std::string name = lib_text(cbor_map_handle(t)[0].key);
  cbor_item_t* v = cbor_map_handle(t)[0].value;
  if (name == "Int") return sk_int(lib_int(v));
  if (name == "Text") return sk_text(lib_text(v));
  if (name == "Float") {
    EXPECT_TRUE(cbor_is_float(v));
    const double d = cbor_float_get_float(v);
    // libcbor widens half and single floats through the hardware, which
    // keeps every non-NaN value; the width must be the narrowest exact one.
    std::uint16_t h;
    std::uint32_t s;
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(d);
    const cbor_float_width want = cbor::double_to_half(bits, h)     ? CBOR_FLOAT_16
                                  : cbor::double_to_single(bits, s) ? CBOR_FLOAT_32
                                                                    : CBOR_FLOAT_64;
    if (!std::isnan(d)) {
      EXPECT_EQ(cbor_float_get_width(v), want) << d;
    }
    return sk_float(d);
  }
  EXPECT_EQ(name, "Blob");
  Bytes b;
  EXPECT_TRUE(cbor_isa_array(v));
  for (std::size_t i = 0; i < cbor_array_size(v); ++i) b.push_back(std::uint8_t(lib_int(cbor_array_handle(v)[i])));
  return sk_blob(b);
}

struct Random {
  std::mt19937_64 rng;
  explicit Random(std::uint64_t seed) : rng(seed) {}
  std::uint64_t below(std::uint64_t n) { return rng() % n; }
  std::string text() {
    static const char* pool[] = {"", "a", "id", "\xC3\xA9t\xC3\xA9", "x\x01y", "long text of many bytes here", "\xF0\x9F\x98\x80"};
    std::string s = pool[below(7)];
    if (below(3) == 0) s += std::to_string(rng());
    return s;
  }
  RowKey key() {
    switch (below(4)) {
      case 0: return std::int64_t(below(30));
      case 1: return -std::int64_t(below(1000));
      case 2: return std::bit_cast<std::int64_t>(rng());
      default: return std::int64_t(below(100000));
    }
  }
  std::vector<RowKey> keys(bool ascending) {
    std::set<RowKey> s;
    const std::size_t n = 1 + below(below(4) == 0 ? 40 : 3);
    while (s.size() < n) s.insert(key());
    std::vector<RowKey> out(s.begin(), s.end());
    if (!ascending) std::shuffle(out.begin(), out.end(), rng);
    return out;
  }
  double real() {
    switch (below(6)) {
      case 0: return double(std::int64_t(below(2000)) - 1000) / 4;
      case 1: return std::bit_cast<double>(rng());
      case 2: return std::numeric_limits<double>::infinity() * (below(2) ? 1 : -1);
      case 3: return below(2) ? 0.0 : -0.0;
      case 4: return std::numeric_limits<double>::quiet_NaN();
      default: return double(float(std::bit_cast<double>(rng())));
    }
  }
  Value value() {
    switch (below(5)) {
      case 0: return Value::null();
      case 1: return Value::integer(key());
      case 2: {
        const double d = real();
        return Value::real(std::isnan(d) && below(2) ? std::numeric_limits<double>::quiet_NaN() : d);
      }
      case 3: return Value::text(text());
      default: {
        Bytes b(below(30));
        for (auto& x : b) x = std::uint8_t(rng());
        return Value::blob(b);
      }
    }
  }
};

TEST(IndexCodec, RandomIndexesRoundTripAndReadByLibcbor) {
  const std::uint64_t seed = std::random_device{}();
  std::printf("RandomIndexesRoundTripAndReadByLibcbor seed %llu\n", static_cast<unsigned long long>(seed));
  Random r(seed);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Id index.
    auto im = std::make_shared<IdMap>();
    for (std::size_t n = r.below(round % 10 == 0 ? 300 : 12); n > 0; --n) im->ids[r.text()] = IdRows{r.key(), {}};
    IdIndex id;
    id.assign(im, r.below(2) == 0);
    Bytes b;
    encode_id_index(id, b);
    {
      Lib lib(b);
      auto f = lib_fields(lib.item, {"map", "built"});
      ASSERT_EQ(f.size(), 2u);
      EXPECT_EQ(lib_bool(f[1]), id.built());
      ASSERT_EQ(cbor_map_size(f[0]), im->ids.size());
      for (std::size_t i = 0; i < cbor_map_size(f[0]); ++i) {
        EXPECT_EQ(id.lookup(lib_text(cbor_map_handle(f[0])[i].key)), lib_int(cbor_map_handle(f[0])[i].value));
      }
      cbor::Reader rd(b);
      const IdIndex back = decode_id_index(rd);
      EXPECT_TRUE(rd.at_end());
      EXPECT_EQ(back.map(), id.map());
      EXPECT_EQ(back.built(), id.built());
    }
    // Column index.
    std::vector<std::string> cols;
    for (std::size_t n = r.below(4); n > 0; --n) cols.push_back(r.text());
    auto cm = std::make_shared<ColMap>();
    for (std::size_t n = r.below(round % 10 == 0 ? 200 : 10); n > 0; --n) {
      (*cm)[cols.empty() ? "c" : cols[r.below(cols.size())]][*scalar_index_tag(Value::integer(r.key()))] =
          r.keys(false);
    }
    ColIndex ci(cols);
    ci.assign(cm, r.below(2) == 0);
    b.clear();
    encode_col_index(ci, b);
    {
      Lib lib(b);
      auto f = lib_fields(lib.item, {"columns", "map", "built"});
      ASSERT_EQ(f.size(), 3u);
      ASSERT_EQ(cbor_array_size(f[0]), cols.size());
      for (std::size_t i = 0; i < cols.size(); ++i) EXPECT_EQ(lib_text(cbor_array_handle(f[0])[i]), cols[i]);
      std::size_t pairs = 0;
      for (const auto& [c, tags] : *cm) pairs += tags.size();
      ASSERT_EQ(cbor_map_size(f[1]), pairs);
      for (std::size_t i = 0; i < pairs; ++i) {
        cbor_item_t* k = cbor_map_handle(f[1])[i].key;
        ASSERT_EQ(cbor_array_size(k), 2u);
        EXPECT_EQ(cm->at(lib_text(cbor_array_handle(k)[0])).at(lib_text(cbor_array_handle(k)[1])),
                  lib_keys(cbor_map_handle(f[1])[i].value));
      }
      EXPECT_EQ(lib_bool(f[2]), ci.built());
      cbor::Reader rd(b);
      const ColIndex back = decode_col_index(rd);
      EXPECT_TRUE(rd.at_end());
      EXPECT_EQ(back.columns(), ci.columns());
      EXPECT_EQ(back.map(), ci.map());
      EXPECT_EQ(back.built(), ci.built());
    }
    // Ordered index, filled through its own upkeep so the buckets are real.
    OrderedColIndex oi("col");
    oi.assign({}, true);
    for (std::size_t n = r.below(round % 10 == 0 ? 300 : 15); n > 0; --n) {
      oi.insert_row(row_of({{"col", r.value()}}), r.key());
    }
    if (r.below(3) == 0) oi.assign(OrderedColIndex::Map(oi.map()), false);
    b.clear();
    encode_ordered_col_index(oi, b);
    {
      Lib lib(b);
      auto f = lib_fields(lib.item, {"column", "map", "built"});
      ASSERT_EQ(f.size(), 3u);
      EXPECT_EQ(lib_text(f[0]), "col");
      ASSERT_EQ(cbor_map_size(f[1]), oi.map().size());
      auto it = oi.map().begin();
      for (std::size_t i = 0; i < oi.map().size(); ++i, ++it) {
        cbor_item_t* k = cbor_map_handle(f[1])[i].key;
        ASSERT_EQ(cbor_array_size(k), 2u);
        EXPECT_EQ(lib_int(cbor_array_handle(k)[0]), it->first.value_class);
        EXPECT_TRUE(same_key(lib_sort_key(cbor_array_handle(k)[1]), it->first.key));
        EXPECT_EQ(lib_keys(cbor_map_handle(f[1])[i].value), it->second);
      }
      EXPECT_EQ(lib_bool(f[2]), oi.built());
      cbor::Reader rd(b);
      const OrderedColIndex back = decode_ordered_col_index(rd);
      EXPECT_TRUE(rd.at_end());
      EXPECT_EQ(back.column(), oi.column());
      EXPECT_EQ(back.built(), oi.built());
      ASSERT_EQ(back.map().size(), oi.map().size());
      auto a = back.map().begin();
      for (auto e = oi.map().begin(); e != oi.map().end(); ++e, ++a) {
        EXPECT_EQ(a->first.value_class, e->first.value_class);
        EXPECT_TRUE(same_key(a->first.key, e->first.key));
        EXPECT_EQ(a->second, e->second);
      }
    }
  }
}

// An id index that cannot say everything in the one-key map is written as
// empty and unbuilt, so no reader adopts it as complete.
TEST(IndexCodec, IncompleteIdIndexIsWrittenUnbuilt) {
  const char* empty = "A2 63 6D 61 70 A0 65 62 75 69 6C 74 F4";
  auto repeated = std::make_shared<IdMap>();
  repeated->ids["a"] = IdRows{9, {3}};
  repeated->ids["b"] = IdRows{4, {}};
  IdIndex a;
  a.assign(repeated, true);
  EXPECT_EQ(show(encoded([&](Bytes& o) { encode_id_index(a, o); })), empty);
  auto non_text = std::make_shared<IdMap>();
  non_text->ids["b"] = IdRows{4, {}};
  non_text->non_text = true;
  IdIndex b;
  b.assign(non_text, true);
  EXPECT_EQ(show(encoded([&](Bytes& o) { encode_id_index(b, o); })), empty);
}

// Writes `s` as a text string: definite, or (when `chunks` > 0) indefinite
// in that many pieces, some possibly empty.
void write_text_in_chunks(Bytes& out, std::string_view s, std::size_t chunks, Random& r) {
  if (chunks == 0) {
    cbor::write_text(out, s);
    return;
  }
  out.push_back(0x7F);
  std::size_t at = 0;
  for (std::size_t i = 0; i < chunks; ++i) {
    // Cut only between code points: every chunk must be valid UTF-8.
    std::size_t end = i + 1 == chunks ? s.size() : std::min(s.size(), at + r.below(s.size() - at + 1));
    while (end < s.size() && (std::uint8_t(s[end]) & 0xC0) == 0x80) ++end;
    cbor::write_text(out, s.substr(at, end - at));
    at = end;
  }
  out.push_back(0xFF);
}

// Many pairs, ids repeated with other keys and written whole or in chunks,
// in definite and indefinite maps: the decoded index holds the last key of
// every id, as a plain ordered map filled in input order does; the same for
// the posting lists of a column index.
TEST(IndexCodec, RepeatedAndChunkedKeysAtScale) {
  const std::uint64_t seed = std::random_device{}();
  std::printf("RepeatedAndChunkedKeysAtScale seed %llu\n", static_cast<unsigned long long>(seed));
  Random r(seed);
  for (int round = 0; round < 6; ++round) {
    const std::size_t pairs = round < 2 ? 1 + r.below(40) : 20000 + r.below(20000);
    const bool indefinite = round % 2 == 1;
    std::vector<std::string> pool;
    for (std::size_t i = 0; i < pairs / 3 + 1; ++i) pool.push_back(r.text() + "#" + std::to_string(i));
    std::map<std::string, RowKey> want;
    Bytes b;
    cbor::write_map_head(b, 2);
    cbor::write_text(b, "map");
    if (indefinite) {
      b.push_back(0xBF);
    } else {
      cbor::write_map_head(b, pairs);
    }
    for (std::size_t i = 0; i < pairs; ++i) {
      const std::string& id = pool[r.below(pool.size())];
      const RowKey key = r.key();
      write_text_in_chunks(b, id, r.below(4) == 0 ? 1 + r.below(3) : 0, r);
      cbor::write_int(b, key);
      want[id] = key;
    }
    if (indefinite) b.push_back(0xFF);
    cbor::write_text(b, "built");
    cbor::write_bool(b, true);
    for (const bool pending : {false, true}) {
      cbor::Reader rd(b);
      IdIndex idx;
      ASSERT_EQ(refusal([&] { idx = pending ? decode_id_index_pending(rd) : decode_id_index(rd); }), "accepted")
          << "round " << round;
      EXPECT_TRUE(rd.at_end());
      // A copy taken while pending shares the map filled through the other.
      const IdIndex copy = idx;
      ASSERT_EQ(idx.map().ids.size(), want.size()) << "round " << round;
      for (const auto& [id, key] : want) ASSERT_EQ(idx.lookup(id), key) << "round " << round << " id " << id;
      EXPECT_EQ(copy.shared_map(), idx.shared_map());
    }
  }
  for (int round = 0; round < 4; ++round) {
    const std::size_t pairs = 1 + r.below(round < 2 ? 30 : 3000);
    const std::vector<std::string> columns = {"c", "d\xC3\xA9"};
    std::map<std::pair<std::string, std::string>, std::vector<RowKey>> want;
    Bytes b;
    cbor::write_map_head(b, 3);
    cbor::write_text(b, "columns");
    cbor::write_array_head(b, columns.size());
    for (const auto& c : columns) cbor::write_text(b, c);
    cbor::write_text(b, "map");
    cbor::write_map_head(b, pairs);
    for (std::size_t i = 0; i < pairs; ++i) {
      const std::string& column = columns[r.below(columns.size())];
      const std::string tag = "t" + std::to_string(r.below(pairs / 2 + 1));
      // Now and then an empty list, which drops the pair.
      std::vector<RowKey> keys = r.below(8) == 0 ? std::vector<RowKey>{} : r.keys(r.below(2) == 0);
      cbor::write_array_head(b, 2);
      write_text_in_chunks(b, column, r.below(3) == 0 ? 1 + r.below(3) : 0, r);
      write_text_in_chunks(b, tag, r.below(3) == 0 ? 1 + r.below(3) : 0, r);
      cbor::write_array_head(b, keys.size());
      for (RowKey k : keys) cbor::write_int(b, k);
      if (keys.empty()) {
        want.erase({column, tag});
      } else {
        want[{column, tag}] = keys;
      }
    }
    cbor::write_text(b, "built");
    cbor::write_bool(b, true);
    cbor::Reader rd(b);
    ColIndex idx;
    ASSERT_EQ(refusal([&] { idx = decode_col_index(rd); }), "accepted") << "round " << round;
    std::size_t got = 0;
    for (const auto& [column, tags] : idx.map()) {
      EXPECT_FALSE(tags.empty());
      for (const auto& [tag, keys] : tags) {
        ++got;
        const auto it = want.find({column, tag});
        ASSERT_NE(it, want.end()) << column << " " << tag;
        EXPECT_EQ(keys, it->second) << column << " " << tag;
      }
    }
    EXPECT_EQ(got, want.size()) << "round " << round;
  }
}

// Damaged copies of valid documents: each one decodes or is refused with an
// EngineError; nothing else may happen (run under the sanitizers).
TEST(IndexCodec, DamagedBytesNeverCrashTheReader) {
  const std::uint64_t seed = std::random_device{}();
  std::printf("DamagedBytesNeverCrashTheReader seed %llu\n", static_cast<unsigned long long>(seed));
  Random r(seed);
  std::vector<Bytes> docs;
  for (int i = 0; i < 20; ++i) {
    OrderedColIndex oi("c");
    oi.assign({}, true);
    for (int n = 0; n < 12; ++n) oi.insert_row(row_of({{"c", r.value()}}), r.key());
    Bytes b;
    encode_ordered_col_index(oi, b);
    docs.push_back(b);
    ColIndex ci({"c", "d"});
    auto cm = std::make_shared<ColMap>();
    for (int n = 0; n < 6; ++n) (*cm)["c"]["t" + r.text()] = r.keys(false);
    ci.assign(cm, true);
    b.clear();
    encode_col_index(ci, b);
    docs.push_back(b);
    b.clear();
    encode_id_index(id_index({{r.text(), r.key()}, {r.text(), r.key()}}, true), b);
    docs.push_back(b);
  }
  std::size_t refused = 0, accepted = 0;
  for (int i = 0; i < 30000; ++i) {
    Bytes d = docs[r.below(docs.size())];
    const int edits = 1 + int(r.below(4));
    for (int e = 0; e < edits && !d.empty(); ++e) {
      const std::size_t at = r.below(d.size());
      switch (r.below(5)) {
        case 0: d[at] = std::uint8_t(r.rng()); break;
        case 1: d[at] ^= std::uint8_t(1u << r.below(8)); break;
        case 2: d.resize(at); break;
        case 3: d.insert(d.begin() + std::ptrdiff_t(at), std::uint8_t(r.rng())); break;
        default: d.erase(d.begin() + std::ptrdiff_t(at)); break;
      }
    }
    for (int kind = 0; kind < 5; ++kind) {
      cbor::Reader rd(d);
      try {
        switch (kind) {
          case 0: (void)decode_id_index(rd); break;
          // Accepted only when fully checked: filling it never fails.
          case 4: (void)decode_id_index_pending(rd).map(); break;
          case 1: (void)decode_col_index(rd); break;
          case 2: (void)decode_ordered_col_index(rd); break;
          default: (void)decode_sort_key(rd); break;
        }
        ++accepted;
      } catch (const EngineError& e) {
        ASSERT_EQ(e.message().rfind("cbor: ", 0), 0u) << e.message();
        ++refused;
      }
    }
    // Both id decoders accept and refuse alike and agree on what they read.
    cbor::Reader now(d), later(d);
    IdIndex a, b;
    const std::string refused_now = refusal([&] { a = decode_id_index(now); });
    ASSERT_EQ(refusal([&] { b = decode_id_index_pending(later); }), refused_now);
    if (refused_now == "accepted") {
      ASSERT_EQ(a.built(), b.built());
      ASSERT_EQ(a.map(), b.map());
      ASSERT_EQ(now.pos(), later.pos());
    }
  }
  EXPECT_GT(refused, 0u);
  EXPECT_GT(accepted, 0u);
}

}  // namespace
