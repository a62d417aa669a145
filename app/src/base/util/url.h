// Absolute URLs as the WHATWG URL Standard parses and writes them (the subset this
// program needs: special and plain schemes, IPv4 and IPv6 hosts, the path setter).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quillmoth::url {

struct Url {
  std::string scheme;    // lower case, without ":"
  std::string username;  // percent-encoded; empty when none
  std::string password;  // percent-encoded; empty when none
  std::optional<std::string> host;  // serialised ("example.com", "127.0.0.1", "[::1]"); none without authority
  std::optional<std::uint16_t> port;  // none when absent or the scheme's default
  std::string path;      // serialised path ("/", "/a/b"); an opaque path as written
  std::optional<std::string> query;     // without "?"; "" for a lone "?"
  std::optional<std::string> fragment;  // without "#"; "" for a lone "#"

  bool operator==(const Url&) const = default;
};

// True for http, https, ws, wss, ftp and file.
bool is_special_scheme(std::string_view scheme);

// The port a special scheme implies (443 for https); none for the others.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Parses an absolute URL without a base. Leading and trailing C0 controls and spaces are
// dropped and tabs and line breaks removed, as browsers do. None when the text is not an
// absolute URL (no scheme, a bad port, a forbidden or empty host of a special scheme, a
// bad IP address). Hosts with characters outside ASCII (IDNA) are refused.
std::optional<Url> parse(std::string_view text);

// The IDNA step of host parsing (the Standard's domain to ASCII, UTS #46) for the
// percent-decoded domain of a special URL; none when the domain is refused.
using DomainToAscii = std::function<std::optional<std::string>(const std::string& domain)>;

// As parse, but every domain of a special URL goes through `to_ascii`, so hosts outside
// ASCII are mapped instead of refused and "xn--" labels are checked.
std::optional<Url> parse(std::string_view text, const DomainToAscii& to_ascii);

// True when the parsed host is the local machine's loopback name or address as the
// parser writes it: "localhost", "127.0.0.1" or "[::1]".
bool is_loopback_host(const Url& url);

// The URL written out in its normalised form.
std::string serialize(const Url& url);

// The ASCII origin: scheme "://" host, and ":" port when the port is not the default.
std::string origin(const Url& url);

// Replaces the path as the standard's path setter does: a leading "/" is added for special
// schemes, "\" counts as "/", "." and ".." segments are resolved, and characters outside
// the path set (space, '"', "#", "<", ">", "?", "`", "{", "}", controls, non-ASCII) are
// percent-encoded, so "?" and "#" never start a query or fragment.
void set_path(Url& url, std::string_view path);

}  // namespace quillmoth::url
