// The WAMP client that every component and program uses, over an in-process link
// to the router or over a secure WebSocket (wamp/websocket.h).
//
// Threads: the transport delivers messages on its own thread; the client does only
// bookkeeping there. Each invocation runs on a pool thread of its own (a handler
// may block for long without holding back other calls), up to a bound per client
// past which invocations wait for their turn in the order they came, so that a
// flood of calls to one session neither fails nor takes every thread. A handler
// that would only wait for something to happen elsewhere returns Later and
// answers when it happens, holding neither a thread nor a turn meanwhile. Event
// handlers run in order on the client's one event thread, so a handler that blocks
// holds back only this client's later events. Calls block until their answer or
// the session's end.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "sync/error.h"
#include "sync/future.h"
#include "sync/signal.h"
#include "wamp/logger.h"
#include "wamp/message.h"
#include "wamp/peer.h"

namespace wamp {

class Router;

class Responder;

// What an invocation handler returns: result arguments, or an error URI (with
// the arguments then carried by the ERROR), or, made by Later, a promise to answer
// afterwards.
struct InvocationResult {
  List args;
  Dict kwargs;
  std::string error;  // non-empty: the invocation failed with this URI
  // Set by Later: the answer comes afterwards, through the Responder given to it.
  std::function<void(Responder)> later = nullptr;
};

// Answers one invocation whose handler returned Later. Copies share one answer: the
// first call sends it (YIELD, or ERROR when `error` is set), later calls do nothing,
// and so does a call after the session has ended. Any thread; never blocks. An
// invocation that is never answered leaves its caller waiting until a time-out or
// cancellation of the caller's own, or the end of either session.
class Responder {
 public:
  void operator()(InvocationResult result) const;

 private:
  friend class Client;
  struct State;
  explicit Responder(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// For a handler that answers later without holding its task (or its turn among the
// client's concurrent invocations) meanwhile: the client ends the invocation's turn
// when the handler returns, then calls `start` on that task with the invocation's
// Responder. Cancellation does not reach an invocation once its handler has returned.
InvocationResult Later(std::function<void(Responder)> start);

// (cancellation, positional arguments, keyword arguments, invocation details).
// The stop token fires when the caller cancels or the session ends.
using InvocationHandler =
    std::function<InvocationResult(std::stop_token, List args, Dict kwargs, Dict details)>;

// (positional arguments, keyword arguments, event details).
using EventHandler = std::function<void(List args, Dict kwargs, Dict details)>;

struct CallResult {
  List args;
  Dict kwargs;
  Dict details;
};

// An ERROR answer becomes an Error with the ERROR's URI; its text is the first
// positional argument when that is a text, else the URI.
kit::Error ErrorFromMessage(const msg::Error& e);

struct ClientOptions {
  std::string realm;
  std::string authid;                    // sent in HELLO when not empty
  std::vector<std::string> authmethods;  // sent in HELLO when not empty
  Dict authextra;                        // sent in HELLO when not empty
  Logger* log = nullptr;                 // null: the console logger
  std::size_t maxQueuedEvents = 65536;   // past this the session is closed, never an event dropped
  // Instead of ending the session past maxQueuedEvents, hold back the sessions that
  // publish to it until half of those events are handled (in-process clients only;
  // see wamp/backlog.h). For sessions that must never lose an event.
  bool holdPublishers = false;
  // Invocations whose handlers run at once; later ones wait for a turn, in order,
  // up to maxWaitingInvocations, past which they fail with "wamp.error.canceled".
  std::size_t maxConcurrentInvocations = 512;
  std::size_t maxWaitingInvocations = 65536;
  std::chrono::milliseconds joinTimeout = std::chrono::seconds(10);
};

// The client's way to its router, implemented by each transport.
class ClientLink {
 public:
  virtual ~ClientLink() = default;
  // Sends one message. May be called from any thread. A transport may hold a
  // publication or a call back, for a bounded time, while its queue to the router
  // is full (never on its own thread); it never blocks otherwise.
  virtual void Send(Message m) = 0;
  // Ends the connection. Called by the client itself when it ends the session, so
  // the transport need not report the loss back (ConnectionLost is for ends the
  // client did not ask for).
  virtual void Close() = 0;
};

// Thread-safe. Made by ConnectLocal or a transport's dial function, already joined.
// Dropping the last reference closes the session. Transports never own the
// client: its owner decides its lifetime.
class Client {
 public:
  // Joins `options.realm` over an in-process link: the session is "trusted".
  static kit::Result<std::shared_ptr<Client>> ConnectLocal(Router& router, ClientOptions options);
  // An in-process link that the router treats like a remote connection: the HELLO
  // is authenticated and the session's messages pass the authorizer. For tests
  // and tools that need a session with a given role without a network.
  static kit::Result<std::shared_ptr<Client>> ConnectLocalAsRemote(Router& router,
                                                                   ClientOptions options);

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Waits for the answer or the end of the session.
  kit::Result<CallResult> Call(std::string procedure, List args = {}, Dict kwargs = {},
                               Dict options = {});
  // The same, without waiting; the future is always satisfied, at the latest when
  // the session ends.
  kit::Future<kit::Result<CallResult>> CallAsync(std::string procedure, List args = {},
                                                 Dict kwargs = {}, Dict options = {});

  kit::Result<ID> Register(std::string procedure, InvocationHandler handler, Dict options = {});
  kit::Status Unregister(ID registration);

  kit::Result<ID> Subscribe(std::string topic, EventHandler handler, Dict options = {});
  kit::Status Unsubscribe(ID subscription);

  // Returns once sent; with the option "acknowledge" true, once the router has answered.
  kit::Status Publish(std::string topic, List args = {}, Dict kwargs = {}, Dict options = {});

  // Leaves the realm (GOODBYE, answer awaited briefly), then ends the connection.
  // Running invocation handlers are told to stop (their stop token fires) and are
  // waited for (not invocations answered later: their answers go nowhere); events
  // delivered before Close are still handled, in order, before it returns. Called
  // from one of this client's handlers, it does not wait for that one. Idempotent.
  void Close();

  // Fires when the session has ended: GOODBYE, ABORT, close, loss or Close().
  const kit::Signal& Done() const;
  bool Connected() const;

  ID SessionID() const;
  // The WELCOME's details ("authid", "authrole", ...).
  const Dict& WelcomeDetails() const;

  // -- Transport side ------------------------------------------------------
  // A transport makes the client, connects it, then calls Join.
  static std::shared_ptr<Client> Create(ClientOptions options);
  // Sends HELLO over `link` and waits for WELCOME (or ABORT, loss, timeout).
  kit::Status Join(std::shared_ptr<ClientLink> link);
  // One message from the router, in order, on the transport's thread. Never blocks.
  void Deliver(Message m);
  // The connection has ended.
  void ConnectionLost(std::string_view why);

  struct Impl;

 private:
  explicit Client(ClientOptions options);
  static kit::Result<std::shared_ptr<Client>> connectLocal(Router& router, ClientOptions options,
                                                           bool asRemote);
  std::shared_ptr<Impl> impl_;
};

}  // namespace wamp
