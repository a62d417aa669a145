#include "usage/codex_line_fields.h"

#include <cstddef>
#include <vector>

namespace quillmoth {
namespace {

// Where the value after a key goes.
enum class Slot {
  none,  // a member nobody reads: skipped
  type,
  timestamp,
  payload,
  payload_type,
  payload_model,
  session_id,
  thread_id,
  info,
  last_usage,
  info_model,
  total_usage,
  input_tokens,
  cached_input_tokens,
  output_tokens,
  reasoning_output_tokens,
  total_tokens,
};

// The object or array a value is in.
enum class Within {
  line,     // the line's own object
  payload,  // "payload"
  info,     // "payload"."info"
  last,     // "payload"."info"."last_token_usage"
  skipped,  // anything nobody reads, and everything in it
  total,    // "total_token_usage" or something in it, kept whole
};

Slot slot_for(Within within, std::string_view key) {
  switch (within) {
    case Within::line:
      if (key == "type") return Slot::type;
      if (key == "timestamp") return Slot::timestamp;
      if (key == "payload") return Slot::payload;
      return Slot::none;
    case Within::payload:
      if (key == "type") return Slot::payload_type;
      if (key == "model") return Slot::payload_model;
      if (key == "session_id") return Slot::session_id;
      if (key == "thread_id") return Slot::thread_id;
      if (key == "info") return Slot::info;
      return Slot::none;
    case Within::info:
      if (key == "last_token_usage") return Slot::last_usage;
      if (key == "model") return Slot::info_model;
      if (key == "total_token_usage") return Slot::total_usage;
      return Slot::none;
    case Within::last:
      if (key == "input_tokens") return Slot::input_tokens;
      if (key == "cached_input_tokens") return Slot::cached_input_tokens;
      if (key == "output_tokens") return Slot::output_tokens;
      if (key == "reasoning_output_tokens") return Slot::reasoning_output_tokens;
      if (key == "total_tokens") return Slot::total_tokens;
      return Slot::none;
    case Within::skipped:
    case Within::total:
      return Slot::none;
  }
  return Slot::none;
}

class Reader final : public nlohmann::json_sax<SortedJson> {
 public:
  explicit Reader(CodexLineFields& fields) : f_(fields) {}

  bool line_is_object() const { return line_is_object_; }

  bool null() override { return scalar(SortedJson(nullptr)); }
  bool boolean(bool v) override { return scalar(SortedJson(v)); }
  bool number_integer(number_integer_t v) override { return scalar(SortedJson(v)); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(SortedJson(v)); }
  bool number_float(number_float_t v, const string_t&) override { return scalar(SortedJson(v)); }
  bool binary(binary_t& v) override { return scalar(SortedJson(std::move(v))); }

  bool string(string_t& v) override {
    if (in_total()) return add_to_total(SortedJson(std::move(v)));
    const Slot slot = take_slot();
    if (std::optional<std::string>* text = text_field(slot)) {
      mark_present(slot);
      *text = std::move(v);
      return true;
    }
    if (slot == Slot::total_usage) {
      SortedJson kept(std::move(v));
      return scalar_in(slot, &kept);
    }
    return scalar_in(slot, nullptr);  // a text where something else is read: as missing
  }

  bool start_object(std::size_t) override { return start(true); }
  bool start_array(std::size_t) override { return start(false); }
  bool end_object() override { return end(); }
  bool end_array() override { return end(); }

