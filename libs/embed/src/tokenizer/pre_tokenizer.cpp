// The pre-tokenizers: BertPreTokenizer, WhitespaceSplit, Whitespace,
// Punctuation, Split and their Sequence, with the delimiter behaviours of
// the reference tokenizers.
#include <algorithm>

#include "stages.hpp"

namespace oxa::embed::tokenizer {

namespace {

// Builds closures from the JSON description of a pre-tokenizer that cut pieces of text into
// smaller ones. A splitting closure finds match ranges by a character test or a Regex and hands
// them to split_with, where the Behavior decides whether matches are dropped, kept apart or joined
// to neighbours. each_piece runs this over the incoming pieces and flattens the results in order.
// A Sequence chains closures, each taking the output of the one before.
enum class Behavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

Behavior behavior_from(const json& j) {
  const std::string b = j.is_string() ? j.get<std::string>() : "";
  if (b == "Removed") return Behavior::Removed;
  if (b == "Isolated") return Behavior::Isolated;
  if (b == "MergedWithPrevious") return Behavior::MergedWithPrevious;
  if (b == "MergedWithNext") return Behavior::MergedWithNext;
  if (b == "Contiguous") return Behavior::Contiguous;
  fail("unsupported split behavior " + j.dump());
}

using Range = std::pair<std::size_t, std::size_t>;

// Splits `s` given its matches (sorted, non-overlapping, non-empty), the way
// each delimiter behaviour treats them.
std::vector<U32> split_with(const U32& s, const std::vector<Range>& found, Behavior behavior,
                            bool invert) {
  // True marks a match, false a gap. With "-" matched in "a-b" the parts are [0,1) false, [1,2)
  // true, [2,3) false; empty gaps are not stored.
  std::vector<std::pair<Range, bool>> parts;  // cover the whole text
  std::size_t pos = 0;
  for (auto [b, e] : found) {
    if (b > pos) parts.push_back({{pos, b}, false});
    parts.push_back({{b, e}, true});
    pos = e;
  }
  if (pos < s.size()) parts.push_back({{pos, s.size()}, false});
  // Swaps the roles: matched text becomes content and the gaps become delimiters.
  if (invert)
    for (auto& p : parts) p.second = !p.second;

  std::vector<std::pair<Range, bool>> splits;  // (range, removed)
  switch (behavior) {
    case Behavior::Isolated:
      for (auto& p : parts) splits.push_back({p.first, false});
      break;
    case Behavior::Removed:
      splits = parts;
      break;
    // Joins neighbours with the same flag, so "a--b" gives "a", "--", "b".
    case Behavior::Contiguous: {
      bool prev = false;
      for (auto& p : parts) {
        if (!splits.empty() && p.second == prev)
          splits.back().first.second = p.first.second;
        else
          splits.push_back({p.first, false});
        prev = p.second;
      }
      break;
    }
    // A delimiter joins the split before it unless that part was a delimiter too: "a--b" gives
    // "a-", "-", "b". A leading delimiter stands alone.
    case Behavior::MergedWithPrevious: {
      bool prev = false;
      for (auto& p : parts) {
        if (p.second && !prev && !splits.empty())
          splits.back().first.second = p.first.second;
        else
          splits.push_back({p.first, false});
        prev = p.second;
      }
      break;
    }
    // Walks from the back, so the split that follows already exists and can be extended leftwards:
    // "a--b" gives "a", "-", "-b". The splits come out last first, hence the reverse.
    case Behavior::MergedWithNext: {
      bool prev = false;
      for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        if (it->second && !prev && !splits.empty())
          splits.back().first.first = it->first.first;
        else
          splits.push_back({it->first, false});
        prev = it->second;
      }
      std::reverse(splits.begin(), splits.end());
      break;
    }
  }
  std::vector<U32> out;
  for (auto& [r, removed] : splits)
    if (!removed && r.second > r.first) out.push_back(s.substr(r.first, r.second - r.first));
  return out;
}

// One range per character, even for neighbours, so under Isolated "?!" becomes two pieces.
std::vector<Range> char_matches(const U32& s, bool (*pred)(char32_t)) {
  std::vector<Range> out;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (pred(s[i])) out.push_back({i, i + 1});
  return out;
}

template <class F>
std::vector<U32> each_piece(const std::vector<U32>& pieces, F&& f) {
  std::vector<U32> out;
  for (auto& p : pieces) {
    auto sub = f(p);
    for (auto& s : sub) out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

PreTokenizer make_pre_tokenizer(const json& j) {
  // The result is an empty function, which throws when called; test it first, as the Sequence
  // branch does.
  if (j.is_null()) return nullptr;
  const std::string type = j.is_object() && j.contains("type") && j["type"].is_string()
                               ? j["type"].get<std::string>()
                               : "";
  if (type == "BertPreTokenizer") {
    return [](std::vector<U32> pieces) {
      // Whitespace is dropped first, then punctuation is isolated in what remains: "hi, you"
      // becomes "hi,", "you" and then "hi", ",", "you".
      pieces = each_piece(pieces, [](const U32& s) {
        return split_with(s, char_matches(s, is_whitespace), Behavior::Removed, false);
      });
      return each_piece(pieces, [](const U32& s) {
        return split_with(s, char_matches(s, is_punctuation), Behavior::Isolated, false);
      });
    };
  }
  if (type == "WhitespaceSplit") {
    return [](std::vector<U32> pieces) {
      return each_piece(pieces, [](const U32& s) {
        return split_with(s, char_matches(s, is_whitespace), Behavior::Removed, false);
      });
    };
  }
  if (type == "Whitespace") {
    // Regex cannot be copied but std::function needs a copyable closure, so the copies share one
    // compiled pattern.
    auto re = std::make_shared<Regex>("\\w+|[^\\w\\s]+");
    return [re](std::vector<U32> pieces) {
      return each_piece(pieces, [&](const U32& s) {
        // The pattern describes what to keep, so invert is true and the gaps are removed: "it's
        // ok" gives "it", "'", "s", "ok".
        return split_with(s, re->find_all(s), Behavior::Removed, true);
      });
    };
  }
  if (type == "Punctuation") {
    const Behavior b = j.contains("behavior") ? behavior_from(j["behavior"]) : Behavior::Isolated;
    return [b](std::vector<U32> pieces) {
      return each_piece(pieces, [&](const U32& s) {
        return split_with(s, char_matches(s, is_punctuation), b, false);
      });
    };
  }
  if (type == "Split") {
    auto re = pattern_from(member(j, "pattern"));
    const Behavior b = behavior_from(member(j, "behavior"));
    const bool invert = opt_bool(j, "invert", false);
    return [re, b, invert](std::vector<U32> pieces) {
      return each_piece(pieces,
                        [&](const U32& s) { return split_with(s, re->find_all(s), b, invert); });
    };
  }
  if (type == "Sequence") {
    if (!j.contains("pretokenizers") || !j["pretokenizers"].is_array())
      fail("invalid Sequence pre-tokenizer");
    std::vector<PreTokenizer> steps;
    // Recursive, so a Sequence may hold another one.
    for (auto& p : j["pretokenizers"]) steps.push_back(make_pre_tokenizer(p));
    return [steps](std::vector<U32> pieces) {
      for (auto& st : steps)
        if (st) pieces = st(std::move(pieces));
      return pieces;
    };
  }
  fail("unsupported pre-tokenizer " + (type.empty() ? j.dump() : type));
}

}  // namespace oxa::embed::tokenizer
