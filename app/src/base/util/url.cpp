/*
 * Parses an absolute URL into its parts, normalises them and writes them back as text. Both parse
 * overloads lead to parse_with, which trims the input, lower-cases the scheme, cuts off the
 * fragment and then the query, and passes any authority to parse_authority and a hierarchical path
 * to parse_path. parse_authority hands the host to parse_host, which chooses between IPv6, IPv4,
 * domain and opaque host. Failure travels up as an empty optional or false, so a caller of parse
 * never receives a partly filled Url. set_path runs the same parse_path, which keeps both routes
 * to a path consistent.
 */
#include "base/util/url.h"

#include <algorithm>
#include <array>
#include <vector>

namespace quillmoth::url {
namespace {

// These tests compare plain ASCII ranges instead of using <cctype>, so the result does not depend
// on the locale and bytes from 0x80 up are never letters or digits.
bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_hex(unsigned char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
unsigned char lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }
int hex_value(unsigned char c) {
  if (is_digit(c)) return c - '0';
  return lower(c) - 'a' + 10;
}

enum class EncodeSet { c0, fragment, query, special_query, path, userinfo };

// The sets build on each other: special_query and path extend query, and userinfo extends path, so
// a character added to query reaches all three. '%' is in none of them, which leaves existing
// escapes such as %20 as they are instead of turning them into %2520.
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::c0: return false;
    case EncodeSet::fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::special_query: return in_set(c, EncodeSet::query) || c == '\'';
    case EncodeSet::path: return in_set(c, EncodeSet::query) || c == '?' || c == '`' || c == '{' || c == '}';
    case EncodeSet::userinfo:
      return in_set(c, EncodeSet::path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
  }
  return false;
}

void encode_into(std::string& out, std::string_view s, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if (in_set(c, set)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

std::string encode(std::string_view s, EncodeSet set) {
  std::string out;
  encode_into(out, s, set);
  return out;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    // An escape is decoded only with both digits present; "%4" or "%zz" keeps its percent sign as
    // plain text. Decoding is a single pass: "%2541" becomes "%41", and the '%' that remains makes
    // forbidden_domain refuse the host.
    if (c == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

bool forbidden_host(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool forbidden_domain(unsigned char c) { return forbidden_host(c) || c < 0x20 || c == '%' || c == 0x7F; }

// One part of an IPv4 address: decimal, "0x" hex or leading-zero octal.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  // Only a bare "0x" arrives here empty, and it counts as zero.
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (unsigned char c : s) {
    int d;
    if (radix == 16 && is_hex(c)) d = hex_value(c);
    else if (radix == 10 && is_digit(c)) d = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7') d = c - '0';
    else return std::nullopt;
    v = v * radix + d;
    if (v > 0xFFFFFFFFull * 256) return std::nullopt;  // far past any valid address
  }
  return v;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Running one step past the last character closes the final part, so the result has at least one
  // element and callers may use back() unchecked. "1.2." gives "1", "2" and an empty part.
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '.') {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// Decides whether a host must be read as IPv4, looking only at the last label once one trailing
// dot is ignored. An all-digit label counts even when it is no valid number: "a.09" is sent to
// parse_ipv4 and refused there rather than kept as a domain.
bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_digit(c); })) return true;
  return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X');
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last number fills all the bytes the earlier ones leave over. For "0x7f.1" there are two
  // numbers, so the limit is 256^3 = 16777216, and the address is 1 + 127 * 16777216 = 2130706433,
  // written as 127.0.0.1.
  std::uint64_t limit = 1;
  for (std::size_t i = 0; i < 5 - numbers.size(); ++i) limit *= 256;
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t v = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    std::uint64_t scale = 1;
    for (std::size_t k = 0; k < 3 - i; ++k) scale *= 256;
    v += numbers[i] * scale;
  }
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out.push_back('.');
    out += std::to_string((v >> shift) & 0xFF);
  }
  return out;
}

using Ipv6Pieces = std::array<std::uint16_t, 8>;

// The byte at `k`, or -1 past the end.
int char_at(std::string_view s, std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : -1; }

