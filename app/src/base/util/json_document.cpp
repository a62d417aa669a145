/*
 * Turns JSON text into a tree of Value nodes and reads typed data out of such trees, reporting
 * failures as messages. parse_document runs nlohmann's SAX parser over a CountingIterator, which
 * publishes the lexer's position in TreeBuilder::read; TreeBuilder's callbacks stamp that position
 * on values and names as they build the tree. from_json makes the same kind of tree from an
 * already parsed value, without positions. The readers then work on finished nodes: the narrower
 * ones wrap a general one and pass its error on, while read_record hands fields to a callback and
 * returns flags from which the caller can tell which keys were absent.
 */
#include "base/util/json_document.h"

#include <fmt/format.h>

#include <iterator>
#include <limits>

namespace quillmoth::jsondoc {
namespace {

// Counts open containers: 256 nested arrays are accepted and the 257th is refused. Values are
// destroyed recursively, so this also bounds the stack needed to free a parsed tree.
constexpr std::size_t kMaxDepth = 256;

// An iterator over the text that tells the tree builder how far the lexer has read, so
// each value can record where it ends.
struct CountingIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* at = nullptr;
  const char* base = nullptr;
  // Aims at TreeBuilder::read in the moving iterator and is null in the end iterator. Being a
  // pointer, it lets copies of the iterator made inside the parser report to the same counter.
  std::size_t* read = nullptr;

  reference operator*() const { return *at; }
  CountingIterator& operator++() {
    ++at;
    // Counts bytes taken, so it is already an offset just past the last one: after the first byte
    // it is 1.
    if (read != nullptr) *read = static_cast<std::size_t>(at - base);
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  // Compares the position alone, since the end iterator carries a different read pointer.
  bool operator==(const CountingIterator& other) const { return at == other.at; }
};

// Builds the tree from nlohmann's SAX events; unlike nlohmann's own DOM it keeps every
// member of an object, so a repeated name is still visible to the readers.
class TreeBuilder {
 public:
  using json = nlohmann::json;

  Value root;
  std::string error;
  // Must be the same text the iterator walks, because put looks up bytes in it by the value of
  // read.
  std::string_view text;
  std::size_t read = 0;  // bytes the lexer has taken

  bool null() { return put(Value{}); }
  bool boolean(bool v) {
    Value x;
    x.kind = Value::Kind::boolean;
    x.boolean = v;
    return put(std::move(x));
  }
  bool number_integer(json::number_integer_t v) {
    Value x;
    x.kind = Value::Kind::signed_integer;
    x.signed_integer = v;
    return put(std::move(x));
  }
  bool number_unsigned(json::number_unsigned_t v) {
    Value x;
    x.kind = Value::Kind::unsigned_integer;
    x.unsigned_integer = v;
    return put(std::move(x));
  }
  // Integers too large for 64 bits also arrive here, already rounded to a double; the literal's
  // own text is dropped.
  bool number_float(json::number_float_t v, const json::string_t&) {
    Value x;
    x.kind = Value::Kind::floating;
    x.floating = v;
    return put(std::move(x));
  }
  bool string(json::string_t& v) {
    Value x;
    x.kind = Value::Kind::string;
    x.string = std::move(v);
    return put(std::move(x));
  }
  bool binary(json::binary_t&) {
    error = "binary values are not JSON";
    return false;
  }
  bool start_object(std::size_t) {
    Value x;
    x.kind = Value::Kind::object;
    return open(std::move(x));
  }
  bool key(json::string_t& k) {
    // Taken before the value is parsed, while read still stands just past the name's closing
    // quote.
    pending_key_ = std::move(k);
    pending_key_end_ = read;
    return true;
  }
  bool end_object() {
    // The closing bracket has just been taken, so read is the offset past the whole container.
    // Until then a container's end stays kNoPosition.
    stack_.back()->end = read;
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    Value x;
    x.kind = Value::Kind::array;
    return open(std::move(x));
  }
  bool end_array() {
    stack_.back()->end = read;
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error = ex.what();
    // Returning false makes sax_parse return false, and parse_document then reports the stored
    // message.
    return false;
  }

