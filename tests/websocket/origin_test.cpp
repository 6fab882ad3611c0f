// The origin check as a pure function of the Origin value and the web application's domain.
#include "wamp/origin.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace wamp {
namespace {

TEST(OriginTest, AllowedOrigins) {
  struct Case {
    std::optional<std::string> origin;  // nullopt: the request has no Origin
    std::string domain;
    bool allowed;
  };
  const Case cases[] = {
      // Plugins and the notifier send no Origin.
      {std::nullopt, "example.com", true},
      {std::nullopt, "", true},
      // A label, a dot and the domain; scheme, port, userinfo and path are not looked at.
      {"https://app.example.com", "example.com", true},
      {"http://app.example.com", "example.com", true},
      {"https://app.example.com:8443", "example.com", true},
      {"https://a.b.c.example.com", "example.com", true},
      {"chrome-extension://app.example.com", "example.com", true},
      {"https://user@app.example.com", "example.com", true},
      {"https://app.example.com/path?q#f", "example.com", true},
      {"https://app.example.com:", "example.com", true},
      {"https://.example.com", "example.com", true},  // one character longer, ends with ".domain"
      // The bare domain, other domains, the domain preceded by letters.
      {"https://example.com", "example.com", false},
      {"https://example.com:443", "example.com", false},
      {"https://myexample.com", "example.com", false},
      {"https://app.example.com.evil.net", "example.com", false},
      {"https://app.example.co", "example.com", false},
      {"https://example.com.", "example.com", false},
      {"https://app.example.com.", "example.com", false},
      // Compared byte for byte: the domain in other letter case is another domain.
      {"https://APP.EXAMPLE.COM", "example.com", false},
      {"https://APP.example.com", "example.com", true},
      {"https://app.Example.com", "example.com", false},
      {"https://app.example.com", "EXAMPLE.com", false},
      // Opaque origins and values without a host.
      {"null", "example.com", false},
      {"", "example.com", false},
      {"https://", "example.com", false},
      {"file:///tmp/page.html", "example.com", false},
      {"data:text/html,app.example.com", "example.com", false},
      // Values that do not parse as a URL.
      {"app.example.com", "example.com", false},
      {"//app.example.com", "example.com", false},
      {"https://app.example.com:port", "example.com", false},
      {"https://[app.example.com", "example.com", false},
      {"https://app example.com", "example.com", false},
      {"https://app.example.com\t", "example.com", false},
      {"ht tp://app.example.com", "example.com", false},
      {"1https://app.example.com", "example.com", false},
      {"https://app%zz.example.com", "example.com", false},
      {"https://app.ex\xc3\xa4mple.com", "ex\xc3\xa4mple.com", false},
      // Hosts are compared as text: an IPv6 literal never matches, an IPv4 number may.
      {"https://[::1]:8080", "example.com", false},
      {"https://127.0.0.1", "0.1", true},
      // No domain configured: every Origin is refused.
      {"https://app.example.com", "", false},
      {"https://app.", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin.value_or("(none)") + " / " + c.domain);
    std::optional<std::string_view> origin;
    if (c.origin) origin = *c.origin;
    EXPECT_EQ(OriginAllowed(origin, c.domain), c.allowed);
  }
}

TEST(OriginTest, HostOfAnOrigin) {
  struct Case {
    std::string origin;
    std::optional<std::string> host;  // nullopt: does not parse
  };
  const Case cases[] = {
      {"https://app.example.com:8443", "app.example.com"},
      {"https://user:pw@app.example.com/x", "app.example.com"},
      {"https://[::1]:8080", "::1"},
      {"https://[fe80::1%25eth0]", "fe80::1%25eth0"},
      {"null", std::nullopt},
      {"mailto:someone", ""},
      {"https://[::1]x", std::nullopt},
      {"https://[]", std::nullopt},
      {"https://[app]", std::nullopt},
      {"https://a:1:2", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    auto host = OriginHost(c.origin);
    ASSERT_EQ(host.has_value(), c.host.has_value());
    if (host) {
      EXPECT_EQ(*host, *c.host);
    }
  }
}

}  // namespace
}  // namespace wamp
