#include "usage/codex_line_fields.h"

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/util/utf8.h"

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

// The field of `f` a text or a number in `slot` fills; none for other slots.
std::optional<std::string>* codex_text_field(CodexLineFields& f, Slot slot) {
  switch (slot) {
    case Slot::type: return &f.type;
    case Slot::timestamp: return &f.timestamp;
    case Slot::payload_type: return &f.payload_type;
    case Slot::payload_model: return &f.payload_model;
    case Slot::session_id: return &f.session_id;
    case Slot::thread_id: return &f.thread_id;
    case Slot::info_model: return &f.info_model;
    default: return nullptr;
  }
}

SortedJson* codex_number_field(CodexLineFields& f, Slot slot) {
  switch (slot) {
    case Slot::input_tokens: return &f.input_tokens;
    case Slot::cached_input_tokens: return &f.cached_input_tokens;
    case Slot::output_tokens: return &f.output_tokens;
    case Slot::reasoning_output_tokens: return &f.reasoning_output_tokens;
    case Slot::total_tokens: return &f.total_tokens;
    default: return nullptr;
  }
}

class Reader final : public nlohmann::json_sax<SortedJson> {
 public:
  explicit Reader(CodexLineFields& fields) : f_(fields) {}

  bool line_is_object() const { return line_is_object_; }
  // The whole value of "total_token_usage" (null when it is missing).
  const SortedJson& kept_total() const { return total_; }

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

  std::optional<std::string>* text_field(Slot slot) { return codex_text_field(f_, slot); }
  SortedJson* number_field(Slot slot) { return codex_number_field(f_, slot); }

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
        total_ = nullptr;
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
    if (slot == Slot::total_usage && v) total_ = std::move(*v);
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
      total_ = is_object ? SortedJson::object() : SortedJson::array();
      total_stack_.assign(1, &total_);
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
  SortedJson total_;
  std::vector<Frame> frames_;
  std::vector<SortedJson*> total_stack_;  // the kept value and the containers open in it
  std::string total_key_;                 // the key just read inside the kept value
  bool line_is_object_ = false;
};

// The fields through the JSON parser's events: every line, whatever its shape.
std::optional<CodexLineFields> read_through_parser(std::string_view line) {
  CodexLineFields fields;
  Reader reader(fields);
  if (!SortedJson::sax_parse(line, &reader) || !reader.line_is_object()) return std::nullopt;
  const SortedJson& total = reader.kept_total();
  if (fields.has_total_usage && total.is_object()) {
    auto it = total.find("total_tokens");
    const bool whole = it != total.end() &&
                       (it->is_number_integer() && (!it->is_number_unsigned() ||
                                                    it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)));
    if (whole) fields.total_usage.emplace(total);
  }
  return fields;
}

// One pass over a line of the usual shape: checks that it is JSON as it goes and takes
// the fields where they lie. Anything it does not read as the parser would ends the pass
// (false), and the line goes through the parser instead: escapes in the names and texts
// read, a name read written twice in one object, a number read that is not whole or does
// not fit, a total of another form than the usual counts, \u escapes of surrogates, a
// byte order mark, deep nesting, and every error.
class QuickReader {
 public:
  QuickReader(std::string_view line, CodexLineFields& fields)
      : p_(line.data()), end_(line.data() + line.size()), f_(fields) {}

  bool read() {
    if (!space() || *p_ != '{') return false;
    if (!object(Within::line)) return false;
    return !space();  // nothing but white space after it
  }

 private:
  static constexpr int kMostDepth = 64;