 private:
  // Places a value into the container being built and gives its address.
  Value* place(Value&& v) {
    // No container is open, so this is the document's top-level value.
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Value* top = stack_.back();
    if (top->kind == Value::Kind::array) {
      top->items.push_back(std::move(v));
      return &top->items.back();
    }
    // A container is placed here, still empty, when it opens. Its name is thus used up before the
    // keys inside it overwrite pending_key_.
    top->members.push_back(Member{std::move(pending_key_), std::move(v), pending_key_end_});
    pending_key_.clear();
    return &top->members.back().value;
  }
  bool put(Value&& v) {
    v.end = read;
    // The lexer reads one byte past a number before it reports it.
    bool number = v.kind == Value::Kind::signed_integer || v.kind == Value::Kind::unsigned_integer ||
                  v.kind == Value::Kind::floating;
    // In "[12,3]" the 12 is reported with read at 4, the comma taken; text[3] is no number
    // character, so end drops to 3. When a number ends the text nothing follows it, the last byte
    // is a digit and end stays.
    if (number && v.end > 0 && v.end <= text.size() &&
        std::string_view("0123456789+-.eE").find(text[v.end - 1]) == std::string_view::npos) {
      --v.end;
    }
    place(std::move(v));
    return true;
  }
  bool open(Value&& v) {
    // Tested before the value is placed, so input with endless opening brackets stops at the limit
    // instead of growing the tree.
    if (stack_.size() >= kMaxDepth) {
      error = fmt::format("JSON nesting deeper than {} levels", kMaxDepth);
      return false;
    }
    // The parent's vector does not grow again until this child is closed, so the
    // pointer stays valid while the child is being filled.
    stack_.push_back(place(std::move(v)));
    return true;
  }

  // The open containers, outermost first, as addresses inside root; root must not be moved while
  // any are open.
  std::vector<Value*> stack_;
  std::string pending_key_;
  std::size_t pending_key_end_ = kNoPosition;
};

std::string invalid_type(const Value& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

std::string join_words(std::span<const std::string_view> words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    // Three words come out as "a, b or c" and two as "a or b", with each word in backquotes.
    if (i > 0) out += (i + 1 == words.size()) ? " or " : ", ";
    out += fmt::format("`{}`", words[i]);
  }
  return out;
}

}  // namespace

Result<Value> parse_document(std::string_view text) {
  // nlohmann skips a UTF-8 byte-order mark on its own; a settings or hook file that
  // starts with one is refused here instead.
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    return fail("expected value at line 1 column 1 (byte-order mark)");
  }
  // The tree owns its strings, so text has to outlive this call only, not the returned Value.
  TreeBuilder builder;
  builder.text = text;
  try {
    // strict: nothing but white space may follow the value. The lexer checks that every
    // string is valid UTF-8 (no overlong forms, no surrogates).
    CountingIterator first{text.data(), text.data(), &builder.read};
    CountingIterator last{text.data() + text.size(), text.data(), nullptr};
    bool ok = nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, true);
    // The callbacks that stop the parse store their reason in error; the fixed text covers an
    // empty one.
    if (!ok) return fail(builder.error.empty() ? std::string("invalid JSON") : builder.error);
  } catch (const std::exception& ex) {
    return fail(ex.what());
  }
  // root is a member, not a local variable, so without std::move the whole tree would be copied.
  return std::move(builder.root);
}