// An IPv4 tail ("::ffff:1.2.3.4") from `i` to the end into the next two pieces; false
// unless it is four dot-separated numbers 0-255 without leading zeros and fits.
bool read_ipv4_tail(std::string_view s, std::size_t i, Ipv6Pieces& a, int& piece) {
  auto at = [&](std::size_t k) { return char_at(s, k); };
  if (piece > 6) return false;
  int seen = 0;
  while (at(i) != -1) {
    int v4 = -1;
    if (seen > 0) {
      if (at(i) == '.' && seen < 4) ++i;
      else return false;
    }
    if (at(i) == -1 || !is_digit(static_cast<unsigned char>(at(i)))) return false;
    while (at(i) != -1 && is_digit(static_cast<unsigned char>(at(i)))) {
      int n = at(i) - '0';
      // -1 marks a number without digits yet, so a second digit after a 0 is recognised as
      // following a leading zero and refused: "01" fails, "0" passes.
      if (v4 == -1) v4 = n;
      else if (v4 == 0) return false;
      else v4 = v4 * 10 + n;
      if (v4 > 255) return false;
      ++i;
    }
    // Two numbers share one 16-bit piece: 192 and 168 give 192 * 256 + 168 = 0xc0a8. The index
    // moves on after the second and the fourth.
    a[piece] = static_cast<std::uint16_t>(a[piece] * 0x100 + v4);
    ++seen;
    if (seen == 2 || seen == 4) ++piece;
  }
  return seen == 4;
}

// Moves the pieces read after "::" to the end, zeros filling the gap; false when there
// was no "::" and fewer than eight pieces.
bool expand_compression(Ipv6Pieces& a, int piece, std::optional<int> compress) {
  if (!compress) return piece == 8;
  // The pieces read after the "::" are swapped, last one first, into the end of the array. For
  // "::1", piece is 2 and compress is 1, so one swap moves a[1] to a[7] and leaves zeros before
  // it.
  int swaps = piece - *compress;
  piece = 7;
  while (piece != 0 && swaps > 0) {
    std::swap(a[piece], a[*compress + swaps - 1]);
    --piece;
    --swaps;
  }
  return true;
}

// The eight pieces of an IPv6 address text (between the brackets).
std::optional<Ipv6Pieces> parse_ipv6_pieces(std::string_view s) {
  Ipv6Pieces a{};
  int piece = 0;
  std::optional<int> compress;
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return char_at(s, k); };
  if (at(0) == ':') {
    if (at(1) != ':') return std::nullopt;
    i = 2;
    // A leading "::" takes up a piece of its own, left zero, so compress is 1 and not 0 here.
    compress = ++piece;
  }
  while (at(i) != -1) {
    if (piece == 8) return std::nullopt;
    if (at(i) == ':') {
      if (compress) return std::nullopt;
      ++i;
      compress = ++piece;
      continue;
    }
    int value = 0, length = 0;
    while (length < 4 && at(i) != -1 && is_hex(static_cast<unsigned char>(at(i)))) {
      value = value * 16 + hex_value(static_cast<unsigned char>(at(i)));
      ++i;
      ++length;
    }
    if (at(i) == '.') {
      // The digits before the dot were read as hex, so the index goes back by length and
      // read_ipv4_tail reads them again as decimal. The tail must be the end of the address, hence
      // the break.
      if (length == 0 || !read_ipv4_tail(s, i - length, a, piece)) return std::nullopt;
      break;
    }
    if (at(i) == ':') {
      ++i;
      // A single colon must be followed by another piece or a second colon: "1:" fails here, "1::"
      // does not.
      if (at(i) == -1) return std::nullopt;
    } else if (at(i) != -1) {
      return std::nullopt;
    }
    a[piece++] = static_cast<std::uint16_t>(value);
  }
  if (!expand_compression(a, piece, compress)) return std::nullopt;
  return a;
}

// The start of the first longest run of two or more zero pieces; -1 when there is none.
int longest_zero_run(const Ipv6Pieces& a) {
  // Starting from a length of 1 leaves a lone zero piece uncompressed, and the strict comparison
  // below keeps the first of equal runs: 2001:db8:0:0:1:0:0:1 becomes 2001:db8::1:0:0:1.
  int best = -1, best_len = 1;
  for (int k = 0; k < 8;) {
    if (a[k] != 0) {
      ++k;
      continue;
    }
    int j = k;
    while (j < 8 && a[j] == 0) ++j;
    if (j - k > best_len) {
      best = k;
      best_len = j - k;
    }
    k = j;
  }
  return best;
}