  // Past white space; false at the end.
  bool space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    return p_ < end_;
  }

  bool expect(char c) {
    if (!space() || *p_ != c) return false;
    ++p_;
    return true;
  }

  // A string at '"': its text when it has no escape (`plain`), else only checked.
  bool string(std::string_view& text, bool& plain) {
    const char* start = ++p_;
    plain = true;
    while (p_ < end_) {
      const unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        text = std::string_view(start, static_cast<std::size_t>(p_ - start));
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        plain = false;
        if (++p_ >= end_) return false;
        switch (*p_) {
          case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
            ++p_;
            continue;
          case 'u': {
            if (end_ - p_ < 5) return false;
            unsigned v = 0;
            for (int i = 1; i <= 4; ++i) {
              const char h = p_[i];
              v <<= 4;
              if (h >= '0' && h <= '9') v |= static_cast<unsigned>(h - '0');
              else if (h >= 'a' && h <= 'f') v |= static_cast<unsigned>(h - 'a' + 10);
              else if (h >= 'A' && h <= 'F') v |= static_cast<unsigned>(h - 'A' + 10);
              else return false;
            }
            if (v >= 0xD800 && v <= 0xDFFF) return false;  // pairs: the parser's to judge
            p_ += 5;
            continue;
          }
          default:
            return false;
        }
      }
      ++p_;
    }
    return false;
  }

  // A number at '-' or a digit, checked; when it is whole (no fraction or exponent) and
  // fits, its value as the parser gives it (unsigned unless negative) in `whole`.
  bool number(std::optional<SortedJson>* whole) {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ >= end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
      return false;
    }
    bool is_whole = true;
    if (p_ < end_ && *p_ == '.') {
      is_whole = false;
      ++p_;
      const char* digits = p_;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      if (p_ == digits) return false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      is_whole = false;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      const char* digits = p_;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      if (p_ == digits) return false;
    }
    if (!whole) return true;
    if (!is_whole) return false;  // a fraction read: the parser's to give
    const char* d = start + (negative ? 1 : 0);
    std::uint64_t v = 0;
    for (; d < p_; ++d) {
      const auto digit = static_cast<std::uint64_t>(*d - '0');
      if (v > (UINT64_MAX - digit) / 10) return false;  // too large: the parser gives a fraction
      v = v * 10 + digit;
    }
    if (!negative) {
      whole->emplace(v);
      return true;
    }
    if (v > static_cast<std::uint64_t>(INT64_MAX) + 1) return false;
    whole->emplace(v == static_cast<std::uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<std::int64_t>(v));
    return true;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  // Any value, checked and passed over.
  bool skip() {
    if (!space()) return false;
    switch (*p_) {
      case '{': case '[': return container(*p_ == '{');
      case '"': {
        std::string_view text;
        bool plain;
        return string(text, plain);
      }
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default:
        if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return number(nullptr);
        return false;
    }
  }

  // An object or array nobody reads, at its opening bracket.
  bool container(bool is_object) {
    if (++depth_ > kMostDepth) return false;
    ++p_;
    const char close = is_object ? '}' : ']';
    if (!space()) return false;
    if (*p_ == close) {
      ++p_;
      --depth_;
      return true;
    }
    for (;;) {
      if (is_object) {
        if (!space() || *p_ != '"') return false;
        std::string_view key;
        bool plain;
        if (!string(key, plain) || !expect(':')) return false;
      }
      if (!skip() || !space()) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ != close) return false;
      ++p_;
      --depth_;
      return true;
    }
  }

  std::optional<std::string>* text_field(Slot slot) { return codex_text_field(f_, slot); }
  SortedJson* number_field(Slot slot) { return codex_number_field(f_, slot); }

  // An object that is read (the line, "payload", "info", "last_token_usage"), at its '{'.
  bool object(Within within) {
    if (++depth_ > kMostDepth) return false;
    ++p_;
    std::uint32_t seen = 0;  // the slots read so far in this object
    if (!space()) return false;
    if (*p_ == '}') {
      ++p_;
      --depth_;
      return true;
    }
    for (;;) {
      if (!space() || *p_ != '"') return false;
      std::string_view key;
      bool plain;
      if (!string(key, plain) || !plain || !expect(':')) return false;
      const Slot slot = slot_for(within, key);
      if (slot != Slot::none) {
        const std::uint32_t bit = 1u << static_cast<unsigned>(slot);
        if (seen & bit) return false;  // written twice: the parser's to sort out
        seen |= bit;
      }
      if (!value(slot) || !space()) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ != '}') return false;
      ++p_;
      --depth_;
      return true;
    }
  }

  // The value of a member in `slot`.
  bool value(Slot slot) {
    if (!space()) return false;
    const char c = *p_;
    if (std::optional<std::string>* text = text_field(slot)) {
      if (slot == Slot::session_id) f_.has_session_id = true;
      if (c != '"') return skip();  // of another type: as missing
      std::string_view v;
      bool plain;
      if (!string(v, plain) || !plain) return false;
      text->emplace(v);
      return true;
    }
    if (SortedJson* n = number_field(slot)) {
      if (c != '-' && (c < '0' || c > '9')) return skip();  // not a number: as missing
      std::optional<SortedJson> whole;
      if (!number(&whole)) return false;
      *n = std::move(*whole);
      return true;
    }
    switch (slot) {
      case Slot::payload:
        f_.has_payload = true;
        return c == '{' ? object(Within::payload) : skip();
      case Slot::info:
        if (c != '{') return skip();
        f_.info_is_object = true;
        return object(Within::info);
      case Slot::last_usage:
        f_.has_last_usage = true;
        return c == '{' ? object(Within::last) : skip();
      case Slot::total_usage:
        f_.has_total_usage = true;
        return c == '{' ? total() : skip();  // no object: no total
      default:
        return skip();
    }
  }

  // "total_token_usage" at its '{': the usual whole counts only.
  bool total() {
    ++p_;
    std::array<std::int64_t, 5> counts{};
    std::uint8_t present = 0;
    if (!space()) return false;
    if (*p_ != '}') {
      for (;;) {
        if (!space() || *p_ != '"') return false;
        std::string_view key;
        bool plain;
        if (!string(key, plain) || !plain || !expect(':') || !space()) return false;
        std::size_t k = 0;
        while (k < CodexUsageTotal::kKeys.size() && CodexUsageTotal::kKeys[k] != key) ++k;
        if (k == CodexUsageTotal::kKeys.size() || (present & (1u << k))) return false;
        if (*p_ != '-' && (*p_ < '0' || *p_ > '9')) return false;
        std::optional<SortedJson> whole;
        if (!number(&whole)) return false;
        if (whole->is_number_unsigned()) {
          const auto u = whole->get<std::uint64_t>();
          if (u > static_cast<std::uint64_t>(INT64_MAX)) return false;
          counts[k] = static_cast<std::int64_t>(u);
        } else {
          counts[k] = whole->get<std::int64_t>();
        }
        present = static_cast<std::uint8_t>(present | (1u << k));
        if (!space()) return false;
        if (*p_ == ',') {
          ++p_;
          continue;
        }
        if (*p_ != '}') return false;
        break;
      }
    }
    ++p_;
    if (present & (1u << 4)) f_.total_usage.emplace(counts, present);  // it has "total_tokens"
    return true;
  }

  const char* p_;
  const char* end_;
  CodexLineFields& f_;
  int depth_ = 0;
};

}  // namespace

bool read_codex_line_fields_quickly(std::string_view line, CodexLineFields& fields) {
  // A byte order mark the parser passes over; the line's UTF-8 is the parser's to check.
  return !line.starts_with("\xEF\xBB\xBF") && utf8::is_valid(line) && QuickReader(line, fields).read();
}

std::optional<CodexLineFields> read_codex_line_fields(std::string_view line) {
  {
    CodexLineFields fields;
    if (read_codex_line_fields_quickly(line, fields)) return fields;
  }
  return read_through_parser(line);
}

}  // namespace quillmoth
