// WAMP over secure WebSocket: the router's endpoint and the client's dialer.
//
// Server: every TLS connection on the listening port is a WebSocket upgrade. The
// upgrade request is read first: a refused Origin gets HTTP 403, then the first
// subprotocol the client offers that we speak is agreed ("wamp.2.json" in text
// frames, "wamp.2.msgpack" and "wamp.2.cbor" in binary frames); a connection that
// agrees on none is closed right after the upgrade. Each connection then gets one
// `RouterSession`, fed every decoded message in order on the connection's strand.
// Messages from the router go to a bounded per-connection queue: a peer that stops
// reading is disconnected with a log line, never waited for and never skipped. A
// message that one peer cannot take (larger than it takes, or a number its
// serialization has no form for) is not sent to it, and its sender learns of it
// (RouterSession::Undeliverable). The other way round, a connection that publishes to a receiver
// that must not lose events (the router's logging component) is not read while that receiver is
// behind, so that TCP slows the publisher down (wamp/backlog.h).
// Connections still in their handshake are counted apart from the sessions and cut
// at short deadlines; lines about them and about refusals are logged at most once
// per 10 seconds, with a count of those left out.
//
// Client: `Dial` connects a `Client` to such an endpoint with certificate and
// host-name verification against one root certificate file.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sync/error.h"
#include "wamp/client.h"
#include "wamp/codec.h"
#include "wamp/logger.h"
#include "wamp/router.h"

namespace wamp {

// Given the first "Origin" header's value of an upgrade request (nullopt when the
// request has none), whether the upgrade may proceed. See wamp/origin.h.
using OriginCheck = std::function<bool(std::optional<std::string_view> origin)>;

struct ListenOptions {
  // Every address the host name resolves to is listened on (loopback for "localhost").
  std::string host = "localhost";
  std::uint16_t port = 0;  // 0: a free port, the same on every address; see WebSocketServer::Port
  // PEM files, read once by Listen: the certificate chain (leaf first) and its private key.
  std::string certChainFile;
  std::string keyFile;
  // Unset: every request that carries an Origin is refused.
  OriginCheck checkOrigin;
  // The check's rule in words, added to the log line of a refused origin (never sent).
  std::string originRule;
  // Per-message deflate when the client offers it, for outgoing messages of at least
  // compressionThreshold bytes: smaller ones go out as they are, since compressing a
  // small message costs several times what routing it does. Our side keeps no
  // context between messages, so that each message is compressed once for all its
  // receivers.
  bool compression = true;
  std::size_t compressionThreshold = 1024;
  // From accept to the end of the TLS handshake, then for the upgrade request: a
  // connection that misses either deadline is cut.
  std::chrono::milliseconds tlsTimeout = std::chrono::seconds(3);
  std::chrono::milliseconds upgradeTimeout = std::chrono::seconds(5);
  // From the upgrade to the first message; a connection without one is closed.
  std::chrono::milliseconds helloTimeout = std::chrono::seconds(5);
  // A ping "keepalive" each interval; two left unanswered close the connection at the next tick.
  std::chrono::milliseconds pingInterval = std::chrono::seconds(30);
  // How long a closing handshake may take before the connection is cut.
  std::chrono::milliseconds closeTimeout = std::chrono::seconds(2);
  // Larger incoming messages close the connection. Larger outgoing ones are not sent
  // (a peer takes no more than we do): the sender gets an error (a call) or the
  // receiver misses it (an event, logged), and the connection goes on.
  std::size_t maxMessageBytes = 16 * 1024 * 1024;
  // Outgoing bytes and messages waiting for one peer; past either the peer is
  // disconnected (one message larger than the bytes alone is not sent, as above).
  std::size_t maxQueuedBytes = 64 * 1024 * 1024;
  std::size_t maxQueuedMessages = 65536;
  // Upgraded connections (sessions) at once; a further upgrade request gets HTTP 503.
  std::size_t maxConnections = 1024;
  // Connections still in the TLS handshake or the upgrade request, counted apart from
  // the sessions. A connection that finds them all taken makes room by cutting one:
  // the oldest that has not sent a byte yet, else the oldest. So connections that
  // never finish a handshake keep neither sessions nor new clients out.
  std::size_t maxHandshakes = 256;
  // Threads that run the connections, each with a context of its own; a connection
  // stays on the one it was given. Large messages are decoded and routed on one
  // more thread, so that they hold up no connection's I/O. One is the fastest for
  // the handful of connections a local router serves: a message between two
  // connections of one thread needs no hand-off.
  std::size_t threads = 1;
};

// Thread-safe. Made by Listen; runs until Close or destruction.
class WebSocketServer {
 public:
  virtual ~WebSocketServer() = default;
  // The listening port (the free port chosen when ListenOptions::port was 0).
  virtual std::uint16_t Port() const = 0;
  // Stops accepting, closes every connection (a WebSocket close "going away", cut
  // after closeTimeout), detaches their sessions and stops the threads. Idempotent;
  // the destructor calls it. Must not be called from a router or client callback.
  virtual void Close() = 0;
};

// Reads the certificate files, binds, and starts accepting. Errors: unreadable or
// mismatched certificate and key, a host that does not resolve, an address in use.
// `router` and `log` must outlive the server.
kit::Result<std::unique_ptr<WebSocketServer>> Listen(Router& router, ListenOptions options,
                                                     Logger& log);

struct DialOptions {
  // "wss://HOST:PORT" (a path after the port is sent as the request target).
  std::string url;
  // PEM file of the root certificate(s) that the server's chain must lead to; the
  // server's certificate must also name HOST.
  std::string rootCertFile;
  // Realm, authid, authmethods, logger and bounds of the WAMP session.
  ClientOptions client;
  // The programs speak JSON; other serializations serve tests and benchmarks.
  Serialization serialization = Serialization::kJson;
  // Offer per-message deflate (for tests and benchmarks: the programs' messages are
  // small). With it agreed, messages below the threshold still go out as they are,
  // as Autobahn|JS under Node sends them; browsers compress every message (0).
  bool compression = false;
  std::size_t compressionThreshold = 1024;
  // Resolve, connect, TLS and WebSocket handshakes together.
  std::chrono::milliseconds connectTimeout = std::chrono::seconds(10);
  std::size_t maxMessageBytes = 16 * 1024 * 1024;
  // Outgoing bytes waiting for the router. Past half of it, Publish and Call wait
  // (up to 30 s) until the router has taken half of that in, so that a sender faster
  // than the router is slowed down; past all of it the connection is closed.
  std::size_t maxQueuedBytes = 64 * 1024 * 1024;
};

// Connects and joins the realm; returns the joined client. The client's Done()
// fires on GOODBYE, ABORT, close or loss of the connection. Errors: a bad URL, no
// connection, a failed certificate or host-name check, no agreed subprotocol, and
// the join's own failures (ABORT, timeout).
kit::Result<std::shared_ptr<Client>> Dial(DialOptions options);

}  // namespace wamp