// The bracketed text: lowercase hex pieces without leading zeros, the longest zero run
// written as "::".
std::string serialize_ipv6(const Ipv6Pieces& a) {
  const int best = longest_zero_run(a);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (int k = 0; k < 8; ++k) {
    if (ignore0 && a[k] == 0) continue;
    ignore0 = false;
    if (k == best) {
      // Any earlier piece has already written its own ':', so one more completes the "::"; at the
      // very start both are needed.
      out += k == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string h;
    std::uint16_t v = a[k];
    do {
      h.insert(h.begin(), kHex[v & 15]);
      v >>= 4;
    } while (v);
    out += h;
    if (k != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

std::optional<std::string> parse_ipv6(std::string_view s) {
  auto pieces = parse_ipv6_pieces(s);
  if (!pieces) return std::nullopt;
  return serialize_ipv6(*pieces);
}

std::optional<std::string> parse_host(std::string_view input, bool special, const DomainToAscii* to_ascii) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (!special) {
    for (unsigned char c : input) {
      if (forbidden_host(c)) return std::nullopt;
    }
    return encode(input, EncodeSet::c0);
  }
  std::string domain = percent_decode(input);
  std::string ascii;
  // Both a null pointer and an empty std::function select the ASCII-only branch, since calling an
  // empty function would throw.
  if (to_ascii && *to_ascii) {
    // The full domain-to-ASCII step also checks labels that are already ASCII ("xn--…").
    auto mapped = (*to_ascii)(domain);
    if (!mapped) return std::nullopt;
    ascii = std::move(*mapped);
  } else {
    for (unsigned char c : domain) {
      if (c >= 0x80) return std::nullopt;  // would need IDNA
      ascii.push_back(static_cast<char>(lower(c)));
    }
  }
  if (ascii.empty()) return std::nullopt;
  // The check comes after decoding and mapping because either can bring in a delimiter:
  // "a%2Fb.com" has become "a/b.com" by now.
  for (unsigned char c : ascii) {
    if (forbidden_domain(c)) return std::nullopt;
  }
  if (ends_in_number(ascii)) return parse_ipv4(ascii);
  return ascii;
}

bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool double_dot(std::string_view s) {
  if (s.size() < 2 || s.size() > 6) return false;
  std::string l;
  for (unsigned char c : s) l.push_back(static_cast<char>(lower(c)));
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// The segments of a hierarchical path, each percent-encoded, with dot segments resolved.
// `segments` holds what came before (the setter starts empty).
std::string parse_path(std::string_view input, bool special) {
  if (input.empty() && !special) return std::string();
  std::vector<std::string> segments;
  if (special && (input.empty() || (input.front() != '/' && input.front() != '\\'))) {
    // a missing leading slash is implied
  } else if (!input.empty() && (input.front() == '/' || (special && input.front() == '\\'))) {
    input.remove_prefix(1);
  }
  std::size_t start = 0;
  for (std::size_t i = 0; i <= input.size(); ++i) {
    bool end = i == input.size();
    if (!end && !(input[i] == '/' || (special && input[i] == '\\'))) continue;
    std::string_view seg = input.substr(start, i - start);
    if (double_dot(seg)) {
      // A ".." with nothing left to drop stays at the root. As the last segment it leaves an empty
      // one, so that the path keeps a closing slash: "/a/b/.." gives "/a/".
      if (!segments.empty()) segments.pop_back();
      if (end) segments.emplace_back();
    } else if (single_dot(seg)) {
      if (end) segments.emplace_back();
    } else {
      segments.push_back(encode(seg, EncodeSet::path));
    }
    start = i + 1;
  }
  std::string out;
  for (const auto& s : segments) {
    out.push_back('/');
    out += s;
  }
  if (out.empty() && special) out = "/";
  return out;
}

}  // namespace

bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

std::optional<std::uint16_t> default_port(std::string_view s) {
  if (s == "http" || s == "ws") return 80;
  if (s == "https" || s == "wss") return 443;
  if (s == "ftp") return 21;
  return std::nullopt;
}

namespace {

// The input without leading and trailing C0 controls and spaces, and without any tab or
// newline.
std::string trimmed_input(std::string_view raw) {
  std::size_t b = 0, e = raw.size();
  while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
  std::string s;
  for (std::size_t i = b; i < e; ++i) {
    if (raw[i] != '\t' && raw[i] != '\n' && raw[i] != '\r') s.push_back(raw[i]);
  }
  return s;
}

// The user name, password, host and port of an authority into `url` (its scheme already
// set); false when the authority is not a valid one.
bool parse_authority(std::string_view auth, bool special, const DomainToAscii* to_ascii, Url& url) {
  // The last '@' ends the credentials, so earlier ones belong to them and come out as %40. The
  // first ':' splits the name from the password; without one, substr takes the whole text as the
  // name.
  if (std::size_t at = auth.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = auth.substr(0, at);
    auth.remove_prefix(at + 1);
    std::size_t pc = userinfo.find(':');
    url.username = encode(userinfo.substr(0, pc), EncodeSet::userinfo);
    if (pc != std::string_view::npos) url.password = encode(userinfo.substr(pc + 1), EncodeSet::userinfo);
    if (auth.empty()) return false;  // credentials without a host
  }
  std::string_view host = auth;
  std::optional<std::string_view> port;
  std::size_t close = host.find(']');
  std::size_t pc = host.rfind(':');
  // A colon counts as the port separator only after the closing bracket, so those inside "[::1]"
  // stay part of the host.
  if (pc != std::string_view::npos && (close == std::string_view::npos || pc > close)) {
    port = host.substr(pc + 1);
    host = host.substr(0, pc);
  }
  if (host.empty()) {
    if (special && url.scheme != "file") return false;
    if (port && !port->empty()) return false;
    url.host = std::string();
  } else {
    auto parsed = parse_host(host, special, to_ascii);
    if (!parsed) return false;
    url.host = std::move(*parsed);
  }
  if (port && !port->empty()) {
    if (url.scheme == "file") return false;
    std::uint32_t value = 0;
    for (unsigned char c : *port) {
      if (!is_digit(c)) return false;
      value = value * 10 + (c - '0');
      if (value > 65535) return false;
    }
    // default_port returns nothing for a plain scheme, and an empty optional differs from any
    // number, so such a URL keeps its port whatever it is.
    if (default_port(url.scheme) != value) url.port = static_cast<std::uint16_t>(value);
  }
  return true;
}

std::optional<Url> parse_with(std::string_view raw, const DomainToAscii* to_ascii) {
  const std::string s = trimmed_input(raw);
  std::size_t colon = s.find(':');
  if (colon == std::string::npos || colon == 0 || !is_alpha(s[0])) return std::nullopt;
  Url url;
  for (std::size_t i = 0; i < colon; ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    url.scheme.push_back(static_cast<char>(lower(c)));
  }
  const bool special = is_special_scheme(url.scheme);
  std::string_view rest(s);
  rest.remove_prefix(colon + 1);

  // The fragment is cut first because a '?' after the '#' belongs to it: "x:/a#b?c" has the
  // fragment "b?c" and no query. Both go before the authority is sought, so a slash or '@' inside
  // them cannot mislead it.
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = encode(rest.substr(hash + 1), EncodeSet::fragment);
    rest = rest.substr(0, hash);
  }
  if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    url.query = encode(rest.substr(q + 1), special ? EncodeSet::special_query : EncodeSet::query);
    rest = rest.substr(0, q);
  }

  // In a special URL a backslash separates just as a slash does, so "https:\\example.com\a" has
  // the host example.com and the path "/a". In a plain scheme it is an ordinary character.
  auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };
  bool authority = false;
  if (special) {
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
    authority = true;
  } else if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
    rest.remove_prefix(2);
    authority = true;
  }

  if (!authority) {
    // No authority: a path that starts with "/" is hierarchical, anything else opaque.
    if (!rest.empty() && rest.front() == '/') url.path = parse_path(rest, false);
    else url.path = encode(rest, EncodeSet::c0);
    return url;
  }

  std::size_t end = 0;
  while (end < rest.size() && !is_slash(rest[end])) ++end;
  std::string_view auth = rest.substr(0, end);
  rest.remove_prefix(end);
  if (!parse_authority(auth, special, to_ascii, url)) return std::nullopt;
  url.path = parse_path(rest, special);
  return url;
}

}  // namespace