Value from_json(const nlohmann::json& j) {
  Value v;
  switch (j.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      // A default Value is already null, so both cases leave it untouched.
      break;
    case nlohmann::json::value_t::boolean:
      v.kind = Value::Kind::boolean;
      v.boolean = j.get<bool>();
      break;
    case nlohmann::json::value_t::number_integer:
      v.kind = Value::Kind::signed_integer;
      v.signed_integer = j.get<std::int64_t>();
      break;
    case nlohmann::json::value_t::number_unsigned:
      v.kind = Value::Kind::unsigned_integer;
      v.unsigned_integer = j.get<std::uint64_t>();
      break;
    case nlohmann::json::value_t::number_float:
      v.kind = Value::Kind::floating;
      v.floating = j.get<double>();
      break;
    case nlohmann::json::value_t::string:
      v.kind = Value::Kind::string;
      v.string = j.get_ref<const std::string&>();
      break;
    case nlohmann::json::value_t::array:
      v.kind = Value::Kind::array;
      for (const auto& e : j) v.items.push_back(from_json(e));
      break;
    case nlohmann::json::value_t::object:
      v.kind = Value::Kind::object;
      for (const auto& [k, e] : j.items()) v.members.push_back(Member{k, from_json(e)});
      break;
    case nlohmann::json::value_t::binary:
      // JSON has no binary type, so the bytes become an array of integers: 0x01 0xFF gives [1,
      // 255].
      v.kind = Value::Kind::array;
      for (auto b : j.get_binary()) {
        Value x;
        x.kind = Value::Kind::unsigned_integer;
        x.unsigned_integer = b;
        v.items.push_back(x);
      }
      break;
  }
  return v;
}

std::string describe(const Value& v) {
  switch (v.kind) {
    case Value::Kind::null: return "null";
    case Value::Kind::boolean: return fmt::format("boolean `{}`", v.boolean);
    case Value::Kind::signed_integer: return fmt::format("integer `{}`", v.signed_integer);
    case Value::Kind::unsigned_integer: return fmt::format("integer `{}`", v.unsigned_integer);
    case Value::Kind::floating: {
      // dump keeps the fraction, so 7.0 is shown as "7.0" and cannot be mistaken for an integer in
      // a message.
      std::string text = nlohmann::json(v.floating).dump();
      return fmt::format("floating point `{}`", text);
    }
    // dump adds the quotes and escapes. With the replace handler, bytes that are not UTF-8,
    // possible in a tree from from_json, do not make it throw while an error is being worded.
    case Value::Kind::string: return fmt::format("string {}", nlohmann::json(v.string).dump(
                                                                  -1, ' ', false, nlohmann::json::error_handler_t::replace));
    case Value::Kind::array: return "sequence";
    case Value::Kind::object: return "map";
  }
  return "value";
}

Result<bool> read_switch(const Value& v) {
  if (v.kind != Value::Kind::boolean) return fail(invalid_type(v, "a boolean"));
  return v.boolean;
}

Result<std::uint64_t> read_unsigned(const Value& v, std::uint64_t max) {
  // The type named in messages follows from the limit: 65535 gives "u16", 4294967295 gives "u32",
  // and other limits the general wording.
  std::string expected = max == std::numeric_limits<std::uint16_t>::max()   ? "u16"
                         : max == std::numeric_limits<std::uint32_t>::max() ? "u32"
                                                                            : "an unsigned integer";
  if (v.kind == Value::Kind::unsigned_integer) {
    if (v.unsigned_integer > max) {
      return fail(fmt::format("invalid value: integer `{}`, expected {}", v.unsigned_integer, expected));
    }
    return v.unsigned_integer;
  }
  // The sign is tested before the cast, since -1 cast to 64 unsigned bits is 18446744073709551615
  // and would pass the largest max.
  if (v.kind == Value::Kind::signed_integer) {
    // "-0" is the only signed form that is not negative.
    if (v.signed_integer < 0) {
      return fail(fmt::format("invalid value: integer `{}`, expected {}", v.signed_integer, expected));
    }
    // The upper limit matters here too: nlohmann stores a plain C++ int as number_integer, so
    // from_json can deliver a positive signed value.
    return static_cast<std::uint64_t>(v.signed_integer) <= max
               ? Result<std::uint64_t>(static_cast<std::uint64_t>(v.signed_integer))
               : fail(fmt::format("invalid value: integer `{}`, expected {}", v.signed_integer, expected));
  }
  return fail(invalid_type(v, expected));
}

Result<std::uint32_t> read_u32(const Value& v) {
  auto r = read_unsigned(v, std::numeric_limits<std::uint32_t>::max());
  if (!r) return fail(r.error());
  // read_unsigned has already held the value to 32 bits, so the cast loses nothing.
  return static_cast<std::uint32_t>(*r);
}

Result<std::uint16_t> read_u16(const Value& v) {
  auto r = read_unsigned(v, std::numeric_limits<std::uint16_t>::max());
  if (!r) return fail(r.error());
  return static_cast<std::uint16_t>(*r);
}

