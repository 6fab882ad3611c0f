// The router's endpoint: accepting, the TLS handshake, the upgrade request with
// its origin check and subprotocol choice, then one `RouterSession` per
// connection, fed every decoded message in order.
//
// Each I/O thread runs a context of its own, and each connection stays on the
// thread it was given when accepted: what a connection does needs no lock, and a
// message to a connection on the routing thread is written there at once, with no
// hand-off. Large messages are decoded and routed on a worker thread (one), so that
// neither their decoding nor the encodings the router makes of them holds up the
// other connections of an I/O thread.
#include <fmt/format.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <future>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "wamp/websocket.h"
#include "wamp/websocket_deflate.h"
#include "wamp/websocket_detail.h"
#include "wamp/websocket_tls.h"

namespace wamp {
namespace {

using namespace wsdetail;
using namespace std::chrono_literals;

// At most one line per interval; those left out in between are counted in the next.
class ThrottledLog {
 public:
  ThrottledLog(Logger& log, std::string what) : log_(log), what_(std::move(what)) {}

  void Info(const std::string& line) {
    std::size_t skipped;
    {
      std::lock_guard lock(mu_);
      auto now = std::chrono::steady_clock::now();
      if (logged_ && now - last_ < kInterval) {
        ++skipped_;
        return;
      }
      logged_ = true;
      last_ = now;
      skipped = std::exchange(skipped_, 0);
    }
    log_.Info(skipped == 0 ? line
                           : fmt::format("{} (and {} more {} since the last such line)", line,
                                         skipped, what_));
  }

 private:
  static constexpr std::chrono::seconds kInterval{10};
  Logger& log_;
  const std::string what_;
  std::mutex mu_;
  bool logged_ = false;
  std::chrono::steady_clock::time_point last_;
  std::size_t skipped_ = 0;
};

// How far a connection is before its upgrade; cut first when room must be made.
enum class Stage { kSilent, kTls, kUpgrade };
constexpr std::size_t kStages = 3;

class ServerImpl;

class ServerConn final : public Channel {
 public:
  ServerConn(ServerImpl& server, net::io_context& ioc, tcp::socket sock, std::uint64_t id,
             std::string remote);
  // `silent`: nothing has arrived yet; the TLS handshake waits for the first byte.
  void start(bool silent);

 private:
  class PeerProxy;

  void startTls();
  void onTls(beast::error_code ec);
  void onRequest(beast::error_code ec);
  void refuse(http::status status, std::string body);
  void onAccepted(beast::error_code ec, std::optional<Serialization> ser, std::string offered);
  void schedulePing();
  void onArrival() override;
  void onMessage(Message m) override;
  std::function<void(Message)> messageTaker() override;
  bool offload(std::function<void()> job) override;
  void onUndeliverable(const Outgoing& m, const kit::Error& why) override;
  void onPong() override { unansweredPings_ = 0; }
  void onFinish(const std::string& why) override;
  void logEnd(LogLevel level, const std::string& line) override;

  ServerImpl& server_;
  const std::uint64_t id_;
  net::steady_timer phaseTimer_;  // TLS, then upgrade request, then HELLO deadline
  net::steady_timer pingTimer_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  http::request<http::empty_body> req_;  // read by async_accept until it completes
  std::string refusal_;                  // written by refuse until it completes
  std::shared_ptr<RouterSession> session_;
  bool gotFirst_ = false;
  int unansweredPings_ = 0;
};

// The router's handle on a connection: a weak tie, so that the router never keeps
// a connection (and its I/O objects) alive.
class ServerConn::PeerProxy final : public Peer {
 public:
  PeerProxy(std::weak_ptr<ServerConn> conn, std::string describe)
      : conn_(std::move(conn)), describe_(std::move(describe)) {}
  void Send(OutgoingPtr m) override {
    if (auto c = conn_.lock()) c->send(std::move(m));
  }
  void Close() override {
    if (auto c = conn_.lock()) c->closeAfterQueued(websocket::close_code::normal, "");
  }
  // Called while the connection's own message is routed.
  void Hold(std::shared_ptr<Backlog> until) override {
    if (auto c = conn_.lock()) c->holdReading(std::move(until));
  }
  std::string Describe() const override { return describe_; }

