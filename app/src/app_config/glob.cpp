/*
 * Turns a pattern into a list of tokens once, in compile(), and then lets matches() walk text and
 * tokens side by side, returning to the latest star when a later token fails. Escapes are resolved
 * while compiling, so matching sees plain literals.
 */
#include "app_config/glob.h"

#include <fmt/format.h>

namespace quillmoth::app_config {

Result<Glob> Glob::compile(std::string_view pattern) {
  Glob g;
  g.source_ = std::string(pattern);
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '*') {
      if (g.tokens_.empty() || g.tokens_.back().kind != Kind::any_run) g.tokens_.push_back({Kind::any_run, 0});
    } else if (c == '?') {
      g.tokens_.push_back({Kind::any_one, 0});
    } else if (c == '\\') {
      if (i + 1 == pattern.size()) return fail(fmt::format("pattern \"{}\" ends with a lone escape", pattern));
      // Taking the next character here keeps it from the special cases, so an escaped star or
      // bracket is a literal.
      g.tokens_.push_back({Kind::literal, pattern[++i]});
    } else if (c == '[' || c == ']') {
      return fail(fmt::format("pattern \"{}\" uses a bracket class, which is not supported", pattern));
    } else {
      g.tokens_.push_back({Kind::literal, c});
    }
  }
  return g;
}

bool Glob::matches(std::string_view text) const {
  // Iterative matcher with one back-track point per star: linear in practice and never
  // exponential, whatever the pattern.
  std::size_t t = 0, p = 0;
  std::size_t star_p = std::string::npos, star_t = 0;
  while (t < text.size()) {
    if (p < tokens_.size() && tokens_[p].kind == Kind::any_run) {
      star_p = ++p;
      star_t = t;
    } else if (p < tokens_.size() &&
               (tokens_[p].kind == Kind::any_one || tokens_[p].ch == text[t])) {
      ++p;
      ++t;
    } else if (star_p != std::string::npos) {
      // Let the star take one more character and retry: "*ab" on "aab" fails at the second "a",
      // restarts there and matches.
      p = star_p;
      t = ++star_t;
    } else {
      return false;
    }
  }
  while (p < tokens_.size() && tokens_[p].kind == Kind::any_run) ++p;
  return p == tokens_.size();
}

}  // namespace quillmoth::app_config
