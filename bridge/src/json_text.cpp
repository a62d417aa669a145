#include "json_text.h"

#include <cstddef>
#include <utility>

namespace quillmoth::bridge {
namespace {

// Builds the value like the library's own DOM parser, but stops at the first container
// nested deeper than the limit, so a hostile payload of millions of brackets is refused
// before it costs memory.
class DepthLimitedBuilder {
 public:
  using Dom = nlohmann::detail::json_sax_dom_parser<Json>;
  explicit DepthLimitedBuilder(Json& root) : dom_(root, false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& s) { return dom_.number_float(v, s); }
  bool string(Json::string_t& v) { return dom_.string(v); }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }
  bool key(Json::string_t& v) { return dom_.key(v); }
  bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
  bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
  bool end_object() { --depth_; return dom_.end_object(); }
  bool end_array() { --depth_; return dom_.end_array(); }

  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    error_ = ex.what();
    return false;
  }

  bool too_deep() const { return too_deep_; }
  const std::string& error() const { return error_; }

 private:
  bool enter() {
    if (++depth_ > kMaxJsonDepth) {
      too_deep_ = true;
      return false;
    }
    return true;
  }

  Dom dom_;
  int depth_ = 0;
  bool too_deep_ = false;
  std::string error_;
};

// The library prefixes its messages with "[json.exception.parse_error.101] ".
std::string without_exception_tag(std::string message) {
  if (message.starts_with("[json.exception.")) {
    if (auto end = message.find("] "); end != std::string::npos) message.erase(0, end + 2);
  }
  return message;
}

// Line and column (both from 1, the column counted in bytes like the parser's own
// messages) of the bracket that opens the first level beyond the limit. Only called when
// the parser stopped there, so everything before it is well-formed JSON.
std::string depth_error(std::string_view text) {
  int depth = 0;
  std::size_t line = 1, column = 0;
  bool in_string = false, escaped = false;
  for (char ch : text) {
    ++column;
    if (ch == '\n') {
      ++line;
      column = 0;
      continue;
    }
    if (in_string) {
      if (escaped) escaped = false;
      else if (ch == '\\') escaped = true;
      else if (ch == '"') in_string = false;
      continue;
    }
    if (ch == '"') in_string = true;
    else if (ch == '[' || ch == '{') {
      if (++depth > kMaxJsonDepth) break;
    } else if (ch == ']' || ch == '}') --depth;
  }
  return "parse error at line " + std::to_string(line) + ", column " + std::to_string(column) +
         ": nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels";
}

}  // namespace

std::expected<Json, std::string> parse_json_text(std::string_view text) {
  // The library skips a leading byte-order mark on its own; here it is no JSON.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(std::string(
        "parse error at line 1, column 1: syntax error while parsing value - invalid literal"));
  }
  Json root;
  DepthLimitedBuilder builder(root);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, true);
  } catch (const std::exception& e) {
    return std::unexpected(without_exception_tag(e.what()));
  }
  if (builder.too_deep()) return std::unexpected(depth_error(text));
  if (!ok) return std::unexpected(without_exception_tag(builder.error()));
  return root;
}

}  // namespace quillmoth::bridge
