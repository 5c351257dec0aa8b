#include "http/url.hpp"

#include <gtest/gtest.h>

namespace fcb::http {
namespace {

TEST(Url, ParsesWhatTheClientMaySendTo) {
  struct Case {
    const char* text;
    bool ok;
    const char* origin;
    const char* authority;
    const char* target;
  };
  const Case cases[] = {
      {"https://discord.com/api/v9/users/@me", true, "https://discord.com:443", "discord.com", "/api/v9/users/@me"},
      {"HTTP://127.0.0.1:8383/api/v1/token/1?x=1#frag", true, "http://127.0.0.1:8383", "127.0.0.1:8383", "/api/v1/token/1?x=1"},
      {"http://Example.COM", true, "http://example.com:80", "example.com", "/"},
      {"http://h?q", true, "http://h:80", "h", "/?q"},
      {"https://[::1]:8443/x", true, "https://[::1]:8443", "[::1]:8443", "/x"},
      {"https://h:443/", true, "https://h:443", "h", "/"},
      {"ftp://h/x", false, "", "", ""},
      {"https://user:pw@h/x", false, "", "", ""},
      {"https://:443/x", false, "", "", ""},
      {"https://h:0/", false, "", "", ""},
      {"https://h:65536/", false, "", "", ""},
      {"https://h:12a/", false, "", "", ""},
      {"https://h/a b", false, "", "", ""},
      {"https://h/a\r\nHost: x", false, "", "", ""},
      {"https://h%2f/", false, "", "", ""},
      {"https://[::1/", false, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = ParseUrl(c.text);
    ASSERT_EQ(u.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(u->Origin(), c.origin);
    EXPECT_EQ(u->Authority(), c.authority);
    EXPECT_EQ(u->target, c.target);
  }
}

TEST(Url, ResolvesRedirectLocations) {
  const Url base = *ParseUrl("http://127.0.0.1:8383/api/v1/users?page=2");
  struct Case {
    const char* location;
    const char* result;  // empty: refused
  };
  const Case cases[] = {
      {"https://other.example/x", "https://other.example:443/x"},
      {"//other.example/y", "http://other.example:80/y"},
      {"/api/v2/users", "http://127.0.0.1:8383/api/v2/users"},
      {"?page=3", "http://127.0.0.1:8383/api/v1/users?page=3"},
      {"records", "http://127.0.0.1:8383/api/v1/records"},
      {"records/../x#f", "http://127.0.0.1:8383/api/v1/records/../x"},
      {"a:b/c", "http://127.0.0.1:8383/api/v1/a:b/c"},  // no "://": a relative path
      {"ftp://h/x", ""},
      {"/a b", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    auto u = ResolveLocation(base, c.location);
    if (*c.result == '\0') {
      EXPECT_FALSE(u);
      continue;
    }
    ASSERT_TRUE(u);
    EXPECT_EQ(u->Text(), c.result);
  }
}

}  // namespace
}  // namespace fcb::http
