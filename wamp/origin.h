// The endpoint's origin check: which browser pages may open a WebSocket to the router.
//
// Plugins and the notifier send no Origin and are accepted. A browser's Origin must
// parse as a URL whose host name ends with "." and the web application's domain,
// compared byte for byte: pages of any host under that domain are accepted, the bare
// domain, other domains, the domain in other letter case and opaque origins ("null")
// are not.
// Scheme and port are not looked at.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace wamp {

// `origin`: the first "Origin" header's value, nullopt when the request has none.
// `webAppDomain`: the installation's setting, such as "example.com"; empty refuses
// every Origin. Pure and thread-safe.
bool OriginAllowed(std::optional<std::string_view> origin, std::string_view webAppDomain);

// The rule that OriginAllowed applies, in words, for the log line of a refused origin (a page's
// developer reads it there; the page itself learns nothing of it).
std::string OriginRule(std::string_view webAppDomain);

// The host name of an origin URL (without port, userinfo or IPv6 brackets), or nullopt
// when the value does not parse as a URL ("null" does not). A URL without an
// authority ("mailto:x", "file:///x") has an empty host.
std::optional<std::string_view> OriginHost(std::string_view origin);

}  // namespace wamp
