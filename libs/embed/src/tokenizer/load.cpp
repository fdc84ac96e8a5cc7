// Reading a "tokenizer.json": each component is built by its stage, in the
// order model, normalizer, pre-tokenizer, added tokens, post-processor,
// padding, so the first unsupported one is the one reported.
#include <fstream>
#include <sstream>

#include "stages.hpp"

namespace oxa::embed::tokenizer {

bool opt_bool(const json& j, const char* key, bool dflt) {
  if (!j.contains(key) || j[key].is_null()) return dflt;
  if (!j[key].is_boolean()) fail(std::string("invalid value for ") + key);
  return j[key].get<bool>();
}

Tokenizer Tokenizer::from_file(const std::string& path) {
  if (error::has_nul(path)) fail(std::string(error::kNulInPath));
  std::ifstream f(path, std::ios::binary);
  if (!f) fail("cannot read " + path);
  std::stringstream ss;
  ss << f.rdbuf();
  if (!f && !f.eof()) fail("cannot read " + path);
  return from_json(ss.str());
}

Tokenizer Tokenizer::from_json(std::string_view text) {
  json j;
  try {
    j = json::parse(text);
  } catch (const json::exception& e) {
    fail(std::string("invalid tokenizer.json: ") + e.what());
  }
  if (!j.is_object()) fail("invalid tokenizer.json: not an object");
  auto impl = std::make_unique<Impl>();
  try {
    impl->model = WordPiece::from_json(j.value("model", json()));
    impl->normalizer = make_normalizer(j.value("normalizer", json()));
    impl->pre_tokenizer = make_pre_tokenizer(j.value("pre_tokenizer", json()));
    impl->added = AddedVocabulary::from_json(j.value("added_tokens", json()), impl->normalizer);
    impl->post_processor = PostProcessor::from_json(j.value("post_processor", json()));
    impl->padding = Padding::from_json(j.value("padding", json()));
  } catch (const json::exception& e) {
    fail(std::string("invalid tokenizer.json: ") + e.what());
  }
  return Tokenizer(std::move(impl));
}

}  // namespace oxa::embed::tokenizer