 private:
  std::weak_ptr<ServerConn> conn_;
  std::string describe_;
};

class ServerImpl final : public WebSocketServer {
 public:
  ServerImpl(Router& router, ListenOptions options, Logger& log)
      : router_(router),
        options_(std::move(options)),
        log_(log),
        ctx_(ssl::context::tls_server),
        iocs_(makeContexts(options_.threads)),
        acceptorExecutor_(iocs_.front()->get_executor()),
        handshakeLog_(log, "connections ended before their upgrade"),
        refusalLog_(log, "refusals") {
    for (auto& ioc : iocs_) work_.push_back(net::make_work_guard(*ioc));
  }

  ~ServerImpl() override { Close(); }

  kit::Status init() {
    if (auto s = restrictTls(ctx_.native_handle()); !s) return s;
    if (auto s = useIdentity(ctx_.native_handle(), options_.certChainFile, options_.keyFile); !s) {
      return s;
    }
    if (auto s = bindAll(); !s) return s;
    for (std::size_t i = 0; i < acceptors_.size(); ++i) waitAccept(i);
    for (auto& ioc : iocs_) {
      threads_.emplace_back([this, ioc = ioc.get()] {
        pthread_setname_np(pthread_self(), "wss-io");
        runGuarded(*ioc, log_);
      });
    }
    worker_.emplace(1);
    net::post(*worker_, [] { pthread_setname_np(pthread_self(), "wss-work"); });
    std::string where;
    for (auto& a : acceptors_) {
      where += (where.empty() ? "" : ", ") + endpointText(a.local_endpoint());
    }
    log_.Info(fmt::format("secure WebSocket endpoint listening on {}", where));
    return kit::Ok();
  }

  std::uint16_t Port() const override { return port_; }

  void Close() override {
    std::lock_guard closing(closeMu_);
    if (stopped_) return;
    stopped_ = true;
    if (threads_.empty()) {  // never started
      acceptors_.clear();
      return;
    }
    std::vector<std::weak_ptr<ServerConn>> conns;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      for (auto& [id, c] : conns_) conns.push_back(c.conn);
    }
    std::promise<void> acceptorsClosed;
    net::post(acceptorExecutor_, [&] {
      for (auto& a : acceptors_) {
        beast::error_code ignored;
        a.close(ignored);
      }
      acceptorsClosed.set_value();
    });
    acceptorsClosed.get_future().wait();
    for (auto& w : conns) {
      if (auto c = w.lock()) {
        c->closeAfterQueued(websocket::close_code::going_away, "server shutting down");
      }
    }
    // Each connection ends within its close time-out; cut any that has not by then.
    std::unique_lock lock(mu_);
    if (!ended_.wait_for(lock, options_.closeTimeout + 1s, [&] { return conns_.empty(); })) {
      for (auto& [id, c] : conns_) {
        if (auto conn = c.conn.lock()) conn->abort("server shutting down");
      }
      ended_.wait(lock, [&] { return conns_.empty(); });
    }
    lock.unlock();
    worker_->join();  // a large message still being handled; its connection has ended
    work_.clear();
    for (auto& ioc : iocs_) ioc->stop();
    for (auto& t : threads_) t.join();
  }

  // Runs a large message's decoding and routing on the worker thread.
  void offload(std::function<void()> job) { net::post(*worker_, std::move(job)); }

  // Called by a connection when it has ended.
  void ended(std::uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = conns_.find(id);
    if (it == conns_.end()) return;
    if (it->second.session) --sessions_;
    conns_.erase(it);
    for (auto& stage : handshaking_) stage.erase(id);
    ended_.notify_all();
  }

