/*
 * Checks the URL code from outside, through its public functions, mostly with tables of input and
 * expected text. Parsing is judged by writing the result back with serialize, so a row fails when
 * either direction goes wrong. The overload with a domain mapping is not called, which is why a
 * host outside ASCII is expected to be refused.
 */
#include "base/util/url.h"

#include <gtest/gtest.h>

namespace quillmoth::url {
namespace {

TEST(Url, ParsesAndWritesTheNormalisedForm) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: not a URL
  };
  // "2001:DB8::1:0:0:1" has two equal zero runs and shows that the first is the one compressed.
  // "1.2.3.4.5" ends in a number, so it must fail as IPv4 instead of passing as a domain.
  const Case cases[] = {
      {"https://Example.COM", "https://example.com/"},
      {"  https://example.com:443/a/../b/./c  ", "https://example.com/b/c"},
      {"HTTPS://example.com:8443/", "https://example.com:8443/"},
      {"http://example.com:80", "http://example.com/"},
      {"https:example.com", "https://example.com/"},
      {"https:\\\\example.com\\a\\b", "https://example.com/a/b"},
      {"https://user:pw@example.com/", "https://user:pw@example.com/"},
      {"https://@example.com/", "https://example.com/"},
      {"https://example.com/?", "https://example.com/?"},
      {"https://example.com/#", "https://example.com/#"},
      {"https://example.com/a b?c d#e f", "https://example.com/a%20b?c%20d#e%20f"},
      {"https://ex%41mple.com/", "https://example.com/"},
      {"https://0x7f.1/", "https://127.0.0.1/"},
      {"https://127.0.0.1:8080", "https://127.0.0.1:8080/"},
      {"https://[0:0:0:0:0:0:0:1]:9/", "https://[::1]:9/"},
      {"https://[2001:DB8::1:0:0:1]/", "https://[2001:db8::1:0:0:1]/"},
      {"https://[::ffff:192.168.0.1]/", "https://[::ffff:c0a8:1]/"},
      {"mailto:someone@example.com", "mailto:someone@example.com"},
      {"quillmoth://authorize?requestId=x", "quillmoth://authorize?requestId=x"},
      {"not a url", nullptr},
      {"://example.com", nullptr},
      {"1https://example.com", nullptr},
      {"https://", nullptr},
      {"https://example.com:65536/", nullptr},
      {"https://example.com:8x/", nullptr},
      {"https://exa mple.com/", nullptr},
      {"https://ex<ample.com/", nullptr},
      {"https://256.0.0.1/", nullptr},
      {"https://1.2.3.4.5/", nullptr},
      {"https://[::1/", nullptr},
      {"https://[1:2:3]/", nullptr},
      {"https://\xE4\xBE\x8B\xE5\xAD\x90.com/", nullptr},
      {"https://user@/", nullptr},
  };
  for (const auto& c : cases) {
    auto u = parse(c.in);
    if (!c.out) {
      // The message is evaluated only when the expectation fails, which is when u holds a value,
      // so *u is valid there.
      EXPECT_FALSE(u) << c.in << " parsed as " << serialize(*u);
      continue;
    }
    // ASSERT ends the test on failure, since the next line dereferences u.
    ASSERT_TRUE(u) << c.in;
    EXPECT_EQ(serialize(*u), c.out) << c.in;
  }
}

TEST(Url, KeepsQueryAndFragmentApartFromEmpty) {
  auto bare = parse("https://example.com/");
  auto q = parse("https://example.com/?");
  auto f = parse("https://example.com/#");
  ASSERT_TRUE(bare && q && f);
  EXPECT_FALSE(bare->query);
  EXPECT_FALSE(bare->fragment);
  // An empty optional does not compare equal to "", so this would fail if the lone "?" were
  // dropped.
  EXPECT_EQ(q->query, "");
  EXPECT_EQ(f->fragment, "");
}

TEST(Url, LoopbackHostsInTheParsersForm) {
  struct Case {
    const char* text;
    bool loopback;
  } cases[] = {
      {"http://localhost:8080/x", true}, {"http://LOCALHOST", true}, {"http://127.0.0.1", true},
      {"http://127.1", true},            {"http://[::1]:9", true},  {"http://[0:0::1]", true},
      {"http://127.0.0.2", false},       {"http://localhost.example.com", false}, {"http://[::2]", false},
  };
  for (const auto& c : cases) {
    auto u = url::parse(c.text);
    ASSERT_TRUE(u.has_value()) << c.text;
    EXPECT_EQ(url::is_loopback_host(*u), c.loopback) << c.text;
  }
}

TEST(Url, OriginLeavesOutTheDefaultPort) {
  EXPECT_EQ(origin(*parse("https://Example.com:443/x?y")), "https://example.com");
  EXPECT_EQ(origin(*parse("https://example.com:8443/")), "https://example.com:8443");
  EXPECT_EQ(origin(*parse("https://[::1]:1234/")), "https://[::1]:1234");
}

TEST(Url, PathSetterEncodesAndResolves) {
  struct Case {
    const char* path;
    const char* out;
  };
  // In "/a/../../b/./c/.." the second ".." finds nothing to drop, and the final one removes c but
  // keeps a closing slash, giving "/b/".
  const Case cases[] = {
      {"/api/users/me", "https://example.com:8443/api/users/me"},
      {"api/users/me", "https://example.com:8443/api/users/me"},
      {"", "https://example.com:8443/"},
      {"/a?b#c", "https://example.com:8443/a%3Fb%23c"},
      {"\\api\\x", "https://example.com:8443/api/x"},
      {"/a/../../b/./c/..", "https://example.com:8443/b/"},
      {"/a/%2e%2E/b", "https://example.com:8443/b"},
      {"/x y\"<>`{}", "https://example.com:8443/x%20y%22%3C%3E%60%7B%7D"},
      {"/\xE8\xB4\xA6", "https://example.com:8443/%E8%B4%A6"},
  };
  for (const auto& c : cases) {
    auto u = *parse("https://example.com:8443/?q#f");
    set_path(u, c.path);
    // The base URL carries "?q#f", which set_path leaves alone; clearing both keeps the expected
    // strings to the path.
    u.query.reset();
    u.fragment.reset();
    EXPECT_EQ(serialize(u), c.out) << c.path;
  }
}

}  // namespace
}  // namespace quillmoth::url
