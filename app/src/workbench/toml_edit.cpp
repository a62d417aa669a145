/*
 * Edits TOML text in place so that comments, spacing and order outside the edited spans survive.
 * Each text is held in two forms: the toml++ values, which tell what a path is, and a list of
 * statements with byte offsets, which tell where it stands. An edit first asks table_kind whether
 * the path may be changed, then splices a copy of the text and hands it to replace_text. That
 * function parses and scans the copy again and takes it over only when both succeed, so a failed
 * edit leaves the document as it was. Offsets fit only the current text, which is why edits of
 * several spans work from the back.
 */
#include "workbench/toml_edit.h"

#include <fmt/format.h>

#include <algorithm>
#include <sstream>

#include "base/util/utf8.h"

namespace quillmoth::workbench {
namespace {

using Path = std::vector<std::string>;

// A path counts as a prefix of itself, so a search for a table's tree also finds the table's own
// header.
bool starts_with(std::span<const std::string> path, std::span<const std::string> prefix) {
  return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

bool is_bare_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// A lossless walk over a valid TOML text that finds the statements and their spans.
// toml++ has already accepted the text, so the scanner only has to find boundaries; it
// still fails cleanly on anything it does not expect.
class Scanner {
 public:
  Scanner(std::string_view s, std::size_t start) : s_(s), i_(start) {}

  // Yields one statement per header or key, in file order. `begin` is the line start, indentation
  // included, and `end` lies past the line break, so erasing that range removes whole lines. For "
  // a = 1 # x\n" the statement spans 0 to 12 and its value 6 to 7. Blank and comment-only lines
  // belong to no statement, so edits of statements leave them alone.
  Result<std::vector<TomlStatement>> run() {
    std::vector<TomlStatement> out;
    Path section;
    while (i_ < s_.size()) {
      std::size_t line_start = i_;
      skip_blanks();
      if (at_line_end() || peek() == '#') {
        skip_comment();
        if (!skip_line_end()) return unexpected();
        continue;
      }
      TomlStatement st;
      st.begin = line_start;
      if (peek() == '[') {
        bool array = peek(1) == '[';
        i_ += array ? 2 : 1;
        skip_blanks();
        auto key = scan_key();
        if (!key) return fail(key.error());
        skip_blanks();
        if (peek() != ']' || (array && peek(1) != ']')) return unexpected();
        i_ += array ? 2 : 1;
        st.kind = array ? TomlStatement::Kind::array_header : TomlStatement::Kind::table_header;
        st.key = *key;
        st.section = *key;
        // Later keys belong to this header until the next one; keys before the first header keep
        // an empty section.
        section = *key;
      } else {
        auto key = scan_key();
        if (!key) return fail(key.error());
        skip_blanks();
        if (peek() != '=') return unexpected();
        ++i_;
        skip_blanks();
        st.value_begin = i_;
        if (auto v = scan_value(); !v) return fail(v.error());
        st.value_end = i_;
        st.kind = TomlStatement::Kind::key_value;
        st.key = *key;
        st.section = section;
      }
      skip_blanks();
      skip_comment();
      if (!skip_line_end()) return unexpected();
      st.end = i_;
      out.push_back(std::move(st));
    }
    return out;
  }

 private:
  // Past the end this gives '\0', which matches no TOML token, so lookahead needs no bounds check
  // of its own.
  char peek(std::size_t ahead = 0) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0'; }
  bool at_end() const { return i_ >= s_.size(); }
  bool at_line_end() const { return at_end() || peek() == '\n' || (peek() == '\r' && peek(1) == '\n'); }
  void skip_blanks() {
    while (peek() == ' ' || peek() == '\t') ++i_;
  }
  void skip_comment() {
    if (peek() != '#') return;
    while (!at_end() && peek() != '\n') ++i_;
    // A comment's own CR belongs to the CRLF line end.
    if (i_ > 0 && s_[i_ - 1] == '\r' && peek() == '\n') --i_;
  }
  // Consumes one line end; true at the end of the text too.
  bool skip_line_end() {
    if (at_end()) return true;
    if (peek() == '\n') {
      ++i_;
      return true;
    }
    // A CR counts as a line end only together with the LF after it; a lone CR makes the caller
    // fail.
    if (peek() == '\r' && peek(1) == '\n') {
      i_ += 2;
      return true;
    }
    return false;
  }
  // Blanks, line ends and comments between the elements of an array.
  void skip_space_in_array() {
    for (;;) {
      skip_blanks();
      if (peek() == '#') skip_comment();
      // at_line_end() is also true at the end of the text, where skip_line_end() consumes nothing;
      // without the at_end() test this loop would never finish.
      if (!at_end() && at_line_end()) {
        skip_line_end();
        continue;
      }
      return;
    }
  }
  std::unexpected<Error> unexpected() const {
    return fail(fmt::format("unexpected TOML text at byte {}", i_));
  }

  // Splits a dotted key into decoded parts: a."b.c" gives "a" and "b.c", since a dot inside quotes
  // does not separate. Decoding makes "a" and a bare a compare equal, as path lookups need. Blanks
  // after the key are consumed too, so the caller stands on '=' or ']'.
  Result<Path> scan_key() {
    Path parts;
    for (;;) {
      skip_blanks();
      std::string part;
      if (peek() == '"') {
        auto r = scan_basic(false);
        if (!r) return fail(r.error());
        part = std::move(*r);
      } else if (peek() == '\'') {
        std::size_t close = s_.find('\'', i_ + 1);
        if (close == std::string_view::npos) return unexpected();
        part = std::string(s_.substr(i_ + 1, close - i_ - 1));
        i_ = close + 1;
      } else {
        std::size_t b = i_;
        while (is_bare_char(peek())) ++i_;
        if (b == i_) return unexpected();
        part = std::string(s_.substr(b, i_ - b));
      }
      parts.push_back(std::move(part));
      skip_blanks();
      if (peek() != '.') return parts;
      ++i_;
    }
  }

  // A basic string at i_ ("..." or, when `multi`, """..."""), decoded when asked for.
  Result<std::string> scan_basic(bool multi) {
    i_ += multi ? 3 : 1;
    std::string out;
    for (;;) {
      if (at_end()) return unexpected();
      char c = peek();
      if (c == '\\') {
        char e = peek(1);
        switch (e) {
          case 'b': out += '\b'; i_ += 2; break;
          case 't': out += '\t'; i_ += 2; break;
          case 'n': out += '\n'; i_ += 2; break;
          case 'f': out += '\f'; i_ += 2; break;
          case 'r': out += '\r'; i_ += 2; break;
          case 'e': out += '\x1b'; i_ += 2; break;
          case '"': out += '"'; i_ += 2; break;
          case '\\': out += '\\'; i_ += 2; break;
          case 'u':
          case 'U': {
            std::size_t digits = e == 'u' ? 4 : 8;
            // All the digits must lie inside the text, because the loop below indexes s_ directly
            // instead of going through peek().
            if (i_ + 2 + digits > s_.size()) return unexpected();
            char32_t cp = 0;
            for (std::size_t k = 0; k < digits; ++k) {
              char h = s_[i_ + 2 + k];
              int d = (h >= '0' && h <= '9') ? h - '0' : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                                                       : (h >= 'A' && h <= 'F') ? h - 'A' + 10 : -1;
              if (d < 0) return unexpected();
              cp = cp * 16 + static_cast<char32_t>(d);
            }
            utf8::append(out, cp);
            i_ += 2 + digits;
            break;
          }
          default:
            // A line-ending backslash of a multi-line string: the value needs no decoding.
            i_ += 2;
            break;
        }
        continue;
      }
      if (c == '"') {
        if (!multi) {
          ++i_;
          return out;
        }
        // In a multi-line string a quote without two more behind it is content and falls through
        // to be copied. A run of four, as in """a"""", is one content quote plus the closing
        // three, so the whole run is skipped at once.
        if (peek(1) == '"' && peek(2) == '"') {
          // Up to two quotes may stand right before the closing three.
          std::size_t q = 0;
          while (peek(q) == '"' && q < 5) ++q;
          i_ += q;
          return out;
        }
      }
      if (!multi && (c == '\n' || c == '\r')) return unexpected();
      out += c;
      ++i_;
    }
  }

  // Literal strings have no escapes, so the next quote, or the next run of three, is the end. In
  // the multi-line form the run may hold up to five quotes, the first two being content.
  Status scan_literal(bool multi) {
    if (!multi) {
      std::size_t close = s_.find('\'', i_ + 1);
      if (close == std::string_view::npos) return unexpected();
      i_ = close + 1;
      return {};
    }
    std::size_t close = s_.find("'''", i_ + 3);
    if (close == std::string_view::npos) return unexpected();
    i_ = close;
    std::size_t q = 0;
    while (peek(q) == '\'' && q < 5) ++q;
    i_ += q;
    return {};
  }

  // Moves i_ just past one value and recurses for arrays and inline tables. Decoded text is
  // dropped: the values come from toml++, and only the end offset matters here. Two quotes without
  // a third are an empty string, not the opening of a multi-line one.
  Status scan_value() {
    char c = peek();
    if (c == '"') {
      bool multi = peek(1) == '"' && peek(2) == '"';
      auto r = scan_basic(multi);
      if (!r) return fail(r.error());
      return {};
    }
    if (c == '\'') return scan_literal(peek(1) == '\'' && peek(2) == '\'');
    if (c == '[') {
      ++i_;
      for (;;) {
        skip_space_in_array();
        if (at_end()) return unexpected();
        if (peek() == ']') {
          ++i_;
          return {};
        }
        if (auto v = scan_value(); !v) return v;
        skip_space_in_array();
        // After a comma the loop goes round again and may meet the closing bracket at once, so a
        // trailing comma is accepted.
        if (peek() == ',') ++i_;
        else if (peek() != ']') return unexpected();
      }
    }
    if (c == '{') {
      ++i_;
      for (;;) {
        skip_space_in_array();
        if (at_end()) return unexpected();
        if (peek() == '}') {
          ++i_;
          return {};
        }
        auto key = scan_key();
        if (!key) return fail(key.error());
        skip_blanks();
        if (peek() != '=') return unexpected();
        ++i_;
        skip_blanks();
        if (auto v = scan_value(); !v) return v;
        skip_space_in_array();
        if (peek() == ',') ++i_;
        else if (peek() != '}') return unexpected();
      }
    }
    // Numbers, booleans, dates and times (a date and time may hold one blank).
    std::size_t b = i_;
    while (!at_end() && std::string_view(",]}#\n\r").find(peek()) == std::string_view::npos) ++i_;
    while (i_ > b && (s_[i_ - 1] == ' ' || s_[i_ - 1] == '\t')) --i_;
    // Trailing blanks were given back above, so the value's end touches its last character and a
    // replacement keeps the gap before a comment. An empty span means that no value was there.
    if (i_ == b) return unexpected();
    return {};
  }

  std::string_view s_;
  std::size_t i_;
};

std::string parser_message(const toml::parse_error& e) {
  return fmt::format("{} (line {}, column {})", e.description(), e.source().begin.line, e.source().begin.column);
}

// Turns the toml++ exception into a failed Result, so callers deal with one kind of error.
Result<toml::table> parse_values(const std::string& text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    return fail(parser_message(e));
  }
}

// Gives the text that stands after "key = ". Tables do not belong here: render_table writes them
// as sections and set_root_value refuses them.
std::string render_scalar(const TomlItem& item) {
  switch (item.kind) {
    case TomlItem::Kind::string: return toml_basic_string(item.string);
    case TomlItem::Kind::boolean: return item.boolean ? "true" : "false";
    case TomlItem::Kind::integer: return std::to_string(item.integer);
    case TomlItem::Kind::string_array: {
      std::string out = "[";
      for (std::size_t k = 0; k < item.strings.size(); ++k) {
        if (k > 0) out += ", ";
        out += toml_basic_string(item.strings[k]);
      }
      return out + "]";
    }
    case TomlItem::Kind::table: break;
  }
  return "{}";
}

// The header, the scalar members in order, then each table member as a sub-table.
void render_table(std::string& out, Path& path, const TomlItem& table, std::string_view eol, bool first) {
  if (!first) out += eol;
  out += "[" + toml_path(path) + "]";
  out += eol;
  for (const TomlEntry& m : table.members) {
    if (m.item.kind == TomlItem::Kind::table) continue;
    out += toml_key(m.key) + " = " + render_scalar(m.item);
    out += eol;
  }
  // Sub-tables must come after all scalar members, since a key written below a sub-table's header
  // would belong to that sub-table. `path` is shared by the whole recursion, so each push needs
  // its pop.
  for (const TomlEntry& m : table.members) {
    if (m.item.kind != TomlItem::Kind::table) continue;
    path.push_back(m.key);
    render_table(out, path, m.item, eol, false);
    path.pop_back();
  }
}

bool is_blank_line(std::string_view text, std::size_t begin, std::size_t end) {
  for (std::size_t k = begin; k < end; ++k) {
    char c = text[k];
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  }
  return true;
}

// Start of the line before offset `at` (which starts a line), or npos at the top.
std::size_t previous_line_start(std::string_view text, std::size_t at, std::size_t top) {
  // `top` is the first byte after a byte order mark, so the walk never steps into the mark. In
  // "a\nb\n" with `at` 4 the result is 2, and from 2 it is 0.
  if (at <= top) return std::string_view::npos;
  std::size_t k = at - 1;  // the '\n' of the previous line
  while (k > top && text[k - 1] != '\n') --k;
  return k;
}

// Returns the offset after the line's '\n', or the text size when the last line has none.
std::size_t line_end_after(std::string_view text, std::size_t at) {
  std::size_t nl = text.find('\n', at);
  return nl == std::string_view::npos ? text.size() : nl + 1;
}

}  // namespace

TomlItem TomlItem::text(std::string value) {
  TomlItem i;
  i.kind = Kind::string;
  i.string = std::move(value);
  return i;
}
TomlItem TomlItem::flag(bool value) {
  TomlItem i;
  i.kind = Kind::boolean;
  i.boolean = value;
  return i;
}
TomlItem TomlItem::number(std::int64_t value) {
  TomlItem i;
  i.kind = Kind::integer;
  i.integer = value;
  return i;
}
TomlItem TomlItem::text_array(std::vector<std::string> values) {
  TomlItem i;
  i.kind = Kind::string_array;
  i.strings = std::move(values);
  return i;
}
TomlItem TomlItem::table(std::vector<TomlEntry> members) {
  TomlItem i;
  i.kind = Kind::table;
  i.members = std::move(members);
  return i;
}

// A header's key is already the full path, while a key needs its section in front: c.d below [a.b]
// gives a.b.c.d. Sections carry no index, so the same key in two [[a]] elements has the same path.
std::vector<std::string> TomlStatement::full_path() const {
  if (kind != Kind::key_value) return key;
  std::vector<std::string> p = section;
  p.insert(p.end(), key.begin(), key.end());
  return p;
}

Result<TomlDocument> TomlDocument::parse(std::string text) {
  TomlDocument doc;
  if (auto st = doc.replace_text(std::move(text)); !st) return fail(st.error());
  return doc;
}

// The only place that sets the text, the values and the statements, which must always describe the
// same text. Everything that can fail runs on `next` before the first member is assigned. The
// statements hold offsets and their own strings, so moving the text afterwards does not invalidate
// them.
Status TomlDocument::replace_text(std::string next) {
  auto values = parse_values(next);
  if (!values) return fail(values.error());
  std::size_t start = next.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  auto statements = Scanner(next, start).run();
  if (!statements) return fail(statements.error());
  text_ = std::move(next);
  values_ = std::move(*values);
  statements_ = std::move(*statements);
  body_start_ = start;
  std::size_t nl = text_.find('\n');
  // The first line break alone decides, even when the text mixes both kinds.
  crlf_ = nl != std::string::npos && nl > 0 && text_[nl - 1] == '\r';
  return {};
}

// Follows the path through the parsed values, then consults the statements for what the values do
// not tell: how the table was written. The empty path is the root and counts as standard. So does
// a table that exists only because of a deeper header, such as a when the text has just [a.b].
TomlTableKind TomlDocument::table_kind(std::span<const std::string> path) const {
  if (path.empty()) return TomlTableKind::standard;
  const toml::node* node = &values_;
  for (const std::string& part : path) {
    const toml::table* t = node->as_table();
    if (t == nullptr) {
      // Inside an array of tables or a value: not a table this editor can address.
      return node->is_array_of_tables() ? TomlTableKind::array_of_tables : TomlTableKind::not_a_table;
    }
    node = t->get(part);
    if (node == nullptr) return TomlTableKind::absent;
  }
  if (node->is_array_of_tables()) {
    // An array of inline tables, a = [{x = 1}], holds the same values as [[a]] sections. Only a
    // matching [[...]] header makes it an array of tables; otherwise it is an ordinary value.
    for (const TomlStatement& st : statements_) {
      if (st.kind == TomlStatement::Kind::array_header && std::ranges::equal(st.key, path)) {
        return TomlTableKind::array_of_tables;
      }
    }
    return TomlTableKind::not_a_table;
  }
  const toml::table* t = node->as_table();
  if (t == nullptr) return TomlTableKind::not_a_table;
  if (t->is_inline()) return TomlTableKind::inline_table;
  // A table that a dotted key of a shallower section defines has no header of its own.
  for (const TomlStatement& st : statements_) {
    if (st.kind != TomlStatement::Kind::key_value || st.key.size() < 2) continue;
    // With a.b = 1 at the root, path a is dotted: the section is shorter than the path and the
    // full key longer. With b.c = 1 below [a], path a stays standard because the section is a
    // itself, but a.b is dotted.
    if (st.section.size() < path.size() && starts_with(st.full_path(), path) &&
        st.full_path().size() > path.size()) {
      return TomlTableKind::dotted;
    }
  }
  return TomlTableKind::standard;
}

std::vector<TomlDocument::SubTable> TomlDocument::sub_tables(std::span<const std::string> path) const {
  std::vector<SubTable> out;
  const toml::node* node = &values_;
  for (const std::string& part : path) {
    node = node->is_table() ? node->as_table()->get(part) : nullptr;
    if (node == nullptr) return out;
  }
  const toml::table* table = node->as_table();
  if (table == nullptr) return out;
  Path child(path.begin(), path.end());
  // One spare slot at the end takes each member name in turn.
  child.emplace_back();
  for (std::string& key : toml_keys_in_file_order(*table)) {
    const toml::node* member = table->get(key);
    if (!member->is_table() && !member->is_array_of_tables()) continue;
    child.back() = key;
    // The braces evaluate left to right, so `key` is already moved from when table_kind runs;
    // `child` holds its own copy of the name.
    out.push_back(SubTable{std::move(key), table_kind(child)});
  }
  return out;
}

// `h` must be the index of a header. The end is that of the section's last key, or of the header
// itself when it has none, so comments and blank lines before the next header stay outside the
// span.
std::size_t TomlDocument::section_content_end(std::size_t h) const {
  std::size_t end = statements_[h].end;
  for (std::size_t k = h + 1; k < statements_.size(); ++k) {
    if (statements_[k].kind != TomlStatement::Kind::key_value) break;
    end = statements_[k].end;
  }
  return end;
}

// One span per header at or below `path`, in file order. The sections of one tree need not be
// neighbours, so foreign sections between them are left out.
std::vector<std::pair<std::size_t, std::size_t>> TomlDocument::tree_spans(std::span<const std::string> path) const {
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  for (std::size_t h = 0; h < statements_.size(); ++h) {
    const TomlStatement& st = statements_[h];
    if (st.kind == TomlStatement::Kind::key_value || !starts_with(st.key, path)) continue;
    spans.emplace_back(st.begin, section_content_end(h));
  }
  return spans;
}

// Writes a single root value. An existing key keeps its line and only the value bytes change: a =
// 1 # x set to 2 becomes a = 2 # x. An inline table may be replaced too, as it is a value on a
// key's line, but tables with headers or dotted keys are refused.
Status TomlDocument::set_root_value(std::string_view key, const TomlItem& value) {
  if (value.kind == TomlItem::Kind::table) return fail("a table is written with put_table");
  Path path{std::string(key)};
  TomlTableKind kind = table_kind(path);
  if (kind != TomlTableKind::absent && kind != TomlTableKind::not_a_table && kind != TomlTableKind::inline_table) {
    return fail(fmt::format("TOML 中的 {} 是表，不能改为单个值。", toml_key(key)));
  }
  std::string rendered = render_scalar(value);
  for (const TomlStatement& st : statements_) {
    if (st.kind == TomlStatement::Kind::key_value && st.section.empty() && st.key == path) {
      std::string next = text_;
      next.replace(st.value_begin, st.value_end - st.value_begin, rendered);
      return replace_text(std::move(next));
    }
    // Root keys can stand only before the first header, so the search ends there.
    if (st.kind != TomlStatement::Kind::key_value) break;
  }
  std::string line = toml_key(key) + " = " + rendered;
  line += line_end();
  // After the last root key; without one, before the comments that lead the first header.
  std::size_t at = body_start_;
  bool have_root_key = false, have_header = false;
  for (const TomlStatement& st : statements_) {
    if (st.kind != TomlStatement::Kind::key_value) {
      have_header = true;
      if (!have_root_key) {
        at = st.begin;
        // Climbs over the comment lines directly above the header, so they stay attached to it. A
        // blank line stops the climb: with "# file", a blank line, "# about b" and [b], the new
        // key goes right before "# about b".
        for (std::size_t p = previous_line_start(text_, at, body_start_); p != std::string::npos;
             p = previous_line_start(text_, at, body_start_)) {
          std::size_t e = at;
          std::size_t first = text_.find_first_not_of(" \t", p);
          if (first >= e || text_[first] != '#') break;
          at = p;
        }
      }
      break;
    }
    have_root_key = true;
    at = st.end;
  }
  std::string next = text_;
  // A document of only comments or blank lines gets the key at its end, below them.
  if (!have_header && !have_root_key) at = next.size();
  if (at == next.size() && at > body_start_ && next.back() != '\n') {
    next += line_end();
    at = next.size();
  }
  // A blank line between new root keys and a header that follows right away.
  if (!have_root_key && have_header) line += line_end();
  next.insert(at, line);
  return replace_text(std::move(next));
}

// Removes the key's whole line or lines, with a comment on the same line, but leaves comment lines
// above it. An absent key is a success without any change.
Status TomlDocument::remove_root_key(std::string_view key) {
  Path path{std::string(key)};
  TomlTableKind kind = table_kind(path);
  if (kind == TomlTableKind::standard || kind == TomlTableKind::dotted || kind == TomlTableKind::array_of_tables) {
    return fail(fmt::format("TOML 中的 {} 是表，不能作为单个值移除。", toml_key(key)));
  }
  for (const TomlStatement& st : statements_) {
    if (st.kind != TomlStatement::Kind::key_value) break;
    if (st.key == path) {
      std::string next = text_;
      next.erase(st.begin, st.end - st.begin);
      return replace_text(std::move(next));
    }
  }
  return {};
}

// Handles what is written as keys: plain values, inline tables and dotted tables. A dotted table
// can be spread over several statements, so each one below the path goes: for a, both a.b = 1 and
// a.c = 2.
Status TomlDocument::remove_key(std::span<const std::string> path) {
  const TomlTableKind kind = table_kind(path);
  if (kind == TomlTableKind::absent) return {};
  if (path.empty() || kind == TomlTableKind::standard || kind == TomlTableKind::array_of_tables) {
    return fail(fmt::format("TOML 中的 {} 由表头定义，不能作为键移除。", toml_path(path)));
  }
  std::string next = text_;
  // From the back, so the offsets of the statements still to be erased stay valid.
  for (auto it = statements_.rbegin(); it != statements_.rend(); ++it) {
    if (it->kind == TomlStatement::Kind::key_value && starts_with(it->full_path(), path)) {
      next.erase(it->begin, it->end - it->begin);
    }
  }
  return replace_text(std::move(next));
}

// Removes the table with all its sub-tables. In "[a]\nx = 1\n\n[b]\n" the span of a is 0 to 10; it
// stands at the top, so the blank line goes as well and "[b]\n" remains.
Status TomlDocument::remove_table(std::span<const std::string> path) {
  TomlTableKind kind = table_kind(path);
  if (kind == TomlTableKind::absent) return {};
  if (kind != TomlTableKind::standard || path.empty()) {
    return fail(fmt::format("TOML 中的 {} 不是标准表。", toml_path(path)));
  }
  auto spans = tree_spans(path);
  std::string next = text_;
  for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
    auto [b, e] = *it;
    // Blank lines after the removed table go with it when a blank line or the top of the
    // document stands before it, so removals do not pile up empty lines.
    std::size_t prev = previous_line_start(next, b, body_start_);
    bool blank_before = prev == std::string::npos || is_blank_line(next, prev, b);
    if (blank_before) {
      while (e < next.size()) {
        std::size_t le = line_end_after(next, e);
        if (!is_blank_line(next, e, le)) break;
        e = le;
      }
    }
    next.erase(b, e - b);
  }
  return replace_text(std::move(next));
}

