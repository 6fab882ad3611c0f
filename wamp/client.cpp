// The WAMP client.
//
// Deliver runs on the transport's thread — for in-process links that is the
// router's routing thread, inside the realm lock — so it only does bookkeeping:
// it fulfils waiting requests, hands invocations to the shared worker pool and
// events to this client's event thread, and never runs user code nor sends to the
// router itself (a send from there would re-enter the router). Anything that must
// be sent in answer is sent from a pool thread.
//
// The request and invocation tables reuse their nodes (kit::NodeCache): entries
// are made on one thread and removed on another, and glibc's allocator makes
// every such cross-thread pair cost a locked trip through the other's arena.
#include "wamp/client.h"

#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <variant>

#include "sync/mutex.h"
#include "sync/node_cache.h"
#include "sync/pool.h"
#include "sync/spin.h"
#include "wamp/router.h"

namespace wamp {
namespace {

constexpr std::string_view kCanceled = "wamp.error.canceled";

// One pool for every client in the process: invocations may block for long, and
// idle workers are reused across clients. Never destroyed, so that exit does not
// wait for a handler that blocks.
kit::Pool& invocationPool() {
  static kit::Pool* pool = new kit::Pool({.maxThreads = 4096, .maxQueued = 1 << 20});
  return *pool;
}

// The client whose invocation handler runs on this thread, if any: Close() called
// from inside a handler must not wait for that handler.
thread_local const void* handlerOf = nullptr;

kit::Error sessionEnded() {
  return kit::Error(std::string(kCanceled), "session ended");
}

struct PendingCall {
  kit::Promise<kit::Result<CallResult>> promise;
};
struct PendingRegister {
  kit::Promise<kit::Result<ID>> promise;
  std::shared_ptr<InvocationHandler> handler;
};
struct PendingSubscribe {
  kit::Promise<kit::Result<ID>> promise;
  std::shared_ptr<EventHandler> handler;
};
struct PendingAck {  // UNREGISTER, UNSUBSCRIBE, acknowledged PUBLISH
  kit::Promise<kit::Status> promise;
  ID target = 0;
};
using Pending = std::variant<PendingCall, PendingRegister, PendingSubscribe, PendingAck>;

// An invocation handed to the pool; lives in the client's table until it has run.
struct Running {
  ID request = 0;
  std::stop_source stop;
  std::shared_ptr<InvocationHandler> handler;
  List args;
  Dict kwargs;
  Dict details;
  std::shared_ptr<Client::Impl> keep;  // the client outlives its running handlers
};

// The message that carries an invocation's answer.
Message answerMessage(ID request, InvocationResult&& result) {
  if (result.error.empty())
    return msg::Yield{request, {}, std::move(result.args), std::move(result.kwargs)};
  msg::Error err;
  err.requestType = MessageType::kInvocation;
  err.request = request;
  err.error = std::move(result.error);
  err.args = std::move(result.args);
  err.kwargs = std::move(result.kwargs);
  return err;
}

}  // namespace

struct Responder::State {
  std::weak_ptr<Client::Impl> client;
  ID request = 0;
  std::atomic<bool> answered{false};
};

InvocationResult Later(std::function<void(Responder)> start) {
  InvocationResult r;
  r.later = std::move(start);
  return r;
}

kit::Error ErrorFromMessage(const msg::Error& e) {
  if (!e.args.empty() && e.args[0].is_string())
    return kit::Error(e.error, e.args[0].get<std::string>());
  return kit::Error(e.error, e.error);
}

struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
  explicit Impl(ClientOptions o)
      : options(std::move(o)), log(options.log ? *options.log : ConsoleLogger()) {
    if (options.holdPublishers) {
      const std::size_t high = std::max<std::size_t>(options.maxQueuedEvents, 2);
      backlog = std::make_shared<Backlog>(high, high / 2);
    }
  }
  ~Impl() {
    if (eventThread.get_id() == std::this_thread::get_id()) eventThread.detach();
  }

  enum class State { kNew, kJoining, kJoined, kClosing, kEnded };

  ClientOptions options;
  Logger& log;

