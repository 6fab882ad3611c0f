// WAMP calls over secure WebSocket against a plain WebSocket echo over the same TLS
// stack (Beast over OpenSSL, same ciphers), which bounds what a router can reach:
// one round trip of a call is two echo round trips' worth of framing and crypto,
// plus the routing.
//
//   wss_bench [seconds per measurement, default 5] [router threads, default 1]
//
// Prints round trips per second for one caller and one callee (JSON and
// MessagePack, 1 and 64 calls in flight) beside the echo rate with the same frame
// type and number in flight.
#include <fmt/format.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <deque>
#include <thread>

#include "tests/websocket/support.h"
#include "wamp/websocket.h"

namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using Stream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

constexpr const char* kCiphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

void tlsDefaults(ssl::context& ctx) {
  SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
  SSL_CTX_set_cipher_list(ctx.native_handle(), kCiphers);
}

// An echo server on its own thread: every message goes back as it came.
class EchoServer {
 public:
  explicit EchoServer(const wstest::Pki& pki) : ctx_(ssl::context::tls_server) {
    tlsDefaults(ctx_);
    ctx_.use_certificate_chain_file(pki.certFile);
    ctx_.use_private_key_file(pki.keyFile, ssl::context::pem);
    acceptor_.open(tcp::v4());
    acceptor_.bind({net::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    accept();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~EchoServer() {
    ioc_.stop();
    thread_.join();
  }
  std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }

 private:
  struct Session : std::enable_shared_from_this<Session> {
    Session(tcp::socket s, ssl::context& ctx) : ws(std::move(s), ctx) {}
    Stream ws;
    beast::flat_buffer buf;
    void run() {
      ws.next_layer().async_handshake(ssl::stream_base::server,
                                      [self = shared_from_this()](beast::error_code ec) {
                                        if (!ec)
                                          self->ws.async_accept([self](beast::error_code ec) {
                                            if (!ec) self->read();
                                          });
                                      });
    }
    void read() {
      ws.async_read(buf, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec) return;
        self->ws.text(self->ws.got_text());
        self->ws.async_write(self->buf.data(), [self](beast::error_code ec, std::size_t) {
          if (ec) return;
          self->buf.consume(self->buf.size());
          self->read();
        });
      });
    }
  };
  void accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket s) {
      if (ec) return;
      s.set_option(tcp::no_delay(true));
      std::make_shared<Session>(std::move(s), ctx_)->run();
      accept();
    });
  }
  net::io_context ioc_{1};
  ssl::context ctx_;
  tcp::acceptor acceptor_{ioc_};
  std::thread thread_;
};

// One echo client keeping `inFlight` messages on the way for `seconds`.
double echoRate(std::uint16_t port, const wstest::Pki& pki, bool text, int inFlight,
                double seconds) {
  net::io_context ioc{1};
  ssl::context ctx(ssl::context::tls_client);
  tlsDefaults(ctx);
  ctx.load_verify_file(pki.caFile);
  ctx.set_verify_mode(ssl::verify_peer);
  Stream ws(ioc, ctx);
  beast::get_lowest_layer(ws).connect({net::ip::make_address("127.0.0.1"), port});
  beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true));
  SSL_set_tlsext_host_name(ws.next_layer().native_handle(), "localhost");
  ws.next_layer().handshake(ssl::stream_base::client);
  ws.handshake("localhost", "/");
  ws.text(text);
  ws.auto_fragment(false);
  // About the size of a small CALL.
  const std::string payload = R"([48,1,{},"com.example.echo",["abc",1]])";
  beast::flat_buffer buf;
  std::size_t done = 0, queued = 0, issued = static_cast<std::size_t>(inFlight);
  bool writing = false;
  Clock::time_point end;
  std::function<void()> write = [&] {
    if (writing || queued == 0) return;
    writing = true;
    --queued;
    ws.async_write(net::buffer(payload), [&](beast::error_code ec, std::size_t) {
      writing = false;
      if (!ec) write();
    });
  };
  std::function<void()> read = [&] {
    ws.async_read(buf, [&](beast::error_code ec, std::size_t) {
      if (ec) return;
      buf.consume(buf.size());
      ++done;
      if (Clock::now() < end) {
        ++issued;
        ++queued;
        write();
      }
      if (done < issued) {
        read();
      } else {
        beast::get_lowest_layer(ws).close();
      }
    });
  };
  auto start = Clock::now();
  end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  queued = static_cast<std::size_t>(inFlight);
  write();
  read();
  ioc.run();
  return static_cast<double>(done) / std::chrono::duration<double>(Clock::now() - start).count();
}

