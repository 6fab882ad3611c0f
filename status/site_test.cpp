// The status site's request handler over a real folder, the port search, and the HTTPS server
// answering curl.
#include "status/site.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "platform/testing.h"
#include "shared/statuskey.h"
#include "tests/websocket/support.h"

namespace notifier {
namespace {

using platform::testing::TempDir;
using platform::testing::WriteText;
using ::testing::Contains;
using ::testing::Pair;

// The body as the server sends it: the file's first `fileSize` bytes, else `body`.
std::string bodyOf(const HttpResponse& r) {
  if (!r.file.valid()) return r.body;
  std::string content(r.fileSize, '\0');
  const ssize_t n = ::pread(r.file.get(), content.data(), content.size(), 0);
  content.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return content;
}

std::string headerOf(const HttpResponse& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return "<none>";
}

class SiteHandlerTest : public ::testing::Test {
 protected:
  SiteHandlerTest() {
    std::filesystem::create_directories(dist_ / "assets");
    std::filesystem::create_directories(dist_ / "release.2");
    std::filesystem::create_directories(dist_ / "folder.d");
    WriteText(dist_ / "index.html", "<p>page</p>");
    WriteText(dist_ / "app.js", "let x;");
    WriteText(dist_ / "assets/Logo.SVG", "<svg/>");
    WriteText(outside_ / "secret.txt", "secret");
    std::filesystem::create_symlink(outside_ / "secret.txt", dist_ / "link.txt");
    std::filesystem::create_symlink("../outside/secret.txt", dist_ / "rel.txt");
    ::utime((dist_ / "app.js").c_str(), nullptr);
  }

  HttpResponse get(std::string target,
                   std::vector<std::pair<std::string, std::string>> headers = {},
                   std::string method = "GET") {
    return handler_({std::move(method), std::move(target), std::move(headers)});
  }