  kit::AdaptiveMutex mu;
  State state = State::kNew;
  std::shared_ptr<ClientLink> link;
  ID session = 0;
  Dict welcome;
  std::optional<kit::Error> joinError;
  kit::Signal joined;   // WELCOME, ABORT or loss during the join
  kit::Signal goodbye;  // the router answered our GOODBYE
  kit::Signal done;
  ID nextRequest = 1;
  std::unordered_map<ID, Pending> pending;
  kit::NodeCache<decltype(pending)> pendingNodes;
  std::unordered_map<ID, std::shared_ptr<InvocationHandler>> registrations;
  // A subscription's handlers; replaced, never changed, so events share them.
  using Handlers = std::vector<std::shared_ptr<EventHandler>>;
  std::unordered_map<ID, std::shared_ptr<const Handlers>> subscriptions;
  std::unordered_map<ID, Running> invocations;  // by INVOCATION request id
  kit::NodeCache<decltype(invocations)> invocationNodes;
  // Invocations taken beyond maxConcurrentInvocations wait here for their turn,
  // in the order they came (their records are in `invocations` already).
  std::deque<Running*> waiting;
  std::size_t runningInvocations = 0;
  std::condition_variable_any invocationsDone;

  // Events run in order on one thread.
  std::condition_variable_any eventsReady;
  struct QueuedEvent {
    std::shared_ptr<const Handlers> handlers;
    List args;
    Dict kwargs;
    Dict details;
  };
  std::deque<QueuedEvent> events;
  std::atomic<bool> eventsQueued{false};  // !events.empty(), for the event thread's watch
  bool eventOverflow = false;
  std::shared_ptr<Backlog> backlog;  // with holdPublishers
  std::jthread eventThread;
  std::once_flag eventThreadJoin;  // Close's one join of eventThread

  // -- requests -------------------------------------------------------------

  // Registers a pending request and returns its id, or nothing when the session is over.
  std::optional<ID> begin(Pending p) {
    std::lock_guard lock(mu);
    if (state != State::kJoined) {
      failPending(p, sessionEnded());
      return std::nullopt;
    }
    ID id = nextRequest++;
    pendingNodes.Emplace(pending, id, std::move(p));
    return id;
  }

  // Sends the request that `make` builds for a fresh request id and waits for its
  // answer (or the session's end). `extra` completes the pending entry of kind P.
  template <class R, class P, class Make, class Extra>
  R ask(Make&& make, Extra extra) {
    kit::Promise<R> promise;
    auto future = promise.GetFuture();
    if (auto id = begin(P{std::move(promise), std::move(extra)})) send(make(*id));
    return future.Get();
  }

  static void failPending(Pending& p, kit::Error err) {
    std::visit([&](auto& x) { x.promise.Set(err); }, p);
  }

  void send(Message m) {
    std::shared_ptr<ClientLink> l;
    {
      std::lock_guard lock(mu);
      l = link;
    }
    if (l) l->Send(std::move(m));
  }

  // -- delivery (transport thread, never blocks) ----------------------------

  void deliver(Message&& m);
  void onError(msg::Error& e);
  void onInvocation(msg::Invocation& inv);
  void start(Running* r);
  void run(Running& r);
  void onEvent(msg::Event& e);

  // Ends the session: every waiting request fails, running invocations are told to stop.
  // Called with `mu` held.
  void endLocked(std::string_view why) {
    if (state == State::kEnded) return;
    const bool wasJoining = state == State::kJoining;
    state = State::kEnded;
    for (auto& [id, p] : pending) failPending(p, sessionEnded());
    pending.clear();
    for (auto& [id, r] : invocations) r.stop.request_stop();
    if (backlog) backlog->Close();
    if (wasJoining && !joinError) joinError = kit::Error(fmt::format("join failed: {}", why));
    joined.Fire();
    goodbye.Fire();
    done.Fire();
    eventsReady.notify_all();
  }

  void eventLoop(std::stop_token stop);

  // One running invocation has ended: returns the next waiting one, which takes
  // its place, if any. Called with `mu` held.
  Running* finishedLocked() {
    if (!waiting.empty()) {
      Running* next = waiting.front();
      waiting.pop_front();
      return next;
    }
    --runningInvocations;
    if (invocations.empty()) invocationsDone.notify_all();
    return nullptr;
  }
};

