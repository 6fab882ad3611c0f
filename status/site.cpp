/*
 * Serves the status web application's folder over HTTPS and opens it in the browser. GetOpenPort
 * searches upward for a free port and keeps the bound listener. SiteHandler maps each GET or HEAD
 * target through DecodePath and CleanPath to either a file of the folder or the uncached
 * index.html page, and opens files with openat2 so no path leaves the folder. StatusSite::Serve
 * records the port under mu_ for Port and Address, which another task reads, and then blocks in
 * the server's Wait.
 */
#include "status/site.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <map>

#include "cert/cert.h"
#include "platform/browser.h"
#include "shared/statuskey.h"
#include "status/log.h"

namespace notifier {
namespace {

// Pending connections the kernel may queue before they are accepted.
constexpr int kBacklog = 128;

// Opens `port` on every interface and listens; -1 with errno when it cannot.
int listenOn(int family, std::uint16_t port) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // owner closes the socket on every early return; Release hands it to the caller only once it
  // listens.
  platform::Fd owner(fd);
  const int on = 1, off = 0;
  // As servers do: a port whose earlier connections linger in TIME_WAIT is free.
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  int bound;
  if (family == AF_INET6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    addr.sin6_port = htons(port);
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  if (bound != 0 || ::listen(fd, kBacklog) != 0) return -1;
  return owner.Release();
}

// Only checks that an IPv6 socket can be created, not that binding on IPv6 will work.
bool ipv6Available() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Keys are lower-case with their dot; std::less<> lets a lookup take a key without building a
// string.
const std::map<std::string, std::string, std::less<>>& contentTypes() {
  static const std::map<std::string, std::string, std::less<>> types = {
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/x-icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  };
  return types;
}

// The extension runs from the last dot and is lowercased, so "assets/Logo.SVG" gives ".svg" and
// "image/svg+xml". No dot, or an unlisted extension, gives "application/octet-stream".
std::string contentType(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(name.substr(dot));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto it = contentTypes().find(ext);
  return it == contentTypes().end() ? "application/octet-stream" : it->second;
}

HttpResponse plain(int status, std::string_view text) {
  // The body gets a trailing newline, and nosniff keeps browsers from guessing another type.
  return MakeResponse(
      status,
      {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}},
      std::string(text) + "\n");
}

// Header names compare case-insensitively and the first match wins. The pointer refers into
// `request` and is valid only while it lives.
const std::string* header(const HttpRequest& request, std::string_view name) {
  for (const auto& [key, value] : request.headers) {
    if (key.size() == name.size() &&
        std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return &value;
    }
  }
  return nullptr;
}

// Opens `relative` beneath the folder `dirFd`: no absolute path, "..", or symbolic link may lead
// out of it.
int openBeneath(int dirFd, const std::string& relative) {
  open_how how{};
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer.
  how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  // RESOLVE_BENEATH fails any resolution that would leave dirFd through an absolute path, "..", or
  // a symlink. RESOLVE_NO_MAGICLINKS also refuses proc-style links.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, dirFd, relative.c_str(), &how, sizeof how));
}

}  // namespace

