// Soak: three real plugins under the real router crash at random while enable,
// disable and restart requests are thrown in, for SOAK_SECONDS (90 by default).
// At the end every plugin is in the state its enabled key says, exactly the enabled
// plugins have a process, and the router has no more threads than at the start,
// but for the standing workers of its invocation pool.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "platform/testing.h"
#include "sync/pool.h"
#include "tests/support/router_process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using platform::testing::Eventually;

constexpr char kTestPlugin[] = TEST_PLUGIN_BIN;
const std::vector<std::string> kNames = {"p1", "p2", "p3"};

// The router's threads: the workers of its invocation pool, and all others.
struct Threads {
  std::size_t poolWorkers = 0;
  std::size_t others = 0;
};

Threads ThreadsOf(int pid) {
  Threads n;
  for (const auto& t : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid))) {
    std::string name;
    std::getline(std::ifstream(t.path() / "comm"), name);
    ++(name == kit::Pool::kWorkerName ? n.poolWorkers : n.others);
  }
  return n;
}

// Live children of `pid` (zombies left out).
std::set<std::int64_t> Children(int pid) {
  std::set<std::int64_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == pid && state != 'Z') out.insert(std::stoll(name));
  }
  return out;
}

int soakSeconds() {
  const char* s = std::getenv("SOAK_SECONDS");
  return s && std::atoi(s) > 0 ? std::atoi(s) : 90;
}

TEST(PluginHostSoak, RandomCrashesAndRequests) {
  testsupport::RouterProcess router;
  for (const auto& name : kNames) {
    const auto dir = std::filesystem::path(router.WorkDir()) / "plugins" / name;
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "plugin.json") << fmt::format(R"({{"cmd": "{}"}})", kTestPlugin);
  }
  router.SetEnv("BREVANE_PLUGIN_TIME_UNIT_MS", "20");
  ASSERT_TRUE(router.Start()) << router.process().Err();
  auto dialed = router.DialStatus();
  ASSERT_TRUE(dialed.ok()) << dialed.error().text;
  auto status = *dialed;
  const int routerPid = router.process().Pid();

  auto state = [&](const std::string& name) -> std::string {
    auto r = status->Call("com.tarv.status.get");
    if (!r.ok() || !r->args.at(0).contains(name)) return "";
    return r->args.at(0)[name]["State"].get<std::string>();
  };
  auto joined = [&](const std::string& name) {
    return status->Call("com.tarv." + name + ".pid").ok();
  };
  auto allJoined = [&] {
    for (const auto& n : kNames)
      if (!joined(n)) return false;
    return true;
  };
  ASSERT_TRUE(Eventually(allJoined, 20s));

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937 rng(seed);
  std::map<std::string, bool> enabled;
  std::map<std::string, int> actions;

  // One round of random trouble, then a check that every plugin ends where its
  // enabled key says and that exactly the enabled ones have a process.
  auto round = [&](std::chrono::seconds length) {
    const auto end = Clock::now() + length;
    while (Clock::now() < end) {
      const std::string& name = kNames[rng() % kNames.size()];
      switch (rng() % 10) {
        case 0:
        case 1:
        case 2:
        case 3:
          (void)status->Call("com.tarv." + name + ".exit", {3});  // fails while it is down
          ++actions["crash"];
          break;
        case 4:
          (void)status->Call("com.tarv." + name + ".restart_self");
          ++actions["restart itself"];
          break;
        case 5:
        case 6:
          ASSERT_TRUE(status->Call("com.tarv.plugin.restart", {name}).ok());
          ++actions["restart request"];
          break;
        default:
          enabled[name] = rng() % 3 != 0;
          ASSERT_TRUE(status->Call("com.tarv.plugin.setEnabled", {name, enabled[name]}).ok());
          ++actions[enabled[name] ? "enable" : "disable"];
          break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 200));
    }

    // A restart request ends a long back-off of an enabled plugin.
    for (const auto& n : kNames) {
      if (enabled[n]) {
        ASSERT_TRUE(status->Call("com.tarv.plugin.restart", {n}).ok());
      }
    }
    for (const auto& n : kNames) {
      const std::string want = enabled[n] ? "Running" : "Stopped";
      EXPECT_TRUE(Eventually([&] { return state(n) == want && (!enabled[n] || joined(n)); }, 30s))
          << n << " is " << state(n) << ", wanted " << want;
    }
    std::set<std::int64_t> want;
    for (const auto& n : kNames) {
      if (!enabled[n]) continue;
      auto r = status->Call("com.tarv." + n + ".pid");
      ASSERT_TRUE(r.ok()) << n;
      want.insert(r->args.at(0).get<std::int64_t>());
    }
    EXPECT_TRUE(Eventually([&] { return Children(routerPid) == want; }, 20s));
    EXPECT_EQ(Children(routerPid), want);

    // All three running again, for the thread count.
    for (const auto& n : kNames) {
      enabled[n] = true;
      ASSERT_TRUE(status->Call("com.tarv.plugin.setEnabled", {n, true}).ok());
    }
    ASSERT_TRUE(Eventually(allJoined, 30s));
  };

  // A short round first; the long round must then leave no thread behind.
  round(std::chrono::seconds(10));
  std::this_thread::sleep_for(1s);
  const Threads before = ThreadsOf(routerPid);
  round(std::chrono::seconds(soakSeconds()));
  for (const auto& [what, n] : actions) std::printf("%s: %d\n", what.c_str(), n);
  // Every thread of the plugin host ends with what it serves. The invocation pool
  // is counted apart: it starts its standing workers only when jobs first overlap,
  // which the warm-up may not bring about, and keeps them; workers above them leave
  // after 30 idle seconds.
  Threads now;
  EXPECT_TRUE(Eventually(
      [&] {
        now = ThreadsOf(routerPid);
        return now.others <= before.others && now.poolWorkers <= kit::Pool::StandingWorkers();
      },
      45s))
      << now.others << " threads and " << now.poolWorkers << " pool workers now, " << before.others
      << " and " << before.poolWorkers << " before; the pool keeps "
      << kit::Pool::StandingWorkers();

  // Router shutdown stops them all and waits for them.
  const std::set<std::int64_t> plugins = Children(routerPid);
  EXPECT_EQ(plugins.size(), kNames.size());
  status->Close();
  router.Stop();
  for (std::int64_t pid : plugins)
    EXPECT_FALSE(std::filesystem::exists(fmt::format("/proc/{}", pid))) << pid;
}

}  // namespace