void Client::Impl::deliver(Message&& m) {
  switch (TypeOf(m)) {
    case MessageType::kWelcome: {
      auto& w = std::get<msg::Welcome>(m);
      std::lock_guard lock(mu);
      if (state != State::kJoining) return;
      session = w.session;
      welcome = std::move(w.details);
      state = State::kJoined;
      joined.Fire();
      return;
    }
    case MessageType::kAbort: {
      const auto& a = std::get<msg::Abort>(m);
      std::string text = a.reason;
      if (const Value* v = Find(a.details, "error"); v && v->is_string())
        text = v->get<std::string>();
      else if (const Value* v2 = Find(a.details, "message"); v2 && v2->is_string())
        text = v2->get<std::string>();
      std::lock_guard lock(mu);
      if (state == State::kJoining) joinError = kit::Error(a.reason, text);
      log.Info(fmt::format("session aborted: {}", a.reason));
      endLocked(a.reason);
      return;
    }
    case MessageType::kGoodbye: {
      std::shared_ptr<ClientLink> l;
      {
        std::lock_guard lock(mu);
        if (state == State::kClosing) {
          goodbye.Fire();
          return;
        }
        l = link;
        endLocked("the router closed the session");
      }
      // Answer and hang up from a pool thread: this thread may be inside the router.
      if (l) {
        invocationPool().Submit([l] {
          l->Send(msg::Goodbye{{}, "wamp.close.goodbye_and_out"});
          l->Close();
        });
      }
      return;
    }
    case MessageType::kError:
      onError(std::get<msg::Error>(m));
      return;
    case MessageType::kResult: {
      auto& r = std::get<msg::Result>(m);
      std::lock_guard lock(mu);
      auto it = pending.find(r.request);
      if (it == pending.end()) return;
      if (auto* call = std::get_if<PendingCall>(&it->second))
        call->promise.Set(CallResult{std::move(r.args), std::move(r.kwargs), std::move(r.details)});
      pendingNodes.Erase(pending, it);
      return;
    }
    case MessageType::kRegistered: {
      const auto& r = std::get<msg::Registered>(m);
      std::lock_guard lock(mu);
      auto it = pending.find(r.request);
      if (it == pending.end()) return;
      if (auto* reg = std::get_if<PendingRegister>(&it->second)) {
        // Installed before anyone learns the id: an INVOCATION may follow at once.
        registrations[r.registration] = std::move(reg->handler);
        reg->promise.Set(r.registration);
      }
      pending.erase(it);
      return;
    }
    case MessageType::kSubscribed: {
      const auto& s = std::get<msg::Subscribed>(m);
      std::lock_guard lock(mu);
      auto it = pending.find(s.request);
      if (it == pending.end()) return;
      if (auto* sub = std::get_if<PendingSubscribe>(&it->second)) {
        auto& handlers = subscriptions[s.subscription];
        auto more = handlers ? std::make_shared<Handlers>(*handlers) : std::make_shared<Handlers>();
        more->push_back(std::move(sub->handler));
        handlers = std::move(more);
        sub->promise.Set(s.subscription);
      }
      pending.erase(it);
      return;
    }
    case MessageType::kUnregistered:
    case MessageType::kUnsubscribed:
    case MessageType::kPublished: {
      ID request = std::visit(
          [](const auto& x) -> ID {
            if constexpr (requires { x.request; }) return x.request;
            return 0;
          },
          m);
      std::lock_guard lock(mu);
      auto it = pending.find(request);
      if (it == pending.end()) return;
      if (auto* ack = std::get_if<PendingAck>(&it->second)) {
        if (TypeOf(m) == MessageType::kUnregistered) registrations.erase(ack->target);
        if (TypeOf(m) == MessageType::kUnsubscribed) subscriptions.erase(ack->target);
        ack->promise.Set(kit::Ok());
      }
      pending.erase(it);
      return;
    }
    case MessageType::kInvocation:
      onInvocation(std::get<msg::Invocation>(m));
      return;
    case MessageType::kInterrupt: {
      const auto& i = std::get<msg::Interrupt>(m);
      std::lock_guard lock(mu);
      if (auto it = invocations.find(i.request); it != invocations.end())
        it->second.stop.request_stop();
      return;
    }
    case MessageType::kEvent:
      onEvent(std::get<msg::Event>(m));
      return;
    default:
      log.Info(fmt::format("client: unexpected {} from the router", MessageTypeName(TypeOf(m))));
      return;
  }
}

