// The `.env` file of an agent: reading its NAME=VALUE lines, and setting or removing names
// while every other line (comments, blank lines, unrelated names, order) stays as it was.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/util/result.h"

namespace quillmoth::workbench {

struct EnvLine {
  std::string name;
  std::string value;
};

// One line: trimmed of Unicode white space; empty or "#..." defines nothing; a leading
// "export " (one blank) is dropped; split at the first "="; the name trimmed and not
// empty; the value trimmed, and one pair of surrounding '...', "..." or `...` removed.
// Nothing else is interpreted (no escapes, no comments after a value, no expansion).
std::optional<EnvLine> parse_env_line(std::string_view line);

// The names a text defines: lines split at "\n" (a "\r" before it belongs to the line
// end); a name defined again later takes the later value.
std::map<std::string, std::string, std::less<>> read_env_map(std::string_view text);

// A value as written after "=", so that both parse_env_line and the `dotenv` reader
// the Gemini CLI loads its .env with give back exactly `value` (which holds no line
// break or NUL): empty stays empty; bare without white space, "#" or quotes; otherwise
// between single quotes, else double quotes (no backslash inside: dotenv turns "\n"
// there into a line break), else backticks, else bare when that reads back. None for
// the rest (all three quote kinds, and white space, "#" or a quote at the ends): no
// form of the file holds such a value.
std::optional<std::string> quote_env_value(std::string_view value);

// Name to new value (a text) or removal (nullopt).
using EnvUpdate = std::map<std::string, std::optional<std::string>, std::less<>>;

// The text with `update` applied: every line of an updated name (repeats, export
// lines) becomes NAME=VALUE or is left out; other lines are copied unchanged; names not
// met that get a value are appended in name order. Lines are joined with "\n" and a
// non-empty result ends with one "\n". Fails, changing nothing, when a value holds a
// line break ("环境变量 {} 的值不能包含换行符。") or a name is empty or holds "=", "#",
// white space or a line break ("环境变量名「{}」无效。"), since either would add lines
// of their own to the file; when a name or value holds a NUL ("环境变量名不能包含空字符
// （NUL）。", "环境变量 {} 的值不能包含空字符（NUL）。"), which readers cut the text at;
// or when quote_env_value has no form for a value.
Result<std::string> merge_env_text(std::string_view text, const EnvUpdate& update);

// merge_env_text with one name set, or removed.
Result<std::string> set_env_value(std::string_view text, std::string_view name, std::string_view value);
Result<std::string> remove_env_value(std::string_view text, std::string_view name);

}  // namespace quillmoth::workbench