std::optional<Url> parse(std::string_view text) { return parse_with(text, nullptr); }

std::optional<Url> parse(std::string_view text, const DomainToAscii& to_ascii) { return parse_with(text, &to_ascii); }

std::string serialize(const Url& u) {
  std::string out = u.scheme + ":";
  if (u.host) {
    out += "//";
    if (!u.username.empty() || !u.password.empty()) {
      out += u.username;
      if (!u.password.empty()) out += ":" + u.password;
      out += "@";
    }
    out += *u.host;
    if (u.port) out += ":" + std::to_string(*u.port);
  } else if (u.path.size() >= 2 && u.path[0] == '/' && u.path[1] == '/') {
    // With no host, a path that begins with "//" would be read as an authority when parsed again.
    // The "/." in front prevents that, and parse_path drops it as a dot segment: "x:/.//b" gives
    // the path "//b".
    out += "/.";
  }
  out += u.path;
  if (u.query) out += "?" + *u.query;
  if (u.fragment) out += "#" + *u.fragment;
  return out;
}

std::string origin(const Url& u) {
  std::string out = u.scheme + "://" + u.host.value_or("");
  if (u.port) out += ":" + std::to_string(*u.port);
  return out;
}

void set_path(Url& u, std::string_view path) {
  // parse_path would encode these three characters as %09, %0A and %0D, so they are taken out
  // first, as trimmed_input does for a whole URL.
  std::string cleaned;
  for (char c : path) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
  }
  const bool special = is_special_scheme(u.scheme);
  if (!special && !cleaned.empty() && cleaned.front() != '/') cleaned.insert(cleaned.begin(), '/');
  // An empty path stays empty with a plain scheme and becomes "/" with a special one.
  u.path = parse_path(cleaned, special);
}

bool is_loopback_host(const Url& u) {
  return u.host && (*u.host == "localhost" || *u.host == "127.0.0.1" || *u.host == "[::1]");
}

}  // namespace quillmoth::url