// Appends an empty header at the end of the text, set off by a blank line unless the document is
// empty. A table that only a deeper header implies already counts as present, so it gets no header
// of its own.
Status TomlDocument::ensure_table(std::span<const std::string> path) {
  TomlTableKind kind = table_kind(path);
  if (kind == TomlTableKind::standard) return {};
  if (kind != TomlTableKind::absent) return fail(fmt::format("TOML 中的 {} 不是标准表。", toml_path(path)));
  std::string next = text_;
  if (next.size() > body_start_ && next.back() != '\n') next += line_end();
  if (next.size() > body_start_) next += line_end();
  next += "[" + toml_path(path) + "]";
  next += line_end();
  return replace_text(std::move(next));
}

// Replaces the table and all its sub-tables, so members missing from `table` are lost. The new
// block goes where the first old section began; a new table goes behind the last section of its
// parent's tree, or to the end of the text if the parent has none.
Status TomlDocument::put_table(std::span<const std::string> path, const TomlItem& table) {
  if (table.kind != TomlItem::Kind::table || path.empty()) return fail("put_table takes a table and a path");
  std::span<const std::string> parent = path.first(path.size() - 1);
  TomlTableKind parent_kind = table_kind(parent);
  // The parent may be absent, since TOML accepts [a.b] without [a].
  if (parent_kind != TomlTableKind::standard && parent_kind != TomlTableKind::absent) {
    return fail(fmt::format("TOML 中的 {} 不是标准表。", toml_path(parent)));
  }
  TomlTableKind kind = table_kind(path);
  if (kind != TomlTableKind::standard && kind != TomlTableKind::absent) {
    return fail(fmt::format("TOML 中的 {} 不是标准表。", toml_path(path)));
  }
  std::string next = text_;
  std::size_t at = std::string::npos;
  if (kind == TomlTableKind::standard) {
    auto spans = tree_spans(path);
    if (!spans.empty()) {
      at = spans.front().first;
      // Erasing from the back leaves `at`, the start of the first span, untouched.
      for (auto it = spans.rbegin(); it != spans.rend(); ++it) next.erase(it->first, it->second - it->first);
    }
  }
  if (at == std::string::npos && !parent.empty()) {
    auto spans = tree_spans(parent);
    for (auto& s : spans) at = at == std::string::npos ? s.second : std::max(at, s.second);
  }
  if (at == std::string::npos) at = next.size();
  if (at == next.size() && at > body_start_ && next.back() != '\n') {
    next += line_end();
    at = next.size();
  }
  Path p(path.begin(), path.end());
  std::string block;
  // A blank line before the new table unless it starts the document or follows one.
  std::size_t prev = previous_line_start(next, at, body_start_);
  if (prev != std::string::npos && !is_blank_line(next, prev, at)) block += line_end();
  render_table(block, p, table, line_end(), true);
  // Keeps one blank line before whatever follows. A new a.b in "[a]\nx = 1\n[c]\n" goes in at
  // offset 10, with a blank line on both sides.
  if (at < next.size() && !is_blank_line(next, at, line_end_after(next, at))) block += line_end();
  next.insert(at, block);
  return replace_text(std::move(next));
}

