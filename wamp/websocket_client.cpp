// The dialer: a `Client` joined over one secure WebSocket connection, with
// certificate and host-name verification against one root certificate file. The
// connection runs on a thread of its own.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <future>
#include <limits>
#include <mutex>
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

// How long a publication or call waits for room in a full queue before it is
// queued anyway (and, should the queue then overflow, the connection is cut).
constexpr std::chrono::milliseconds kRoomPatience = 30s;

struct ParsedUrl {
  std::string host;  // without IPv6 brackets
  std::string port;
  std::string target;
  std::string hostHeader;
};

kit::Result<ParsedUrl> parseWssUrl(std::string_view url) {
  constexpr std::string_view kScheme = "wss://";
  if (url.size() < kScheme.size() ||
      !std::equal(kScheme.begin(), kScheme.end(), url.begin(), [](char a, char b) {
        return a == std::tolower(static_cast<unsigned char>(b));
      })) {
    return kit::Error(fmt::format("URL \"{}\": only wss:// URLs are supported", url));
  }
  std::string_view rest = url.substr(kScheme.size());
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  ParsedUrl u;
  u.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  std::string_view host, port = "443";
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos)
      return kit::Error(fmt::format("URL \"{}\": bad host", url));
    host = authority.substr(1, close - 1);
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return kit::Error(fmt::format("URL \"{}\": bad port", url));
      port = after.substr(1);
    }
  } else {
    auto colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (host.empty()) return kit::Error(fmt::format("URL \"{}\": no host", url));
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      std::stoi(std::string(port)) > 65535) {
    return kit::Error(fmt::format("URL \"{}\": bad port", url));
  }
  u.host = std::string(host);
  u.port = std::string(port);
  u.hostHeader = std::string(authority);
  return u;
}

class ClientConn;

// The client's link: the handle that the Client holds. Dropping it closes the
// connection and waits for the connection's thread.
class ClientLinkImpl final : public ClientLink {
 public:
  ClientLinkImpl(std::shared_ptr<ClientConn> conn, std::thread thread)
      : conn_(std::move(conn)), thread_(std::move(thread)) {}
  ~ClientLinkImpl() override;
  void Send(Message m) override;
  void Close() override;

 private:
  std::shared_ptr<ClientConn> conn_;
  std::thread thread_;
};

struct ClientIo {
  net::io_context ioc{1};
  ssl::context ctx{ssl::context::tls_client};
};

class ClientConn final : public Channel {
 public:
  ClientConn(std::shared_ptr<ClientIo> io, const DialOptions& o, ParsedUrl url)
      : Channel(io, io->ioc, tcp::socket(io->ioc), io->ctx,
                ChannelLimits{o.maxMessageBytes, o.maxQueuedBytes,
                              std::numeric_limits<std::size_t>::max(), 2s, o.compressionThreshold},
                o.client.log ? *o.client.log : ConsoleLogger()),
        io_(io.get()),
        url_(std::move(url)),
        connectTimeout_(o.connectTimeout),
        compression_(o.compression),
        resolver_(io_->ioc),
        connectTimer_(io_->ioc) {
    describe_ = fmt::format("wss client of {}", url_.hostHeader);
    setSerialization(o.serialization);
    setMasked();
  }

  // The client that receives the messages. Held by plain pointer: the client talks
  // to the router while it is being destroyed (its GOODBYE), and detaches itself
  // through the link's Close before it goes away.
  void setClient(Client* c) {
    std::lock_guard lock(clientMu_);
    client_ = c;
  }
  // After this returns no callback into the client runs or will run.
  void detachClient() {
    std::lock_guard lock(clientMu_);
    client_ = nullptr;
  }

  // Runs the I/O until the connection has ended; on the connection's own thread.
  void run() {
    runGuarded(io_->ioc, log_);
    {
      std::lock_guard lock(qmu_);
      ioStopped_ = true;
    }
    roomFreed_.notify_all();
    io_->ioc.restart();
    io_->ioc.poll();  // handlers posted just before the stop; they find the channel finished
  }

  std::future<kit::Status> connect() {
    adopt();
    auto f = connected_.get_future();
    runOnSelf([](Channel& c) { static_cast<ClientConn&>(c).startConnect(); });
    return f;
  }

