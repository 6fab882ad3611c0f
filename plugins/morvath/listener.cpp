/*
 * Serves the scales over a WAMP session: two registered procedures answer a reading and whether an
 * index names a configured scale, and one Watcher per scale publishes weight changes on that
 * scale's topic while anyone subscribes. Listen registers the procedures, looks up each topic's
 * existing subscription and creates the watchers. prepareWatchers then follows the router's
 * subscription meta events and lists subscribers already present. Those handlers only change a
 * watcher's atomic subscription ID or post to its mailbox under mu_. The watcher's own thread
 * takes the mailbox, starts or stops polling its scale and publishes readings from its queue.
 */
#include "plugins/morvath/listener.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace morvath {

namespace {

// The first URI marks every bad index, both in kit::Error and in the reply; the second is how
// list_subscribers answers for an ended subscription, which prepareWatchers handles by looking the
// topic up again.
constexpr std::string_view kInvalidArgument = "wamp.error.invalid_argument";
constexpr std::string_view kNoSuchSubscription = "wamp.error.no_such_subscription";

// Every argument error names argument 0, so an index past the end reads "Invalid argument
// 0:scale_index: Index is out of range".
kit::Error argumentError(std::string_view text) {
  return kit::Error(std::string(kInvalidArgument),
                    fmt::format("Invalid argument 0:scale_index: {}", text));
}

kit::Error outOfRange() {
  return argumentError("Index is out of range");
}

// Argument failures under "wamp.error.invalid_argument", everything else as a failed
// reading; the text is the one positional argument.
wamp::InvocationResult wampError(const kit::Error& e) {
  // A reply quoted in the text is already text (scales::ReplyText).
  return {wamp::List{e.text},
          {},
          e.uri == kInvalidArgument ? std::string(kInvalidArgument) : std::string(kReadFailure)};
}

// The topic's current subscription, 0 when it has none.
kit::Result<wamp::ID> lookup(wamp::Client& session, const std::string& topic) {
  auto found = session.Call("wamp.subscription.lookup", wamp::List{topic});
  if (!found.ok()) return std::move(found).error();
  // An empty answer, or a first argument that is no ID, counts as no subscription (0); the watcher
  // then waits for an on_create event to adopt one.
  if (found->args.empty()) return wamp::ID{0};
  return wamp::AsID(found->args[0]).value_or(0);
}

}  // namespace

// Listen numbers scales from 0, so the third scale publishes on
// "com.tarv.morvath.value_changed_2".
std::string TopicOf(std::size_t index) {
  return fmt::format("com.tarv.morvath.value_changed_{}", index);
}

// A missing or null argument means scale 0. Unsigned values above the int64 maximum are out of
// range rather than wrapping, and floats are truncated toward zero: 2.9 gives 2 and -0.5 gives 0.
kit::Result<std::int64_t> IndexFromArgs(const wamp::List& args) {
  if (args.empty() || args[0].is_null()) return 0;
  const wamp::Value& v = args[0];
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return outOfRange();
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // [-2^63, 2^63): exactly the doubles whose whole part fits; NaN fails both tests.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return outOfRange();
    return static_cast<std::int64_t>(std::trunc(d));
  }
  // Any value that is not a string, bool, array or binary is reported as "map".
  const char* kind = v.is_string()                   ? "string"
                     : v.is_boolean()                ? "bool"
                     : v.is_array() || v.is_binary() ? "slice"
                                                     : "map";
  return argumentError(fmt::format("Expected int, got {}", kind));
}

// -- Watcher -----------------------------------------------------------------

Watcher::Watcher(Scale& scale, wamp::Client& session, std::string topic, wamp::ID sub, Lines& lines)
    : scale_(scale),
      session_(session),
      topic_(std::move(topic)),
      lines_(lines),
      sub_(sub),
      queue_([this] {
        // Taking mu_ before notifying means the watch thread cannot sit between its check of
        // queue_.Ready() and its wait when this notification comes.
        std::lock_guard lock(mu_);
        cv_.notify_all();
      }),
      task_([this](std::stop_token stop) { watch(stop); }) {}

Watcher::~Watcher() {
  Stop();
}

// request_stop also wakes the stop-aware wait in watch. After the join the thread is no longer
// joinable, so a later call from Close or the destructor only requests again.
void Watcher::Stop() {
  task_.request_stop();
  if (task_.joinable()) task_.join();
}

void Watcher::SubscriptionCreated(const wamp::Dict& details) {
  // Only a nonzero id whose uri equals this watcher's topic is adopted.
  if (sub_.load() != 0) return;  // a known subscription is never replaced
  const wamp::Value* id = wamp::Find(details, "id");
  const wamp::Value* uri = wamp::Find(details, "uri");
  const auto subID = id ? wamp::AsID(*id) : std::nullopt;
  if (!subID || *subID == 0 || !uri || wamp::AsText(*uri) != topic_) return;
  Adopt(*subID);
}

void Watcher::SubscriptionDeleted(wamp::ID sub) {
  Forget(sub);
}

