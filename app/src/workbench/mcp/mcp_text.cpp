/*
 * Trims and lower-cases UTF-8 text by Unicode rules and decides whether a text is a web endpoint.
 * The functions share no state and leave their input alone. For the endpoint check, control
 * characters are refused first, then `parse_url` runs the URL parser with `domain_to_ascii` as its
 * callback for host names, and the scheme and host of the result decide.
 */
#include "workbench/mcp/mcp_text.h"

#include <unicode/uchar.h>
#include <unicode/uidna.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/util/url.h"
#include "base/util/utf8.h"

namespace quillmoth::workbench::mcp {

std::string trim_unicode(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t pos = begin;
    char32_t c = utf8::decode_at(text, pos);
    // An invalid byte decodes to U+FFFD, which is not white space, so it stops the scan.
    if (!u_isUWhiteSpace(static_cast<UChar32>(c))) break;
    // `decode_at` has moved `pos` past the character, so U+3000 advances `begin` by three bytes
    // and a plain space by one.
    begin = pos;
  }
  std::size_t end = text.size();
  // Stops at `begin`, so text that is all white space gives an empty string.
  while (end > begin) {
    // Step back to the start of the last sequence.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    std::size_t pos = start;
    char32_t c = utf8::decode_at(text, pos);
    // `pos != end` means that stray bytes follow the decoded character. In "a \x80" the step back
    // lands on the space, which ends one byte early, so the scan stops and the stray byte is kept.
    if (pos != end || !u_isUWhiteSpace(static_cast<UChar32>(c))) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

std::string lower_unicode(std::string_view text) {
  // ICU would replace invalid bytes with U+FFFD, so such text is returned before the conversion.
  if (!utf8::is_valid(text)) return std::string(text);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps the result the same on every machine; under a Turkish locale "I" would
  // become a dotless "ı".
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

namespace {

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
  // On overflow `n` is the full length needed. The status must be reset first, because ICU calls
  // return at once when handed a failure.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    out.assign(static_cast<std::size_t>(n), '\0');
    info = UIDNA_INFO_INITIALIZER;
    n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &status);
  }
  // Closed before the checks below, so their early returns do not leak the handle.
  uidna_close(idna);
  if (U_FAILURE(status)) return std::nullopt;
  constexpr uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
                               UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  // Problems with the name itself are reported in `info.errors`, not in `status`, so both need
  // checking.
  if ((info.errors & ~ignored) != 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(n));
  // A name made up of ignorable characters, such as a lone soft hyphen, maps to nothing, and the
  // empty-label error is masked out above.
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

namespace {

std::optional<url::Url> parse_url(std::string_view text) {
  return url::parse(text, [](const std::string& domain) -> std::optional<std::string> {
    if (!utf8::is_valid(domain)) return std::nullopt;
    return domain_to_ascii(domain);
  });
}

}  // namespace

// Bytes are read as unsigned; as signed values those of "例" would be negative and fall below 0x20.
bool is_web_url(std::string_view text) {
  // The parser drops tabs and line breaks; an agent's file would keep them.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7F) return false;
  auto parsed = parse_url(text);
  return parsed && (parsed->scheme == "http" || parsed->scheme == "https") && parsed->host && !parsed->host->empty();
}

}  // namespace quillmoth::workbench::mcp
