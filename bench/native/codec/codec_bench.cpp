// Record encode/decode throughput. Prints one JSON object: the seconds of
// the best of several passes over the rows the Python side also builds
// (bench/bench_codec.py keeps the same recipe).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "oxa/store/codec.hpp"

using namespace oxa::store::codec;

int main(int argc, char** argv) {
  const int rows = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int passes = argc > 2 ? std::atoi(argv[2]) : 5;
  std::vector<std::vector<Value>> data;
  data.reserve(rows);
  for (int i = 0; i < rows; ++i) {
    std::string text = "row-" + std::to_string(i) + "-" + std::string(24, 'x');
    // One value of each type per row. The blob byte wraps at 256, so row 300 holds 32 bytes of 44.
    data.push_back({Value::integer(i), Value::real(i * 1.5), Value::text(text),
                    Value::blob(Bytes(32, static_cast<std::uint8_t>(i))), Value::null()});
  }
  // The buffers outlive a pass: each is emptied and filled again, and the decode loop reads what
  // the encode loop of the same pass wrote.
  std::vector<Bytes> encoded(rows);
  double best_enc = 1e30, best_dec = 1e30;
  std::size_t sink = 0;
  for (int p = 0; p < passes; ++p) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < rows; ++i) {
      encoded[i].clear();
      encode_record_into(data[i], encoded[i]);
    }
    auto t1 = std::chrono::steady_clock::now();
    // Counting the decoded values gives the work a visible result. Five per row makes 2500000 for
    // 100000 rows and 5 passes.
    for (int i = 0; i < rows; ++i) sink += decode_record(encoded[i], 0).values.size();
    auto t2 = std::chrono::steady_clock::now();
    // The two minima are kept apart, so the best encode and the best decode may come from
    // different passes.
    best_enc = std::min(best_enc, std::chrono::duration<double>(t1 - t0).count());
    best_dec = std::min(best_dec, std::chrono::duration<double>(t2 - t1).count());
  }
  std::printf("{\"rows\": %d, \"encode_s\": %.9f, \"decode_s\": %.9f, \"sink\": %zu}\n", rows, best_enc, best_dec,
              sink);
  return 0;
}
