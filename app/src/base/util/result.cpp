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
  return "other";
}

Error Error::from_errno(int errno_value, std::string_view context) {
  std::string text(context);
  text += errno_text(errno_value);
  return Error(std::move(text), errno_kind(errno_value));
}

}  // namespace quillmoth