  // A connection in the handshake has gone from one stage to the next (unless it
  // was cut meanwhile to make room).
  void advance(std::uint64_t id, Stage from, Stage to) {
    std::lock_guard lock(mu_);
    auto node = handshaking_[static_cast<std::size_t>(from)].extract(id);
    if (node) handshaking_[static_cast<std::size_t>(to)].insert(std::move(node));
  }

  enum class Admission { kAdmitted, kFull, kCut };
  // A connection that asks for the upgrade leaves the handshake count and takes a
  // session slot, when one is free.
  Admission admit(std::uint64_t id, std::size_t& open) {
    std::lock_guard lock(mu_);
    open = sessions_;
    if (!handshaking_[static_cast<std::size_t>(Stage::kUpgrade)].erase(id)) return Admission::kCut;
    if (sessions_ >= options_.maxConnections) return Admission::kFull;
    conns_[id].session = true;
    ++sessions_;
    return Admission::kAdmitted;
  }

  // Lines about connections that end before their upgrade, and about refusals,
  // come in floods when someone opens connections in bulk.
  ThrottledLog& handshakeLog() { return handshakeLog_; }
  ThrottledLog& refusalLog() { return refusalLog_; }

  Router& router() { return router_; }
  const ListenOptions& options() const { return options_; }
  Logger& log() { return log_; }
  ssl::context& ctx() { return ctx_; }

 private:
  static std::vector<std::unique_ptr<net::io_context>> makeContexts(std::size_t n) {
    std::vector<std::unique_ptr<net::io_context>> iocs;
    for (std::size_t i = 0; i < std::max<std::size_t>(1, n); ++i)
      iocs.push_back(std::make_unique<net::io_context>(1));
    return iocs;
  }

  kit::Status bindAll() {
    tcp::resolver resolver(*iocs_.front());
    beast::error_code ec;
    auto results = resolver.resolve(options_.host, "0", ec);
    if (ec) return kit::Error(fmt::format("resolving {}: {}", options_.host, ec.message()));
    std::vector<tcp::endpoint> addrs;
    for (const auto& r : results) {
      auto ep = r.endpoint();
      if (std::find(addrs.begin(), addrs.end(), ep) == addrs.end()) addrs.push_back(ep);
    }
    // With port 0 the first address picks a free port that the others then share;
    // when another program holds it on a later address, start over.
    for (int attempt = 0;; ++attempt) {
      auto s = bindEach(addrs);
      if (s.ok()) return s;
      acceptors_.clear();
      if (options_.port != 0 || attempt >= 8) return s;
    }
  }

  kit::Status bindEach(const std::vector<tcp::endpoint>& addrs) {
    std::uint16_t port = options_.port;
    std::string skipped;
    for (auto ep : addrs) {
      ep.port(port);
      tcp::acceptor a(acceptorExecutor_);
      int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) {
        skipped += fmt::format(" {} ({})", ep.address().to_string(), std::strerror(errno));
        continue;
      }
      beast::error_code ec;
      a.assign(ep.protocol(), fd, ec);
      if (ec) {
        ::close(fd);
        return kit::Error(fmt::format("listening on {}: {}", endpointText(ep), ec.message()));
      }
      a.set_option(net::socket_base::reuse_address(true), ec);
      if (ep.address().is_v6()) a.set_option(net::ip::v6_only(true), ec);
      a.bind(ep, ec);
      if (ec == boost::system::errc::address_not_available) {
        skipped += fmt::format(" {} ({})", ep.address().to_string(), ec.message());
        continue;
      }
      if (!ec) a.listen(net::socket_base::max_listen_connections, ec);
      if (ec) return kit::Error(fmt::format("listening on {}: {}", endpointText(ep), ec.message()));
      port = a.local_endpoint().port();
      acceptors_.push_back(std::move(a));
    }
    if (acceptors_.empty()) {
      return kit::Error(
          fmt::format("listening on {}: no usable address:{}", options_.host, skipped));
    }
    if (!skipped.empty()) log_.Info(fmt::format("not listening on{}", skipped));
    port_ = port;
    return kit::Ok();
  }

