/*
 * Parses an Origin header value as an absolute URL just far enough to extract its host, then
 * decides whether that host lies strictly below the configured web application domain. OriginHost
 * checks the characters, the scheme and the authority, splitting off userinfo, IPv6 brackets and
 * the port. OriginAllowed compares the host's suffix, and OriginRule puts the same rule into words
 * for log lines.
 */
#include "wamp/origin.h"

#include <algorithm>
#include <string>

namespace wamp {
namespace {

// ASCII-only tests that, unlike the <cctype> functions, do not depend on the locale and accept any
// char value.
bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isHex(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Host name characters of a URL: unreserved, sub-delimiters and percent escapes.
bool validRegName(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (isAlpha(c) || isDigit(c)) continue;
    if (std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos) continue;
    // A '%' must be followed by two hex digits inside the string. In "a%2Fb" the index skips past
    // "2F", while a trailing "%2" is refused.
    if (c == '%' && i + 2 < s.size() && isHex(s[i + 1]) && isHex(s[i + 2])) {
      i += 2;
      continue;
    }
    return false;
  }
  return true;
}

// The inside of "[...]": an IPv6 address, possibly with an escaped zone ("%25eth0").
bool validIPv6(std::string_view s) {
  auto zone = s.find('%');
  std::string_view addr = s.substr(0, zone);
  if (addr.empty() || addr.find(':') == std::string_view::npos) return false;
  bool ok = std::all_of(addr.begin(), addr.end(),
                        [](char c) { return isHex(c) || c == ':' || c == '.'; });
  // The zone is checked from its '%' as a host name, so "%25eth0" passes because the '%' is
  // followed by the hex digits "25".
  return ok && (zone == std::string_view::npos || validRegName(s.substr(zone)));
}

}  // namespace

std::optional<std::string_view> OriginHost(std::string_view origin) {
  // Printable ASCII only: no blanks, controls or raw non-ASCII bytes.
  for (char c : origin) {
    if (c <= ' ' || c > '~') return std::nullopt;
  }
  // scheme ":" — a value without one is not an absolute URL.
  auto colon = origin.find(':');
  // The scheme must start with a letter: ":x" (empty scheme) and "null" (no colon at all) both
  // give nullopt.
  if (colon == std::string_view::npos || colon == 0 || !isAlpha(origin[0])) return std::nullopt;
  for (char c : origin.substr(0, colon)) {
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  std::string_view rest = origin.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return std::string_view{};  // no authority: empty host
  rest.remove_prefix(2);
  // The authority ends at the first '/', '?' or '#', or runs to the end of the value.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // rfind takes the last '@', so in "u@v@host" everything before "host" is dropped as userinfo.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host, port;
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // For "[::1]:8080" the host is "::1" and the port is "8080", and a bracket followed by
    // anything but ':' refuses the origin.
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after[0] != ':') return std::nullopt;
    if (!after.empty()) port = after.substr(1);
    if (!validIPv6(host)) return std::nullopt;
  } else {
    auto c = authority.find(':');
    host = authority.substr(0, c);
    if (c != std::string_view::npos) port = authority.substr(c + 1);
    if (!validRegName(host)) return std::nullopt;
  }
  if (!std::all_of(port.begin(), port.end(), isDigit)) return std::nullopt;
  return host;
}

bool OriginAllowed(std::optional<std::string_view> origin, std::string_view webAppDomain) {
  if (!origin) return true;
  if (webAppDomain.empty()) return false;
  auto host = OriginHost(*origin);
  if (!host) return false;
  // With domain "example.com", "app.example.com" passes because the byte before the suffix is '.'.
  // "example.com" fails the length test, and "badexample.com" has 'd' at index 14-11-1=2, so it
  // fails too.
  return host->size() > webAppDomain.size() && host->ends_with(webAppDomain) &&
         (*host)[host->size() - webAppDomain.size() - 1] == '.';
}

std::string OriginRule(std::string_view webAppDomain) {
  if (webAppDomain.empty()) return "no page may connect: the web application's domain is empty";
  return "pages must come from a host under \"." + std::string(webAppDomain) +
         "\" (the web application's domain, setting \"webDomain\")";
}

}  // namespace wamp