void Client::Impl::onError(msg::Error& e) {
  std::lock_guard lock(mu);
  auto it = pending.find(e.request);
  if (it == pending.end()) return;
  failPending(it->second, ErrorFromMessage(e));
  pendingNodes.Erase(pending, it);
}

void Client::Impl::onInvocation(msg::Invocation& inv) {
  Running* r = nullptr;
  bool known = false;
  std::shared_ptr<ClientLink> l;
  {
    std::lock_guard lock(mu);
    if (state != State::kJoined && state != State::kClosing) return;
    l = link;
    auto it = registrations.find(inv.registration);
    known = it != registrations.end();
    if (known &&
        invocations.size() < options.maxConcurrentInvocations + options.maxWaitingInvocations) {
      // The table's nodes are reused, so the submitting thread both makes and
      // frees what a record holds (its stop state included).
      auto [pos, added] = invocationNodes.Emplace(invocations, inv.request, Running{});
      if (!added) return;  // a repeated request id: the router never sends one
      r = &pos->second;
      r->request = inv.request;
      r->stop = std::stop_source();
      r->handler = it->second;
      r->args = std::move(inv.args);
      r->kwargs = std::move(inv.kwargs);
      r->details = std::move(inv.details);
      r->keep = shared_from_this();
      if (runningInvocations >= options.maxConcurrentInvocations) {
        waiting.push_back(r);
        return;
      }
      ++runningInvocations;
    }
  }
  if (!l) return;
  if (!r) {
    msg::Error err;
    err.requestType = MessageType::kInvocation;
    err.request = inv.request;
    err.error = known ? std::string(kCanceled) : "wamp.error.no_such_registration";
    err.args.emplace_back(known ? "too many invocations in flight" : "no such registration");
    invocationPool().Submit([l, err = std::move(err)]() mutable { l->Send(std::move(err)); });
    return;
  }
  start(r);
}

// Hands a taken invocation (counted in runningInvocations) to the pool.
void Client::Impl::start(Running* r) {
  // The record stays put until run() erases it, so the job needs only its address
  // (small enough for the job to need no allocation of its own).
  if (!invocationPool().Submit([this, r] { run(*r); })) {
    // Only past a million queued jobs: the call fails when either session ends.
    log.Error("client: the invocation queue is full; invocation dropped");
    Running* next = nullptr;
    {
      std::lock_guard lock(mu);
      r->keep.reset();
      invocationNodes.Erase(invocations, r->request);
      next = finishedLocked();
    }
    if (next) start(next);
  }
}

void Client::Impl::run(Running& r) {
  InvocationResult result;
  if (r.stop.stop_requested()) {
    // Canceled, or its session ended, while it waited for its turn: not run.
    result = InvocationResult{{Value("canceled")}, {}, std::string(kCanceled)};
  } else {
    handlerOf = this;
    try {
      result = (*r.handler)(r.stop.get_token(), std::move(r.args), std::move(r.kwargs),
                            std::move(r.details));
    } catch (const std::exception& ex) {
      log.Error(fmt::format("invocation handler failed: {}", ex.what()));
      result = InvocationResult{{Value(ex.what())}, {}, "wamp.error.runtime_error"};
    }
    handlerOf = nullptr;
  }
  const ID request = r.request;
  std::shared_ptr<Impl> keep;
  std::shared_ptr<ClientLink> l;
  Running* next = nullptr;
  {
    std::lock_guard lock(mu);
    // The handler's captures go before Close() learns that it has ended.
    r.handler.reset();
    keep = std::move(r.keep);
    l = link;
    invocationNodes.Erase(invocations, request);
    next = finishedLocked();
  }
  if (next) start(next);
  if (result.later) {
    // Its turn is over; the answer goes out whenever the handler's work gives it.
    auto state = std::make_shared<Responder::State>();
    state->client = weak_from_this();
    state->request = request;
    Responder respond(std::move(state));
    try {
      result.later(respond);
    } catch (const std::exception& ex) {
      log.Error(fmt::format("invocation handler failed: {}", ex.what()));
      respond(InvocationResult{{Value(ex.what())}, {}, "wamp.error.runtime_error"});
    }
    return;
  }
  if (l) l->Send(answerMessage(request, std::move(result)));
}

