// Errors as values: an operation gives its result or an error. The error is the text shown
// to the user (or the library's own message) and a kind that callers decide on, set where
// the fault is first seen; a caller never classifies an error by its words.
#pragma once

#include <expected>
#include <iterator>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/core.h>

namespace quillmoth {

enum class ErrorKind {
  other,      // nothing a caller tells apart
  not_found,  // the file, row or thing asked for is not there
  refused,    // not allowed: permissions, a read-only file, a rule of the data
  damaged,    // what was read is not what it should be: a damaged database or file
  busy,       // another holder has it (a lock): a passing state worth a retry
  io,         // the system failed a read or write
  no_space,   // the disk or quota is full: a passing state worth a retry
  unknown_command,  // a page asked for a command this build does not have
};

// Every kind, in the order above: the page's contract lists their words from it.
inline constexpr ErrorKind kErrorKinds[] = {ErrorKind::other, ErrorKind::not_found, ErrorKind::refused,
                                            ErrorKind::damaged, ErrorKind::busy,    ErrorKind::io,
                                            ErrorKind::no_space, ErrorKind::unknown_command};
static_assert(std::size(kErrorKinds) == static_cast<std::size_t>(ErrorKind::unknown_command) + 1);

// The word of a kind as the page receives it: "other", "not_found", "refused", "damaged",
// "busy", "io", "no_space", "unknown_command".
std::string_view error_kind_word(ErrorKind kind);

// The words a failure of the system is told in: the C library's text ("No such file or
// directory"), the same with its number ("No such file or directory (os error 2)", the
// form the usage, prompt and configuration readers report), or the reason in the
// application's language ("文件或目录不存在").
enum class ErrnoWords { system, numbered, chinese };

// A failure's kind and its text. It is built from a text only on purpose (explicitly,
// through fail(), or from a literal), and it never becomes a string by itself: a longer
// text goes through with_context() or fail(cause, …), which keep the kind; a caller
// decides by kind(), never by the words; text() gives the words where a plain text is
// wanted (a log line, a reply, a field of another record).
class Error {
 public:
  Error() = default;
  explicit Error(std::string text, ErrorKind kind = ErrorKind::other) : text_(std::move(text)), kind_(kind) {}
  // A literal is no built string, so it may stand for an error (as in `ok ? "" : r.error()`).
  Error(const char* text, ErrorKind kind = ErrorKind::other) : text_(text), kind_(kind) {}

  // The failure the system gave as error number `errno_value`, read where it is seen: its
  // text in `words` after `context`, and the kind of the number (a missing file, a refused
  // access, a full disk, a busy resource, else io). Every failure of the system becomes an
  // Error here, so that its kind is never lost to a text written by hand.
  static Error from_errno(int errno_value, std::string_view context = {}, ErrnoWords words = ErrnoWords::system);
  // The same for an error code of the system or generic category (a file system call's);
  // a code of any other category gives its own message, of kind io.
  static Error from_errno(const std::error_code& code, std::string_view context = {},
                          ErrnoWords words = ErrnoWords::system);

  ErrorKind kind() const { return kind_; }
  const std::string& text() const { return text_; }

  bool empty() const { return text_.empty(); }

  // The same kind with `prefix` written before the text, as in "cannot open x: " + text.
  Error with_context(std::string_view prefix) const {
    std::string longer(prefix);
    longer += text_;
    return Error(std::move(longer), kind_);
  }

  friend bool operator==(const Error& e, std::string_view text) { return e.text_ == text; }
  friend bool operator==(const Error& e, const char* text) { return e.text_ == text; }
  friend bool operator==(const Error& a, const Error& b) { return a.text_ == b.text_ && a.kind_ == b.kind_; }
  friend std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.text_; }
  // For test failure messages: the text, not its characters one by one.
  friend void PrintTo(const Error& e, std::ostream* os) { *os << e.text_; }

 private:
  std::string text_;
  ErrorKind kind_ = ErrorKind::other;
};

template <class T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

// A text alone is of kind `other`; an Error passed on keeps its kind.
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }
inline std::unexpected<Error> fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }
inline std::unexpected<Error> fail(const char* text) { return std::unexpected<Error>(Error(text)); }

inline std::unexpected<Error> fail(ErrorKind kind, std::string message) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}

// The same kind with a longer text, for a caller that adds where the fault happened.
inline std::unexpected<Error> fail(const Error& cause, std::string message) {
  return std::unexpected<Error>(Error(std::move(message), cause.kind()));
}

}  // namespace quillmoth

// Formats as its text, for log lines and messages built with fmt.
template <>
struct fmt::formatter<quillmoth::Error> : fmt::formatter<fmt::string_view> {
  template <class Context>
  auto format(const quillmoth::Error& e, Context& ctx) const {
    return fmt::formatter<fmt::string_view>::format(fmt::string_view(e.text()), ctx);
  }
};