  // accept4 rather than the acceptor's own accept: the socket is close-on-exec from the start.
  void waitAccept(std::size_t i) {
    acceptors_[i].async_wait(tcp::acceptor::wait_read,
                             [this, i](beast::error_code ec) { onReadable(i, ec); });
  }

  void onReadable(std::size_t i, beast::error_code ec) {
    if (ec) return;  // closed
    auto& a = acceptors_[i];
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    int fd = ::accept4(a.native_handle(), reinterpret_cast<sockaddr*>(&addr), &len,
                       SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      int err = errno;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        log_.Info(fmt::format("accepting a connection: {}", std::strerror(err)));
        // Out of descriptors: wait a little rather than spin on the ready listener.
        auto t = std::make_shared<net::steady_timer>(acceptorExecutor_, 100ms);
        t->async_wait([this, i, t](beast::error_code) { waitAccept(i); });
        return;
      }
      waitAccept(i);
      return;
    }
    waitAccept(i);
    net::io_context& ioc = *iocs_[nextContext_++ % iocs_.size()];
    tcp::socket sock(ioc);
    auto protocol = a.local_endpoint().protocol();
    sock.assign(protocol, fd, ec);
    if (ec) {
      ::close(fd);
      return;
    }
    sock.set_option(tcp::no_delay(true), ec);
    auto remoteEp = sock.remote_endpoint(ec);
    std::string remote = ec ? "unknown peer" : endpointText(remoteEp);
    // A client that means to talk has usually sent its TLS hello by now.
    char first;
    bool silent = ::recv(fd, &first, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
    Stage stage = silent ? Stage::kSilent : Stage::kTls;
    std::shared_ptr<ServerConn> conn;
    std::shared_ptr<ServerConn> cut;
    std::size_t inHandshake = 0;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      for (const auto& s : handshaking_) inHandshake += s.size();
      if (inHandshake >= options_.maxHandshakes) {
        for (auto& s : handshaking_) {
          if (s.empty()) continue;
          cut = s.begin()->second.lock();
          s.erase(s.begin());
          break;
        }
      }
      std::uint64_t id = ++nextId_;
      conn = std::make_shared<ServerConn>(*this, ioc, std::move(sock), id, remote);
      conns_[id].conn = conn;
      handshaking_[static_cast<std::size_t>(stage)].emplace(id, conn);
    }
    if (cut) {
      cut->abort(fmt::format("cut to make room: {} connections in the handshake", inHandshake));
    }
    conn->start(silent);
  }

  Router& router_;
  const ListenOptions options_;
  Logger& log_;
  ssl::context ctx_;  // declared before the I/O contexts: streams refer to it until the end
  // One context a thread; the acceptors run on the first.
  std::vector<std::unique_ptr<net::io_context>> iocs_;
  net::io_context::executor_type acceptorExecutor_;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> work_;
  std::optional<net::thread_pool> worker_;
  std::vector<tcp::acceptor> acceptors_;
  std::vector<std::thread> threads_;
  std::size_t nextContext_ = 0;  // on the acceptors' thread
  std::uint16_t port_ = 0;

  ThrottledLog handshakeLog_;
  ThrottledLog refusalLog_;

  struct Entry {
    std::weak_ptr<ServerConn> conn;
    bool session = false;  // holds a session slot
  };
  std::mutex mu_;
  std::condition_variable ended_;
  // Every connection until it has ended; ids grow, so each map runs oldest first.
  std::map<std::uint64_t, Entry> conns_;
  // Those still in the handshake, by stage (a connection cut to make room leaves
  // its stage at once, and conns_ when it has ended).
  std::array<std::map<std::uint64_t, std::weak_ptr<ServerConn>>, kStages> handshaking_;
  std::size_t sessions_ = 0;
  std::uint64_t nextId_ = 0;
  bool closed_ = false;

  std::mutex closeMu_;
  bool stopped_ = false;
};

