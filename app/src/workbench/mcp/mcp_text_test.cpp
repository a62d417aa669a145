/*
 * Pins down the text rules with literal inputs: what is trimmed at the ends, how lower-casing
 * changes code points, and which endpoints pass. The functions are pure, so the cases need no
 * fixture and no order.
 */
#include "workbench/mcp/mcp_text.h"

#include <gtest/gtest.h>

namespace quillmoth::workbench::mcp {
namespace {

TEST(McpText, TrimsUnicodeWhiteSpaceOnly) {
  // Mixes white space of one, two and three bytes, so both scans must move by whole characters.
  EXPECT_EQ(trim_unicode("\u3000\u00a0 name\t\u2028"), "name");
  EXPECT_EQ(trim_unicode(" a b "), "a b");
  EXPECT_EQ(trim_unicode("\u200bx\u200b"), "\u200bx\u200b");  // zero width space is not White_Space
  EXPECT_EQ(trim_unicode(" \xff "), "\xff");                    // a stray byte stays
  EXPECT_EQ(trim_unicode("\u2003"), "");
}

TEST(McpText, LowerCasesFully) {
  EXPECT_EQ(lower_unicode("Streamable-HTTP"), "streamable-http");
  // One code point becomes two, so the result can be longer than a per-character mapping would
  // allow.
  EXPECT_EQ(lower_unicode("\u0130"), "i\u0307");
  // The Kelvin sign lower-cases to a plain ASCII "k".
  EXPECT_EQ(lower_unicode("\u212a"), "k");
}

// Parsing as a WHATWG parser (Node's URL) does; only http and https with a host pass.
TEST(McpText, EndpointsAreHttpOrHttpsUrls) {
  struct Case {
    const char* url;
    bool ok;
  };
  const Case cases[] = {
      {"http://[::1]:3000/mcp", true},  {"https://例子.测试/mcp", true},    {"http://127.0.0.1:8080/mcp", true},
      {"https://user:pw@host/x", true}, {"HTTP://EXAMPLE.COM", true},      {"http:example.com/mcp", true},
      {"http://0x7f.1/", true},         {"http://example.com:/x", true},
      {"javascript:alert(1)", false},   {"file:///etc/passwd", false},     {"file://host/x", false},
      {"localhost:8080/mcp", false},    {"mcp+ws://x", false},             {"ws://h:65535", false},
      {"c:\\tools\\srv", false},        {"urn:isbn:123", false},           {"data:text/html,x", false},
      {"example.com/mcp", false},       {"127.0.0.1:8080/mcp", false},     {"http://", false},
      {"http://exa mple.com/", false},  {"http://example.com:99999/", false}, {"http://example.com:8a/", false},
      {"http://1.2.3.256/", false},     {"http://[::1/", false},           {"http://a%20b/", false},
      {"http://user@/", false},         {"https://xn--a.com/", false},     {"http://999999999999/", false},
      {"http://a<b/", false},           {"https://a\tb/", false},          {"https://a/\nx", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_web_url(c.url), c.ok) << c.url;
}

}  // namespace
}  // namespace quillmoth::workbench::mcp
