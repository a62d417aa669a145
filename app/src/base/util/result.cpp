/*
 * Gives each error kind its word and builds an Error from a system error number or an error code.
 * Both from_errno forms put the context before the text, and codes that carry an errno are handed
 * to the number form.
 */
#include "base/util/result.h"

#include "base/util/errno_text.h"

namespace quillmoth {

std::string_view error_kind_word(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::other: return "other";
    case ErrorKind::not_found: return "not_found";
    case ErrorKind::refused: return "refused";
    case ErrorKind::damaged: return "damaged";
    case ErrorKind::busy: return "busy";
    case ErrorKind::io: return "io";
    case ErrorKind::no_space: return "no_space";
    case ErrorKind::unknown_command: return "unknown_command";
  }
  // Reached only by a value outside the enumerators, as each of them returns above.
  return "other";
}

Error Error::from_errno(int errno_value, std::string_view context, ErrnoWords words) {
  std::string text(context);
  switch (words) {
    case ErrnoWords::system: text += errno_text(errno_value); break;
    case ErrnoWords::numbered: text += os_error_text(errno_value); break;
    case ErrnoWords::chinese: text += errno_reason(errno_value); break;
  }
  return Error(std::move(text), errno_kind(errno_value));
}

Error Error::from_errno(const std::error_code& code, std::string_view context, ErrnoWords words) {
  // Only in these two categories is the value read as an errno; elsewhere the same number means
  // something else.
  if (code.category() == std::system_category() || code.category() == std::generic_category()) {
    return from_errno(code.value(), context, words);
  }
  std::string text(context);
  text += code.message();
  return Error(std::move(text), ErrorKind::io);
}

}  // namespace quillmoth
