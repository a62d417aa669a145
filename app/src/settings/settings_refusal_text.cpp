/*
 * Matches the refusal's exact English wording and returns its Chinese form, leaving other reasons
 * to json_error_text. The strings must stay equal to those in settings_file_read.cpp, or a reason
 * is no longer recognised here.
 */
#include "settings/settings_refusal_text.h"

#include <regex>

#include <fmt/format.h>

#include "base/util/json_error_text.h"

namespace quillmoth {

std::string settings_refusal_reason(std::string_view why) {
  const std::string text(why);
  static const std::regex kTooLarge(R"(^the file is larger than (\d+) bytes$)");
  std::smatch m;
  if (std::regex_match(text, m, kTooLarge)) {
    const unsigned long long bytes = std::stoull(m[1].str());
    // The shift divides by 1048576 and drops the remainder, so 1572864 bytes would also read as 1
    // MB.
    return fmt::format("文件大于 {} MB（{} 字节）的上限", bytes >> 20, bytes);
  }
  if (text == "the file belongs to another user") return "文件属于另一个用户";
  if (text == "group or other users can write to the file") return "同组用户或其他用户可以写入该文件";
  if (text == "not a regular file") return "不是普通文件";
  std::string said = json_error_text(text);
  if (text.starts_with("[json.exception.") || text.starts_with("expected value at line")) {
    return "不是有效的 JSON：" + said;
  }
  return said;
}

}  // namespace quillmoth
