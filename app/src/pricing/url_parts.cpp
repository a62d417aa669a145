/*
 * Splits an absolute URL into scheme, user info, host, path, query and fragment, or gives nothing
 * when it is malformed. Each step cuts its piece off the remaining text, so the order of the steps
 * decides what a delimiter means. Web schemes get the lenient treatment browsers give them, such
 * as backslashes read as slashes. Nothing is percent-decoded and dot segments stay as written.
 */
#include "pricing/url_parts.h"

#include <algorithm>
#include <cctype>

namespace quillmoth::pricing {
namespace {

// Compares with lower-case names, so the scheme must be lowered first.
bool is_special(const std::string& scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// Refusing '%' rules out percent-encoded hosts, while bytes from 0x80 up are let through.
bool forbidden_host_char(unsigned char c) {
  if (c <= 0x20 || c == 0x7F) return true;
  switch (c) {
    case '#': case '/': case ':': case '<': case '>': case '?': case '@': case '[':
    case '\\': case ']': case '^': case '|': case '%':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<UrlParts> parse_absolute_url(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go; tabs and line breaks anywhere go.
  size_t b = 0, e = raw.size();
  while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
  std::string s;
  for (size_t i = b; i < e; ++i) {
    if (raw[i] != '\t' && raw[i] != '\n' && raw[i] != '\r') s.push_back(raw[i]);
  }

  size_t colon = s.find(':');
  // Text without a scheme, such as a relative path, ends here.
  if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(s[0])))
    return std::nullopt;
  UrlParts url;
  for (size_t i = 0; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    url.scheme.push_back(static_cast<char>(std::tolower(c)));
  }
  std::string_view rest(s);
  rest.remove_prefix(colon + 1);

  // Fragment and query are cut off first; what stays is authority and path.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  // The fragment is already gone, so "a#b?c" has the fragment "b?c" and no query.
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    url.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  const bool special = is_special(url.scheme);
  bool has_authority = false;
  if (special && url.scheme != "file") {
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    has_authority = true;
  } else if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
    rest.remove_prefix(2);
    has_authority = true;
  }

  if (has_authority) {
    size_t end = 0;
    while (end < rest.size() && rest[end] != '/' && !(special && rest[end] == '\\')) ++end;
    std::string_view authority = rest.substr(0, end);
    rest.remove_prefix(end);
    // The last '@' ends the user info: "a@b@h" gives user "a@b" and host "h".
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      authority.remove_prefix(at + 1);
      size_t pc = userinfo.find(':');
      url.username = std::string(userinfo.substr(0, pc));
      if (pc != std::string_view::npos && pc + 1 < userinfo.size())
        url.password = std::string(userinfo.substr(pc + 1));
    }
    std::string_view host = authority;
    std::string_view port;
    // Brackets are handled first because the colons inside them do not start a port.
    if (!host.empty() && host.front() == '[') {
      size_t close = host.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      std::string_view after = host.substr(close + 1);
      if (!after.empty()) {
        if (after.front() != ':') return std::nullopt;
        port = after.substr(1);
      }
      std::string_view inner = host.substr(1, close - 1);
      if (inner.empty() ||
          !std::all_of(inner.begin(), inner.end(), [](char c) {
            return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
          }))
        return std::nullopt;
      // The brackets stay on the host, and they exempt it from the character check below, which
      // would refuse them.
      host = host.substr(0, close + 1);
    } else if (size_t pc = host.rfind(':'); pc != std::string_view::npos) {
      // In "a:b:80" the last colon starts the port, and the one left in "a:b" is then refused as a
      // host character.
      port = host.substr(pc + 1);
      host = host.substr(0, pc);
      if (host.empty() && !port.empty()) return std::nullopt;
    }
    if (!port.empty()) {
      // Five digits at most keep the conversion below within range; 65536 and above are refused
      // there. The port is checked but not put into the result.
      if (port.size() > 5 ||
          !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
      if (std::stoul(std::string(port)) > 65535) return std::nullopt;
    }
    if (host.empty()) {
      if (special && url.scheme != "file") return std::nullopt;
    } else if (host.front() != '[') {
      for (unsigned char c : host) {
        if (forbidden_host_char(c)) return std::nullopt;
      }
    }
    std::string lowered;
    for (unsigned char c : host) lowered.push_back(static_cast<char>(std::tolower(c)));
    url.host = lowered;
  }

  std::string path(rest);
  if (special) std::replace(path.begin(), path.end(), '\\', '/');
  if (special && path.empty()) path = "/";
  url.path = path;
  return url;
}

}  // namespace quillmoth::pricing