ChannelLimits serverLimits(const ListenOptions& o) {
  return {o.maxMessageBytes, o.maxQueuedBytes, o.maxQueuedMessages, o.closeTimeout,
          o.compressionThreshold};
}

ServerConn::ServerConn(ServerImpl& server, net::io_context& ioc, tcp::socket sock, std::uint64_t id,
                       std::string remote)
    : Channel(nullptr, ioc, std::move(sock), server.ctx(), serverLimits(server.options()),
              server.log()),
      server_(server),
      id_(id),
      phaseTimer_(ws_.get_executor()),
      pingTimer_(ws_.get_executor()) {
  describe_ = "wss " + remote;
}

void ServerConn::start(bool silent) {
  adopt();
  net::dispatch(ws_.get_executor(),
                [self = std::static_pointer_cast<ServerConn>(shared_from_this()), silent] {
                  auto timeout = self->server_.options().tlsTimeout;
                  self->phaseTimer_.expires_after(timeout);
                  self->phaseTimer_.async_wait([self, timeout](beast::error_code ec) {
                    if (ec || self->finished_) return;
                    self->finish(LogLevel::kInfo,
                                 fmt::format("no TLS handshake within {} ms", timeout.count()));
                  });
                  if (!silent) {
                    self->startTls();
                    return;
                  }
                  beast::get_lowest_layer(self->ws_).socket().async_wait(
                      tcp::socket::wait_read, [self](beast::error_code ec) {
                        if (self->ended(ec, "waiting for the TLS handshake")) return;
                        self->server_.advance(self->id_, Stage::kSilent, Stage::kTls);
                        self->startTls();
                      });
                });
}

void ServerConn::startTls() {
  ws_.next_layer().async_handshake(
      ssl::stream_base::server, [self = std::static_pointer_cast<ServerConn>(shared_from_this())](
                                    beast::error_code ec) { self->onTls(ec); });
}

void ServerConn::onTls(beast::error_code ec) {
  if (ended(ec, "TLS handshake failed")) return;
  server_.advance(id_, Stage::kTls, Stage::kUpgrade);
  auto timeout = server_.options().upgradeTimeout;
  phaseTimer_.expires_after(timeout);
  phaseTimer_.async_wait([self = std::static_pointer_cast<ServerConn>(shared_from_this()),
                          timeout](beast::error_code ec) {
    if (ec || self->finished_ || self->upgraded_) return;
    self->finish(LogLevel::kInfo, fmt::format("no upgrade request within {} ms", timeout.count()));
  });
  parser_.emplace();
  parser_->header_limit(16 * 1024);
  parser_->body_limit(0);
  http::async_read(ws_.next_layer(), rbuf_, *parser_,
                   [self = std::static_pointer_cast<ServerConn>(shared_from_this())](
                       beast::error_code ec, std::size_t) { self->onRequest(ec); });
}

// Splits "a, b,c" header lists and returns the first subprotocol we speak.
std::optional<Serialization> pickSubprotocol(const http::request<http::empty_body>& req,
                                             std::string& offered) {
  std::optional<Serialization> pick;
  auto range = req.equal_range(http::field::sec_websocket_protocol);
  for (auto it = range.first; it != range.second; ++it) {
    std::string_view list(it->value().data(), it->value().size());
    while (!list.empty()) {
      auto comma = list.find(',');
      std::string_view token = list.substr(0, comma);
      list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
      while (!token.empty() && (token.front() == ' ' || token.front() == '\t'))
        token.remove_prefix(1);
      while (!token.empty() && (token.back() == ' ' || token.back() == '\t'))
        token.remove_suffix(1);
      if (token.empty()) continue;
      if (!offered.empty()) offered += ", ";
      offered += token;
      if (!pick) pick = SerializationFromSubprotocol(token);
    }
  }
  return pick;
}

