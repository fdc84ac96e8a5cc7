// Encodes one row as a stored record, prints its bytes and decodes it back.
#include <cstdio>

#include "oxa/store/codec.hpp"

using namespace oxa::store::codec;

int main() {
  const std::vector<Value> row = {Value::integer(42), Value::real(2.5), Value::text("h\xc3\xa9llo"),
                                  Value::blob(std::string_view("\x01\x02")), Value::null()};
  const Bytes rec = encode_record(row);
  std::printf("record (%zu bytes):", rec.size());
  for (std::uint8_t b : rec) std::printf(" %02x", b);
  std::printf("\n");
  const DecodedRecord back = decode_record(rec, 0);
  std::printf("decoded %zu values, %zu bytes consumed, equal: %s\n", back.values.size(), back.consumed,
              back.values == row ? "yes" : "no");
  return back.values == row ? 0 : 1;
}
