// After the model: the single-sequence template of special tokens, the
// truncation set at load, and the padding the file configures.
#include "stages.hpp"

namespace oxa::embed::tokenizer {

// Reduces the post-processing parts of a tokenizer.json to plain settings and applies them to id
// lists. PostProcessor::from_json turns each accepted form into two parallel vectors, template
// entries and type ids, which apply replays to fill an Encoding. Truncation::apply cuts the bare
// text ids, so it has to run before special tokens go in, while Padding::apply extends the three
// vectors of a finished Encoding in step. Unsupported forms end in fail, which throws.
PostProcessor PostProcessor::from_json(const json& pp) {
  PostProcessor out;
  const std::string ptype = pp.is_object() ? pp.value("type", std::string()) : std::string();
  if (pp.is_null()) {
    out.single_template = {-1};
    out.single_type_ids = {0};
  } else if (ptype == "TemplateProcessing") {
    if (!pp.contains("single") || !pp["single"].is_array()) fail("invalid TemplateProcessing");
    const json& specials = member(pp, "special_tokens");
    // The text has exactly one place: a second Sequence is refused, and so is a template that
    // never places it.
    bool seen_seq = false;
    for (auto& item : pp["single"]) {
      if (item.contains("Sequence")) {
        const json& s = item["Sequence"];
        if (s.value("id", std::string()) != "A" || seen_seq)
          fail("unsupported single template " + pp["single"].dump());
        seen_seq = true;
        out.single_template.push_back(-1);
        out.single_type_ids.push_back(s.value("type_id", 0u));
      } else if (item.contains("SpecialToken")) {
        const json& s = item["SpecialToken"];
        const std::string name = s.value("id", std::string());
        if (!specials.contains(name) || !specials[name].contains("ids") || !specials[name]["ids"].is_array())
          fail("missing special token " + name + " in TemplateProcessing");
        // One named token may stand for several ids; with ids [5, 6] it makes two template entries
        // and raises added_count by two.
        for (auto& id : specials[name]["ids"]) {
          if (!id.is_number_unsigned()) fail("invalid special token id for " + name);
          out.single_template.push_back(id.get<std::uint32_t>());
          out.single_type_ids.push_back(s.value("type_id", 0u));
          ++out.added_count;
        }
      } else {
        fail("unsupported template item " + item.dump());
      }
    }
    if (!seen_seq) fail("single template without a sequence");
  } else if (ptype == "BertProcessing") {
    const json& cls = member(pp, "cls");
    const json& sep = member(pp, "sep");
    if (!cls.is_array() || cls.size() != 2 || !cls[1].is_number_unsigned() || !sep.is_array() ||
        sep.size() != 2 || !sep[1].is_number_unsigned())
      fail("invalid BertProcessing");
    // The id is the second element of each pair. Ids 101 and 102 give {101, -1, 102}; the signed
    // 64-bit entries keep -1 apart from every 32-bit id.
    out.single_template = {cls[1].get<std::int64_t>(), -1, sep[1].get<std::int64_t>()};
    out.single_type_ids = {0, 0, 0};
    out.added_count = 2;
  } else {
    fail("unsupported post-processor " + (ptype.empty() ? pp.dump() : ptype));
  }
  return out;
}

Encoding PostProcessor::apply(const std::vector<std::uint32_t>& ids, bool add_special_tokens) const {
  Encoding enc;
  if (add_special_tokens) {
    for (std::size_t i = 0; i < single_template.size(); ++i) {
      // A negative entry is the slot for the text, and all of its ids take the slot's type id.
      if (single_template[i] < 0) {
        enc.ids.insert(enc.ids.end(), ids.begin(), ids.end());
        enc.type_ids.insert(enc.type_ids.end(), ids.size(), single_type_ids[i]);
      } else {
        enc.ids.push_back(static_cast<std::uint32_t>(single_template[i]));
        enc.type_ids.push_back(single_type_ids[i]);
      }
    }
  } else {
    enc.ids = ids;
    enc.type_ids.assign(ids.size(), 0);
  }
  enc.attention_mask.assign(enc.ids.size(), 1);
  return enc;
}

void Truncation::apply(std::vector<std::uint32_t>& ids, std::size_t extra) const {
  if (!on) return;
  // Guards the unsigned subtraction below, which would wrap to a huge keep and cut nothing. With
  // max_length 512 and extra 2, keep is 510; when both are equal, the text is emptied.
  if (max_length < extra)
    fail("Truncation error: Sequence to truncate too short to respect the provided max_length");
  const std::size_t keep = max_length - extra;
  if (ids.size() > keep) {
    if (direction == Direction::Right)
      ids.resize(keep);
    else
      ids.erase(ids.begin(), ids.end() - static_cast<std::ptrdiff_t>(keep));
  }
}

Padding Padding::from_json(const json& pad) {
  Padding out;
  if (pad.is_null()) return out;
  if (!pad.is_object()) fail("invalid padding");
  out.on = true;
  // st may be bound to this default, so it has to live at least as long as st.
  static const json kBatchLongest("BatchLongest");
  const json& st = member(pad, "strategy", kBatchLongest);
  if (st.is_object() && st.contains("Fixed") && st["Fixed"].is_number_unsigned())
    out.fixed = st["Fixed"].get<std::size_t>();
  else if (!(st.is_string() && st.get<std::string>() == "BatchLongest"))
    fail("unsupported padding strategy " + st.dump());
  const std::string dir = pad.value("direction", std::string("Right"));
  if (dir != "Right" && dir != "Left") fail("unsupported padding direction " + dir);
  out.direction = dir == "Left" ? Direction::Left : Direction::Right;
  const json& mult = member(pad, "pad_to_multiple_of");
  if (mult.is_number_unsigned()) out.multiple = mult.get<std::size_t>();
  out.id = pad.value("pad_id", 0u);
  out.type_id = pad.value("pad_type_id", 0u);
  return out;
}

void Padding::apply(Encoding& enc) const {
  if (!on) return;
  std::size_t target = fixed ? fixed : enc.ids.size();
  // Rounds up, a fixed length included: 13 ids with multiple 8 leave a remainder of 5, so 3 are
  // added and the target is 16.
  if (multiple > 0 && target % multiple != 0) target += multiple - target % multiple;
  // Padding never shortens: a sequence at or past the target stays as it is, and n below cannot
  // wrap.
  if (enc.ids.size() >= target) return;
  const std::size_t n = target - enc.ids.size();
  if (direction == Direction::Right) {
    enc.ids.insert(enc.ids.end(), n, id);
    enc.type_ids.insert(enc.type_ids.end(), n, type_id);
    enc.attention_mask.insert(enc.attention_mask.end(), n, 0);
  } else {
    enc.ids.insert(enc.ids.begin(), n, id);
    enc.type_ids.insert(enc.type_ids.begin(), n, type_id);
    enc.attention_mask.insert(enc.attention_mask.begin(), n, 0);
  }
}

}  // namespace oxa::embed::tokenizer
