// Router, realms, broker and dealer.
//
// Each realm keeps its whole routing state (members, subscriptions, registrations,
// calls in flight) under one mutex. A message is routed on the thread that delivers
// it: the realm lock is taken, the state is read and changed, and the resulting
// messages are handed to the peers' non-blocking Send while the lock is still held,
// so that every peer sees messages in the order the router produced them (a
// REGISTERED is never overtaken by an INVOCATION for it). A message with a large
// payload is handed over unencoded and encoded once per serialization by the
// routing thread after it has released the lock (see Outgoing), so that nobody
// else's routing waits for it. Authentication runs before the lock is taken,
// since authenticators may read files.
//
// A session's leave visits only its own subscriptions, registrations and calls
// in flight (each call is linked into its caller's and its callee's lists). A
// receiver that must not lose events and is behind holds back the publisher
// (Peer::Hold, wamp/backlog.h).
#include "wamp/router.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <random>
#include <unordered_map>
#include <unordered_set>

#include "sync/defer.h"
#include "sync/mutex.h"
#include "sync/node_cache.h"

namespace wamp {
namespace {

constexpr std::string_view kProtocolViolation = "wamp.error.protocol_violation";
constexpr std::string_view kNotAuthorized = "wamp.error.not_authorized";
constexpr std::string_view kInvalidArgument = "wamp.error.invalid_argument";
constexpr std::string_view kInvalidURI = "wamp.error.invalid_uri";
constexpr std::string_view kCanceled = "wamp.error.canceled";

// Payloads from about this size on are encoded outside the realm lock.
constexpr std::size_t kDeferredBytes = 64 * 1024;

ID randomID() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_int_distribution<ID>(1, kMaxID)(gen);
}

std::string isoNow() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

msg::Error makeError(MessageType requestType, ID request, std::string_view uri, std::string text) {
  msg::Error e;
  e.requestType = requestType;
  e.request = request;
  e.error = std::string(uri);
  e.args.emplace_back(std::move(text));
  return e;
}

Dict brokerDealerRoles() {
  return Dict{
      {"broker", Value::object({{"features", Value::object({{"publisher_identification", true},
                                                            {"publisher_exclusion", true},
                                                            {"subscriber_blackwhite_listing", true},
                                                            {"session_meta_api", false},
                                                            {"subscription_meta_api", true}})}})},
      {"dealer", Value::object({{"features", Value::object({{"caller_identification", true},
                                                            {"call_canceling", true}})}})},
  };
}

// Roughly the size of a value as JSON text, counted up to a little past a
// limit: a huge value costs no more to measure than one just over the limit.
class BoundedSize {
 public:
  explicit BoundedSize(std::size_t limit) : limit_(limit) {}
  bool Over() const { return size_ > limit_; }

  void Add(const Dict& d) {
    size_ += 2;
    for (const auto& [key, item] : d) {
      if (Over()) return;
      size_ += key.size() + 4;
      Add(item);
    }
  }

  void Add(const Value& v) {
    switch (v.type()) {
      case Value::value_t::array:
        size_ += 2;
        for (const Value& item : v.get_ref<const List&>()) {
          if (Over()) return;
          size_ += 1;
          Add(item);
        }
        break;
      case Value::value_t::object:
        Add(v.get_ref<const Dict&>());
        break;
      case Value::value_t::string:
        size_ += v.get_ref<const std::string&>().size() + 2;
        break;
      case Value::value_t::binary:
        size_ += v.get_binary().size() * 4 / 3 + 4;
        break;
      default:
        size_ += 8;
        break;
    }
  }

 private:
  const std::size_t limit_;
  std::size_t size_ = 0;
};

// A receiver list of a PUBLISH ("exclude", "eligible_authid", ...), sorted for lookup.
template <class T>
using ReceiverList = std::optional<std::vector<T>>;

// Reads the list option `key` of ids or texts; absent is fine. Returns the reason
// when it is malformed or longer than `maxEntries`.
template <class T>
std::optional<std::string> readListOption(const Dict& options, std::string_view key,
                                          std::size_t maxEntries, ReceiverList<T>& out) {
  const Value* v = Find(options, key);
  if (!v) return std::nullopt;
  if (!v->is_array()) return fmt::format("publish option '{}' must be a list", key);
  if (v->size() > maxEntries)
    return fmt::format("publish option '{}' has more than {} entries", key, maxEntries);
  std::vector<T> items;
  items.reserve(v->size());
  for (const Value& item : *v) {
    if constexpr (std::is_same_v<T, ID>) {
      auto id = AsID(item);
      if (!id) return fmt::format("publish option '{}' must list session ids", key);
      items.push_back(*id);
    } else {
      if (!item.is_string()) return fmt::format("publish option '{}' must list texts", key);
      items.push_back(item.get<std::string>());
    }
  }
  std::sort(items.begin(), items.end());
  out = std::move(items);
  return std::nullopt;
}

template <class T>
bool contains(const ReceiverList<T>& list, const T& x) {
  return list && std::binary_search(list->begin(), list->end(), x);
}

bool boolOption(const Dict& options, std::string_view key, bool fallback) {
  if (const Value* v = Find(options, key); v && v->is_boolean()) return v->get<bool>();
  return fallback;
}

class Realm;
struct PendingCall;

// A joined session as the realm sees it. Guarded by the realm's lock.
struct Member {
  ID id = 0;
  std::shared_ptr<Peer> peer;
  std::shared_ptr<Backlog> backlog;  // set when it must never lose an event
  Dict details;                      // merged session details: hello, welcome, "session"
  std::string authid;
  std::string authrole;
  bool remote = false;
  ID nextInvocation = 1;
  std::unordered_set<ID> subscriptions;
  std::unordered_set<ID> registrations;
  std::size_t pendingCalls = 0;  // calls made, in flight
  // Subscriptions whose events it could not take, logged once each.
  std::unordered_set<ID> missedSubscriptions;
  // Calls in flight that this session serves and that it made (intrusive lists
  // through PendingCall), so that its leave visits only its own calls.
  PendingCall* serving = nullptr;
  PendingCall* calling = nullptr;

