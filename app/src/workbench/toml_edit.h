// A TOML document that is edited in place: every byte the edits do not touch stays as it
// was (comments, layout, quoting, order). toml++ checks the text and gives the values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "base/util/result.h"

namespace quillmoth::workbench {

struct TomlEntry;

// A value that an edit writes: a basic string, a boolean, an integer, an inline array of
// strings, or a table (written as a standard table; its own tables become sub-tables).
struct TomlItem {
  enum class Kind { string, boolean, integer, string_array, table };
  Kind kind = Kind::string;
  std::string string;
  bool boolean = false;
  std::int64_t integer = 0;
  std::vector<std::string> strings;
  std::vector<TomlEntry> members;  // table members, written in this order

  static TomlItem text(std::string value);
  static TomlItem flag(bool value);
  static TomlItem number(std::int64_t value);
  static TomlItem text_array(std::vector<std::string> values);
  static TomlItem table(std::vector<TomlEntry> members = {});
};

struct TomlEntry {
  std::string key;
  TomlItem item;
};

// How a table path is defined in the document.
enum class TomlTableKind {
  absent,          // nothing under that path
  standard,        // a [header] table, or one implied by the header of a sub-table
  inline_table,    // key = { ... }
  dotted,          // made by dotted keys (a.b = 1), no header of its own
  array_of_tables, // [[header]]
  not_a_table,     // a string, number, array, ...
};

// One statement that the scanner found. Spans are byte offsets into the text; a
// statement's span covers its whole lines, line end included.
struct TomlStatement {
  enum class Kind { key_value, table_header, array_header };
  Kind kind = Kind::key_value;
  std::size_t begin = 0, end = 0;
  std::vector<std::string> section;  // the table it stands in; a header's own path
  std::vector<std::string> key;      // dotted key parts; for a header, its path
  std::size_t value_begin = 0, value_end = 0;  // a key/value statement's value text

  // section + key: the full path that a key/value statement defines.
  std::vector<std::string> full_path() const;
};

class TomlDocument {
 public:
  // Parses `text` (UTF-8, LF or CRLF, an optional byte-order mark). Fails with the
  // parser's message and position: "<what> (line L, column C)". The empty text is the
  // empty document.
  static Result<TomlDocument> parse(std::string text);

  // The document's text: byte for byte the parsed one until an edit changes it.
  const std::string& text() const { return text_; }
  // The values, as toml++ reads the current text.
  const toml::table& values() const { return values_; }
  // The key/value statements and headers, in file order.
  const std::vector<TomlStatement>& statements() const { return statements_; }

  // How `path` is defined. The empty path is the root table (standard).
  TomlTableKind table_kind(std::span<const std::string> path) const;

  // The members of the table `path` that are tables, in file order, each with its kind
  // (standard, inline, dotted, array of tables), so a caller can take the standard ones
  // and refuse the rest. Empty when `path` is not a table.
  struct SubTable {
    std::string key;
    TomlTableKind kind;
  };
  std::vector<SubTable> sub_tables(std::span<const std::string> path) const;

  // Sets the root key `key` to `value` (not a table): the value is replaced in place
  // (the line's comment stays); a new key goes into the root section, after its last
  // key or, without one, before the first table header. Fails when the key is defined
  // as a table or through dotted keys.
  Status set_root_value(std::string_view key, const TomlItem& value);
  // Removes the root key `key`, all lines of its value; nothing when absent. Fails when
  // the key is a table with a header or is defined through dotted keys.
  Status remove_root_key(std::string_view key);

  // Removes the key/value lines that define `path` when no header does: a value, an
  // inline table, or a table made of dotted keys. Nothing when absent; fails for a
  // standard table or an array of tables (see remove_table).
  Status remove_key(std::span<const std::string> path);
  // Removes the standard table `path` with all its sub-tables, wherever their headers
  // stand. Nothing when absent; fails for any other kind (see table_kind). A parent that
  // only the headers of its sub-tables implied is gone with the last of them.
  Status remove_table(std::span<const std::string> path);
  // Adds an empty standard table `path` (its own header line at the end of the
  // document) when nothing is defined there; succeeds when it is already standard;
  // fails for any other kind.
  Status ensure_table(std::span<const std::string> path);
  // Writes `table` (kind table) as the standard table `path`, replacing a standard table
  // of that name whole (sub-tables included) where it stood, or adding it after the last
  // table of its parent (at the end when there is none). Fails when `path` or its parent
  // is defined otherwise than as a standard table or absent.
  Status put_table(std::span<const std::string> path, const TomlItem& table);

  // The line end that new lines get: "\r\n" when the document's first line ends so.
  std::string_view line_end() const { return crlf_ ? std::string_view("\r\n") : std::string_view("\n"); }

 private:
  TomlDocument() = default;
  // Replaces the text and re-reads it; on failure the document stays as it was and the
  // error is the parser's message.
  Status replace_text(std::string next);
  // The spans [begin, end) of every section whose header path starts with `path`.
  std::vector<std::pair<std::size_t, std::size_t>> tree_spans(std::span<const std::string> path) const;
  // End of the last statement of the section that starts at header index `h`.
  std::size_t section_content_end(std::size_t statement_index) const;

  std::string text_;
  toml::table values_;
  std::vector<TomlStatement> statements_;
  bool crlf_ = false;
  std::size_t body_start_ = 0;  // after a byte-order mark
};

// A key as it is written: bare when it is non-empty and only [A-Za-z0-9_-], otherwise a
// basic string ("a.b" becomes "\"a.b\"").
std::string toml_key(std::string_view key);
// A header path: the keys joined by "." (each through toml_key).
std::string toml_path(std::span<const std::string> path);
// A TOML basic string with its quotes: quotation mark, backslash and control characters
// escaped (\b \t \n \f \r, others \uXXXX).
std::string toml_basic_string(std::string_view text);

// The keys of `table` in the order they stand in the file (toml++ keeps them sorted).
std::vector<std::string> toml_keys_in_file_order(const toml::table& table);

}  // namespace quillmoth::workbench
