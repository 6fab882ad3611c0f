// The scale plugin end to end: the `morvath` program polls a simulated scale on a
// pseudo-terminal and publishes its weight changes through a router over secure
// WebSocket to a page's subscription.
//
//   morvath_bench [weight changes, default 10] [poll rate in seconds, default 2]
//
// Run it in a network namespace of its own: the plugin dials the fixed port 31237.
//   unshare -n bash -c 'ip link set lo up && build/bench/morvath_bench'
//
// Prints, over the weight changes (each made at a random moment of a poll period):
// - latency: from the change on the scale to the event at the page;
// - delivery: from the scale's reply that carries the new weight to the event, less
//   the profile's command delay (the plugin waits that long before it reads);
// - CPU of the plugin process over its life, as a share of one core.
#include <fmt/format.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "plugins/morvath/scale_sim.h"
#include "tests/websocket/support.h"
#include "wamp/router.h"
#include "wamp/testing.h"
#include "wamp/websocket.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr char kKey[] = "benchmarkbenchmarkbenc";

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

void summary(const char* what, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  double sum = 0;
  for (double x : v) sum += x;
  std::printf("%-10s n=%zu  min %.1f ms  median %.1f ms  mean %.1f ms  max %.1f ms\n", what,
              v.size(), v.front(), v[v.size() / 2], sum / static_cast<double>(v.size()), v.back());
}