  void Send(Message m) { peer->Send(std::move(m)); }
};

struct Subscription {
  ID id = 0;
  std::string topic;
  std::string created;
  std::vector<Member*> subscribers;
};

struct Registration {
  ID id = 0;
  std::string procedure;
  Member* callee = nullptr;
  bool discloseCaller = false;
};

// A call in flight, keyed by the callee's session and invocation request id.
struct InvocationKey {
  ID callee;
  ID request;
  bool operator==(const InvocationKey&) const = default;
};
struct InvocationKeyHash {
  std::size_t operator()(const InvocationKey& k) const noexcept {
    return std::hash<ID>()(k.callee * 0x9E3779B97F4A7C15ull ^ k.request);
  }
};
// A call in flight: a node of the realm's table, linked into its callee's and
// its caller's lists. Both members outlive it: a leaving member ends its calls first.
struct PendingCall {
  Member* caller = nullptr;
  ID callRequest = 0;
  Member* callee = nullptr;
  ID invocation = 0;
  PendingCall* prevServed = nullptr;
  PendingCall* nextServed = nullptr;
  PendingCall* prevMade = nullptr;
  PendingCall* nextMade = nullptr;
};

template <PendingCall* PendingCall::*Prev, PendingCall* PendingCall::*Next>
void linkCall(PendingCall*& head, PendingCall* c) {
  c->*Prev = nullptr;
  c->*Next = head;
  if (head) head->*Prev = c;
  head = c;
}

template <PendingCall* PendingCall::*Prev, PendingCall* PendingCall::*Next>
void unlinkCall(PendingCall*& head, PendingCall* c) {
  if (c->*Prev)
    (c->*Prev)->*Next = c->*Next;
  else
    head = c->*Next;
  if (c->*Next) (c->*Next)->*Prev = c->*Prev;
}

}  // namespace

// -----------------------------------------------------------------------------

namespace {

class Realm {
 public:
  Realm(RealmConfig config, Logger& log, const RouterLimits& limits)
      : config_(std::move(config)), log_(log), limits_(limits) {}

  const RealmConfig& config() const { return config_; }

  // Adds a member and sends its WELCOME. Fails when the realm is closed.
  bool Join(std::unique_ptr<Member> m, Dict welcome) {
    Locked lock(*this);
    if (closed_) return false;
    Member* member = m.get();
    members_.emplace(member->id, std::move(m));
    member->Send(msg::Welcome{member->id, std::move(welcome)});
    return true;
  }

  // Routes one message of a joined member. Returns false when the member is gone
  // (left, or the realm closed), so the caller stops feeding it.
  bool Route(ID session, Message m);

  // Removes a member: its subscriptions and registrations end, its calls fail.
  void Leave(ID session);

  // A message of `type` for `target` (see Outgoing::Target) could not go to
  // `session`'s peer: its sender learns of it (RouterSession::Undeliverable).
  void Undeliverable(ID session, MessageType type, ID target, const kit::Error& why);

  // Ends every session with GOODBYE and refuses joins from now on.
  void Close();

 private:
  // The realm lock; members removed while it was held are destroyed after release.
  class Locked {
   public:
    explicit Locked(Realm& r) : realm_(r), lock_(r.mu_) {}
    ~Locked() {
      std::vector<std::unique_ptr<Member>> dead;
      dead.swap(realm_.graveyard_);
      encode_.messages.swap(realm_.deferred_);
      lock_.unlock();
    }

   private:
    // Large messages are encoded once per serialization when the lock is released
    // and the wakes are done: the routing thread pays for them, while everyone
    // else's routing goes on.
    struct Encoder {
      std::vector<std::shared_ptr<Outgoing>> messages;
      ~Encoder() {
        for (auto& m : messages) m->EncodeWanted();
      }
    };
    Encoder encode_;        // declared first: runs last
    kit::WakeScope wakes_;  // wakes run after the unlock
    Realm& realm_;
    std::unique_lock<kit::AdaptiveMutex> lock_;
  };

  Member* member(ID session) {
    auto it = members_.find(session);
    return it == members_.end() ? nullptr : it->second.get();
  }

  // Whether `uri` is short enough to route; otherwise answers `request` with
  // "wamp.error.invalid_uri" (when `answer`) and returns false.
  bool uriFits(Member& m, const std::string& uri, MessageType type, ID request, bool answer = true);

