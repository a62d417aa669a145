/*
 * Compares the Chinese texts with messages produced by the real JSON parser and document reader,
 * plus literal ones for the record reader's forms. A change in the library's wording or positions
 * therefore shows up as a failure here.
 */
#include "base/util/json_error_text.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/util/json_document.h"

namespace quillmoth {
namespace {

// Text that parses gives an empty message, which equals no expected text in the table.
std::string nlohmann_message(const std::string& text) {
  try {
    (void)nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return e.what();
  }
  return "";
}

TEST(JsonErrorText, TheParsersMessagesAreSaidInChineseWithLineAndColumn) {
  struct Case {
    std::string message;
    std::string said;
  };
  // The column is where the parser stopped: in {"a": tru } that is the space after "tru", the
  // tenth character.
  const std::vector<Case> cases = {
      {nlohmann_message("{\n  \"a\": 1,\n"), "第 3 行第 1 列：内容意外结束"},
      {nlohmann_message("{\"a\": tru }"), "第 1 行第 10 列：有无法识别的内容"},
      {nlohmann_message("{} x"), "第 1 行第 4 列：值的后面还有多余的内容"},
      {jsondoc::parse_document("\xEF\xBB\xBF{}").error().text(), "第 1 行第 1 列：文件以字节顺序标记（BOM）开头"},
      {"missing field `baseUrl`", "缺少字段 `baseUrl`"},
      {"duplicate field `app` at line 2 column 3", "字段 `app` 重复出现（第 2 行第 3 列）"},
      {"invalid type: string \"x\", expected a boolean at line 1 column 12",
       "第 1 行第 12 列：值的类型不对：是 string \"x\"，应为 a boolean"},
      {"JSON nesting deeper than 128 levels", "JSON 嵌套超过 128 层"},
      {"something else", "something else"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(json_error_text(c.message), c.said);
    EXPECT_EQ(json_error_text(c.said), c.said);  // said once is said
  }
}

}  // namespace
}  // namespace quillmoth
