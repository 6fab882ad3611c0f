// How one large publication stream affects everyone else on the secure endpoint.
//
// A publisher sends large events to two subscribers (JSON and MessagePack), each
// publication acknowledged before the next: either one text of 4 MB, or a list of
// four million small numbers (8 MB in JSON, 4 MB in MessagePack, and far more work
// to decode and encode than its size says). Meanwhile a bystander publishes a small
// event every 5 ms to a subscriber of its own, and the time from its publish to its
// event is measured. Printed: the bystander's latency percentiles alone and beside
// each large stream, and how many large events were delivered.
//
//   wss_load_bench [seconds per run, default 10] [endpoint I/O threads, default the endpoint's]
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/websocket/support.h"
#include "wamp/websocket.h"

namespace {

using Clock = std::chrono::steady_clock;

std::shared_ptr<wamp::Client> dial(std::uint16_t port, const std::string& ca,
                                   wamp::Serialization s) {
  wamp::DialOptions d;
  d.url = fmt::format("wss://localhost:{}", port);
  d.rootCertFile = ca;
  d.client.realm = "bench";
  d.client.log = &wamp::NullLogger();
  d.client.maxQueuedEvents = 1 << 20;
  d.serialization = s;
  // The publisher's own queue holds a large list's decoded form until it is written.
  d.maxQueuedBytes = 512 * 1024 * 1024;
  auto c = wamp::Dial(std::move(d));
  if (!c.ok()) {
    std::fprintf(stderr, "dial: %s\n", c.error().text.c_str());
    std::exit(1);
  }
  return *c;
}

struct Run {
  std::vector<double> latenciesMs;
  long large = 0;
};

enum class Load { kNone, kText, kList };

Run run(std::uint16_t port, const std::string& ca, double seconds, Load load) {
  Run result;
  std::mutex mu;
  auto bySub = dial(port, ca, wamp::Serialization::kJson);
  auto byPub = dial(port, ca, wamp::Serialization::kJson);
  (void)bySub->Subscribe("bench.small", [&](wamp::List args, wamp::Dict, wamp::Dict) {
    const auto sent = Clock::time_point(Clock::duration(args.at(0).get<std::int64_t>()));
    std::lock_guard lock(mu);
    result.latenciesMs.push_back(
        std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
  });
  std::atomic<long> large{0};
  std::vector<std::shared_ptr<wamp::Client>> bigSubs;
  for (auto s : {wamp::Serialization::kJson, wamp::Serialization::kMsgpack}) {
    bigSubs.push_back(dial(port, ca, s));
    (void)bigSubs.back()->Subscribe("bench.large",
                                    [&](wamp::List, wamp::Dict, wamp::Dict) { ++large; });
  }
  auto bigPub = dial(port, ca, wamp::Serialization::kJson);

  std::atomic<bool> stop{false};
  std::jthread heavy;
  if (load != Load::kNone) {
    heavy = std::jthread([&] {
      wamp::List args;
      if (load == Load::kText) {
        args.emplace_back(std::string(4'000'000, 'x'));
      } else {
        wamp::List numbers(4'000'000);
        for (std::size_t i = 0; i < numbers.size(); ++i) numbers[i] = static_cast<int>(i % 10);
        args.emplace_back(std::move(numbers));
      }
      while (!stop.load()) {
        if (!bigPub->Publish("bench.large", args, {}, {{"acknowledge", true}}).ok()) return;
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the stream is under way
  }
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    (void)byPub->Publish("bench.small", {Clock::now().time_since_epoch().count()});
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the last ones arrive
  stop = true;
  if (heavy.joinable()) heavy.join();
  for (auto& c : {bySub, byPub, bigPub}) c->Close();
  for (auto& c : bigSubs) c->Close();
  std::lock_guard lock(mu);
  result.large = large.load();
  return result;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void print(const char* what, const Run& r) {
  std::printf("%-28s %7zu %9.2f %9.2f %9.2f %9.2f %8ld\n", what, r.latenciesMs.size(),
              percentile(r.latenciesMs, 0.5), percentile(r.latenciesMs, 0.9),
              percentile(r.latenciesMs, 0.99), percentile(r.latenciesMs, 1.0), r.large);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  auto pki = wstest::MakePki();
  wamp::Router router(wamp::NullLogger());
  wamp::RealmConfig realm;
  realm.name = "bench";
  (void)router.AddRealm(std::move(realm));
  wamp::ListenOptions o;  // the router program's endpoint settings
  if (argc > 2) o.threads = static_cast<std::size_t>(std::atoi(argv[2]));
  o.certChainFile = pki->certFile;
  o.keyFile = pki->keyFile;
  auto server = wamp::Listen(router, std::move(o), wamp::NullLogger());
  if (!server.ok()) {
    std::fprintf(stderr, "listen: %s\n", server.error().text.c_str());
    return 1;
  }
  const std::uint16_t port = (*server)->Port();
  std::printf(
      "bystander publish-to-event     events    p50 ms    p90 ms    p99 ms    max ms"
      "  large events\n");
  print("alone", run(port, pki->caFile, seconds, Load::kNone));
  print("beside 4 MB texts", run(port, pki->caFile, seconds, Load::kText));
  print("beside 4M-number lists", run(port, pki->caFile, seconds, Load::kList));
  (*server)->Close();
  router.Close();
}
