#include "workbench/mcp/mcp_text.h"

#include <arpa/inet.h>

#include <unicode/uchar.h>
#include <unicode/uidna.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/util/utf8.h"

namespace quillmoth::workbench::mcp {

std::string trim_unicode(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t pos = begin;
    char32_t c = utf8::decode_at(text, pos);
    // An invalid byte decodes to U+FFFD, which is not white space, so it stops the scan.
    if (!u_isUWhiteSpace(static_cast<UChar32>(c))) break;
    begin = pos;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last sequence.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    std::size_t pos = start;
    char32_t c = utf8::decode_at(text, pos);
    if (pos != end || !u_isUWhiteSpace(static_cast<UChar32>(c))) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

std::string lower_unicode(std::string_view text) {
  if (!utf8::is_valid(text)) return std::string(text);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

namespace {

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Code points that no host may hold; a domain may not hold "%", C0 controls or DEL either.
bool forbidden_host_char(char32_t c) {
  switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}
bool forbidden_domain_char(char32_t c) {
  return forbidden_host_char(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

int hex_value(char c) {
  if (ascii_digit(c)) return c - '0';
  c = ascii_lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// One IPv4 part: decimal, 0x hexadecimal or 0-led octal; none when it is not a number.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  if (part.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : part) {
    int d = radix == 16 ? hex_value(c) : (ascii_digit(c) ? c - '0' : -1);
    if (d < 0 || d >= radix) return std::nullopt;
    v = v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    if (v > 0xFFFFFFFFull * 256) v = 0xFFFFFFFFull * 256;  // saturate: only "too big" matters
  }
  return v;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// The "ends in a number" test of the Standard: the last label (a trailing empty one
// dropped) is all digits or a 0x number.
bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), ascii_digit)) return true;
  return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X');
}

bool valid_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return false;
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return false;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return false;
  std::uint64_t limit = 1;
  for (std::size_t i = 0; i < 5 - numbers.size(); ++i) limit *= 256;
  return numbers.back() < limit;
}

// Domain to ASCII with UTS #46 as the Standard sets it (no hyphen or DNS-length checks).
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  UErrorCode status = U_ZERO_ERROR;
  UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                    UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                &status);
  if (U_FAILURE(status)) return std::nullopt;
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                     static_cast<int32_t>(out.size()), &info, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    out.assign(static_cast<std::size_t>(n), '\0');
    info = UIDNA_INFO_INITIALIZER;
    n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &status);
  }
  uidna_close(idna);
  if (U_FAILURE(status)) return std::nullopt;
  constexpr uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
                               UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if ((info.errors & ~ignored) != 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(n));
  if (out.empty()) return std::nullopt;
  return out;
}

bool valid_special_host(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    if (host.back() != ']') return false;
    std::string inner(host.substr(1, host.size() - 2));
    in6_addr a{};
    return inet_pton(AF_INET6, inner.c_str(), &a) == 1;
  }
  std::string decoded = percent_decode(host);
  if (!utf8::is_valid(decoded)) return false;
  auto ascii = domain_to_ascii(decoded);
  if (!ascii) return false;
  for (char c : *ascii)
    if (forbidden_domain_char(static_cast<unsigned char>(c))) return false;
  if (ends_in_number(*ascii)) return valid_ipv4(*ascii);
  return true;
}

bool valid_opaque_host(std::string_view host) {
  if (host.empty()) return true;
  if (host.front() == '[') {
    if (host.back() != ']') return false;
    std::string inner(host.substr(1, host.size() - 2));
    in6_addr a{};
    return inet_pton(AF_INET6, inner.c_str(), &a) == 1;
  }
  std::size_t pos = 0;
  while (pos < host.size()) {
    char32_t c = utf8::decode_at(host, pos);
    if (forbidden_host_char(c)) return false;
  }
  return true;
}

bool valid_port(std::string_view port) {
  if (port.size() > 5 && port.find_first_not_of('0') != std::string_view::npos &&
      port.size() - port.find_first_not_of('0') > 5)
    return false;
  std::uint32_t v = 0;
  for (char c : port) {
    if (!ascii_digit(c)) return false;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    if (v > 65535) return false;
  }
  return true;
}

// Host and port of an authority (userinfo already cut off).
bool valid_host_port(std::string_view hostport, bool special) {
  std::size_t colon = std::string_view::npos;
  bool in_brackets = false;
  for (std::size_t i = 0; i < hostport.size(); ++i) {
    if (hostport[i] == '[') in_brackets = true;
    else if (hostport[i] == ']') in_brackets = false;
    else if (hostport[i] == ':' && !in_brackets) {
      colon = i;
      break;
    }
  }
  std::string_view host = hostport.substr(0, colon);
  if (colon != std::string_view::npos) {
    if (!valid_port(hostport.substr(colon + 1))) return false;
    if (host.empty()) return false;  // a port without a host
  }
  return special ? valid_special_host(host) : valid_opaque_host(host);
}

}  // namespace

bool is_absolute_url(std::string_view text) {
  // The parser drops C0 controls and spaces at both ends and tabs and line breaks inside.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string input;
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);

  if (input.empty() || !ascii_alpha(input[0])) return false;
  std::size_t i = 1;
  while (i < input.size() && (ascii_alpha(input[i]) || ascii_digit(input[i]) || input[i] == '+' ||
                              input[i] == '-' || input[i] == '.'))
    ++i;
  if (i >= input.size() || input[i] != ':') return false;
  std::string scheme;
  for (std::size_t k = 0; k < i; ++k) scheme.push_back(ascii_lower(input[k]));
  std::string_view rest = std::string_view(input).substr(i + 1);

  if (scheme == "file") return true;  // every file URL parses (its host may be empty)
  const bool special = scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
  auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };
  if (special) {
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
  } else {
    if (rest.size() < 2 || rest[0] != '/' || rest[1] != '/') return true;  // a path, opaque or not
    rest.remove_prefix(2);
  }
  std::size_t end = 0;
  while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
  std::string_view authority = rest.substr(0, end);
  std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
    if (authority.empty()) return false;  // credentials without a host
  }
  return valid_host_port(authority, special);
}

}  // namespace quillmoth::workbench::mcp