  void onSubscribe(Member& m, msg::Subscribe& s);
  void onUnsubscribe(Member& m, msg::Unsubscribe& u);
  void onPublish(Member& m, msg::Publish& p);
  void onRegister(Member& m, msg::Register& r);
  void onUnregister(Member& m, msg::Unregister& u);
  void onCall(Member& m, msg::Call& c);
  void onYield(Member& m, msg::Yield& y);
  void onInvocationError(Member& m, msg::Error& e);
  void onCancel(Member& m, msg::Cancel& c);
  bool metaCall(Member& m, msg::Call& c);

  void removeSubscriptions(Member& m, const std::vector<ID>& subscriptions);
  void publishMeta(std::string_view topic, List args);
  void removeMember(Member& m);
  // Forgets a call in flight: off both members' lists and out of both tables.
  void endCall(PendingCall& c);
  // The outgoing form of a message with this payload: deferred when it is large,
  // so that it is encoded after the lock is released (see Locked).
  OutgoingPtr outgoing(Message m);
  // Sends a message with a payload to one member.
  void sendPayload(Member& to, Message m);

  RealmConfig config_;
  Logger& log_;
  const RouterLimits& limits_;

  kit::AdaptiveMutex mu_;
  bool closed_ = false;
  std::unordered_map<ID, std::unique_ptr<Member>> members_;
  std::vector<std::unique_ptr<Member>> graveyard_;
  std::vector<std::shared_ptr<Outgoing>> deferred_;  // encoded once the lock is released
  std::unordered_map<std::string, Subscription> topics_;
  std::unordered_map<ID, Subscription*> subscriptions_;
  std::unordered_map<std::string, Registration> procedures_;
  std::unordered_map<ID, Registration*> registrations_;
  std::unordered_map<InvocationKey, PendingCall, InvocationKeyHash> invocations_;
  kit::NodeCache<decltype(invocations_)> invocationNodes_;
  // (caller, call request) to the invocation that serves it, for CANCEL and caller loss.
  std::unordered_map<InvocationKey, InvocationKey, InvocationKeyHash> callsByCaller_;
  kit::NodeCache<decltype(callsByCaller_)> callNodes_;
  ID nextSubscription_ = 1;
  ID nextRegistration_ = 1;
};

bool Realm::Route(ID session, Message m) {
  Locked lock(*this);
  Member* self = member(session);
  if (!self) return false;

  if (self->remote && config_.authorizer) {
    auto allowed = config_.authorizer->Authorize(self->details, m);
    if (!allowed.ok() || !*allowed) {
      const std::string text = allowed.ok() ? "Not Authorized" : allowed.error().text;
      std::visit(
          [&](auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (requires { x.request; } && !std::is_same_v<T, msg::Yield> &&
                          !std::is_same_v<T, msg::Error> && !std::is_same_v<T, msg::Cancel>) {
              if constexpr (std::is_same_v<T, msg::Publish>) {
                if (!boolOption(x.options, "acknowledge", false)) return;
              }
              self->Send(makeError(T::kType, x.request, kNotAuthorized, text));
            }
          },
          m);
      return true;
    }
  }

  switch (TypeOf(m)) {
    case MessageType::kSubscribe:
      onSubscribe(*self, std::get<msg::Subscribe>(m));
      break;
    case MessageType::kUnsubscribe:
      onUnsubscribe(*self, std::get<msg::Unsubscribe>(m));
      break;
    case MessageType::kPublish:
      onPublish(*self, std::get<msg::Publish>(m));
      break;
    case MessageType::kRegister:
      onRegister(*self, std::get<msg::Register>(m));
      break;
    case MessageType::kUnregister:
      onUnregister(*self, std::get<msg::Unregister>(m));
      break;
    case MessageType::kCall:
      onCall(*self, std::get<msg::Call>(m));
      break;
    case MessageType::kYield:
      onYield(*self, std::get<msg::Yield>(m));
      break;
    case MessageType::kCancel:
      onCancel(*self, std::get<msg::Cancel>(m));
      break;
    case MessageType::kError: {
      auto& e = std::get<msg::Error>(m);
      if (e.requestType == MessageType::kInvocation) onInvocationError(*self, e);
      break;
    }
    case MessageType::kGoodbye: {
      self->Send(msg::Goodbye{{}, "wamp.close.goodbye_and_out"});
      auto peer = self->peer;
      removeMember(*self);
      peer->Close();
      return false;
    }
    default: {
      log_.Info(fmt::format("session {}: unexpected {} from {}; closing", session,
                            MessageTypeName(TypeOf(m)), self->peer->Describe()));
      self->Send(msg::Abort{{{"message", "unexpected message"}}, std::string(kProtocolViolation)});
      auto peer = self->peer;
      removeMember(*self);
      peer->Close();
      return false;
    }
  }
  return true;
}

void Realm::publishMeta(std::string_view topic, List args) {
  auto it = topics_.find(std::string(topic));
  if (it == topics_.end() || it->second.subscribers.empty()) return;
  msg::Event e;
  e.subscription = it->second.id;
  e.publication = randomID();
  e.args = std::move(args);
  auto out = MakeOutgoing(std::move(e));
  for (Member* s : it->second.subscribers) s->peer->Send(out);
}

bool Realm::uriFits(Member& m, const std::string& uri, MessageType type, ID request, bool answer) {
  if (uri.size() <= limits_.maxUriBytes) return true;
  if (answer) {
    m.Send(makeError(type, request, kInvalidURI,
                     fmt::format("URI longer than {} bytes", limits_.maxUriBytes)));
  }
  return false;
}

void Realm::onSubscribe(Member& m, msg::Subscribe& s) {
  if (!uriFits(m, s.topic, MessageType::kSubscribe, s.request)) return;
  const std::string match = TextOr(s.options, "match", "exact");
  if (match != "exact") {
    m.Send(makeError(MessageType::kSubscribe, s.request, kInvalidArgument,
                     fmt::format("match policy '{}' is not supported", match)));
    return;
  }
  if (s.topic.empty()) {
    m.Send(makeError(MessageType::kSubscribe, s.request, kInvalidURI, "empty topic"));
    return;
  }
  auto [it, created] = topics_.try_emplace(s.topic);
  Subscription& sub = it->second;
  if (created) {
    sub.id = nextSubscription_++;
    sub.topic = s.topic;
    sub.created = isoNow();
    subscriptions_.emplace(sub.id, &sub);
  }
  if (m.subscriptions.contains(sub.id)) {  // already subscribed: same id, no meta events
    m.Send(msg::Subscribed{s.request, sub.id});
    return;
  }
  if (m.subscriptions.size() >= limits_.maxSubscriptionsPerSession) {
    if (created) {
      subscriptions_.erase(sub.id);
      topics_.erase(it);
    }
    m.Send(
        makeError(MessageType::kSubscribe, s.request, kInvalidArgument, "too many subscriptions"));
    return;
  }
  sub.subscribers.push_back(&m);
  m.subscriptions.insert(sub.id);
  m.Send(msg::Subscribed{s.request, sub.id});
  if (created) {
    publishMeta("wamp.subscription.on_create", List{m.id, Value::object({{"id", sub.id},
                                                                         {"created", sub.created},
                                                                         {"uri", sub.topic},
                                                                         {"match", "exact"}})});
  }
  publishMeta("wamp.subscription.on_subscribe", List{m.id, sub.id});
}

void Realm::removeSubscriptions(Member& m, const std::vector<ID>& ids) {
  // Take the member off every list first, so that a departing member is not sent
  // meta events about its own departure.
  std::vector<std::pair<ID, bool>> gone;  // (subscription, deleted)
  for (ID id : ids) {
    auto it = subscriptions_.find(id);
    if (it == subscriptions_.end()) continue;
    Subscription* sub = it->second;
    std::erase(sub->subscribers, &m);
    m.subscriptions.erase(id);
    const bool deleted = sub->subscribers.empty();
    if (deleted) {
      subscriptions_.erase(it);
      topics_.erase(sub->topic);
    }
    gone.emplace_back(id, deleted);
  }
  for (auto [id, deleted] : gone) {
    publishMeta("wamp.subscription.on_unsubscribe", List{m.id, id});
    if (deleted) publishMeta("wamp.subscription.on_delete", List{m.id, id});
  }
}

void Realm::onUnsubscribe(Member& m, msg::Unsubscribe& u) {
  if (!m.subscriptions.contains(u.subscription)) {
    m.Send(makeError(MessageType::kUnsubscribe, u.request, "wamp.error.no_such_subscription",
                     "no such subscription"));
    return;
  }
  m.Send(msg::Unsubscribed{u.request});
  removeSubscriptions(m, {u.subscription});
}

void Realm::onPublish(Member& m, msg::Publish& p) {
  const bool acknowledge = boolOption(p.options, "acknowledge", false);
  if (!uriFits(m, p.topic, MessageType::kPublish, p.request, acknowledge)) return;
  if (m.remote && config_.mayPublish && !config_.mayPublish(m.details, p.topic)) {
    if (acknowledge)
      m.Send(makeError(MessageType::kPublish, p.request, kNotAuthorized, "Not Authorized"));
    return;
  }
  ReceiverList<ID> exclude, eligible;
  ReceiverList<std::string> excludeAuthid, eligibleAuthid, excludeAuthrole, eligibleAuthrole;
  const std::size_t n = limits_.maxReceiverList;
  std::optional<std::string> malformed = readListOption(p.options, "exclude", n, exclude);
  if (!malformed) malformed = readListOption(p.options, "eligible", n, eligible);
  if (!malformed) malformed = readListOption(p.options, "exclude_authid", n, excludeAuthid);
  if (!malformed) malformed = readListOption(p.options, "eligible_authid", n, eligibleAuthid);
  if (!malformed) malformed = readListOption(p.options, "exclude_authrole", n, excludeAuthrole);
  if (!malformed) malformed = readListOption(p.options, "eligible_authrole", n, eligibleAuthrole);
  if (malformed || p.topic.empty()) {
    if (acknowledge)
      m.Send(makeError(MessageType::kPublish, p.request, kInvalidArgument,
                       malformed ? std::move(*malformed) : "empty topic"));
    return;
  }
  const bool excludeMe = boolOption(p.options, "exclude_me", true);
  const ID publication = randomID();

  auto it = topics_.find(p.topic);
  if (it != topics_.end()) {
    msg::Event e;
    e.subscription = it->second.id;
    e.publication = publication;
    if (boolOption(p.options, "disclose_me", false)) {
      e.details["publisher"] = m.id;
      e.details["publisher_authid"] = m.authid;
      e.details["publisher_authrole"] = m.authrole;
    }
    e.args = std::move(p.args);
    e.kwargs = std::move(p.kwargs);
    OutgoingPtr out;  // made on first delivery: no subscriber left, no encoding
    std::shared_ptr<Backlog> behind;
    for (Member* s : it->second.subscribers) {
      if (s == &m && excludeMe) continue;
      if (contains(exclude, s->id) || contains(excludeAuthid, s->authid) ||
          contains(excludeAuthrole, s->authrole))
        continue;
      if ((eligible && !contains(eligible, s->id)) ||
          (eligibleAuthid && !contains(eligibleAuthid, s->authid)) ||
          (eligibleAuthrole && !contains(eligibleAuthrole, s->authrole)))
        continue;
      if (!out) out = outgoing(std::move(e));
      s->peer->Send(out);
      if (s->backlog && s->backlog->Over()) behind = s->backlog;
    }
    // A receiver that must not lose events is behind: the publisher waits for it.
    if (behind) m.peer->Hold(std::move(behind));
  }
  if (acknowledge) m.Send(msg::Published{p.request, publication});
}

void Realm::onRegister(Member& m, msg::Register& r) {
  if (!uriFits(m, r.procedure, MessageType::kRegister, r.request)) return;
  if (r.procedure.empty() || r.procedure.starts_with("wamp.")) {
    m.Send(makeError(MessageType::kRegister, r.request, kInvalidURI,
                     fmt::format("procedure '{}' cannot be registered", r.procedure)));
    return;
  }
  if (m.remote && config_.mayRegister && !config_.mayRegister(m.details, r.procedure)) {
    m.Send(makeError(MessageType::kRegister, r.request, kNotAuthorized, "Not Authorized"));
    return;
  }
  const std::string match = TextOr(r.options, "match", "exact");
  const std::string invoke = TextOr(r.options, "invoke", "single");
  if (match != "exact" || invoke != "single") {
    m.Send(makeError(MessageType::kRegister, r.request, kInvalidArgument,
                     "only exact, single registrations are supported"));
    return;
  }
  if (m.registrations.size() >= limits_.maxRegistrationsPerSession) {
    m.Send(
        makeError(MessageType::kRegister, r.request, kInvalidArgument, "too many registrations"));
    return;
  }
  auto [it, added] = procedures_.try_emplace(r.procedure);
  if (!added) {
    m.Send(makeError(MessageType::kRegister, r.request, "wamp.error.procedure_already_exists",
                     fmt::format("procedure '{}' is already registered", r.procedure)));
    return;
  }
  Registration& reg = it->second;
  reg.id = nextRegistration_++;
  reg.procedure = r.procedure;
  reg.callee = &m;
  reg.discloseCaller = boolOption(r.options, "disclose_caller", false);
  registrations_.emplace(reg.id, &reg);
  m.registrations.insert(reg.id);
  m.Send(msg::Registered{r.request, reg.id});
}

void Realm::onUnregister(Member& m, msg::Unregister& u) {
  if (!m.registrations.contains(u.registration)) {
    m.Send(makeError(MessageType::kUnregister, u.request, "wamp.error.no_such_registration",
                     "no such registration"));
    return;
  }
  auto it = registrations_.find(u.registration);
  std::string procedure = it->second->procedure;
  registrations_.erase(it);
  procedures_.erase(procedure);
  m.registrations.erase(u.registration);
  m.Send(msg::Unregistered{u.request});
}

bool Realm::metaCall(Member& m, msg::Call& c) {
  if (c.procedure == "wamp.subscription.lookup") {
    if (c.args.empty() || !c.args[0].is_string()) {
      m.Send(makeError(MessageType::kCall, c.request, kInvalidArgument, "expected a topic"));
      return true;
    }
    msg::Result r;
    r.request = c.request;
    auto it = topics_.find(c.args[0].get<std::string>());
    if (it != topics_.end()) {
      r.args.emplace_back(it->second.id);
    } else {
      r.args.emplace_back(nullptr);
    }
    m.Send(std::move(r));
    return true;
  }
  if (c.procedure == "wamp.subscription.list_subscribers") {
    std::optional<ID> id = c.args.empty() ? std::nullopt : AsID(c.args[0]);
    auto it = id ? subscriptions_.find(*id) : subscriptions_.end();
    if (it == subscriptions_.end()) {
      m.Send(makeError(MessageType::kCall, c.request, "wamp.error.no_such_subscription",
                       "no such subscription"));
      return true;
    }
    Value ids = Value::array();
    for (const Member* s : it->second->subscribers) ids.push_back(s->id);
    msg::Result r;
    r.request = c.request;
    r.args.push_back(std::move(ids));
    m.Send(std::move(r));
    return true;
  }
  return false;
}

void Realm::onCall(Member& m, msg::Call& c) {
  if (!uriFits(m, c.procedure, MessageType::kCall, c.request)) return;
  if (c.procedure.starts_with("wamp.") && metaCall(m, c)) return;
  auto it = procedures_.find(c.procedure);
  if (it == procedures_.end()) {
    m.Send(makeError(MessageType::kCall, c.request, "wamp.error.no_such_procedure",
                     fmt::format("no such procedure '{}'", c.procedure)));
    return;
  }
  if (m.pendingCalls >= limits_.maxPendingCallsPerSession) {
    m.Send(makeError(MessageType::kCall, c.request, kCanceled, "too many calls in flight"));
    return;
  }
  if (callsByCaller_.contains({m.id, c.request})) {
    m.Send(
        makeError(MessageType::kCall, c.request, kProtocolViolation, "request id already in use"));
    return;
  }
  Registration& reg = it->second;
  Member& callee = *reg.callee;
  msg::Invocation inv;
  inv.request = callee.nextInvocation++;
  inv.registration = reg.id;
  if (reg.discloseCaller || boolOption(c.options, "disclose_me", false)) {
    // Built here from the router's own record, never copied from the caller.
    inv.details["caller"] = m.id;
    inv.details["caller_authid"] = m.authid;
    inv.details["caller_authrole"] = m.authrole;
  }
  inv.args = std::move(c.args);
  inv.kwargs = std::move(c.kwargs);
  PendingCall& call = invocationNodes_
                          .Emplace(invocations_, InvocationKey{callee.id, inv.request},
                                   PendingCall{&m, c.request, &callee, inv.request})
                          .first->second;
  linkCall<&PendingCall::prevServed, &PendingCall::nextServed>(callee.serving, &call);
  linkCall<&PendingCall::prevMade, &PendingCall::nextMade>(m.calling, &call);
  callNodes_.Emplace(callsByCaller_, InvocationKey{m.id, c.request},
                     InvocationKey{callee.id, inv.request});
  ++m.pendingCalls;
  sendPayload(callee, std::move(inv));
}

void Realm::onYield(Member& m, msg::Yield& y) {
  auto it = invocations_.find({m.id, y.request});
  if (it == invocations_.end()) return;  // canceled, or the caller left
  Member* caller = it->second.caller;
  msg::Result r;
  r.request = it->second.callRequest;
  r.args = std::move(y.args);
  r.kwargs = std::move(y.kwargs);
  endCall(it->second);
  sendPayload(*caller, std::move(r));
}

void Realm::onInvocationError(Member& m, msg::Error& e) {
  auto it = invocations_.find({m.id, e.request});
  if (it == invocations_.end()) return;
  Member* caller = it->second.caller;
  e.requestType = MessageType::kCall;
  e.request = it->second.callRequest;
  endCall(it->second);
  sendPayload(*caller, std::move(e));
}

void Realm::onCancel(Member& m, msg::Cancel& c) {
  auto it = callsByCaller_.find({m.id, c.request});
  if (it == callsByCaller_.end()) return;  // already answered
  PendingCall& call = invocations_.find(it->second)->second;
  Member* callee = call.callee;
  const ID invocation = call.invocation;
  endCall(call);
  callee->Send(msg::Interrupt{invocation, Dict{{"mode", TextOr(c.options, "mode", "kill")}}});
  m.Send(makeError(MessageType::kCall, c.request, kCanceled, "canceled"));
}

void Realm::removeMember(Member& m) {
  const ID id = m.id;
  // Subscriptions end with their meta events.
  removeSubscriptions(m, std::vector<ID>(m.subscriptions.begin(), m.subscriptions.end()));
  for (ID regID : m.registrations) {
    auto it = registrations_.find(regID);
    if (it == registrations_.end()) continue;
    std::string procedure = it->second->procedure;
    registrations_.erase(it);
    procedures_.erase(procedure);
  }
  // Calls this member serves fail; calls it made are interrupted at their callee.
  while (PendingCall* c = m.serving) {
    Member* caller = c->caller;
    const ID request = c->callRequest;
    endCall(*c);
    if (caller != &m)
      caller->Send(makeError(MessageType::kCall, request, kCanceled, "callee left"));
  }
  while (PendingCall* c = m.calling) {
    Member* callee = c->callee;
    const ID invocation = c->invocation;
    endCall(*c);
    callee->Send(msg::Interrupt{invocation, Dict{{"mode", "killnowait"}}});
  }
  // Destroyed only after the lock is released: a departing in-process client
  // may tear itself down, which calls back into the realm.
  auto it = members_.find(id);
  graveyard_.push_back(std::move(it->second));
  members_.erase(it);
}

OutgoingPtr Realm::outgoing(Message m) {
  BoundedSize size(kDeferredBytes);
  std::visit(
      [&](const auto& x) {
        if constexpr (requires { x.args; }) {
          for (const Value& v : x.args) size.Add(v);
          if (!size.Over()) size.Add(x.kwargs);
        }
      },
      m);
  if (!size.Over()) return MakeOutgoing(std::move(m));
  auto out = std::make_shared<Outgoing>(std::move(m), /*deferred=*/true);
  deferred_.push_back(out);
  return out;
}

void Realm::sendPayload(Member& to, Message m) {
  if (to.peer->Encodes()) {
    to.peer->Send(outgoing(std::move(m)));
  } else {
    to.Send(std::move(m));  // in-process: taken as it is
  }
}

void Realm::endCall(PendingCall& c) {
  unlinkCall<&PendingCall::prevServed, &PendingCall::nextServed>(c.callee->serving, &c);
  unlinkCall<&PendingCall::prevMade, &PendingCall::nextMade>(c.caller->calling, &c);
  --c.caller->pendingCalls;
  callNodes_.Erase(callsByCaller_, {c.caller->id, c.callRequest});
  invocationNodes_.Erase(invocations_, {c.callee->id, c.invocation});  // last: `c` lives there
}

void Realm::Leave(ID session) {
  Locked lock(*this);
  if (Member* m = member(session)) removeMember(*m);
}

void Realm::Undeliverable(ID session, MessageType type, ID target, const kit::Error& why) {
  Locked lock(*this);
  Member* m = member(session);
  if (!m) return;
  const std::string uri = why.HasURI() ? why.uri : std::string(kInvalidArgument);
  switch (type) {
    case MessageType::kInvocation: {
      // The call fails for its caller; its callee never sees it.
      auto it = invocations_.find({session, target});
      if (it == invocations_.end()) return;  // canceled meanwhile, or the caller has left
      Member* caller = it->second.caller;
      const ID request = it->second.callRequest;
      endCall(it->second);
      caller->Send(makeError(MessageType::kCall, request, uri,
                             fmt::format("the call cannot go to its callee: {}", why.text)));
      return;
    }
    case MessageType::kResult:
    case MessageType::kError:
      // The answer to a call of this session's (no other answer carries another
      // peer's payload): the call fails in its place.
      m->Send(makeError(MessageType::kCall, target, uri,
                        fmt::format("the answer cannot go to the caller: {}", why.text)));
      return;
    case MessageType::kEvent: {
      if (!m->missedSubscriptions.insert(target).second) return;
      auto it = subscriptions_.find(target);
      log_.Info(fmt::format(
          "session {} ({}): events on '{}' that it cannot take are not "
          "delivered to it: {}",
          session, m->peer->Describe(),
          it == subscriptions_.end() ? fmt::format("subscription {}", target) : it->second->topic,
          why.text));
      return;
    }
    default:
      // Only the messages above carry what one peer sent to another.
      log_.Error(fmt::format("session {} ({}): a {} could not be sent: {}", session,
                             m->peer->Describe(), MessageTypeName(type), why.text));
      return;
  }
}

void Realm::Close() {
  Locked lock(*this);
  closed_ = true;
  while (!members_.empty()) {
    Member& m = *members_.begin()->second;
    m.Send(msg::Goodbye{{}, "wamp.close.system_shutdown"});
    auto peer = m.peer;
    removeMember(m);
    peer->Close();
  }
}

}  // namespace