void Watcher::SubscriptionAdded(wamp::ID session, wamp::ID sub) {
  if (sub != 0 && sub_.load() == sub) AddSession(session);
}

bool Watcher::Forget(wamp::ID sub) {
  // The exchange clears sub_ only while it still equals `sub`, so a delete event for any other
  // subscription changes nothing. On success the watch thread is told to stop polling.
  if (sub == 0 || !sub_.compare_exchange_strong(sub, 0)) return false;
  post(/*stop=*/true, 0);
  return true;
}

bool Watcher::Adopt(wamp::ID sub) {
  wamp::ID none = 0;
  // Succeeds only from 0: a held ID is never replaced, and a 0 from lookup is refused.
  return sub != 0 && sub_.compare_exchange_strong(none, sub);
}

void Watcher::AddSession(wamp::ID session) {
  post(/*stop=*/false, session);
}

// A session already queued is not added twice. A stop drops the sessions queued before it, but
// sessions posted after it in the same mailbox stay, so the thread stops and then starts again for
// them.
void Watcher::post(bool stop, wamp::ID session) {
  {
    std::lock_guard lock(mu_);
    if (stop) {
      // Whoever subscribed before the end has left with the subscription.
      mail_.stop = true;
      mail_.sessions.clear();
    } else if (std::find(mail_.sessions.begin(), mail_.sessions.end(), session) ==
               mail_.sessions.end()) {
      mail_.sessions.push_back(session);
    }
  }
  cv_.notify_all();
}

void Watcher::watch(std::stop_token stop) {
  bool polling = false;
  std::optional<scales::MorvathResult> last;
  while (!stop.stop_requested()) {
    mailbox mail;
    {
      std::unique_lock lock(mu_);
      // Returns false when a stop is requested before the predicate holds, which ends the loop.
      if (!cv_.wait(lock, stop,
                    [&] { return mail_.stop || !mail_.sessions.empty() || queue_.Ready(); }))
        break;
      // Swapping leaves mail_ empty for new posts while this pass works without the lock.
      std::swap(mail, mail_);
    }
    // A stop while not polling needs no unsubscribe.
    if (mail.stop && polling) {
      lines_.Info("Stopped polling scale weight for " + topic_);
      // Readings the scale gives meanwhile, and one still waiting here, are dropped.
      scale_.Unsubscribe(queue_);
      polling = false;
      last.reset();
    }
    for (wamp::ID session : mail.sessions) {
      if (stop.stop_requested()) break;
      lines_.Info("Subscriber added for " + topic_);
      // A new subscriber gets the last published reading, to it alone through "eligible", instead
      // of waiting for the next change.
      if (last) publish(*last, {{"eligible", wamp::Value::array({session})}});
      if (!polling) {
        lines_.Info("Start polling scale weight for " + topic_);
        // Only the first subscriber starts polling; a failed Subscribe ends the thread.
        if (!scale_.Subscribe(queue_)) return;  // the scale has ended
      }
      polling = true;
    }
    // Takes at most one reading per pass; the wait's predicate asks queue_.Ready() again before
    // blocking.
    if (auto r = queue_.TryTake()) onReading(*r, last);
  }
}

// A failed reading is logged and leaves `last` as it was. A reading whose RawValue equals the last
// published one only logs "Weight has not changed".
void Watcher::onReading(const Reading& r, std::optional<scales::MorvathResult>& last) {
  if (!r.ok()) {
    lines_.Error("Error received during polling: " + r.error().text);
    return;
  }
  if (last && last->RawValue == r->RawValue) {
    lines_.Info("Weight has not changed");
    return;
  }
  lines_.Info("Notifying callers of weight change: " + r->Describe());
  publish(*r, {});
  last = *r;
}

void Watcher::publish(const scales::MorvathResult& r, wamp::Dict options) {
  // A failed publication changes nothing here; the next change is published anew.
  (void)session_.Publish(topic_, wamp::List{r.ToValue()}, {}, std::move(options));
}

// -- MorvathListener ---------------------------------------------------------

MorvathListener::MorvathListener(std::vector<Scale*> scales, Lines& lines)
    : scales_(std::move(scales)), lines_(lines) {}

MorvathListener::~MorvathListener() {
  Close();
}

// Stops every watcher thread but keeps the watchers, so the meta event handlers still find them.
void MorvathListener::Close() {
  for (auto& w : watchers_) w->Stop();
}

