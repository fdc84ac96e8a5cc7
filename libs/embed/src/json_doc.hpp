// JSON documents that can be dropped where memory has run out. A tree of
// nlohmann::json releases its members by first moving them onto a stack it
// allocates, inside a destructor that may not throw, so dropping an object or
// an array when that allocation fails ends the process. The embedder's files
// are therefore parsed into a Document, which takes its tree apart in place,
// and read through references rather than copies of their parts.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace oxa::embed::jsondoc {

using json = nlohmann::json;

// Leaves `j` a scalar or an empty container, allocating nothing, in time
// linear in the size of the tree and with no recursion however deep it is.
void dismantle(json& j) noexcept;

// One parsed text; owns its tree.
class Document {
 public:
  // `text` must be exactly one JSON value; throws what json::parse throws
  // (json::exception with the same messages, std::bad_alloc).
  explicit Document(std::string_view text);
  ~Document() { dismantle(root_); }
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  const json& root() const noexcept { return root_; }

 private:
  json root_;
};

inline const json kNull;

// The member `key` of `j` when `j` is an object that has one, else `absent`:
// a reference where json::value would copy the member.
const json& member(const json& j, const char* key, const json& absent = kNull) noexcept;

}  // namespace oxa::embed::jsondoc
