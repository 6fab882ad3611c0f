// The status site: the status web application's files from the folder "dist" beside the
// executable, served over HTTPS with the router's server certificate, and opened in the browser
// with the status key's text form in the address's fragment (which never reaches the server).
//
// Requests: a path whose last element has an extension is a file of the site folder, answered
// with the file (Last-Modified, If-Modified-Since and If-Unmodified-Since honoured) or 404. Any
// other path is the single-page fallback: "index.html" with headers that forbid caching, whatever
// the path, its conditional headers ignored. Only files inside the site folder are served: the
// path is decoded and normalised, a ".." element is refused (400), the file is opened beneath
// the folder without following any link out of it, and a folder is never listed (404).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fd.h"
#include "status/https.h"
#include "sync/error.h"

namespace notifier {

inline constexpr std::uint16_t kFirstStatusPort = 31238;

struct OpenPort {
  platform::Fd listener;  // bound to every interface at `port`, listening
  std::uint16_t port = 0;
};

// The first port from `start` up to 65535 on which a TCP listener on every interface (IPv6 and
// IPv4 together, or IPv4 alone where the machine has no IPv6) can be opened. The listener is
// kept, not closed and opened again, so that no other program can take the port in between.
// Nothing when every port is taken.
std::optional<OpenPort> GetOpenPort(std::uint16_t start);

// The request handler over one site folder. Thread-safe: it only reads what it was made with.
class SiteHandler {
 public:
  explicit SiteHandler(std::string folder);
  HttpResponse operator()(const HttpRequest& request) const;

 private:
  HttpResponse file(const HttpRequest& request, const std::string& relative, bool page) const;

  std::string folder_;
};

// The site's state shared by the site's task and the menu task.
class StatusSite {
 public:
  // `folder`: the site folder; `host`: the plugin endpoint host name that the opened address
  // names.
  StatusSite(std::string folder, std::string host);

  // The site's task: checks that the router is installed ("root.pem"), finds the port from
  // kFirstStatusPort, and serves until the server fails. Returns only with the reason to stop
  // the notifier: "the service does not appear to be installed (no PATH)", "Failed to find open
  // tcp port", or the server's error.
  kit::Error Serve();

  // The address that Open opens: "https://HOST:PORT#authid=KEY", without the fragment when the
  // status key cannot be read. PORT is kFirstStatusPort until the search has ended.
  std::string Address() const;

  // Opens Address() in the user's browser; a failure is only logged.
  void Open() const;

  std::uint16_t Port() const;

 private:
  const std::string folder_;
  const std::string host_;
  mutable std::mutex mu_;
  std::uint16_t port_ = kFirstStatusPort;  // guarded by mu_
};

namespace detail {
// The request target's path (before "?" or "#"), percent-decoded. Nothing when it does not begin
// with "/", or holds a bad escape or a NUL.
std::optional<std::string> DecodePath(std::string_view target);
// A decoded path normalised ("." and empty elements dropped), without the leading "/". Nothing
// when it holds a ".." element.
std::optional<std::string> CleanPath(std::string_view decoded);
}  // namespace detail

}  // namespace notifier