double rpcRate(wamp::Client& caller, int inFlight, double seconds) {
  const wamp::List args = {"abc", 1};
  std::deque<kit::Future<kit::Result<wamp::CallResult>>> pending;
  std::size_t done = 0;
  auto start = Clock::now();
  auto end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (int i = 0; i < inFlight; ++i) pending.push_back(caller.CallAsync("com.example.echo", args));
  while (!pending.empty()) {
    auto r = pending.front().Get();
    pending.pop_front();
    if (!r.ok()) {
      std::fprintf(stderr, "call failed: %s\n", r.error().text.c_str());
      std::exit(1);
    }
    ++done;
    if (Clock::now() < end) pending.push_back(caller.CallAsync("com.example.echo", args));
  }
  return static_cast<double>(done) / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

constexpr int kRounds = 5;

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  auto pki = wstest::MakePki();
  EchoServer echo(*pki);

  wamp::Router router(wamp::NullLogger());
  wamp::RealmConfig realm;
  realm.name = "bench";
  if (!router.AddRealm(std::move(realm)).ok()) return 1;
  wamp::ListenOptions lo;
  lo.certChainFile = pki->certFile;
  lo.keyFile = pki->keyFile;
  if (argc > 2) lo.threads = static_cast<std::size_t>(std::atoi(argv[2]));
  auto server = wamp::Listen(router, std::move(lo), wamp::NullLogger());
  if (!server.ok()) {
    std::fprintf(stderr, "%s\n", server.error().text.c_str());
    return 1;
  }

  std::printf(
      "wss round trips per second, best of %d rounds in %.1f s (one caller and one "
      "callee; echo: one client, one echo server)\n",
      kRounds, seconds);
  std::printf("%-13s %9s %14s %14s %7s\n", "serialization", "in flight", "WAMP call/s",
              "plain echo/s", "ratio");
  for (auto ser : {wamp::Serialization::kJson, wamp::Serialization::kMsgpack}) {
    auto dial = [&] {
      wamp::DialOptions d;
      d.url = fmt::format("wss://localhost:{}", (*server)->Port());
      d.rootCertFile = pki->caFile;
      d.client.realm = "bench";
      d.client.log = &wamp::NullLogger();
      d.serialization = ser;
      auto c = wamp::Dial(std::move(d));
      if (!c.ok()) {
        std::fprintf(stderr, "dial: %s\n", c.error().text.c_str());
        std::exit(1);
      }
      return *c;
    };
    auto callee = dial();
    auto caller = dial();
    auto reg = callee->Register("com.example.echo",
                                [](std::stop_token, wamp::List a, wamp::Dict, wamp::Dict) {
                                  return wamp::InvocationResult{std::move(a), {}, ""};
                                });
    if (!reg.ok()) return 1;
    for (int inFlight : {1, 64}) {
      // Alternating short rounds, best of each: a busy machine slows both sides alike.
      rpcRate(*caller, inFlight, seconds / kRounds);  // warm-up
      double rpc = 0, plain = 0;
      for (int round = 0; round < kRounds; ++round) {
        rpc = std::max(rpc, rpcRate(*caller, inFlight, seconds / kRounds));
        plain = std::max(
            plain, echoRate(echo.Port(), *pki, !wamp::IsBinary(ser), inFlight, seconds / kRounds));
      }
      std::printf("%-13s %9d %14.0f %14.0f %6.0f%%\n",
                  std::string(wamp::SubprotocolName(ser)).c_str(), inFlight, rpc, plain,
                  100.0 * rpc / plain);
      std::fflush(stdout);
    }
    caller->Close();
    callee->Close();
  }
  (*server)->Close();
  router.Close();
  return 0;
}
