/*
 * Reads `.env` text into names and values, picks a written form for a value that reads back
 * unchanged, and rewrites a text for a set of updates. Reading and merging share split_lines,
 * without_bom and parse_env_line, so a line is matched for an update by the same name that
 * read_env_map would report. Setting and removing one name both go through merge_env_text, which
 * checks and quotes every update before it builds a line, so a failure yields no partial text.
 */
#include "workbench/env_edit.h"

#include <fmt/format.h>

#include <vector>

#include "base/util/utf8.h"

namespace quillmoth::workbench {
namespace {

// The lines of a text without their line ends; nothing follows a final "\n".
std::vector<std::string_view> split_lines(std::string_view text) {
  // The lines are views into `text`, which must outlive them.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // Stopping at the end of the text means "A\n" gives one line and an empty text none, while
  // "A\n\nB" gives three.
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::size_t end = nl;
    // The test against `start` keeps an empty line from looking at a byte before it. A "\r" not
    // followed by "\n" stays in the line.
    if (end > start && text[end - 1] == '\r') --end;
    lines.push_back(text.substr(start, end - start));
    start = nl + 1;
  }
  return lines;
}

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// A byte-order mark that an editor put before the first line is no part of its name.
std::string_view without_bom(std::string_view text) {
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  return text;
}

bool valid_name(std::string_view name) {
  // "#" is refused only in front, where the line would read as a comment; "A#B" passes.
  if (name.empty() || name.starts_with('#')) return false;
  std::size_t pos = 0;
  while (pos < name.size()) {
    // decode_at moves `pos` past the character, which is what advances this loop; decoding lets
    // white space beyond ASCII be caught too.
    char32_t c = utf8::decode_at(name, pos);
    if (c == '=' || utf8::is_white_space(c)) return false;
  }
  return true;
}

}  // namespace