void Responder::operator()(InvocationResult result) const {
  if (!state_ || state_->answered.exchange(true)) return;
  auto client = state_->client.lock();
  if (!client) return;
  std::shared_ptr<ClientLink> l;
  {
    std::lock_guard lock(client->mu);
    if (client->state == Client::Impl::State::kEnded) return;
    l = client->link;
  }
  if (l) l->Send(answerMessage(state_->request, std::move(result)));
}

void Client::Impl::onEvent(msg::Event& e) {
  std::lock_guard lock(mu);
  // Once Close() has begun, the owner may be tearing down what handlers use.
  if (state != State::kJoined || eventOverflow) return;
  auto it = subscriptions.find(e.subscription);
  if (it == subscriptions.end()) return;
  if (backlog) {
    backlog->Added();  // the router holds publishers back while it is over its mark
  } else if (events.size() >= options.maxQueuedEvents) {
    // Never drop an event silently: end the session instead. The hang-up runs on a
    // pool thread, since this thread may be inside the router.
    eventOverflow = true;
    log.Error(fmt::format("client: more than {} events queued; closing the session",
                          options.maxQueuedEvents));
    if (auto l = link) invocationPool().Submit([l] { l->Close(); });
    endLocked("event queue overflow");
    return;
  }
  events.push_back({it->second, std::move(e.args), std::move(e.kwargs), std::move(e.details)});
  // The event thread drains the whole queue per wake: only the first event wakes it.
  if (events.size() == 1) {
    eventsQueued.store(true, std::memory_order_release);
    eventsReady.notify_one();
  }
}

void Client::Impl::eventLoop(std::stop_token stop) {
  if (backlog) backlog->SetConsumer(std::this_thread::get_id());
  std::deque<QueuedEvent> batch;
  std::unique_lock lock(mu);
  for (;;) {
    if (events.empty() && state != State::kEnded) {
      // Watch for the next event a moment before parking: a busy publisher
      // usually has it ready, and a park and wake cost far more.
      lock.unlock();
      kit::SpinUntil([&] { return eventsQueued.load(std::memory_order_acquire); });
      lock.lock();
    }
    eventsReady.wait(lock, stop, [&] { return !events.empty() || state == State::kEnded; });
    if (stop.stop_requested()) return;
    if (events.empty()) return;  // ended and drained
    // Take everything queued at once: one lock and one wake per batch, not per event.
    batch.swap(events);
    eventsQueued.store(false, std::memory_order_relaxed);
    lock.unlock();
    for (auto& e : batch) {
      try {
        // Each handler but the last gets a copy; the last one the payload itself.
        const Handlers& handlers = *e.handlers;
        for (std::size_t i = 0; i + 1 < handlers.size(); ++i)
          (*handlers[i])(e.args, e.kwargs, e.details);
        if (!handlers.empty())
          (*handlers.back())(std::move(e.args), std::move(e.kwargs), std::move(e.details));
      } catch (const std::exception& ex) {
        log.Error(fmt::format("event handler failed: {}", ex.what()));
      }
      if (backlog) backlog->Handled();
    }
    batch.clear();
    lock.lock();
  }
}

// -----------------------------------------------------------------------------

namespace {

// The in-process link: messages go straight into the router session on the
// sending thread; the router answers through LocalPeer. The peer holds the client's
// state strongly, so that the router never releases the last reference to it while
// routing (the realm destroys departed members only after unlocking).
// What the router asked the publisher routing on this thread to wait for (Hold).
thread_local std::shared_ptr<Backlog> heldFor;

class LocalPeer final : public Peer {
 public:
  explicit LocalPeer(std::shared_ptr<Client::Impl> client) : client_(std::move(client)) {}
  void Send(OutgoingPtr m) override;
  void Send(Message m) override { client_->deliver(std::move(m)); }
  void Close() override;
  std::shared_ptr<Backlog> EventBacklog() const override { return client_->backlog; }
  bool Encodes() const override { return false; }
  // On the publisher's own thread, inside LocalLink::Send, which waits once routed.
  void Hold(std::shared_ptr<Backlog> until) override { heldFor = std::move(until); }
  std::string Describe() const override { return "in-process"; }

 private:
  std::shared_ptr<Client::Impl> client_;
};

class LocalLink final : public ClientLink {
 public:
  LocalLink(std::shared_ptr<RouterSession> session, std::weak_ptr<Client::Impl> client)
      : session_(std::move(session)), client_(std::move(client)) {}
  ~LocalLink() override { session_->Detach(); }