int fail(const std::string& why) {
  std::fprintf(stderr, "morvath_bench: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int changes = argc > 1 ? std::atoi(argv[1]) : 10;
  const int pollSeconds = argc > 2 ? std::atoi(argv[2]) : 2;
  if (changes < 1 || pollSeconds < 1) return fail("usage: morvath_bench [changes] [poll seconds]");
  const auto poll = std::chrono::seconds(pollSeconds);
  const auto& profile = scales::KnownScales().at("Mettler-Toledo");

  // The data folder with the root certificate, and settings with the defaults.
  auto pki = wstest::MakePki({"localhost"});
  wstest::TempDir temp;
  const std::string dataDir = temp.path + "/Tarv/Brevane";
  std::filesystem::create_directories(dataDir);
  std::filesystem::copy_file(pki->caFile, dataDir + "/root.pem");
  std::ofstream(temp.path + "/settings.json") << "{}";

  // The scale: its weight changes when the benchmark says; each reply is timed.
  morvath::testing::ScaleSim sim(profile);
  std::mutex mu;
  std::condition_variable cv;
  int weight = 0;
  std::vector<std::pair<Clock::time_point, int>> replies;  // when each reply went out, with what
  std::vector<std::pair<Clock::time_point, int>> events;   // when the page got each event
  sim.SetReplier([&] {
    std::lock_guard lock(mu);
    replies.emplace_back(Clock::now(), weight);
    return morvath::testing::At(fmt::format("\x02 {}\r", weight));
  });

  // The router: the realm, the settings procedure, the endpoint on 31237.
  wamp::Router router(wamp::NullLogger());
  wamp::RealmConfig realm;
  realm.name = "tarv";
  realm.authenticators = {std::make_shared<wamp::testing::PluginKeyAuthenticator>(kKey, "morvath")};
  if (auto s = router.AddRealm(std::move(realm)); !s.ok()) return fail(s.error().text);
  auto config = wamp::testing::JoinTrusted(router, "tarv");
  if (!config.ok()) return fail(config.error().text);
  wamp::Dict settings{{"scales[0].profile", profile.ID},
                      {"scales[0].port", sim.Port()},
                      {"scales[0].pollRate", std::to_string(pollSeconds)}};
  (void)(*config)->Register("com.tarv.config.get_all",
                            [settings](std::stop_token, wamp::List, wamp::Dict, wamp::Dict) {
                              return wamp::InvocationResult{{wamp::Value(settings)}, {}, {}};
                            });
  wamp::ListenOptions listen;
  listen.port = 31237;
  listen.certChainFile = pki->certFile;
  listen.keyFile = pki->keyFile;
  auto server = wamp::Listen(router, listen, wamp::NullLogger());
  if (!server.ok()) return fail(server.error().text);

  // The plugin program.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back(std::string("TARV_PLUGIN_AUTH_ID=") + kKey);
  env.push_back("PROGRAMDATA=" + temp.path);
  env.push_back("BREVANE_SETTINGS=" + temp.path + "/settings.json");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string out = temp.path + "/plugin.out";
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  char program[] = MORVATH_PROGRAM;
  char* args[] = {program, nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, program, &actions, nullptr, args, envp.data()) != 0)
    return fail("cannot start " MORVATH_PROGRAM);
  const auto started = Clock::now();

  // The page.
  wamp::DialOptions dial;
  dial.url = "wss://localhost:31237";
  dial.rootCertFile = pki->caFile;
  dial.client.realm = "tarv";
  dial.client.log = &wamp::NullLogger();
  auto page = wamp::Dial(dial);
  if (!page.ok()) return fail(page.error().text);
  auto sub = (*page)->Subscribe("com.tarv.morvath.value_changed_0",
                                [&](wamp::List args, wamp::Dict, wamp::Dict) {
                                  const double w = args.at(0).at("GrossWeight").get<double>();
                                  std::lock_guard lock(mu);
                                  events.emplace_back(Clock::now(), static_cast<int>(w));
                                  cv.notify_all();
                                });
  if (!sub.ok()) return fail(sub.error().text);
  const auto eventWith = [&](int w,
                             std::chrono::seconds timeout) -> std::optional<Clock::time_point> {
    std::unique_lock lock(mu);
    std::optional<Clock::time_point> at;
    cv.wait_for(lock, timeout, [&] {
      for (auto& [t, v] : events)
        if (v == w) at = t;
      return at.has_value();
    });
    return at;
  };
  if (!eventWith(0, 20s)) return fail("no first weight; plugin output in " + out);

  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> phase(0, static_cast<int>(poll / 1ms) - 1);
  std::vector<double> latency, delivery;
  for (int k = 1; k <= changes; ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(phase(random)));
    Clock::time_point changed;
    {
      std::lock_guard lock(mu);
      weight = k;
      changed = Clock::now();
    }
    auto at = eventWith(k, 3 * poll + 5s);
    if (!at) return fail(fmt::format("no event for weight {}", k));
    latency.push_back(ms(*at - changed));
    std::lock_guard lock(mu);
    for (auto& [t, v] : replies)
      if (v == k) {
        delivery.push_back(ms(*at - t - profile.CommandDelay));
        break;
      }
  }

  kill(pid, SIGINT);
  int status = 0;
  waitpid(pid, &status, 0);
  const auto lived = Clock::now() - started;
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  (*page)->Close();
  (*config)->Close();
  (*server)->Close();
  router.Close();

  std::printf("Mettler-Toledo scale polled every %d s; command delay %lld ms\n", pollSeconds,
              static_cast<long long>(profile.CommandDelay.count()));
  summary("latency", latency);
  summary("delivery", delivery);
  // A change right after the scale answered waits a whole poll period, then the
  // profile's command delay, then the delivery: that sum bounds the latency.
  const double worst = *std::max_element(latency.begin(), latency.end());
  const double slowest = *std::max_element(delivery.begin(), delivery.end());
  const double budget = ms(poll) + ms(profile.CommandDelay) + 5;
  std::printf(
      "target: one poll interval + command delay + 5 ms = %.0f ms: %s;"
      " delivery max %.1f ms (target 5 ms): %s\n",
      budget, worst <= budget ? "met" : "not met", slowest, slowest <= 5 ? "met" : "not met");
  std::printf("plugin CPU: %.3f s over %.1f s = %.3f%% of one core (target under 1%%)\n", cpu,
              ms(lived) / 1000, 100 * cpu / (ms(lived) / 1000));
  std::printf("plugin exit status %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  return 0;
}
