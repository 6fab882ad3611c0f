// In-process router throughput: RPC round trips (one caller, one callee, 1 and 64
// calls in flight), events per second to 1 and 100 subscribers, and how long a
// session's join and leave take while other sessions have 100,000 calls in flight.
//
//   build/bin/wamp_bench [seconds-per-figure] [rpc|rpc1|rpc64|events|leave]
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "sync/signal.h"
#include "wamp/client.h"
#include "wamp/router.h"

namespace {

using Clock = std::chrono::steady_clock;

// Measures an in-process WAMP router on one shared Router with realm "bench": RPC round trips per
// second, events delivered per second, and the time a session takes to join and leave while many
// calls are pending. join connects a local client with a large bound on queued events. The RPC and
// event figures go through such clients. The leave figure instead attaches raw sessions whose peer
// discards every outgoing message and feeds them protocol messages directly.
std::shared_ptr<wamp::Client> join(wamp::Router& router) {
  wamp::ClientOptions o;
  o.realm = "bench";
  o.log = &wamp::NullLogger();
  o.maxQueuedEvents = 1 << 22;
  auto c = wamp::Client::ConnectLocal(router, o);
  if (!c.ok()) {
    fmt::print(stderr, "join: {}\n", c.error().text);
    std::exit(1);
  }
  return *c;
}

// Keeps a sliding window of exactly `inFlight` calls. It waits for the oldest, then issues one
// more, so with 64 there are always 64 outstanding. Any failed call exits with status 2.
double rpcRate(wamp::Router& router, int inFlight, double seconds) {
  auto callee = join(router), caller = join(router);
  (void)callee->Register("bench.echo",
                         [](std::stop_token, wamp::List args, wamp::Dict, wamp::Dict) {
                           return wamp::InvocationResult{std::move(args), {}, ""};
                         });
  std::deque<kit::Future<kit::Result<wamp::CallResult>>> window;
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  const auto start = Clock::now();
  long done = 0;
  for (int i = 0; i < inFlight; ++i)
    window.push_back(caller->CallAsync("bench.echo", {i, "payload"}));
  while (Clock::now() < end) {
    if (!window.front().Get().ok()) std::exit(2);
    window.pop_front();
    ++done;
    window.push_back(caller->CallAsync("bench.echo", {done, "payload"}));
  }
  // Drains the window so no call is left outstanding. The elapsed time includes this drain, but
  // `done` does not count these calls.
  for (auto& f : window) (void)f.Get();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  return done / elapsed;
}

// Counts deliveries, not publishes. With 100 subscribers, each publish adds 100 to the rate.
double eventRate(wamp::Router& router, int subscribers, double seconds) {
  auto pub = join(router);
  std::vector<std::shared_ptr<wamp::Client>> subs;
  // Shared by reference with every subscriber handler. It is atomic because the publishing loop
  // reads it while handlers increment it.
  std::atomic<long> received{0};
  for (int i = 0; i < subscribers; ++i) {
    subs.push_back(join(router));
    (void)subs.back()->Subscribe("bench.topic",
                                 [&](wamp::List, wamp::Dict, wamp::Dict) { ++received; });
  }
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  long published = 0;
  // Publishes in bursts of 100. It pauses whenever more than 100,000 deliveries are outstanding;
  // with 100 subscribers, that is about 1,000 events ahead. The final wait ensures every published
  // event is counted before the clock stops.
  while (Clock::now() < end) {
    for (int i = 0; i < 100; ++i) (void)pub->Publish("bench.topic", {published++, "payload"});
    // Keep the subscribers' queues from growing without bound.
    while (published * subscribers - received.load() > 100000) std::this_thread::yield();
  }
  while (received.load() < published * subscribers) std::this_thread::yield();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  return received.load() / elapsed;
}

// A peer that takes every message and answers nothing.
class SilentPeer final : public wamp::Peer {
 public:
  // Dropping everything means a callee on this peer never yields, so calls routed to it stay
  // pending.
  void Send(wamp::OutgoingPtr) override {}
  void Close() override {}
  std::string Describe() const override { return "silent"; }
};

// Hello is received directly as a local-origin session, with no handshake answer read back.
std::shared_ptr<wamp::RouterSession> silentSession(wamp::Router& router) {
  auto s = router.Attach(std::make_shared<SilentPeer>(), wamp::Router::Origin::kLocal);
  s->Receive(wamp::msg::Hello{.realm = "bench", .details = {}});
  return s;
}

// Microseconds per join and leave of a session with no calls of its own while a
// callee that never answers holds `pending` calls of other sessions.
double leaveMicros(wamp::Router& router, int pending, double seconds) {
  // The callee registers "bench.hold" and holds every call, since its peer never delivers
  // invocations.
  auto callee = silentSession(router);
  callee->Receive(wamp::msg::Register{.request = 1, .options = {}, .procedure = "bench.hold"});
  std::vector<std::shared_ptr<wamp::RouterSession>> callers;
  for (int i = 0; i < pending; ++i) {
    // One caller session per 4,000 calls, so 100,000 calls are spread over 25 sessions.
    if (i % 4000 == 0) callers.push_back(silentSession(router));
    wamp::msg::Call call;
    call.request = static_cast<wamp::ID>(i + 1);
    call.procedure = "bench.hold";
    callers.back()->Receive(std::move(call));
  }
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  long cycles = 0;
  while (Clock::now() < end) {
    // Each cycle attaches, greets and detaches a fresh session. Checking the clock only every 10
    // cycles reduces its cost.
    for (int i = 0; i < 10; ++i, ++cycles) silentSession(router)->Detach();
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& c : callers) c->Detach();
  callee->Detach();
  // For example, 2 s and 400,000 cycles give 5 µs per join and leave.
  return elapsed * 1e6 / cycles;
}

}  // namespace

// Argument one is seconds per figure (default 2). Argument two selects a figure; "rpc" runs both
// RPC figures and an empty value runs all of them.
int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  const std::string only = argc > 2 ? argv[2] : "";
  wamp::Router router(wamp::NullLogger());
  wamp::RealmConfig realm;
  realm.name = "bench";
  (void)router.AddRealm(std::move(realm));
  if (only.empty() || only == "rpc" || only == "rpc1") {
    fmt::print("in-process RPC round trips/s, 1 in flight:   {:>12.0f}\n",
               rpcRate(router, 1, seconds));
  }
  if (only.empty() || only == "rpc" || only == "rpc64") {
    fmt::print("in-process RPC round trips/s, 64 in flight:  {:>12.0f}\n",
               rpcRate(router, 64, seconds));
  }
  if (only.empty() || only == "events") {
    fmt::print("in-process events/s delivered, 1 subscriber:    {:>9.0f}\n",
               eventRate(router, 1, seconds));
    fmt::print("in-process events/s delivered, 100 subscribers: {:>9.0f}\n",
               eventRate(router, 100, seconds));
  }
  if (only.empty() || only == "leave") {
    fmt::print("join and leave, 100,000 calls in flight elsewhere: {:>9.1f} µs\n",
               leaveMicros(router, 100000, seconds));
  }
}