  void Send(Message m) override {
    if (closed_.load(std::memory_order_acquire)) return;
    session_->Receive(std::move(m));
    if (heldFor) std::exchange(heldFor, nullptr)->Wait();
  }
  void Close() override;

 private:
  std::shared_ptr<RouterSession> session_;
  std::weak_ptr<Client::Impl> client_;
  std::atomic<bool> closed_{false};
};

}  // namespace

void LocalPeer::Send(OutgoingPtr m) {
  client_->deliver(TakeMessage(std::move(m)));
}

void LocalPeer::Close() {
  std::lock_guard lock(client_->mu);
  client_->endLocked("closed by the router");
}

void LocalLink::Close() {
  if (closed_.exchange(true)) return;
  session_->Detach();
  if (auto c = client_.lock()) {
    std::lock_guard lock(c->mu);
    c->endLocked("closed");
  }
}

kit::Result<std::shared_ptr<Client>> Client::connectLocal(Router& router, ClientOptions options,
                                                          bool asRemote) {
  const auto origin = asRemote ? Router::Origin::kRemote : Router::Origin::kLocal;
  auto client = Client::Create(std::move(options));
  auto session = router.Attach(std::make_shared<LocalPeer>(client->impl_), origin);
  auto link = std::make_shared<LocalLink>(std::move(session), client->impl_);
  if (auto joined = client->Join(link); !joined.ok()) return std::move(joined).error();
  return client;
}

kit::Result<std::shared_ptr<Client>> Client::ConnectLocal(Router& router, ClientOptions options) {
  return connectLocal(router, std::move(options), /*asRemote=*/false);
}

kit::Result<std::shared_ptr<Client>> Client::ConnectLocalAsRemote(Router& router,
                                                                  ClientOptions options) {
  return connectLocal(router, std::move(options), /*asRemote=*/true);
}

std::shared_ptr<Client> Client::Create(ClientOptions options) {
  std::shared_ptr<Client> c(new Client(std::move(options)));
  Impl* impl = c->impl_.get();
  impl->eventThread = std::jthread([impl](std::stop_token st) { impl->eventLoop(st); });
  return c;
}

Client::Client(ClientOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}

Client::~Client() {
  Close();
}

kit::Status Client::Join(std::shared_ptr<ClientLink> link) {
  msg::Hello hello;
  hello.realm = impl_->options.realm;
  hello.details["roles"] = Value::object({
      {"caller", Value::object({{"features", Value::object({{"caller_identification", true},
                                                            {"call_canceling", true}})}})},
      {"callee", Value::object({{"features", Value::object({{"caller_identification", true},
                                                            {"call_canceling", true}})}})},
      {"publisher", Value::object({{"features", Value::object({{"publisher_identification", true},
                                                               {"publisher_exclusion", true}})}})},
      {"subscriber", Value::object({{"features", Value::object()}})},
  });
  if (!impl_->options.authid.empty()) hello.details["authid"] = impl_->options.authid;
  if (!impl_->options.authmethods.empty())
    hello.details["authmethods"] = impl_->options.authmethods;
  if (!impl_->options.authextra.empty()) hello.details["authextra"] = impl_->options.authextra;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->state != Impl::State::kNew) return kit::Error("already joined");
    impl_->state = Impl::State::kJoining;
    impl_->link = link;
  }
  link->Send(std::move(hello));
  if (!impl_->joined.WaitFor(impl_->options.joinTimeout)) {
    {
      std::lock_guard lock(impl_->mu);
      impl_->joinError = kit::Error("join timed out");
      impl_->endLocked("join timed out");
    }
    link->Close();
    return kit::Error("join timed out");
  }
  std::lock_guard lock(impl_->mu);
  if (impl_->state == Impl::State::kJoined) return kit::Ok();
  return impl_->joinError.value_or(kit::Error("join failed"));
}

void Client::Deliver(Message m) {
  impl_->deliver(std::move(m));
}

void Client::ConnectionLost(std::string_view why) {
  std::lock_guard lock(impl_->mu);
  impl_->endLocked(why);
}

