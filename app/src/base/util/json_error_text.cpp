/*
 * Recognises English JSON failure messages by regular expression and rebuilds them in Chinese.
 * json_error_text tries the JSON library's message form first, then the record reader's. The first
 * matcher to return a text decides, and a message neither knows comes back as it was. Line
 * numbers, columns and field names are copied from the match as text, without being converted.
 */
#include "base/util/json_error_text.h"

#include <array>
#include <optional>
#include <regex>
#include <utility>

#include <fmt/format.h>

namespace quillmoth {
namespace {

// What the parser said after " - ", for the cases a hand-edited file meets.
std::string_view detail_text(std::string_view detail) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kDetails = {{
      // Before "invalid literal", which the parser also says of what follows a whole value.
      {"unexpected end of input", "内容意外结束"},
      {"; expected end of input", "值的后面还有多余的内容"},
      {"invalid literal", "有无法识别的内容"},
      {"invalid string", "字符串无效"},
      {"invalid number", "数字无效"},
      {"unexpected ',' ", "多了一个逗号"},
      {"unexpected '}'", "多了或少了符号"},
      {"unexpected ']'", "多了或少了符号"},
  }};
  // Searches by substring in table order and stops at the first hit, so an entry's position in the
  // table is part of its meaning.
  for (const auto& [english, chinese] : kDetails) {
    if (detail.find(english) != std::string_view::npos) return chinese;
  }
  return "语法错误";
}

std::string where(const std::string& line, const std::string& column) {
  return fmt::format("第 {} 行第 {} 列", line, column);
}

std::optional<std::string> nlohmann_parse_text(const std::string& message) {
  static const std::regex kParse(R"(^\[json\.exception\.[a-z_]+\.\d+\] parse error at line (\d+), column (\d+): (.*)$)");
  std::smatch m;
  if (!std::regex_match(message, m, kParse)) {
    // A library message without a line and column still ends here, told without a place:
    // "[json.exception.type_error.302] type must be string" hits no table entry and gives 语法错误.
    if (message.starts_with("[json.exception.")) return std::string(detail_text(message));
    return std::nullopt;
  }
  return where(m[1], m[2]) + "：" + std::string(detail_text(m[3].str()));
}

std::optional<std::string> record_text(const std::string& message) {
  static const std::regex kField(R"(^(missing|duplicate|unknown) field `([^`]*)`(?: at line (\d+) column (\d+))?.*$)");
  static const std::regex kType(R"(^invalid (type|value): (.*), expected (.*?)(?: at line (\d+) column (\d+))?$)");
  static const std::regex kPlace(R"(^expected value at line (\d+) column (\d+)(.*)$)");
  static const std::regex kDepth(R"(^(?:JSON )?nesting deeper than (\d+) levels$)");
  std::smatch m;
  if (std::regex_match(message, m, kField)) {
    // Groups 3 and 4 sit in the same optional part, so testing one is enough for both.
    const std::string at = m[3].matched ? "（" + where(m[3], m[4]) + "）" : "";
    if (m[1] == "missing") return fmt::format("缺少字段 `{}`{}", m[2].str(), at);
    if (m[1] == "duplicate") return fmt::format("字段 `{}` 重复出现{}", m[2].str(), at);
    return fmt::format("有不认识的字段 `{}`{}", m[2].str(), at);
  }
  if (std::regex_match(message, m, kType)) {
    const std::string at = m[4].matched ? where(m[4], m[5]) + "：" : "";
    return fmt::format("{}值的{}不对：是 {}，应为 {}", at, m[1] == "type" ? "类型" : "取值", m[2].str(), m[3].str());
  }
  if (std::regex_match(message, m, kPlace)) {
    if (m[3].str().find("byte-order mark") != std::string::npos) {
      return where(m[1], m[2]) + "：文件以字节顺序标记（BOM）开头";
    }
    return where(m[1], m[2]) + "：缺少值";
  }
  if (std::regex_match(message, m, kDepth)) return fmt::format("JSON 嵌套超过 {} 层", m[1].str());
  return std::nullopt;
}

}  // namespace

std::string json_error_text(std::string_view message) {
  // The matchers use std::smatch, whose results point into a std::string, so the view is copied
  // once for both.
  const std::string text(message);
  if (auto parse = nlohmann_parse_text(text)) return *parse;
  if (auto record = record_text(text)) return *record;
  return text;
}

}  // namespace quillmoth