void ServerConn::onRequest(beast::error_code ec) {
  if (ended(ec, "reading the upgrade request")) return;
  req_ = parser_->release();
  parser_.reset();
  const auto& req = req_;
  std::optional<std::string_view> origin;
  if (auto it = req.find(http::field::origin); it != req.end()) {
    origin = std::string_view(it->value().data(), it->value().size());
  }
  const auto& check = server_.options().checkOrigin;
  if (origin && (!check || !check(origin))) {
    const std::string& rule = server_.options().originRule;
    log_.Info(fmt::format("{}: refused upgrade: origin \"{}\" not allowed{}{}", describe_,
                          printable(*origin), rule.empty() ? "" : ": ", rule));
    refuse(http::status::forbidden, "Origin not allowed\n");
    return;
  }
  if (!websocket::is_upgrade(req)) {
    log_.Info(fmt::format("{}: refused request: not a WebSocket upgrade", describe_));
    refuse(http::status::upgrade_required, "This endpoint serves WebSocket upgrades only\n");
    return;
  }
  std::size_t open = 0;
  switch (server_.admit(id_, open)) {
    case ServerImpl::Admission::kAdmitted:
      break;
    case ServerImpl::Admission::kCut:  // the abort that cut it is on its way
      return;
    case ServerImpl::Admission::kFull:
      server_.refusalLog().Info(
          fmt::format("{}: refused upgrade: {} sessions open", describe_, open));
      refuse(http::status::service_unavailable, "Too many connections\n");
      return;
  }
  std::string offered;
  auto ser = pickSubprotocol(req, offered);
  std::string name = ser ? std::string(SubprotocolName(*ser)) : std::string();
  // The response's extensions, once Beast has agreed them: our frames follow them.
  auto agreed = std::make_shared<std::string>();
  ws_.set_option(websocket::stream_base::decorator([name, agreed](websocket::response_type& res) {
    res.set(http::field::server, "brevane");
    if (!name.empty()) res.set(http::field::sec_websocket_protocol, name);
    if (auto it = res.find(http::field::sec_websocket_extensions); it != res.end())
      agreed->assign(it->value().data(), it->value().size());
  }));
  // Deflate when the client offers it. Without context takeover on our side, a
  // compressed message is the same bytes for every peer with the same window, so it
  // is compressed once (and the client may forget its window between messages).
  websocket::permessage_deflate pmd;
  pmd.server_enable = server_.options().compression;
  pmd.server_no_context_takeover = true;
  ws_.set_option(pmd);
  applyStreamOptions();
  ws_.async_accept(req, [self = std::static_pointer_cast<ServerConn>(shared_from_this()), ser,
                         offered, agreed](beast::error_code ec) {
    if (!ec) self->setDeflate(AgreedWindowBits(*agreed, "server_max_window_bits"));
    self->onAccepted(ec, ser, offered);
  });
}

void ServerConn::refuse(http::status status, std::string body) {
  // A fixed response, written as bytes: Beast's HTTP serializer would cost this
  // file much of its compile time for no gain.
  auto reason = http::obsolete_reason(status);
  refusal_ = fmt::format(
      "HTTP/1.1 {} {}\r\nServer: brevane\r\nContent-Type: text/plain\r\n"
      "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
      static_cast<unsigned>(status), std::string_view(reason.data(), reason.size()), body.size(),
      body);
  net::async_write(
      ws_.next_layer(), net::buffer(refusal_),
      [self = std::static_pointer_cast<ServerConn>(shared_from_this())](beast::error_code,
                                                                        std::size_t) {
        closeTls(beast::role_type::server, self->ws_.next_layer(),
                 [self](beast::error_code) { self->finish(LogLevel::kDebug, "upgrade refused"); });
      });
}

