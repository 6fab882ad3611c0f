// Blocking Beast calls, a thread per connection: for an echo that is as fast as
// the asynchronous form, and far cheaper to compile.
#include "bench/wamp_ws/echo.h"

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "wamp/websocket_tls.h"

namespace wssbench {
namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Stream = websocket::stream<ssl::stream<tcp::socket>>;
using Clock = std::chrono::steady_clock;

// Prints the status text and ends the process with exit code 1 when the status is an error, since
// the benchmark cannot go on without its TLS setup.
void check(const kit::Status& s) {
  if (!s) {
    std::fprintf(stderr, "echo: %s\n", s.error().text.c_str());
    std::exit(1);
  }
}

}  // namespace

// State shared by the accept thread and every connection thread; the mutex guards fds and threads,
// which acceptLoop appends to and each connection's Forget shrinks.
struct EchoServer::Impl {
  net::io_context ioc;
  ssl::context ctx{ssl::context::tls_server};
  tcp::acceptor acceptor{ioc};
  bool compression = false;
  std::size_t compressionThreshold = 0;
  std::mutex mu;
  std::vector<int> fds;  // connections, shut down on destruction to end their threads
  std::vector<std::thread> threads;
  std::thread acceptThread;

  // Accepts until the acceptor fails, which the destructor causes by shutting the socket down.
  // Each connection's descriptor is recorded before its thread starts, so the destructor can shut
  // it down later.
  void acceptLoop() {
    for (;;) {
      beast::error_code ec;
      tcp::socket s(ioc);
      acceptor.accept(s, ec);
      if (ec) return;  // shut down
      // A failure to disable Nagle's algorithm is ignored, and the connection is still served.
      s.set_option(tcp::no_delay(true), ec);
      std::lock_guard lock(mu);
      fds.push_back(s.native_handle());
      threads.emplace_back([this, s = std::move(s)]() mutable { serve(std::move(s)); });
    }
  }

  // Serves one connection on its own thread: TLS handshake, then WebSocket accept with deflate set
  // from the server's options, then reads and echoes until any error, including the peer closing.
  void serve(tcp::socket s) {
    Stream ws(std::move(s), ctx);
    // Forgets the descriptor while the socket is still open, before its number can be reused.
    struct Forget {
      Impl& impl;
      int fd;
      // Declared after ws, so it runs before ws closes the socket on every return path.
      ~Forget() {
        std::lock_guard lock(impl.mu);
        std::erase(impl.fds, fd);
      }
    } forget{*this, ws.next_layer().next_layer().native_handle()};
    beast::error_code ec;
    ws.next_layer().handshake(ssl::stream_base::server, ec);
    if (ec) return;
    websocket::permessage_deflate pmd;
    pmd.server_enable = compression;
    pmd.msg_size_threshold = compressionThreshold;
    ws.set_option(pmd);
    ws.accept(ec);
    if (ec) return;
    // With auto-fragmentation off, each reply goes out as a single frame.
    ws.auto_fragment(false);
    beast::flat_buffer buf;
    for (;;) {
      ws.read(buf, ec);
      if (ec) return;
      // Copies the received message's frame type, so a binary message comes back as binary.
      ws.text(ws.got_text());
      ws.write(buf.data(), ec);
      if (ec) return;
      // Empties the buffer so the next read does not append to this message.
      buf.consume(buf.size());
    }
  }
};

EchoServer::EchoServer(const std::string& certFile, const std::string& keyFile, bool compression,
                       std::size_t compressionThreshold)
    : impl_(std::make_unique<Impl>()) {
  check(wamp::wsdetail::restrictTls(impl_->ctx.native_handle()));
  check(wamp::wsdetail::useIdentity(impl_->ctx.native_handle(), certFile, keyFile));
  impl_->compression = compression;
  impl_->compressionThreshold = compressionThreshold;
  impl_->acceptor.open(tcp::v4());
  // Port 0 lets the system pick a free port, which Port reads back.
  impl_->acceptor.bind({net::ip::make_address("127.0.0.1"), 0});
  impl_->acceptor.listen();
  impl_->acceptThread = std::thread([this] { impl_->acceptLoop(); });
}

// The accept thread is stopped and joined first, so no new descriptor or thread is added while the
// recorded ones are shut down and joined.
EchoServer::~EchoServer() {
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);  // wakes the blocking accept
  impl_->acceptThread.join();
  std::lock_guard lock(impl_->mu);
  for (int fd : impl_->fds) ::shutdown(fd, SHUT_RDWR);
  for (auto& t : impl_->threads) t.join();
}

std::uint16_t EchoServer::Port() const {
  return impl_->acceptor.local_endpoint().port();
}

// Uses one client connection, verified against caFile and the name localhost. Connect, handshake,
// read and write take no error_code here, so a failure in any of them throws.
double EchoRate(const EchoRun& run) {
  net::io_context ioc;
  ssl::context ctx(ssl::context::tls_client);
  check(wamp::wsdetail::restrictTls(ctx.native_handle()));
  check(wamp::wsdetail::trustRoots(ctx.native_handle(), run.caFile));
  ctx.set_verify_mode(ssl::verify_peer);
  Stream ws(ioc, ctx);
  auto& sock = ws.next_layer().next_layer();
  sock.connect({net::ip::make_address("127.0.0.1"), run.port});
  sock.set_option(tcp::no_delay(true));
  SSL_set_tlsext_host_name(ws.next_layer().native_handle(), "localhost");
  ws.next_layer().set_verify_callback(ssl::host_name_verification("localhost"));
  ws.next_layer().handshake(ssl::stream_base::client);
  websocket::permessage_deflate pmd;
  pmd.client_enable = run.compression;
  pmd.msg_size_threshold = run.compressionThreshold;
  ws.set_option(pmd);
  ws.handshake("localhost", "/");
  ws.text(run.text);
  ws.auto_fragment(false);

  // Blocking writes and reads keep `inFlight` messages on the way: each answer
  // read lets one more go out.
  beast::flat_buffer buf;
  auto start = Clock::now();
  auto end = start + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(run.seconds));
  std::size_t issued = 0, done = 0;
  // For example, with inFlight 64 the client sends 64 messages before reading any. With inFlight
  // 0, nothing is sent and the rate is 0.
  for (; issued < static_cast<std::size_t>(run.inFlight); ++issued) {
    ws.write(net::buffer(run.payload));
  }
  while (done < issued) {
    ws.read(buf);
    buf.consume(buf.size());
    ++done;
    // After the deadline, no new writes go out, but reads go on until every outstanding message is
    // answered. The elapsed time therefore includes this drain.
    if (Clock::now() < end) {
      ws.write(net::buffer(run.payload));
      ++issued;
    }
  }
  // For example, 50,000 round trips in 1.25 s give 40,000 per second.
  double rate =
      static_cast<double>(done) / std::chrono::duration<double>(Clock::now() - start).count();
  beast::error_code ignored;
  // The socket is shut down without a WebSocket close, and errors are ignored.
  sock.shutdown(tcp::socket::shutdown_both, ignored);
  return rate;
}

}  // namespace wssbench
