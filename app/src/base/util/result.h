// Errors as values: an operation gives its result or an error. The error is the text shown
// to the user (or the library's own message) and a kind that callers decide on, set where
// the fault is first seen; a caller never classifies an error by its words.
#pragma once

#include <expected>
#include <ostream>
#include <string>
#include <utility>

namespace quillmoth {

enum class ErrorKind {
  other,      // nothing a caller tells apart
  not_found,  // the file, row or thing asked for is not there
  refused,    // not allowed: permissions, a read-only file, a rule of the data
  damaged,    // what was read is not what it should be: a damaged database or file
  busy,       // another holder has it (a lock): a passing state worth a retry
  io,         // the system failed a read or write
  no_space,   // the disk or quota is full: a passing state worth a retry
};

// The text of an error with its kind. It is a string, so every caller that reads, joins or
// compares the text goes on working, and a plain string becomes an error of kind `other`.
class Error : public std::string {
 public:
  Error() = default;
  Error(std::string text, ErrorKind kind = ErrorKind::other) : std::string(std::move(text)), kind_(kind) {}
  Error(const char* text, ErrorKind kind = ErrorKind::other) : std::string(text), kind_(kind) {}

  ErrorKind kind() const { return kind_; }
  const std::string& text() const { return *this; }

  // For test failure messages: the text, not its characters one by one.
  friend void PrintTo(const Error& e, std::ostream* os) { *os << e.text(); }

 private:
  ErrorKind kind_ = ErrorKind::other;
};

template <class T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

// A text alone is of kind `other`; an Error passed on keeps its kind.
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

inline std::unexpected<Error> fail(ErrorKind kind, std::string message) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}

// The same kind with a longer text, for a caller that adds where the fault happened.
inline std::unexpected<Error> fail(const Error& cause, std::string message) {
  return std::unexpected<Error>(Error(std::move(message), cause.kind()));
}

}  // namespace quillmoth
