// Why the settings file was refused, as the settings window's banner tells it: the
// reader's reasons (kept in English for the log and the bridge) said in Chinese.
#pragma once

#include <string>
#include <string_view>

namespace quillmoth {

// "the file is larger than 1048576 bytes" becomes "文件大于 1 MB（1048576 字节）的上限",
// the owner and mode refusals and "not a regular file" their Chinese forms, and a JSON
// failure json_error_text's (with line and column; a syntax error as "不是有效的 JSON：第 3
// 行第 5 列：内容意外结束"). Any other reason comes back unchanged; a system failure is
// told by its error number instead (refused_settings_notice).
std::string settings_refusal_reason(std::string_view why);

}  // namespace quillmoth