// -----------------------------------------------------------------------------

struct Router::Impl {
  Impl(Logger& l, RouterLimits lim) : log(l), limits(lim) {}

  Logger& log;
  const RouterLimits limits;
  std::mutex mu;
  bool closed = false;
  std::unordered_map<std::string, std::shared_ptr<Realm>> realms;
  std::unordered_set<ID> sessionIDs;

  std::shared_ptr<Realm> findRealm(const std::string& name) {
    std::lock_guard lock(mu);
    auto it = realms.find(name);
    if (closed || it == realms.end()) return nullptr;
    return it->second;
  }

  ID newSessionID() {
    std::lock_guard lock(mu);
    for (;;) {
      ID id = randomID();
      if (sessionIDs.insert(id).second) return id;
    }
  }

  void releaseSessionID(ID id) {
    std::lock_guard lock(mu);
    sessionIDs.erase(id);
  }
};

namespace {

class Session final : public RouterSession {
 public:
  Session(std::shared_ptr<Router::Impl> router, std::shared_ptr<Peer> peer, Router::Origin origin)
      : router_(std::move(router)), peer_(std::move(peer)), origin_(origin) {}

  ~Session() override { Detach(); }

  void Receive(Message m) override {
    if (state_.load(std::memory_order_acquire) == State::kJoined) {
      if (!realm_->Route(id_, std::move(m))) state_.store(State::kEnded);
      return;
    }
    if (state_ != State::kNew) return;  // ended: late messages are dropped
    if (auto* hello = std::get_if<msg::Hello>(&m)) {
      join(*hello);
    } else {
      abort(kProtocolViolation, fmt::format("expected HELLO, got {}", MessageTypeName(TypeOf(m))));
    }
  }

