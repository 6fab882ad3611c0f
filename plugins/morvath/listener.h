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
// The meta-event handlers hand their values to the watchers and wait until taken, so
// they hold the session's event task for at most about one reading (a watcher that
// is starting or stopping its polling waits for the scale's reading under way).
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

  // Meta events, on the session's event task.
  void SubscriptionCreated(const wamp::Dict& details);
  void SubscriptionDeleted(wamp::ID sub);
  void SubscriptionAdded(wamp::ID session, wamp::ID sub);

  // The topic's subscription, 0 when none is known. Any task.
  wamp::ID SubscriptionID() const { return sub_.load(); }
  // Hands a subscriber's session to the task and waits until taken; false once the
  // task has ended.
  bool AddSession(wamp::ID session);
  void Stop();

 private:
  struct Event {
    bool cancel;
    wamp::ID session;
  };
  bool hand(Event e);
  void watch(std::stop_token stop);
  void onReading(const Reading& r, std::optional<scales::MorvathResult>& last);
  void publish(const scales::MorvathResult& r, wamp::Dict options);

  Scale& scale_;
  wamp::Client& session_;
  const std::string topic_;
  Lines& lines_;
  std::atomic<wamp::ID> sub_;

  // One handed-over event at a time; the sender waits until the task has taken it.
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<Event> slot_;
  std::uint64_t sent_ = 0, taken_ = 0;
  bool ended_ = false;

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