kit::Status MorvathListener::Listen(wamp::Client& session) {
  // The wrapper ignores the stop token, keyword arguments and details, and passes only the
  // positional arguments to the member.
  const auto handler = [this](auto method) -> wamp::InvocationHandler {
    return [this, method](std::stop_token, wamp::List args, wamp::Dict, wamp::Dict) {
      return (this->*method)(args);
    };
  };
  if (auto r = session.Register(std::string(kReadProcedure), handler(&MorvathListener::read));
      !r.ok())
    return std::move(r).error();
  if (auto r = session.Register(std::string(kIsConfiguredProcedure),
                                handler(&MorvathListener::isConfigured));
      !r.ok())
    return std::move(r).error();

  // Watchers are made in scale order, so watchers_[i] serves TopicOf(i).
  for (std::size_t i = 0; i < scales_.size(); ++i) {
    std::string topic = TopicOf(i);
    auto sub = lookup(session, topic);
    if (!sub.ok()) return std::move(sub).error();
    watchers_.push_back(
        std::make_unique<Watcher>(*scales_[i], session, std::move(topic), *sub, lines_));
  }
  kit::Status prepared = prepareWatchers(session);
  lines_.Info("Morvath component is ready to receive requests");
  return prepared;
}

kit::Status MorvathListener::prepareWatchers(wamp::Client& session) {
  const auto subscribe = [&](const char* topic, wamp::EventHandler h) -> kit::Status {
    auto r = session.Subscribe(topic, std::move(h));
    if (!r.ok()) return std::move(r).error();
    return kit::Ok();
  };
  // Malformed meta events are ignored.
  if (auto s = subscribe("wamp.subscription.on_create",
                         [this](wamp::List args, wamp::Dict, wamp::Dict) {
                           if (args.size() < 2 || !args[1].is_object()) return;
                           const auto& details = args[1].get_ref<const wamp::Dict&>();
                           for (auto& w : watchers_) w->SubscriptionCreated(details);
                         });
      !s.ok())
    return s;
  if (auto s = subscribe("wamp.subscription.on_delete",
                         [this](wamp::List args, wamp::Dict, wamp::Dict) {
                           if (args.size() < 2) return;
                           auto sub = wamp::AsID(args[1]);
                           if (!sub) return;
                           for (auto& w : watchers_) w->SubscriptionDeleted(*sub);
                         });
      !s.ok())
    return s;
  if (auto s = subscribe("wamp.subscription.on_subscribe",
                         [this](wamp::List args, wamp::Dict, wamp::Dict) {
                           if (args.size() < 2) return;
                           // Both the session and the subscription ID must be present and nonzero.
                           const wamp::ID session = wamp::AsID(args[0]).value_or(0);
                           const wamp::ID sub = wamp::AsID(args[1]).value_or(0);
                           if (session == 0 || sub == 0) return;
                           for (auto& w : watchers_) w->SubscriptionAdded(session, sub);
                         });
      !s.ok())
    return s;

  // Pages that subscribed before the plugin was ready. A subscription that has ended by the
  // time it is listed has no subscribers; the topic is then looked up again, since one made
  // meanwhile may have been announced before this session followed the announcements.
  for (auto& w : watchers_) {
    // A retry happens only when the listed subscription had ended and the watcher could both
    // forget it and adopt the topic's new one.
    for (int attempt = 0; attempt < 3; ++attempt) {
      const wamp::ID sub = w->SubscriptionID();
      if (sub == 0) break;
      auto listed = session.Call("wamp.subscription.list_subscribers", wamp::List{sub});
      if (listed.ok()) {
        if (listed->args.empty() || !listed->args[0].is_array()) break;
        for (const wamp::Value& v : listed->args[0]) {
          const wamp::ID id = wamp::AsID(v).value_or(0);
          if (id == 0) continue;
          // Stops adding sessions once a delete event has changed the watcher's subscription
          // during this loop.
          if (w->SubscriptionID() != sub) break;  // deleted meanwhile
          w->AddSession(id);
        }
        break;
      }
      // Any other failure of the call fails preparation.
      if (listed.error().uri != kNoSuchSubscription) return std::move(listed).error();
      if (!w->Forget(sub)) break;  // the announcements have moved on already
      auto found = lookup(session, w->Topic());
      if (!found.ok()) return std::move(found).error();
      if (!w->Adopt(*found)) break;
    }
  }
  return kit::Ok();
}

wamp::InvocationResult MorvathListener::read(const wamp::List& args) {
  auto index = IndexFromArgs(args);
  // With two scales, index 3 or -1 is answered under invalid_argument. A failed reading is logged
  // and returned with its text under kReadFailure.
  if (!index.ok()) return wampError(index.error());
  if (*index < 0 || static_cast<std::uint64_t>(*index) >= scales_.size())
    return wampError(outOfRange());
  Reading r = scales_[static_cast<std::size_t>(*index)]->Read();
  if (!r.ok()) {
    lines_.Error(r.error().text);
    return wampError(r.error());
  }
  return {wamp::List{r->ToValue()}, {}, {}};
}

wamp::InvocationResult MorvathListener::isConfigured(const wamp::List& args) {
  auto index = IndexFromArgs(args);
  if (!index.ok()) return wampError(index.error());
  if (*index < 0) return wampError(outOfRange());
  // An index past the end is answered false, not an error: with two scales, 1 gives true, 2 gives
  // false, and -1 is an error.
  return {wamp::List{static_cast<std::uint64_t>(*index) < scales_.size()}, {}, {}};
}

}  // namespace morvath
