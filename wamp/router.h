// The WAMP router: realms, each with a broker and a dealer, authentication on
// join and an authorizer hook for remote sessions.
//
// A transport attaches one `RouterSession` per connection and feeds it every
// decoded message in order; the session answers through the connection's `Peer`.
// All routing happens on the calling thread under the realm's lock, which is held
// only for the in-memory work and the non-blocking `Peer::Send` calls it makes, so
// messages to each peer leave in the order the router produced them. Inputs are
// bounded (RouterLimits): a HELLO's details, URIs, publish receiver lists and what
// each session may hold; past a bound the request is refused with an error.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sync/error.h"
#include "wamp/logger.h"
#include "wamp/message.h"
#include "wamp/peer.h"

namespace wamp {

// Checks a HELLO of one authentication method. Called on connection threads,
// several at a time: implementations are thread-safe.
class Authenticator {
 public:
  virtual ~Authenticator() = default;
  virtual std::string AuthMethod() const = 0;
  // Returns the welcome details ("authid", "authrole", "authmethod", "authprovider"),
  // or an error whose text goes to the client under "error" in the ABORT.
  virtual kit::Result<Dict> Authenticate(ID session, const Dict& helloDetails) = 0;
};

// Consulted for every message of a remote session after its join, on that
// session's thread and under the realm lock: must not block. May rewrite the
// message in place. A refused request is answered with "wamp.error.not_authorized".
class Authorizer {
 public:
  virtual ~Authorizer() = default;
  virtual kit::Result<bool> Authorize(const Dict& sessionDetails, Message& m) = 0;
};

struct RealmConfig {
  std::string name;
  // HELLOs without a known method, or with "anonymous" first, join as "anonymous".
  bool allowAnonymous = true;
  // Tried by the first method of the HELLO's "authmethods" that one of them handles.
  std::vector<std::shared_ptr<Authenticator>> authenticators;
  std::shared_ptr<Authorizer> authorizer;
  // Who may register which procedure, for remote sessions (in-process sessions
  // may register anything). Unset: everyone may register everything.
  std::function<bool(const Dict& sessionDetails, std::string_view procedure)> mayRegister;
  // Who may publish on which topic, for remote sessions; a refused publication is
  // dropped ("wamp.error.not_authorized" when acknowledged). Unset: everyone everywhere.
  std::function<bool(const Dict& sessionDetails, std::string_view topic)> mayPublish;
};

// Bounds that keep one session from exhausting the router.
struct RouterLimits {
  std::size_t maxPendingCallsPerSession = 4096;
  std::size_t maxSubscriptionsPerSession = 4096;
  std::size_t maxRegistrationsPerSession = 4096;
  // A HELLO's details (roles, credentials, extras), measured roughly as JSON text.
  std::size_t maxHelloDetailsBytes = 64 * 1024;
  // Topic and procedure names; longer ones are refused with "wamp.error.invalid_uri".
  std::size_t maxUriBytes = 4096;
  // Entries of each "exclude"/"eligible" list of a PUBLISH.
  std::size_t maxReceiverList = 4096;
};

class RouterSession;

// Thread-safe. Owns its realms; sessions hold only weak ties back to it.
class Router {
 public:
  explicit Router(Logger& log, RouterLimits limits = {});
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  kit::Status AddRealm(RealmConfig config);

  enum class Origin { kRemote, kLocal };
  // A new connection; nothing is routed until its HELLO. In-process (kLocal)
  // sessions join without authentication with the role "trusted" and are never
  // passed to the authorizer.
  std::shared_ptr<RouterSession> Attach(std::shared_ptr<Peer> peer, Origin origin);

  // Ends every session with GOODBYE "wamp.close.system_shutdown" and refuses new ones.
  void Close();

  Logger& log() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// One connection's entry into the router. Until the session has joined, Receive is
// called by one task at a time; once joined it may be called from several threads
// (messages from one thread keep their order). Detach is called once, last.
class RouterSession {
 public:
  virtual ~RouterSession() = default;
  virtual void Receive(Message m) = 0;
  // A message the router gave to this session's peer cannot go to it: its encoding
  // for the peer is larger than the peer takes, or holds a number the peer's
  // serialization has no form for. Called by the transport, on its own thread and
  // never inside Peer::Send. The sender learns of it in the receiver's place: a call
  // fails for its caller with `why` (the invocation never reaches the callee), a
  // result or error fails the call it answers, and an event is skipped for this
  // subscriber, with one log line per subscriber and topic.
  virtual void Undeliverable(const Outgoing& m, const kit::Error& why) = 0;
  // The connection has ended: leaves the realm, answers pending calls with errors.
  virtual void Detach() = 0;
  // The session's id once joined, else 0.
  virtual ID SessionID() const = 0;
};

}  // namespace wamp
