// The shapes of the reply records the back end describes itself: each record's keys in
// the order its writer puts them, with each key's JSON form. The front end's contract
// file declares these records from here, so a view reads the keys a writer really sends.
#pragma once

#include <span>
#include <string_view>

namespace quillmoth {

struct ReplyField {
  // The key as written; a trailing "?" marks a key the writer leaves out when it has
  // nothing to say (it is never written as null unless the form says so).
  std::string_view key;
  // The value's JSON form in the command table's reply notation: "text", "bool",
  // "number", a record name, a quoted word ('top') for one exact text, a "[]" suffix for
  // a list, a "{}" suffix for an object of free text keys each with a value of that
  // form, alternatives joined by " | " ("text | null" for a key that is always written
  // but may be null).
  std::string_view form;
};

struct ReplyShape {
  std::string_view name;
  // One line saying what the record is; the contract file keeps it as a comment.
  std::string_view about;
  // The keys of a record; none for a named form.
  std::span<const ReplyField> fields;
  // A named form instead of a record ("'top' | 'left' | 'right'", "A | B"); empty for a
  // record.
  std::string_view form = {};
};

// Every described record, each after the records it uses.
std::span<const ReplyShape> reply_shapes();

// The shape of one record name; none for any other text.
const ReplyShape* find_reply_shape(std::string_view name);

// The described records of each part of the back end, gathered by reply_shapes().
namespace reply_shape_tables {
std::span<const ReplyShape> app_shapes();
std::span<const ReplyShape> account_shapes();
std::span<const ReplyShape> workbench_shapes();
}  // namespace reply_shape_tables

}  // namespace quillmoth