// An empty key or one with a character outside the bare set, non-ASCII letters included, must be
// quoted.
std::string toml_key(std::string_view key) {
  if (!key.empty() && std::ranges::all_of(key, is_bare_char)) return std::string(key);
  return toml_basic_string(key);
}

std::string toml_path(std::span<const std::string> path) {
  std::string out;
  for (std::size_t k = 0; k < path.size(); ++k) {
    if (k > 0) out += '.';
    out += toml_key(path[k]);
  }
  return out;
}

std::string toml_basic_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (u < 0x20 || u == 0x7F) out += fmt::format("\\u{:04X}", u);
        else out += c;
    }
  }
  return out + "\"";
}

// toml++ iterates a table in key order, so the order of the text is restored from each key's
// source position: b = 1 above a = 2 gives b, then a.
std::vector<std::string> toml_keys_in_file_order(const toml::table& table) {
  std::vector<std::pair<toml::source_position, std::string>> keys;
  for (const auto& [k, v] : table) keys.emplace_back(k.source().begin, std::string(k.str()));
  std::ranges::stable_sort(keys, [](const auto& a, const auto& b) {
    return a.first.line != b.first.line ? a.first.line < b.first.line : a.first.column < b.first.column;
  });
  std::vector<std::string> out;
  out.reserve(keys.size());
  for (auto& [pos, k] : keys) out.push_back(std::move(k));
  return out;
}

}  // namespace quillmoth::workbench