void ServerConn::onAccepted(beast::error_code ec, std::optional<Serialization> ser,
                            std::string offered) {
  if (ended(ec, "WebSocket upgrade failed")) return;
  upgraded_ = true;
  phaseTimer_.cancel();
  if (!ser) {
    readNext();
    if (offered.empty()) {
      failWith(websocket::close_code::protocol_error, "no WAMP subprotocol offered");
    } else {
      failWith(websocket::close_code::protocol_error, "no supported WAMP subprotocol",
               fmt::format("offered \"{}\"", printable(offered)));
    }
    return;
  }
  setSerialization(*ser);
  agreed_ = true;
  auto self = std::static_pointer_cast<ServerConn>(shared_from_this());
  try {
    session_ = server_.router().Attach(std::make_shared<PeerProxy>(self, describe_),
                                       Router::Origin::kRemote);
  } catch (const std::exception& e) {
    readNext();
    internalFault(fmt::format("attaching the session: {}", e.what()));
    return;
  }
  log_.Debug(fmt::format("{}: connected with {}", describe_, SubprotocolName(*ser)));
  phaseTimer_.expires_after(server_.options().helloTimeout);
  phaseTimer_.async_wait([self](beast::error_code ec) {
    if (ec || self->gotFirst_ || self->finished_) return;
    self->failWith(
        websocket::close_code::policy_error,
        fmt::format("no HELLO within {} ms", self->server_.options().helloTimeout.count()));
  });
  schedulePing();
  readNext();
}

void ServerConn::schedulePing() {
  pingTimer_.expires_after(server_.options().pingInterval);
  pingTimer_.async_wait(
      [self = std::static_pointer_cast<ServerConn>(shared_from_this())](beast::error_code ec) {
        if (ec || self->finished_ || self->closing_) return;
        // A connection held back reads nothing, pongs included: not counted.
        if (self->held()) self->unansweredPings_ = 0;
        if (self->unansweredPings_ >= 2) {
          self->finish(LogLevel::kInfo, "two keep-alive pings left unanswered");
          return;
        }
        // A ping still stuck behind unread data counts as unanswered all the same.
        ++self->unansweredPings_;
        if (!self->pingInFlight_) {
          self->pingInFlight_ = true;
          self->ws_.async_ping(websocket::ping_data("keepalive"), [self](beast::error_code) {
            self->pingInFlight_ = false;
            self->maybeStartClose();
          });
        }
        self->schedulePing();
      });
}

void ServerConn::onArrival() {
  if (!gotFirst_) {
    gotFirst_ = true;
    phaseTimer_.cancel();
  }
}

void ServerConn::onMessage(Message m) {
  session_->Receive(std::move(m));
}

std::function<void(Message)> ServerConn::messageTaker() {
  // The session holds no lock of the connection: it may take a message on any
  // thread, and one that comes after its end is dropped.
  if (!session_) return nullptr;
  return [session = session_](Message m) { session->Receive(std::move(m)); };
}

bool ServerConn::offload(std::function<void()> job) {
  server_.offload(std::move(job));
  return true;
}

void ServerConn::onUndeliverable(const Outgoing& m, const kit::Error& why) {
  switch (m.type()) {
    case MessageType::kInvocation:
    case MessageType::kResult:
    case MessageType::kError:
    case MessageType::kEvent:
      if (session_) session_->Undeliverable(m, why);
      return;
    default:  // the router's own messages: one lost would leave the session astray
      internalFault(fmt::format("a {} could not be sent: {}", MessageTypeName(m.type()), why.text));
  }
}

void ServerConn::logEnd(LogLevel level, const std::string& line) {
  if (!upgraded_ && level >= LogLevel::kInfo) {
    server_.handshakeLog().Info(line);
  } else {
    log_.Log(level, line);
  }
}

void ServerConn::onFinish(const std::string&) {
  phaseTimer_.cancel();
  pingTimer_.cancel();
  if (session_) {
    session_->Detach();
    session_.reset();
  }
  server_.ended(id_);
}

}  // namespace

kit::Result<std::unique_ptr<WebSocketServer>> Listen(Router& router, ListenOptions options,
                                                     Logger& log) {
  auto server = std::make_unique<ServerImpl>(router, std::move(options), log);
  if (auto s = server->init(); !s) return std::move(s).error();
  return std::unique_ptr<WebSocketServer>(std::move(server));
}

}  // namespace wamp
