#include "workbench/agent_json.h"

#include <vector>

#include "base/util/json_nesting.h"

namespace quillmoth::workbench {
namespace {

using json = nlohmann::json;

// A number kept as its text travels as a binary value of this subtype; no agent file can
// hold a binary value, so nothing else is ever mistaken for one.
constexpr std::uint64_t kNumberText = 0x4e54;  // "NT"

// nlohmann's DOM builder, except that a number that would lose digits is kept as text.
class AgentJsonBuilder : public nlohmann::detail::json_sax_dom_parser<json> {
 public:
  using Base = nlohmann::detail::json_sax_dom_parser<json>;
  explicit AgentJsonBuilder(json& root) : Base(root, true) {}

  bool number_float(json::number_float_t value, const json::string_t& text) {
    // A fraction or exponent keeps its value as a double; only whole numbers beyond 64
    // bits would lose digits.
    if (text.find_first_of(".eE") == std::string::npos) {
      json::binary_t bytes(std::vector<std::uint8_t>(text.begin(), text.end()), kNumberText);
      return Base::binary(bytes);
    }
    return Base::number_float(value, text);
  }
};

void dump_to(std::string& out, const json& v, int depth) {
  const std::string pad(static_cast<std::size_t>(depth) * 2, ' ');
  const std::string inner(static_cast<std::size_t>(depth + 1) * 2, ' ');
  switch (v.type()) {
    case json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += "{\n";
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ",\n";
        first = false;
        out += inner;
        out += json(k).dump(-1, ' ', false, json::error_handler_t::replace);
        out += ": ";
        dump_to(out, e, depth + 1);
      }
      out += "\n" + pad + "}";
      return;
    }
    case json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ",\n";
        first = false;
        out += inner;
        dump_to(out, e, depth + 1);
      }
      out += "\n" + pad + "]";
      return;
    }
    case json::value_t::binary: {
      std::string text = agent_json_number_text(v);
      out += text.empty() ? "null" : text;
      return;
    }
    default:
      out += v.dump(-1, ' ', false, json::error_handler_t::replace);
  }
}

}  // namespace

Result<json> parse_agent_json(std::string_view text) {
  if (!json_nesting_within(text)) return fail("JSON nesting too deep");
  json root;
  AgentJsonBuilder builder(root);
  try {
    if (!json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, true)) {
      return fail("invalid JSON");
    }
  } catch (const json::exception& e) {
    return fail(e.what());
  }
  return root;
}

std::string dump_agent_json(const json& value) {
  std::string out;
  dump_to(out, value, 0);
  return out;
}

std::string agent_json_number_text(const json& value) {
  if (!value.is_binary() || !value.get_binary().has_subtype() || value.get_binary().subtype() != kNumberText) {
    return {};
  }
  const auto& bytes = value.get_binary();
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace quillmoth::workbench