  void Undeliverable(const Outgoing& m, const kit::Error& why) override {
    if (state_.load(std::memory_order_acquire) == State::kJoined)
      realm_->Undeliverable(id_, m.type(), m.Target(), why);
  }

  void Detach() override {
    const State was = state_.exchange(State::kEnded);
    if (was == State::kJoined) realm_->Leave(id_);
    if (id_ != 0 && !released_.exchange(true)) router_->releaseSessionID(id_);
  }

  ID SessionID() const override { return id_; }

 private:
  enum class State { kNew, kJoined, kEnded };

  void abort(std::string_view reason, std::string text, std::string_view detailKey = "message") {
    Dict details;
    details[std::string(detailKey)] = std::move(text);
    peer_->Send(MakeOutgoing(msg::Abort{std::move(details), std::string(reason)}));
    peer_->Close();
    state_.store(State::kEnded);
  }

  void join(msg::Hello& hello) {
    const RouterLimits& limits = router_->limits;
    BoundedSize size(limits.maxHelloDetailsBytes);
    size.Add(hello.details);
    if (size.Over()) {
      abort(kInvalidArgument,
            fmt::format("HELLO details larger than {} bytes", limits.maxHelloDetailsBytes));
      return;
    }
    std::shared_ptr<Realm> realm = router_->findRealm(hello.realm);
    if (!realm) {
      abort("wamp.error.no_such_realm", hello.realm.size() <= limits.maxUriBytes
                                            ? fmt::format("no realm '{}'", hello.realm)
                                            : std::string("no such realm"));
      return;
    }
    id_ = router_->newSessionID();

    auto welcome = authenticate(*realm, hello.details);
    if (!welcome.ok()) {
      // Only the method's verdict is logged: never the HELLO's details or credentials.
      router_->log.Info(
          fmt::format("session refused on {}: {}", peer_->Describe(), welcome.error().text));
      abort("wamp.error.authentication_failed", welcome.error().text, "error");
      return;
    }

    // Session details: the HELLO's without "authmethods", overlaid by the
    // authenticator's without "roles", plus the session id.
    auto member = std::make_unique<Member>();
    member->id = id_;
    member->peer = peer_;
    member->backlog = peer_->EventBacklog();
    member->remote = origin_ == Router::Origin::kRemote;
    member->details = std::move(hello.details);
    member->details.erase("authmethods");
    welcome->erase("roles");
    for (const auto& [k, v] : *welcome) member->details[k] = v;
    member->details["session"] = id_;
    member->authid = TextOr(member->details, "authid");
    member->authrole = TextOr(member->details, "authrole");

    Dict welcomeDetails = std::move(*welcome);
    welcomeDetails["roles"] = brokerDealerRoles();
    realm_ = std::move(realm);
    state_.store(State::kJoined, std::memory_order_release);
    if (!realm_->Join(std::move(member), std::move(welcomeDetails))) {
      state_.store(State::kNew);
      abort("wamp.close.system_shutdown", "the router is shutting down");
    }
  }