namespace detail {

std::optional<std::string> DecodePath(std::string_view target) {
  // The query and fragment are cut off before decoding, so an encoded "%3F" stays part of the
  // path.
  target = target.substr(0, target.find_first_of("?#"));
  if (!target.starts_with('/')) return std::nullopt;
  std::string decoded;
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (target[i] != '%') {
      decoded += target[i];
      continue;
    }
    // An escape needs two more characters: "/a%4" has i = 2 and size 4, and 4 >= 4 refuses it,
    // while "/a%41" decodes to "/aA".
    if (i + 2 >= target.size() || !std::isxdigit(static_cast<unsigned char>(target[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(target[i + 2]))) {
      return std::nullopt;
    }
    const char hex[3] = {target[i + 1], target[i + 2], 0};
    const char c = static_cast<char>(std::strtol(hex, nullptr, 16));
    // An encoded NUL would silently end the path once it is handed to the C-string open call.
    if (c == '\0') return std::nullopt;
    decoded += c;
    i += 2;
  }
  return decoded;
}

std::optional<std::string> CleanPath(std::string_view decoded) {
  std::string clean;
  std::size_t start = 0;
  // Using <= makes the loop also visit the empty element after a trailing "/". For
  // "//assets/./Logo.SVG" the elements "", "", "assets", "." and "Logo.SVG" yield
  // "assets/Logo.SVG", and "/" yields "".
  while (start <= decoded.size()) {
    std::size_t end = decoded.find('/', start);
    if (end == std::string::npos) end = decoded.size();
    const std::string_view element = std::string_view(decoded).substr(start, end - start);
    // The check runs after decoding, so "%2e%2e" is refused just as a literal ".." is.
    if (element == "..") return std::nullopt;
    if (!element.empty() && element != ".") {
      if (!clean.empty()) clean += '/';
      clean += element;
    }
    start = end + 1;
  }
  return clean;
}

}  // namespace detail

std::optional<OpenPort> GetOpenPort(std::uint16_t start) {
  const int family = ipv6Available() ? AF_INET6 : AF_INET;
  // A 32-bit counter lets the loop end after 65535 instead of wrapping to 0.
  for (std::uint32_t port = start; port <= 65535; ++port) {
    const int fd = listenOn(family, static_cast<std::uint16_t>(port));
    if (fd >= 0) return OpenPort{platform::Fd(fd), static_cast<std::uint16_t>(port)};
  }
  return std::nullopt;
}

SiteHandler::SiteHandler(std::string folder) : folder_(std::move(folder)) {}

HttpResponse SiteHandler::operator()(const HttpRequest& request) const {
  if (request.method != "GET" && request.method != "HEAD") {
    HttpResponse refused = plain(405, "405 method not allowed");
    refused.headers.emplace_back("Allow", "GET, HEAD");
    return refused;
  }
  const auto decoded = detail::DecodePath(request.target);
  // Cleaning only happens when decoding succeeded; a failure at either step is a 400.
  const auto clean = decoded ? detail::CleanPath(*decoded) : std::nullopt;
  if (!clean) return plain(400, "400 bad request");
  // The decision looks at the path before cleaning: "/app.js/" ends in an empty element.
  const bool hasExtension = decoded->find('.', decoded->rfind('/') + 1) != std::string::npos;
  if (hasExtension) return file(request, *clean, false);
  return file(request, "index.html", true);
}

HttpResponse SiteHandler::file(const HttpRequest& request, const std::string& relative,
                               bool page) const {
  // The folder is opened for each request, so a missing folder answers 404 rather than failing the
  // server.
  const platform::Fd dir(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return plain(404, "404 page not found");
  // An empty relative path, such as "/." after cleaning, is never opened.
  platform::Fd fd(relative.empty() ? -1 : openBeneath(dir.get(), relative));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
    // Permission errors answer 403. An escape refused by openat2, or a missing file, answers 404.
    if (errno == EACCES || errno == EPERM) return plain(403, "403 Forbidden");
    return plain(404, "404 page not found");
  }
  if (!S_ISREG(st.st_mode)) return plain(404, "404 page not found");  // never a listing
  // Last-Modified and the conditional comparisons both use whole seconds of the modification time.
  const std::string modified = HttpDate(st.st_mtim.tv_sec);

  HttpResponse response;
  if (page) {
    // The page is always answered whole and never cached: conditional headers do not count.
    response.headers = {{"Cache-Control", "no-cache, private, max-age=0"},
                        {"Pragma", "no-cache"},
                        {"X-Accel-Expires", "0"},
                        {"Expires", HttpDate(0)}};
  } else {
    // If-Unmodified-Since is checked before If-Modified-Since. An unparsable date is ignored and
    // the file is served.
    if (const std::string* since = header(request, "If-Unmodified-Since")) {
      const auto t = ParseHttpDate(*since);
      if (t && st.st_mtim.tv_sec > *t) return MakeResponse(412, {{"Last-Modified", modified}});
    }
    if (const std::string* since = header(request, "If-Modified-Since")) {
      const auto t = ParseHttpDate(*since);
      // Sending back the file's own Last-Modified value gets 304, because equal times count as not
      // modified.
      if (t && st.st_mtim.tv_sec <= *t) return MakeResponse(304, {{"Last-Modified", modified}});
    }
  }
  // The page takes its type from "index.html", not from the requested path.
  response.headers.emplace_back("Content-Type", contentType(relative));
  response.headers.emplace_back("Last-Modified", modified);
  response.file = std::move(fd);  // the server sends it in chunks
  response.fileSize = static_cast<std::uint64_t>(st.st_size);
  return response;
}

StatusSite::StatusSite(std::string folder, std::string host)
    : folder_(std::move(folder)), host_(std::move(host)) {}

kit::Error StatusSite::Serve() {
  // Installation is checked before any port is taken.
  if (!cert::Verify()) {
    return kit::Error("the service does not appear to be installed (no " + cert::RootCertFile() +
                      ")");
  }
  // The search starts from the current port, which is kFirstStatusPort before the first search.
  auto open = GetOpenPort(Port());
  if (!open) return kit::Error("Failed to find open tcp port");
  {
    // Port and Address may read port_ from the menu task while this runs, hence the lock.
    std::lock_guard lock(mu_);
    port_ = open->port;
  }
  auto server = ServeHttps(std::move(open->listener), cert::ClientCertFile(),
                           cert::ClientCertKeyFile(), SiteHandler(folder_));
  if (!server) return std::move(server).error();
  Log(fmt::format("Status site on https://{}:{}", host_, Port()));
  auto ended = (*server)->Wait();
  // A clean end of the server is still returned as an error, since Serve only returns a reason to
  // stop.
  return ended ? kit::Error("the status site stopped") : std::move(ended).error();
}

std::uint16_t StatusSite::Port() const {
  std::lock_guard lock(mu_);
  return port_;
}

std::string StatusSite::Address() const {
  const std::uint16_t port = Port();
  // The key is read on each call, so the fragment appears once the key becomes readable.
  auto key = shared::StatusAuthKey();
  if (!key) return fmt::format("https://{}:{}", host_, port);
  return fmt::format("https://{}:{}#authid={}", host_, port, shared::StatusKeyText(*key));
}

void StatusSite::Open() const {
  if (auto opened = platform::OpenInBrowser(Address()); !opened) {
    Log("Could not open the status site: " + opened.error().text);
  }
}

}  // namespace notifier
