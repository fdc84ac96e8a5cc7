#include "json_doc.hpp"

#include <iterator>

namespace oxa::embed::jsondoc {

namespace {

// Releasing such a value allocates nothing.
bool bare(const json& j) noexcept { return !j.is_structured() || j.empty(); }

// The first and the last member of a non-empty array or object.
json& first_of(json& j) noexcept {
  if (auto* a = j.get_ptr<json::array_t*>()) return a->front();
  return j.get_ptr<json::object_t*>()->begin()->second;
}

json& last_of(json& j) noexcept {
  if (auto* a = j.get_ptr<json::array_t*>()) return a->back();
  return j.get_ptr<json::object_t*>()->rbegin()->second;
}

// Drops the last member of a non-empty array or object; that member must be bare.
void drop_last(json& j) noexcept {
  if (auto* a = j.get_ptr<json::array_t*>()) return a->pop_back();
  auto* o = j.get_ptr<json::object_t*>();
  o->erase(std::prev(o->end()));
}

}  // namespace

// Bare last members are dropped from the root. A root with a single member
// gives way to it. Otherwise the root's last member L, which has members of
// its own, is rotated up: L becomes the root, the old root takes the place of
// L's first member, and that member fills the slot L left in the old root.
// Nothing is ever copied or allocated: values only change places (swap) or
// are released bare. The chain of first members from the root gains a node
// with each rotation (L, which was not on it) and loses one only when that
// node is released, so a node is rotated at most once and the work is linear.
void dismantle(json& j) noexcept {
  while (!bare(j)) {
    json& last = last_of(j);
    if (bare(last)) {
      drop_last(j);
      continue;
    }
    json up;
    up.swap(last);
    if (j.size() == 1) {
      drop_last(j);
      j.swap(up);  // `up` now holds the old root, empty
      continue;
    }
    json& first = first_of(up);
    last.swap(first);
    first.swap(j);
    j.swap(up);
  }
}

Document::Document(std::string_view text) {
  try {
    nlohmann::detail::json_sax_dom_parser<json> builder(root_);
    json::sax_parse(text, &builder);
  } catch (...) {
    dismantle(root_);  // whatever was built before the failure
    throw;
  }
}

const json& member(const json& j, const char* key, const json& absent) noexcept {
  if (const auto* o = j.get_ptr<const json::object_t*>()) {
    if (const auto it = o->find(key); it != o->end()) return it->second;
  }
  return absent;
}

}  // namespace oxa::embed::jsondoc