  kit::Result<Dict> authenticate(Realm& realm, const Dict& details) {
    if (origin_ == Router::Origin::kLocal) {
      return Dict{{"authid", TextOr(details, "authid")},
                  {"authrole", "trusted"},
                  {"authmethod", "trusted"},
                  {"authprovider", "static"}};
    }
    const RealmConfig& config = realm.config();
    std::vector<std::string> methods;
    if (const Value* v = Find(details, "authmethods"); v && v->is_array()) {
      for (const Value& m : *v)
        if (m.is_string()) methods.push_back(m.get<std::string>());
    }
    auto anonymous = [&]() -> kit::Result<Dict> {
      return Dict{{"authid", fmt::format("anonymous-{}", id_)},
                  {"authrole", "anonymous"},
                  {"authmethod", "anonymous"},
                  {"authprovider", "static"}};
    };
    if (methods.empty()) {
      if (config.allowAnonymous) return anonymous();
      return kit::Error("anonymous sessions are not allowed");
    }
    for (const std::string& method : methods) {
      if (method == "anonymous" && config.allowAnonymous) return anonymous();
      for (const auto& a : config.authenticators)
        if (a->AuthMethod() == method) return a->Authenticate(id_, details);
    }
    return kit::Error("no known authentication method");
  }

  std::shared_ptr<Router::Impl> router_;
  std::shared_ptr<Peer> peer_;
  const Router::Origin origin_;
  std::shared_ptr<Realm> realm_;
  ID id_ = 0;
  std::atomic<State> state_{State::kNew};
  std::atomic<bool> released_{false};
};

}  // namespace

Router::Router(Logger& log, RouterLimits limits) : impl_(std::make_shared<Impl>(log, limits)) {}

Router::~Router() {
  Close();
}

Logger& Router::log() const {
  return impl_->log;
}

kit::Status Router::AddRealm(RealmConfig config) {
  std::lock_guard lock(impl_->mu);
  if (config.name.empty()) return kit::Error("realm name required");
  if (impl_->realms.contains(config.name))
    return kit::Error(fmt::format("realm '{}' already exists", config.name));
  auto name = config.name;
  impl_->realms.emplace(std::move(name),
                        std::make_shared<Realm>(std::move(config), impl_->log, impl_->limits));
  return kit::Ok();
}

std::shared_ptr<RouterSession> Router::Attach(std::shared_ptr<Peer> peer, Origin origin) {
  return std::make_shared<Session>(impl_, std::move(peer), origin);
}

void Router::Close() {
  std::unordered_map<std::string, std::shared_ptr<Realm>> realms;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return;
    impl_->closed = true;
    realms = impl_->realms;
  }
  for (auto& [name, realm] : realms) realm->Close();
}

}  // namespace wamp
