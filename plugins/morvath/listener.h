// The scales on the realm: the procedures "com.tarv.morvath.read" and
// "com.tarv.morvath.is_configured", and one weight topic per scale,
// "com.tarv.morvath.value_changed_N".
//
// Polling follows the router's subscription meta events. One watcher task per topic
// learns the topic's subscription (on_create, or a lookup at start), is handed every
// new subscriber's session (on_subscribe, or the subscriber list at start) and the
// subscription's end (on_delete). The first subscriber starts the polling and gets
// the first reading at once; a later one gets the last reading, to itself alone;
// the end stops the polling. Each reading whose raw reply differs from the last one
// published is published to everyone.
//
// The meta-event handlers leave their news in the watcher's mailbox and return at once:
// the session's event task never waits on a scale, however fast pages subscribe and
// leave. The mailbox keeps only what still matters: whether the subscription has
// ended since the watcher last looked (which also drops the subscribers it had not
// yet served, since they have left with it), and the sessions that subscribed since,
// each once.
//
// At start the subscribers of a subscription that was there before are listed; one
// that is gone by then counts as no subscriber, and the topic is looked up again, so
// that a subscription made meanwhile (whose creation the plugin may have missed) is
// followed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "plugins/morvath/lines.h"
#include "plugins/morvath/scale.h"
#include "sync/error.h"
#include "wamp/client.h"

namespace morvath {

inline constexpr std::string_view kReadProcedure = "com.tarv.morvath.read";
inline constexpr std::string_view kIsConfiguredProcedure = "com.tarv.morvath.is_configured";
inline constexpr std::string_view kReadFailure = "com.tarv.error.morvath_read_failure";

// "com.tarv.morvath.value_changed_" and the scale's index.
std::string TopicOf(std::size_t index);

// The scale index of a call: its first positional argument; none or null is 0, a
// number its whole part cut toward zero. Errors, under "wamp.error.invalid_argument":
// "Invalid argument 0:scale_index: Expected int, got <kind>" for a text ("string"),
// a boolean ("bool"), a list or byte string ("slice") or an object ("map"); and
// "Invalid argument 0:scale_index: Index is out of range" for a number outside the
// signed 64-bit range.
kit::Result<std::int64_t> IndexFromArgs(const wamp::List& args);

// One scale topic's watcher. Its task ends with Stop or the watcher's destruction.
class Watcher {
 public:
  Watcher(Scale& scale, wamp::Client& session, std::string topic, wamp::ID sub, Lines& lines);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Meta events, on the session's event task. None of them waits.
  void SubscriptionCreated(const wamp::Dict& details);
  void SubscriptionDeleted(wamp::ID sub);
  void SubscriptionAdded(wamp::ID session, wamp::ID sub);

  const std::string& Topic() const { return topic_; }
  // The topic's subscription, 0 when none is known. Any task.
  wamp::ID SubscriptionID() const { return sub_.load(); }
  // For the start, which learns of gone or new subscriptions by asking the router. Forget:
  // the subscription `sub` has ended (as on_delete). Adopt: `sub` is the topic's
  // subscription, unless one is known. Each returns whether it changed anything.
  bool Forget(wamp::ID sub);
  bool Adopt(wamp::ID sub);
  // A subscriber's session, for the task to serve. Never waits.
  void AddSession(wamp::ID session);
  void Stop();

 private:
  // What the task has still to do, in this order.
  struct mailbox {
    bool stop = false;               // the subscription has ended: stop polling
    std::vector<wamp::ID> sessions;  // then serve these new subscribers, each once
  };
  void post(bool stop, wamp::ID session);
  void watch(std::stop_token stop);
  void onReading(const Reading& r, std::optional<scales::MorvathResult>& last);
  void publish(const scales::MorvathResult& r, wamp::Dict options);

  Scale& scale_;
  wamp::Client& session_;
  const std::string topic_;
  Lines& lines_;
  std::atomic<wamp::ID> sub_;

  std::mutex mu_;
  std::condition_variable_any cv_;
  mailbox mail_;  // guarded by mu_

  ReadingQueue queue_;  // the task's readings; wakes the task through cv_
  std::jthread task_;   // last: starts once everything above exists
};

// Not thread-safe: Listen and Close are called by the plugin's start-up task.
class MorvathListener {
 public:
  // The scales, in settings order, outlive the listener.
  MorvathListener(std::vector<Scale*> scales, Lines& lines);
  ~MorvathListener();

  // Registers the procedures, makes the watchers, subscribes to the meta events and
  // hands the watchers the subscribers that were there before. `session` outlives
  // the listener's handlers: close it before destroying the listener.
  kit::Status Listen(wamp::Client& session);
  // Ends the watchers. Idempotent.
  void Close();

 private:
  wamp::InvocationResult read(const wamp::List& args);
  wamp::InvocationResult isConfigured(const wamp::List& args);
  kit::Status prepareWatchers(wamp::Client& session);

  const std::vector<Scale*> scales_;
  Lines& lines_;
  std::vector<std::unique_ptr<Watcher>> watchers_;
};

}  // namespace morvath
