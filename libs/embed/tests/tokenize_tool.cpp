// Test helper: tokenises texts with our tokenizer so the Python tests can
// compare the ids with the reference library. Reads a JSON object
// {"tokenizer": path, "max_length": n, "texts": [...]} on stdin and prints a
// JSON list with, per text, {"ids": [...], "mask": [...]} or {"error": text}.
#include <iostream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "../src/error.hpp"
#include "../src/tokenizer.hpp"

using namespace oxa::embed;

int main() {
  const std::string in((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  const auto req = nlohmann::json::parse(in);
  nlohmann::json out = nlohmann::json::array();
  try {
    auto tok = tokenizer::Tokenizer::from_file(req["tokenizer"].get<std::string>());
    if (req.contains("max_length"))
      tok.set_truncation(req["max_length"].get<std::size_t>(), 0,
                         tokenizer::TruncationStrategy::LongestFirst, tokenizer::Direction::Right);
    for (auto& t : req["texts"]) {
      try {
        const auto enc = tok.encode(t.get<std::string>(), true);
        out.push_back({{"ids", enc.ids}, {"mask", enc.attention_mask}});
      } catch (const error::EmbedError& e) {
        out.push_back({{"error", e.display()}});
      }
    }
  } catch (const error::EmbedError& e) {
    out = {{"load_error", e.display()}};
  }
  std::cout << out.dump() << "\n";
  return 0;
}
