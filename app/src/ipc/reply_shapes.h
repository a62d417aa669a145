// The shapes of the reply records the back end describes itself: each record's keys in
// the order its writer puts them, with each key's JSON form. The front end's contract
// file declares these records from here, so a view reads the keys a writer really sends.
#pragma once

#include <span>
#include <string_view>

namespace quillmoth {

struct ReplyField {
  std::string_view key;
  // The value's JSON form in the command table's reply notation: "text", "bool",
  // "number", a record name, a "[]" suffix for a list, alternatives joined by " | "
  // ("text | null" for a key that is always written but may be null).
  std::string_view form;
};

struct ReplyShape {
  std::string_view name;
  // One line saying what the record is; the contract file keeps it as a comment.
  std::string_view about;
  std::span<const ReplyField> fields;
};

// Every described record, each after the records it uses.
std::span<const ReplyShape> reply_shapes();

// The shape of one record name; none for any other text.
const ReplyShape* find_reply_shape(std::string_view name);

}  // namespace quillmoth