  TempDir root_;
  std::filesystem::path dist_ = root_ / "dist";
  std::filesystem::path outside_ = [this] {
    std::filesystem::create_directories(root_ / "outside");
    return std::filesystem::path(root_ / "outside");
  }();
  SiteHandler handler_{dist_.string()};
};

TEST_F(SiteHandlerTest, PathsWithoutAnExtensionGetThePageUncached) {
  for (const char* target :
       {"/", "/plugins/details", "/release.2/page", "/app.js/", "/plugins?x=a.b", "/%70lugins"}) {
    SCOPED_TRACE(target);
    // Conditional headers never turn the page into "not modified" or "precondition failed".
    const HttpResponse r = get(target, {{"If-None-Match", "\"x\""},
                                        {"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"},
                                        {"if-modified-since", "Fri, 01 Jan 2100 00:00:00 GMT"},
                                        {"If-Unmodified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(bodyOf(r), "<p>page</p>");
    EXPECT_EQ(headerOf(r, "Cache-Control"), "no-cache, private, max-age=0");
    EXPECT_EQ(headerOf(r, "Pragma"), "no-cache");
    EXPECT_EQ(headerOf(r, "X-Accel-Expires"), "0");
    EXPECT_EQ(headerOf(r, "Expires"), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(headerOf(r, "Content-Type"), "text/html; charset=utf-8");
  }
}

TEST_F(SiteHandlerTest, PathsWithAnExtensionAreFilesOfTheFolder) {
  struct Case {
    const char* target;
    int status;
    const char* body;
    const char* type;
  };
  const Case cases[] = {
      {"/app.js", 200, "let x;", "text/javascript; charset=utf-8"},
      {"//assets/./Logo.SVG", 200, "<svg/>", "image/svg+xml"},
      {"/assets/Logo%2ESVG?v=1", 200, "<svg/>", "image/svg+xml"},
      {"/index.html", 200, "<p>page</p>", "text/html; charset=utf-8"},
      {"/missing.js", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      // A folder is never listed, even when its name looks like a file.
      {"/folder.d", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      // No way out of the folder: "..", encoded or not, and links that lead out.
      {"/../outside/secret.txt", 400, "400 bad request\n", "text/plain; charset=utf-8"},
      {"/assets/%2e%2e/%2e%2e/outside/secret.txt", 400, "400 bad request\n",
       "text/plain; charset=utf-8"},
      {"/..%2foutside%2fsecret.txt", 400, "400 bad request\n", "text/plain; charset=utf-8"},
      {"/link.txt", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      {"/rel.txt", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      {"/app%00.js", 400, "400 bad request\n", "text/plain; charset=utf-8"},
      {"/app%zz.js", 400, "400 bad request\n", "text/plain; charset=utf-8"},
      {"https://elsewhere/app.js", 400, "400 bad request\n", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const HttpResponse r = get(c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(bodyOf(r), c.body);
    EXPECT_EQ(headerOf(r, "Content-Type"), c.type);
    EXPECT_EQ(headerOf(r, "Cache-Control"), "<none>");  // files are cached as browsers like
  }
}

TEST_F(SiteHandlerTest, FilesAnswerConditionalRequests) {
  const HttpResponse first = get("/app.js");
  const std::string modified = headerOf(first, "Last-Modified");
  ASSERT_NE(modified, "<none>");
  EXPECT_EQ(get("/app.js", {{"If-Modified-Since", modified}}).status, 304);
  EXPECT_EQ(get("/app.js", {{"If-Modified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}}).status, 200);
  EXPECT_EQ(get("/app.js", {{"If-Modified-Since", "not a date"}}).status, 200);
  EXPECT_EQ(get("/app.js", {{"If-Unmodified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}}).status, 412);
  EXPECT_EQ(get("/app.js", {{"If-Unmodified-Since", modified}}).status, 200);
}

TEST_F(SiteHandlerTest, MethodsAndMissingPage) {
  const HttpResponse head = get("/app.js", {}, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(bodyOf(head), "let x;");  // the server sends only its length
  const HttpResponse post = get("/app.js", {}, "POST");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(headerOf(post, "Allow"), "GET, HEAD");
  std::filesystem::remove(dist_ / "index.html");
  EXPECT_EQ(get("/plugins").status, 404);
}

TEST(SiteHelpers, HttpDates) {
  EXPECT_EQ(HttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(HttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(ParseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  for (const char* bad : {"", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun, 06 Foo 1994 08:49:37 GMT",
                          "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, xx Nov 1994 08:49:37 GMT"}) {
    EXPECT_EQ(ParseHttpDate(bad), std::nullopt) << bad;
  }
}

std::uint16_t portOf(int fd) {
  sockaddr_in6 addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin6_port);
}

TEST(GetOpenPort, SkipsTakenPortsAndKeepsTheOneFound) {
  platform::Fd taken = platform::testing::HoldPort(0);
  ASSERT_TRUE(taken.valid());
  const std::uint16_t busy = portOf(taken.get());
  auto found = GetOpenPort(busy);
  ASSERT_TRUE(found.has_value());
  EXPECT_GT(found->port, busy);
  EXPECT_EQ(portOf(found->listener.get()), found->port);
  // The port stays taken by the listener: nobody can bind it in between.
  EXPECT_FALSE(platform::testing::HoldPort(found->port).valid());
  // A connection is queued before anyone accepts it: it already listens.
  platform::Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(found->port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(fcntl(found->listener.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

TEST(GetOpenPort, NoneLeftAtTheTop) {
  platform::Fd top = platform::testing::HoldPort(65535);
  if (!top.valid()) GTEST_SKIP() << "port 65535 is in use here";
  EXPECT_FALSE(GetOpenPort(65535).has_value());
}

TEST(StatusSite, AddressCarriesTheKeyWhenItCanBeRead) {
  TempDir dir;
  WriteText(dir / "settings.json", R"({"statusWrappingKey": "ABEiM0RVZneImaq7zN3u/w"})");
  platform::testing::ScopedEnv data("PROGRAMDATA", dir.path());
  platform::testing::ScopedEnv settings("BREVANE_SETTINGS", dir / "settings.json");
  // Before the port search has ended the address names the first port.
  StatusSite site(dir / "dist", "local.tarv.example");
  EXPECT_EQ(site.Port(), kFirstStatusPort);
  EXPECT_EQ(site.Address(), "https://local.tarv.example:31238");  // no key file yet
  auto key = shared::InitStatusAuthKey();
  ASSERT_TRUE(key) << key.error().text;
  EXPECT_EQ(site.Address(),
            "https://local.tarv.example:31238#authid=" + shared::StatusKeyText(*key));
}

// curl with `args`; its output (headers with -i), status and body.
std::string curl(const std::vector<std::string>& args) {
  std::string command = "curl -sS --max-time 10";
  for (const auto& a : args) command += " '" + a + "'";
  return platform::testing::CommandOutput(command);
}

TEST(HttpsServer, ServesTheHandlerOverTls) {
  auto pki = wstest::MakePki({"localhost"});
  TempDir dist;
  WriteText(dist / "index.html", "page");
  WriteText(dist / "a.css", "b{}");
  auto open = GetOpenPort(kFirstStatusPort + 100);
  ASSERT_TRUE(open);
  const std::string base = "https://localhost:" + std::to_string(open->port);
  auto server =
      ServeHttps(std::move(open->listener), pki->certFile, pki->keyFile, SiteHandler(dist.path()));
  ASSERT_TRUE(server) << server.error().text;

  const std::string page = curl({"-i", "--cacert", pki->caFile, base + "/x/y"});
  EXPECT_THAT(page, ::testing::HasSubstr("HTTP/1.1 200 OK"));
  EXPECT_THAT(page, ::testing::HasSubstr("Cache-Control: no-cache, private, max-age=0"));
  EXPECT_THAT(page, ::testing::EndsWith("\r\n\r\npage"));
  // HEAD: the length without the body; keep-alive over several requests on one connection.
  const std::string head = curl({"-I", "--cacert", pki->caFile, base + "/a.css"});
  EXPECT_THAT(head, ::testing::HasSubstr("Content-Length: 3"));
  EXPECT_THAT(head, ::testing::HasSubstr("Content-Type: text/css"));
  EXPECT_EQ(curl({"--cacert", pki->caFile, base + "/a.css", base + "/a.css"}), "b{}b{}");
  // An untrusted client gets no answer; the server goes on.
  EXPECT_THAT(curl({base + "/a.css"}), ::testing::HasSubstr("certificate"));
  EXPECT_EQ(curl({"--cacert", pki->caFile, base + "/a.css"}), "b{}");
  (*server)->Close();
  EXPECT_TRUE((*server)->Wait().ok());
}

TEST(HttpsServer, RefusesBadCertificatesAndSockets) {
  auto pki = wstest::MakePki({"localhost"});
  auto other = wstest::MakePki({"localhost"});
  auto open = GetOpenPort(kFirstStatusPort + 200);
  ASSERT_TRUE(open);
  auto mismatched =
      ServeHttps(std::move(open->listener), pki->certFile, other->keyFile, SiteHandler("/nowhere"));
  ASSERT_FALSE(mismatched);
  EXPECT_THAT(mismatched.error().text, ::testing::HasSubstr("mismatch"));
  auto missing = ServeHttps(platform::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)),
                            pki->certFile + ".gone", pki->keyFile, SiteHandler("/nowhere"));
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().text, ::testing::HasSubstr(".gone"));
  auto notListening = ServeHttps(platform::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)),
                                 pki->certFile, pki->keyFile, SiteHandler("/nowhere"));
  ASSERT_FALSE(notListening);
  EXPECT_THAT(notListening.error().text, ::testing::HasSubstr("not a listening TCP socket"));
}

// The server of one test: a site folder, a certificate, a port.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteText(dist_ / "index.html", "page");
    auto open = GetOpenPort(kFirstStatusPort + 300);
    ASSERT_TRUE(open);
    port_ = open->port;
    auto server = ServeHttps(std::move(open->listener), pki_->certFile, pki_->keyFile,
                             SiteHandler(dist_.path()));
    ASSERT_TRUE(server) << server.error().text;
    server_ = std::move(*server);
  }

  std::string base() const { return "https://localhost:" + std::to_string(port_); }
  std::string curlTo(const std::string& args) {
    return platform::testing::CommandOutput("curl -sS --max-time 20 --cacert " + pki_->caFile +
                                            " " + args);
  }

  // A TCP connection to the server that sends nothing: it waits in its TLS handshake.
  platform::Fd silentConnection() {
    platform::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  }

  // Whether the server has closed `fd` (waits up to `ms`).
  static bool closedByServer(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
  }

  std::unique_ptr<wstest::Pki> pki_ = wstest::MakePki({"localhost"});
  TempDir dist_;
  std::uint16_t port_ = 0;
  std::unique_ptr<HttpsServer> server_;
};

TEST_F(ServerTest, OversizedHeadsMissingHostAndTheDateHeader) {
  const std::string big(17 * 1024, 'x');
  // A head over 16 KiB is answered, not dropped.
  EXPECT_THAT(curlTo("-i -H 'X-Big: " + big + "' " + base() + "/"),
              ::testing::HasSubstr("HTTP/1.1 431 Request Header Fields Too Large"));
  // HTTP/1.1 needs its Host header; HTTP/1.0 does not.
  EXPECT_THAT(curlTo("-i -H 'Host:' " + base() + "/"), ::testing::HasSubstr("HTTP/1.1 400"));
  EXPECT_THAT(curlTo("-i -0 -H 'Host:' " + base() + "/"), ::testing::HasSubstr("HTTP/1.0 200"));
  // Every answer carries the date, in the form HTTP dates take.
  for (const std::string& answer :
       {curlTo("-i " + base() + "/"), curlTo("-i " + base() + "/missing.js"),
        curlTo("-i -H 'Host:' " + base() + "/")}) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(answer, m, std::regex("\r\nDate: ([^\r]+)\r\n"))) << answer;
    const auto date = ParseHttpDate(m[1].str());
    ASSERT_TRUE(date) << m[1];
    EXPECT_LE(std::abs(*date - static_cast<std::int64_t>(std::time(nullptr))), 60);
  }
}

// Files leave in chunks: a file larger than any single buffer arrives whole, and its length is
// announced to HEAD.
TEST_F(ServerTest, StreamsLargeFilesWhole) {
  constexpr std::uint64_t kSize = 40ull << 20;
  {
    std::ofstream big(dist_ / "big.bin", std::ios::binary);
    for (std::uint64_t i = 0; i < kSize / 8; ++i) big.write(reinterpret_cast<const char*>(&i), 8);
  }
  const std::string expected =
      platform::testing::CommandOutput("sha256sum < " + (dist_ / "big.bin"));
  EXPECT_EQ(curlTo(base() + "/big.bin | sha256sum"), expected);
  EXPECT_THAT(curlTo("-I " + base() + "/big.bin"),
              ::testing::HasSubstr("Content-Length: " + std::to_string(kSize)));
}

// 256 connections that never send a byte fill the table: the next client is still served, and
// the connection that waited longest makes room for it.
TEST_F(ServerTest, AFullTableEndsTheConnectionIdleLongest) {
  std::vector<platform::Fd> silent;
  for (int i = 0; i < 256; ++i) silent.push_back(silentConnection());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // all accepted
  EXPECT_EQ(curlTo(base() + "/"), "page");
  EXPECT_TRUE(closedByServer(silent.front().get(), 2000));
  EXPECT_FALSE(closedByServer(silent.back().get(), 100));
}

// A connection busy with an answer is never the one that makes room: a reader of a large file
// that stopped reading keeps its connection while silent ones fill the table, and then reads
// the file to its end.
TEST_F(ServerTest, BusyConnectionsAreNotEvicted) {
  constexpr std::size_t kSize = 8u << 20;
  WriteText(dist_ / "big.bin", std::string(kSize, 'b'));
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        SSL_CTX_free);
  platform::Fd fd = silentConnection();
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  SSL_set_fd(ssl.get(), fd.get());
  ASSERT_EQ(SSL_connect(ssl.get()), 1);
  const std::string request = "GET /big.bin HTTP/1.1\r\nHost: localhost\r\n\r\n";
  ASSERT_GT(SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())), 0);
  char buffer[16384];
  ASSERT_GT(SSL_read(ssl.get(), buffer, sizeof buffer), 0);  // the answer has begun

  std::vector<platform::Fd> silent;
  for (int i = 0; i < 256; ++i) silent.push_back(silentConnection());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(curlTo(base() + "/"), "page");

  // The rest of the file, then the connection stays open for the next request.
  std::size_t rest = 0;
  int n = 0;
  while (rest < kSize - sizeof buffer && (n = SSL_read(ssl.get(), buffer, sizeof buffer)) > 0) {
    rest += static_cast<std::size_t>(n);
  }
  EXPECT_GE(rest, kSize - sizeof buffer) << "read ended with " << n;
  EXPECT_FALSE(closedByServer(fd.get(), 100));
}

}  // namespace
}  // namespace notifier