std::optional<EnvLine> parse_env_line(std::string_view line) {
  std::string_view t = utf8::trim_white_space(line);
  if (t.empty() || t.front() == '#') return std::nullopt;
  // The blank belongs to the prefix, so "exportJ=1" defines "exportJ". Trimming again allows more
  // blanks after it.
  if (t.starts_with("export ")) t = utf8::trim_white_space(t.substr(7));
  // Only the first "=" splits: "G=a=b" gives "G" the value "a=b".
  std::size_t eq = t.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view name = utf8::trim_white_space(t.substr(0, eq));
  if (name.empty()) return std::nullopt;
  std::string_view value = utf8::trim_white_space(t.substr(eq + 1));
  // The size test keeps a lone quote from serving as both ends; a value of just one quote stays as
  // it is.
  if (value.size() >= 2 && (value.front() == '\'' || value.front() == '"' || value.front() == '`') &&
      value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  return EnvLine{std::string(name), std::string(value)};
}

std::map<std::string, std::string, std::less<>> read_env_map(std::string_view text) {
  std::map<std::string, std::string, std::less<>> map;
  for (std::string_view line : split_lines(without_bom(text))) {
    // Assigning instead of inserting lets a later definition win.
    if (auto e = parse_env_line(line)) map[e->name] = std::move(e->value);
  }
  return map;
}

namespace {

// What JavaScript's String.prototype.trim takes off a value's ends: White_Space and the
// byte-order mark.
bool trimmed_by_readers(char32_t c) { return utf8::is_white_space(c) || c == 0xFEFF; }

bool is_quote(char c) { return c == '\'' || c == '"' || c == '`'; }

// Whether `value` reads back unchanged when written without quotes: nothing a reader
// trims at its ends, no "#" (a comment for dotenv), and not wrapped in one kind of quote.
bool reads_back_bare(std::string_view value) {
  // An empty value is turned away before front() and the first decode, which need a character.
  if (value.empty() || value.find('#') != std::string_view::npos) return false;
  std::size_t pos = 0;
  const char32_t first = utf8::decode_at(value, pos);
  // For a value of one character the loop below does not run, and the first is also the last.
  char32_t last = first;
  while (pos < value.size()) last = utf8::decode_at(value, pos);
  if (trimmed_by_readers(first) || trimmed_by_readers(last)) return false;
  return !(is_quote(value.front()) && value.back() == value.front());
}

// Looks at the whole value, while reads_back_bare looks only at the ends. The byte-order mark
// counts too, so a value starting with one gets quotes.
bool has_white_space(std::string_view value) {
  std::size_t pos = 0;
  while (pos < value.size())
    if (trimmed_by_readers(utf8::decode_at(value, pos))) return true;
  return false;
}

}  // namespace

std::optional<std::string> quote_env_value(std::string_view value) {
  const auto has = [&](char c) { return value.find(c) != std::string_view::npos; };
  if (value.empty()) return std::string();
  if (!has_white_space(value) && !has('#') && !has('\'') && !has('"') && !has('`')) return std::string(value);
  // dotenv gives back what stands between single quotes or backticks as it is, and
  // turns "\n" and "\r" between double quotes into line breaks.
  if (!has('\'')) return "'" + std::string(value) + "'";
  // A backslash rules this form out: for "it's \n" with a literal backslash, single quotes fail on
  // the apostrophe and double quotes here, so backticks are used.
  if (!has('"') && !has('\\')) return "\"" + std::string(value) + "\"";
  if (!has('`')) return "`" + std::string(value) + "`";
  // Reached when the value holds all three quote kinds, or an apostrophe and a backtick beside a
  // backslash. Inner white space does no harm bare; a'b"c`d is written as it is, but with a blank
  // in front it has no form.
  if (reads_back_bare(value)) return std::string(value);
  return std::nullopt;
}

Result<std::string> merge_env_text(std::string_view text, const EnvUpdate& update) {
  // The keys are views of the names in `update`, which outlives this map.
  std::map<std::string_view, std::string, std::less<>> written;
  for (const auto& [name, value] : update) {
    // Comes before valid_name, which does not look for NUL, so that the name gets its own message.
    if (name.find('\0') != std::string::npos) return fail("环境变量名不能包含空字符（NUL）。");
    if (!valid_name(name)) return fail(fmt::format("环境变量名「{}」无效。", name));
    // A removal has its name checked as well, but there is no value to quote.
    if (!value) continue;
    if (value->find_first_of("\r\n") != std::string::npos) {
      return fail(fmt::format("环境变量 {} 的值不能包含换行符。", name));
    }
    if (value->find('\0') != std::string::npos) return fail(fmt::format("环境变量 {} 的值不能包含空字符（NUL）。", name));
    auto quoted = quote_env_value(*value);
    if (!quoted) {
      return fail(fmt::format("环境变量 {} 的值同时含有 '、\" 和 ` 三种引号，且以空白、引号开头结尾或含有 #，"
                              "无法写入 .env 文件。", name));
    }
    written.emplace(name, std::move(*quoted));
  }
  std::vector<std::string> out;
  // Names of `update` seen in the text, removals included; the rest are appended below.
  std::map<std::string_view, bool, std::less<>> met;
  const std::string_view body = without_bom(text);
  for (std::string_view line : split_lines(body)) {
    auto parsed = parse_env_line(line);
    // Comments, blank lines and lines without a definition parse to nothing and take the copying
    // path below.
    auto it = parsed ? update.find(parsed->name) : update.end();
    if (it == update.end()) {
      out.emplace_back(line);
      continue;
    }
    met[it->first] = true;
    // Every repeat of a name gets the new line, so no older value can win by standing later. A
    // removed name adds nothing. at() finds its key because the first loop stored each name that
    // has a value.
    if (it->second) out.push_back(it->first + "=" + written.at(it->first));
  }
  for (const auto& [name, value] : update) {
    // A removal that met no line has nothing left to do.
    if (value && !met.contains(name)) out.push_back(name + "=" + written.at(name));
  }
  std::string joined;
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (k > 0) joined += '\n';
    // The lines came without their ends, so a text with "\r\n" comes out with "\n" throughout.
    joined += out[k];
  }
  // With nothing left, neither a line end nor the byte-order mark is added.
  if (joined.empty()) return joined;
  joined += '\n';
  // The mark stays where the user's editor put it.
  if (body.size() != text.size()) joined.insert(0, kByteOrderMark);
  return joined;
}

Result<std::string> set_env_value(std::string_view text, std::string_view name, std::string_view value) {
  return merge_env_text(text, EnvUpdate{{std::string(name), std::string(value)}});
}

Result<std::string> remove_env_value(std::string_view text, std::string_view name) {
  return merge_env_text(text, EnvUpdate{{std::string(name), std::nullopt}});
}

}  // namespace quillmoth::workbench