kit::Future<kit::Result<CallResult>> Client::CallAsync(std::string procedure, List args,
                                                       Dict kwargs, Dict options) {
  kit::Promise<kit::Result<CallResult>> promise;
  auto future = promise.GetFuture();
  auto id = impl_->begin(PendingCall{std::move(promise)});
  if (id) {
    impl_->send(msg::Call{*id, std::move(options), std::move(procedure), std::move(args),
                          std::move(kwargs)});
  }
  return future;
}

kit::Result<CallResult> Client::Call(std::string procedure, List args, Dict kwargs, Dict options) {
  return CallAsync(std::move(procedure), std::move(args), std::move(kwargs), std::move(options))
      .Get();
}

kit::Result<ID> Client::Register(std::string procedure, InvocationHandler handler, Dict options) {
  return impl_->ask<kit::Result<ID>, PendingRegister>(
      [&](ID id) {
        return msg::Register{id, std::move(options), std::move(procedure)};
      },
      std::make_shared<InvocationHandler>(std::move(handler)));
}

kit::Status Client::Unregister(ID registration) {
  return impl_->ask<kit::Status, PendingAck>(
      [&](ID id) {
        return msg::Unregister{id, registration};
      },
      registration);
}

kit::Result<ID> Client::Subscribe(std::string topic, EventHandler handler, Dict options) {
  return impl_->ask<kit::Result<ID>, PendingSubscribe>(
      [&](ID id) {
        return msg::Subscribe{id, std::move(options), std::move(topic)};
      },
      std::make_shared<EventHandler>(std::move(handler)));
}

kit::Status Client::Unsubscribe(ID subscription) {
  return impl_->ask<kit::Status, PendingAck>(
      [&](ID id) {
        return msg::Unsubscribe{id, subscription};
      },
      subscription);
}

kit::Status Client::Publish(std::string topic, List args, Dict kwargs, Dict options) {
  const bool acknowledge = [&] {
    const Value* v = Find(options, "acknowledge");
    return v && v->is_boolean() && v->get<bool>();
  }();
  if (!acknowledge) {
    ID id;
    {
      std::lock_guard lock(impl_->mu);
      if (impl_->state != Impl::State::kJoined) return sessionEnded();
      id = impl_->nextRequest++;
    }
    impl_->send(
        msg::Publish{id, std::move(options), std::move(topic), std::move(args), std::move(kwargs)});
    return kit::Ok();
  }
  return impl_->ask<kit::Status, PendingAck>(
      [&](ID id) {
        return msg::Publish{id, std::move(options), std::move(topic), std::move(args),
                            std::move(kwargs)};
      },
      ID{0});
}

void Client::Close() {
  std::shared_ptr<ClientLink> link;
  bool sayGoodbye = false;
  {
    std::lock_guard lock(impl_->mu);
    link = impl_->link;
    if (impl_->state == Impl::State::kJoined) {
      impl_->state = Impl::State::kClosing;
      sayGoodbye = true;
    }
  }
  if (sayGoodbye && link) {
    link->Send(msg::Goodbye{{}, "wamp.close.close_realm"});
    impl_->goodbye.WaitFor(std::chrono::seconds(2));
  }
  if (link) link->Close();
  {
    // Running handlers were told to stop; wait for them, so that the owner may
    // destroy what they use once Close returns.
    std::unique_lock lock(impl_->mu);
    impl_->endLocked("closed");
    if (handlerOf != impl_.get())
      impl_->invocationsDone.wait(lock, [&] { return impl_->invocations.empty(); });
  }
  // The event thread runs what was delivered before the end, then returns. One closer
  // joins it; closers on other threads wait until that join is over (joining one
  // thread from two is undefined). A handler on the event thread itself never waits.
  if (impl_->eventThread.get_id() == std::this_thread::get_id()) return;
  std::call_once(impl_->eventThreadJoin, [this] {
    if (impl_->eventThread.joinable()) impl_->eventThread.join();
  });
}

const kit::Signal& Client::Done() const {
  return impl_->done;
}

bool Client::Connected() const {
  std::lock_guard lock(impl_->mu);
  return impl_->state == Impl::State::kJoined;
}

ID Client::SessionID() const {
  std::lock_guard lock(impl_->mu);
  return impl_->session;
}

const Dict& Client::WelcomeDetails() const {
  return impl_->welcome;
}

}  // namespace wamp