 private:
  void startConnect() {
    connectTimer_.expires_after(connectTimeout_);
    connectTimer_.async_wait([self = self()](beast::error_code ec) {
      if (!ec && !self->upgraded_) self->finish(LogLevel::kInfo, "connecting timed out");
    });
    resolver_.async_resolve(url_.host, url_.port,
                            [self = self()](beast::error_code ec, tcp::resolver::results_type r) {
                              if (self->ended(ec, fmt::format("resolving {}", self->url_.host)))
                                return;
                              for (const auto& e : r) self->endpoints_.push_back(e.endpoint());
                              self->connectNext(0, {});
                            });
  }

  void connectNext(std::size_t i, std::string lastError) {
    if (i >= endpoints_.size()) {
      finish(LogLevel::kInfo, fmt::format("connecting to {}: {}", url_.hostHeader, lastError));
      return;
    }
    auto& sock = beast::get_lowest_layer(ws_).socket();
    beast::error_code ignored;
    sock.close(ignored);
    if (auto s = openCloexec(sock, endpoints_[i].protocol()); !s) {
      connectNext(i + 1, s.error().text);
      return;
    }
    sock.async_connect(endpoints_[i], [self = self(), i](beast::error_code ec) {
      if (self->finished_) return;
      if (ec) {
        self->connectNext(i + 1, ec.message());
        return;
      }
      self->onConnected();
    });
  }

  void onConnected() {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), ec);
    SSL* ssl = ws_.next_layer().native_handle();
    net::ip::make_address(url_.host, ec);
    if (ec && SSL_set_tlsext_host_name(ssl, url_.host.c_str()) != 1) {  // SNI for names only
      finish(LogLevel::kInfo, "setting the TLS server name: " + opensslErrors());
      return;
    }
    ws_.next_layer().set_verify_mode(ssl::verify_peer);
    ws_.next_layer().set_verify_callback(ssl::host_name_verification(url_.host));
    ws_.next_layer().async_handshake(
        ssl::stream_base::client, [self = self()](beast::error_code ec) {
          if (self->ended(ec, fmt::format("TLS handshake with {}", self->url_.hostHeader))) {
            return;
          }
          self->upgrade();
        });
  }

  void upgrade() {
    std::string name(SubprotocolName(ser_));
    ws_.set_option(websocket::stream_base::decorator([name](websocket::request_type& req) {
      req.set(http::field::user_agent, "brevane");
      req.set(http::field::sec_websocket_protocol, name);
    }));
    // Our frames are compressed each on its own (see websocket_deflate.h): the
    // router may forget its window between our messages.
    websocket::permessage_deflate pmd;
    pmd.client_enable = compression_;
    pmd.client_no_context_takeover = true;
    ws_.set_option(pmd);
    applyStreamOptions();
    ws_.async_handshake(
        response_, url_.hostHeader, url_.target, [self = self(), name](beast::error_code ec) {
          if (self->ended(ec, fmt::format("WebSocket upgrade at {}", self->url_.hostHeader))) {
            return;
          }
          self->upgraded_ = true;
          auto it = self->response_.find(http::field::sec_websocket_protocol);
          if (it == self->response_.end() || it->value() != name) {
            self->reportConnect(kit::Error(fmt::format(
                "{} agreed on no WAMP subprotocol (asked for {})", self->url_.hostHeader, name)));
            self->requestClose(websocket::close_code::protocol_error, "no subprotocol", false);
            self->readNext();
            return;
          }
          self->connectTimer_.cancel();
          if (self->compression_) {
            auto ext = self->response_.find(http::field::sec_websocket_extensions);
            if (ext != self->response_.end()) {
              self->setDeflate(
                  AgreedWindowBits(std::string_view(ext->value().data(), ext->value().size()),
                                   "client_max_window_bits"));
            }
          }
          self->agreed_ = true;
          self->reportConnect(kit::Ok());
          self->readNext();
        });
  }

  void onMessage(Message m) override {
    std::lock_guard lock(clientMu_);
    if (client_) client_->Deliver(std::move(m));
  }

  // A message of ours that the router would not take (larger than we may send, or a
  // number JSON has no form for): what waits for its answer learns of it here.
  void onUndeliverable(const Outgoing& m, const kit::Error& why) override {
    const MessageType type = m.type();
    if (type == MessageType::kYield || type == MessageType::kError) {
      // The invocation fails for its caller, without the payload that could not go.
      msg::Error e;
      e.requestType = MessageType::kInvocation;
      e.request = m.Target();
      e.error = why.uri;
      e.args.emplace_back(why.text);
      send(MakeOutgoing(std::move(e)));
      return;
    }
    if (type != MessageType::kCall && type != MessageType::kPublish) {
      internalFault(fmt::format("a {} could not be sent: {}", MessageTypeName(type), why.text));
      return;
    }
    if (type == MessageType::kPublish)
      log_.Info(fmt::format("{}: a publication was not sent: {}", describe_, why.text));
    msg::Error e;  // as if the router had answered
    e.requestType = type;
    e.request = m.Target();
    e.error = why.uri;
    e.args.emplace_back(why.text);
    onMessage(std::move(e));
  }

  void onFinish(const std::string& why) override {
    connectTimer_.cancel();
    resolver_.cancel();
    reportConnect(kit::Error(why));
    std::lock_guard lock(clientMu_);
    if (client_) client_->ConnectionLost(why);
  }

  void reportConnect(kit::Status s) {
    if (reported_) return;
    reported_ = true;
    connected_.set_value(std::move(s));
  }

  std::shared_ptr<ClientConn> self() {
    return std::static_pointer_cast<ClientConn>(shared_from_this());
  }

  ClientIo* io_;  // owned through Channel::ioOwner_
  ParsedUrl url_;
  std::chrono::milliseconds connectTimeout_;
  bool compression_;
  tcp::resolver resolver_;
  net::steady_timer connectTimer_;
  std::vector<tcp::endpoint> endpoints_;
  websocket::response_type response_;
  std::promise<kit::Status> connected_;
  bool reported_ = false;
  // Recursive: a callback of the client may close the link on this very thread.
  std::recursive_mutex clientMu_;
  Client* client_ = nullptr;

  friend class ClientLinkImpl;
};