Result<double> read_number(const Value& v) {
  switch (v.kind) {
    // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
    case Value::Kind::signed_integer: return static_cast<double>(v.signed_integer);
    case Value::Kind::unsigned_integer: return static_cast<double>(v.unsigned_integer);
    case Value::Kind::floating: return v.floating;
    default: return fail(invalid_type(v, "f64"));
  }
}

Result<std::string> read_text(const Value& v) {
  if (v.kind != Value::Kind::string) return fail(invalid_type(v, "a string"));
  return v.string;
}

Result<std::optional<std::string>> read_optional_text(const Value& v) {
  // Null is a success that holds an empty optional, distinct from a failed result and from a
  // present empty string.
  if (v.kind == Value::Kind::null) return std::optional<std::string>();
  if (v.kind != Value::Kind::string) return fail(invalid_type(v, "a string"));
  return std::optional<std::string>(v.string);
}

Result<std::vector<std::string>> read_text_list(const Value& v) {
  if (v.kind != Value::Kind::array) return fail(invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.items.size());
  for (const Value& e : v.items) {
    auto t = read_text(e);
    // One element that is not a string fails the whole list; an empty array gives an empty list.
    if (!t) return fail(t.error());
    out.push_back(std::move(*t));
  }
  return out;
}

Result<std::string> read_word_text(const Value& v, std::string_view expected) {
  if (v.kind == Value::Kind::string) return v.string;
  if (v.kind == Value::Kind::object) {
    // Repeated names are separate members, so an object that gives the same word twice is refused
    // as well.
    if (v.members.size() != 1) {
      return fail(fmt::format("invalid value: map, expected map with a single key"));
    }
    const Member& m = v.members.front();
    if (!m.value.is_null()) return fail(invalid_type(m.value, "unit variant"));
    return m.name;
  }
  return fail(invalid_type(v, expected));
}

Result<std::size_t> read_word(const Value& v, std::span<const std::string_view> words) {
  auto word = read_word_text(v, "string or map");
  if (!word) return fail(word.error());
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == *word) return i;
  }
  // For "up" against top, left and right the message ends in "expected one of `top`, `left` or
  // `right`"; with two words "one of" is dropped.
  return fail(fmt::format("unknown variant `{}`, expected {}{}", *word,
                          words.size() > 2 ? "one of " : "", join_words(words)));
}

Result<std::vector<bool>> read_record(const Value& v, const RecordShape& shape, const FieldReader& field) {
  std::vector<bool> seen(shape.keys.size(), false);
  if (v.kind == Value::Kind::object) {
    for (const Member& m : v.members) {
      // keys.size() is no valid index and so stands for "not found".
      std::size_t index = shape.keys.size();
      for (std::size_t i = 0; i < shape.keys.size(); ++i) {
        if (shape.keys[i] == m.name) {
          index = i;
          break;
        }
      }
      if (index == shape.keys.size()) continue;  // unknown member: skipped
      // Checked before the callback runs, so field gets a given key at most once per object.
      // Repeats of unknown members never come this far.
      if (seen[index]) return fail(fmt::format("duplicate field `{}`", m.name));
      seen[index] = true;
      // Fields arrive in document order, not key order, and those handled before a failure have
      // already had their effect in the caller.
      if (auto st = field(index, m.value); !st) return fail(st.error());
    }
    return seen;
  }
  // With max_positional at 0 an array falls through to the type error at the end.
  if (v.kind == Value::Kind::array && shape.max_positional > 0) {
    std::size_t n = v.items.size();
    if (n < shape.min_positional || n > shape.max_positional) {
      return fail(fmt::format("invalid length {}, expected {} with {} to {} elements", n, shape.name,
                              shape.min_positional, shape.max_positional));
    }
    for (std::size_t i = 0; i < n; ++i) {
      // Positions index the same flags as keys, so max_positional must not exceed the number of
      // keys.
      seen[i] = true;
      if (auto st = field(i, v.items[i]); !st) return fail(st.error());
    }
    return seen;
  }
  return fail(invalid_type(v, shape.name));
}

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

}  // namespace quillmoth::jsondoc
