// The parts of an absolute URL as the WHATWG URL Standard splits them, for the few
// checks the price service root and the catalogue's source addresses need.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillmoth::pricing {

struct UrlParts {
  std::string scheme;  // lower case
  std::string username;
  std::optional<std::string> password;
  std::optional<std::string> host;  // none for URLs without an authority
  std::string path;                 // "/" for a special URL without a path
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

// Splits an absolute URL; none when it does not parse as one (a relative reference, a bad
// scheme, a bad port, a forbidden host character, or an empty host for a special scheme).
std::optional<UrlParts> parse_absolute_url(std::string_view text);

}  // namespace quillmoth::pricing