ClientLinkImpl::~ClientLinkImpl() {
  conn_->detachClient();
  conn_->closeAfterQueued(websocket::close_code::normal, "");
  // The last reference may be dropped on the connection's own thread (from a
  // callback of the client): that thread then ends by itself.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else if (thread_.joinable()) {
    thread_.join();
  }
}

void ClientLinkImpl::Send(Message m) {
  // What the client's owner produces (publications, calls) waits while half the
  // queue is taken, so that a sender faster than the router is slowed down rather
  // than cut with everything it queued. Answers and the session's own messages go
  // at once: an ending session must not wait for room.
  if (std::holds_alternative<msg::Publish>(m) || std::holds_alternative<msg::Call>(m)) {
    conn_->waitForRoom(conn_->limits_.maxQueuedBytes / 2, kRoomPatience);
  }
  conn_->send(MakeOutgoing(std::move(m)));
}

void ClientLinkImpl::Close() {
  conn_->detachClient();
  conn_->closeAfterQueued(websocket::close_code::normal, "");
}

}  // namespace

kit::Result<std::shared_ptr<Client>> Dial(DialOptions options) {
  auto url = parseWssUrl(options.url);
  if (!url) return url.error();
  auto io = std::make_shared<ClientIo>();
  if (auto s = restrictTls(io->ctx.native_handle()); !s) return std::move(s).error();
  if (auto s = trustRoots(io->ctx.native_handle(), options.rootCertFile); !s) {
    return std::move(s).error();
  }
  auto conn = std::make_shared<ClientConn>(io, options, std::move(*url));
  auto client = Client::Create(options.client);
  conn->setClient(client.get());
  auto connected = conn->connect();
  std::thread thread([conn] { conn->run(); });
  auto link = std::make_shared<ClientLinkImpl>(conn, std::move(thread));
  if (auto s = connected.get(); !s) return std::move(s).error();
  if (auto s = client->Join(link); !s) {
    client->Close();
    return std::move(s).error();
  }
  return client;
}

}  // namespace wamp
