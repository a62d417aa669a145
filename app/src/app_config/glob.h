// Whole-text glob patterns for window labels and URL scopes: "*" is any run of
// characters ("/" included), "?" one character, "\" escapes the next; all else is literal.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/util/result.h"

namespace quillmoth::app_config {

class Glob {
 public:
  // Compiles a pattern. Refuses a trailing lone "\" and bracket classes, which no
  // pattern of ours needs, so a typo cannot silently widen a grant.
  static Result<Glob> compile(std::string_view pattern);

  // True when the pattern matches the whole text, byte for byte (case matters).
  bool matches(std::string_view text) const;
  const std::string& pattern() const { return source_; }

 private:
  enum class Kind : char { literal, any_run, any_one };
  struct Token {
    Kind kind;
    char ch;
  };
  std::string source_;
  std::vector<Token> tokens_;
};

}  // namespace quillmoth::app_config