  bool key(string_t& k) override {
    Frame& frame = frames_.back();
    if (frame.within == Within::total) {
      total_key_ = std::move(k);
      return true;
    }
    frame.pending = slot_for(frame.within, k);
    forget(frame.pending);  // a later member of the same name replaces the earlier one
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  struct Frame {
    Within within;
    bool is_object;
    Slot pending = Slot::none;
  };

  bool in_total() const { return !frames_.empty() && frames_.back().within == Within::total; }

  // The slot of the value arriving now: the pending key's in an object; none in an array
  // (no array is read into).
  Slot take_slot() {
    if (frames_.empty()) return Slot::none;
    Frame& frame = frames_.back();
    const Slot slot = frame.is_object ? frame.pending : Slot::none;
    frame.pending = Slot::none;
    return slot;
  }

  std::optional<std::string>* text_field(Slot slot) {
    switch (slot) {
      case Slot::type: return &f_.type;
      case Slot::timestamp: return &f_.timestamp;
      case Slot::payload_type: return &f_.payload_type;
      case Slot::payload_model: return &f_.payload_model;
      case Slot::session_id: return &f_.session_id;
      case Slot::thread_id: return &f_.thread_id;
      case Slot::info_model: return &f_.info_model;
      default: return nullptr;
    }
  }

  SortedJson* number_field(Slot slot) {
    switch (slot) {
      case Slot::input_tokens: return &f_.input_tokens;
      case Slot::cached_input_tokens: return &f_.cached_input_tokens;
      case Slot::output_tokens: return &f_.output_tokens;
      case Slot::reasoning_output_tokens: return &f_.reasoning_output_tokens;
      case Slot::total_tokens: return &f_.total_tokens;
      default: return nullptr;
    }
  }

  // Clears what a member in `slot` (and everything under it) had given.
  void forget(Slot slot) {
    if (std::optional<std::string>* text = text_field(slot)) text->reset();
    if (SortedJson* number = number_field(slot)) *number = nullptr;
    switch (slot) {
      case Slot::payload:
        f_.has_payload = false;
        f_.payload_type.reset();
        f_.payload_model.reset();
        f_.has_session_id = false;
        f_.session_id.reset();
        f_.thread_id.reset();
        forget(Slot::info);
        break;
      case Slot::session_id:
        f_.has_session_id = false;
        break;
      case Slot::info:
        f_.info_is_object = false;
        f_.info_model.reset();
        forget(Slot::last_usage);
        forget(Slot::total_usage);
        break;
      case Slot::last_usage:
        f_.has_last_usage = false;
        for (Slot s : {Slot::input_tokens, Slot::cached_input_tokens, Slot::output_tokens,
                       Slot::reasoning_output_tokens, Slot::total_tokens}) {
          *number_field(s) = nullptr;
        }
        break;
      case Slot::total_usage:
        f_.has_total_usage = false;
        f_.total_usage = nullptr;
        break;
      default:
        break;
    }
  }

  // That a member in `slot` is there, whatever its type (the members read as texts or
  // numbers count as missing when of another type, which they already are).
  void mark_present(Slot slot) {
    if (slot == Slot::payload) f_.has_payload = true;
    if (slot == Slot::session_id) f_.has_session_id = true;
    if (slot == Slot::last_usage) f_.has_last_usage = true;
    if (slot == Slot::total_usage) f_.has_total_usage = true;
  }

  bool scalar(SortedJson v) {
    if (in_total()) return add_to_total(std::move(v));
    const Slot slot = take_slot();
    return scalar_in(slot, &v);
  }

  // A value other than an object, array or (for a text slot) text arriving for `slot`.
  bool scalar_in(Slot slot, SortedJson* v) {
    if (frames_.empty()) return true;  // the line itself is no object
    mark_present(slot);
    if (slot == Slot::total_usage && v) f_.total_usage = std::move(*v);
    if (SortedJson* number = number_field(slot); number && v && v->is_number()) *number = std::move(*v);
    return true;
  }

  bool start(bool is_object) {
    if (in_total()) {
      SortedJson* made = add_child(is_object ? SortedJson::object() : SortedJson::array());
      total_stack_.push_back(made);
      frames_.push_back({Within::total, is_object});
      return true;
    }
    if (frames_.empty()) {
      line_is_object_ = is_object;
      frames_.push_back({is_object ? Within::line : Within::skipped, is_object});
      return true;
    }
    const Slot slot = take_slot();
    mark_present(slot);
    Within within = Within::skipped;
    if (is_object && slot == Slot::payload) within = Within::payload;
    if (is_object && slot == Slot::info) {
      within = Within::info;
      f_.info_is_object = true;
    }
    if (is_object && slot == Slot::last_usage) within = Within::last;
    if (slot == Slot::total_usage) {
      f_.total_usage = is_object ? SortedJson::object() : SortedJson::array();
      total_stack_.assign(1, &f_.total_usage);
      within = Within::total;
    }
    frames_.push_back({within, is_object});
    return true;
  }

  bool end() {
    if (in_total()) total_stack_.pop_back();
    frames_.pop_back();
    return true;
  }

  // Puts `v` where the kept value's next member or element goes; gives where it went.
  SortedJson* add_child(SortedJson v) {
    SortedJson& parent = *total_stack_.back();
    if (parent.is_object()) {
      SortedJson& slot = parent[total_key_];
      slot = std::move(v);
      return &slot;
    }
    parent.push_back(std::move(v));
    return &parent.back();
  }

  bool add_to_total(SortedJson v) {
    add_child(std::move(v));
    return true;
  }

  CodexLineFields& f_;
  std::vector<Frame> frames_;
  std::vector<SortedJson*> total_stack_;  // the kept value and the containers open in it
  std::string total_key_;                 // the key just read inside the kept value
  bool line_is_object_ = false;
};

}  // namespace

std::optional<CodexLineFields> read_codex_line_fields(std::string_view line) {
  CodexLineFields fields;
  Reader reader(fields);
  if (!SortedJson::sax_parse(line, &reader) || !reader.line_is_object()) return std::nullopt;
  return fields;
}

}  // namespace quillmoth
