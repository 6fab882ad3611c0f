// The status site under slow readers: the notifier program serves a large file from its "dist"
// to many TLS clients that ask for it and then stop reading. Prints the notifier's resident
// memory before, while they hang on, and its peak.
// Usage: status_site_bench [clients [MiB]]   (default 256 clients, 32 MiB; run it in its own
// network namespace)
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <thread>

#include "tests/notifier/install.h"
#include "tests/support/router_process.h"

namespace {

using namespace std::chrono_literals;

using testsupport::StatusKiB;

struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

// A client that asks for `path` and reads only the first bytes of the answer: its receive
// buffer is small, so the server's writes soon wait for it.
struct SlowReader {
  int fd = -1;
  std::unique_ptr<SSL, SslFree> ssl;
  ~SlowReader() {
    if (fd >= 0) ::close(fd);
  }
};

std::unique_ptr<SlowReader> slowReader(SSL_CTX* ctx, int port, const std::string& path) {
  auto r = std::make_unique<SlowReader>();
  r->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int small = 4096;
  ::setsockopt(r->fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(r->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return nullptr;
  r->ssl.reset(SSL_new(ctx));
  SSL_set_fd(r->ssl.get(), r->fd);
  SSL_set_tlsext_host_name(r->ssl.get(), "localhost");
  if (SSL_connect(r->ssl.get()) != 1) return nullptr;
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
  if (SSL_write(r->ssl.get(), request.data(), static_cast<int>(request.size())) <= 0)
    return nullptr;
  char head[512];
  if (SSL_read(r->ssl.get(), head, sizeof head) <= 0) return nullptr;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const int clients = argc > 1 ? std::atoi(argv[1]) : 256;
  const long mib = argc > 2 ? std::atol(argv[2]) : 32;

  testsupport::RouterProcess router;
  if (!router.Start()) {
    std::fprintf(stderr, "the router did not start: %s\n", router.process().Err().c_str());
    return 1;
  }
  notifiertest::NotifierInstall install(BREVANE_NOTIFIER_BIN);
  {
    std::ofstream big(install.Dist() + "/big.bin", std::ios::binary);
    const std::string block(1 << 20, 'x');
    for (long i = 0; i < mib; ++i) big << block;
  }
  auto env = install.Env(router.Env());
  env["DISPLAY"] = "";  // the headless tray
  platform::testing::TempDir out;
  testsupport::Process notifier({install.Program()}, env, out.path());
  std::smatch m;
  std::string err;
  for (int i = 0; i < 2000 && !std::regex_search(err = notifier.Err(), m,
                              std::regex(R"(Status site on https://\S+:(\d+))"));
       ++i) {
    std::this_thread::sleep_for(10ms);
  }
  if (m.empty()) {
    std::fprintf(stderr, "the status site did not start: %s\n", err.c_str());
    return 1;
  }
  const int port = std::stoi(m[1]);
  const int pid = notifier.Pid();
  std::this_thread::sleep_for(1s);
  std::printf("notifier resident memory, serving a %ld MiB file to %d slow readers\n", mib,
              clients);
  std::printf("  before:            %7.1f MiB\n", StatusKiB(pid, "VmRSS") / 1024.0);

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        SSL_CTX_free);
  std::vector<std::unique_ptr<SlowReader>> readers;
  for (int i = 0; i < clients; ++i) {
    auto r = slowReader(ctx.get(), port, "/big.bin");
    if (!r) {
      std::fprintf(stderr, "client %d could not get its answer started\n", i);
      ERR_print_errors_fp(stderr);
      break;
    }
    readers.push_back(std::move(r));
  }
  std::this_thread::sleep_for(3s);
  std::printf("  with %3zu readers:  %7.1f MiB\n", readers.size(),
              StatusKiB(pid, "VmRSS") / 1024.0);
  std::printf("  peak:              %7.1f MiB\n", StatusKiB(pid, "VmHWM") / 1024.0);
  readers.clear();
  std::this_thread::sleep_for(1s);
  std::printf("  after they left:   %7.1f MiB\n", StatusKiB(pid, "VmRSS") / 1024.0);
  notifier.Signal(SIGTERM);
  notifier.Wait();
  return 0;
}
