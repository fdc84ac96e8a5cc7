// Reading a "tokenizer.json": each component is built by its stage, in the
// order model, normalizer, pre-tokenizer, added tokens, post-processor,
// padding, so the first unsupported one is the one reported.
#include <fstream>
#include <optional>
#include <sstream>

#include "stages.hpp"

namespace oxa::embed::tokenizer {

// Turns the text of a tokenizer file into a ready Tokenizer. Reading from a path only fetches the
// bytes and hands them to the JSON loader, which parses them and lets each stage build itself from
// its own member. Optional flags go through one helper that treats a missing key and a null alike
// but rejects a value of the wrong type.
bool opt_bool(const json& j, const char* key, bool dflt) {
  if (!j.contains(key) || j[key].is_null()) return dflt;
  if (!j[key].is_boolean()) fail(std::string("invalid value for ") + key);
  return j[key].get<bool>();
}

Tokenizer Tokenizer::from_file(const std::string& path) {
  // The file is opened through a C string, which would end at an embedded NUL and name a different
  // file.
  if (error::has_nul(path)) fail(std::string(error::kNulInPath));
  std::ifstream f(path, std::ios::binary);
  if (!f) fail("cannot read " + path);
  std::stringstream ss;
  ss << f.rdbuf();
  if (!f && !f.eof()) fail("cannot read " + path);
  return from_json(ss.str());
}

Tokenizer Tokenizer::from_json(std::string_view text) {
  // The optional lets the document be built inside the try block yet outlive it, since j below
  // refers into it.
  std::optional<jsondoc::Document> doc;
  try {
    doc.emplace(text);
  } catch (const json::exception& e) {
    fail(std::string("invalid tokenizer.json: ") + e.what());
  }
  const json& j = doc->root();
  if (!j.is_object()) fail("invalid tokenizer.json: not an object");
  auto impl = std::make_unique<Impl>();
  try {
    impl->model = WordPiece::from_json(member(j, "model"));
    impl->normalizer = make_normalizer(member(j, "normalizer"));
    impl->pre_tokenizer = make_pre_tokenizer(member(j, "pre_tokenizer"));
    // Needs the normalizer built above, because the contents of normalized tokens are run through
    // it here.
    impl->added = AddedVocabulary::from_json(member(j, "added_tokens"), impl->normalizer);
    impl->post_processor = PostProcessor::from_json(member(j, "post_processor"));
    impl->padding = Padding::from_json(member(j, "padding"));
  } catch (const json::exception& e) {
    fail(std::string("invalid tokenizer.json: ") + e.what());
  }
  return Tokenizer(std::move(impl));
}

}  // namespace oxa::embed::tokenizer
