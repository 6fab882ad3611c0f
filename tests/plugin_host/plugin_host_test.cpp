// The plugin host in the real router program, with real plugin processes that join
// over the secure endpoint with their launch keys: first start, restarts and their
// back-off, restart requests, enable and disable, manifest and settings changes,
// status events, and shutdown. Restart delays run in units of
// BREVANE_PLUGIN_TIME_UNIT_MS instead of seconds.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "platform/testing.h"
#include "platform/tree_group.h"
#include "tests/support/router_process.h"
#include "wamp/testing.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using platform::testing::Eventually;
using wamp::Value;

constexpr char kTestPlugin[] = TEST_PLUGIN_BIN;

// Whether a process with this id exists (a zombie counts as gone).
bool Alive(std::int64_t pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

// Status events with the time each arrived.
class StatusEvents {
 public:
  wamp::EventHandler Handler() {
    return [this](wamp::List args, wamp::Dict, wamp::Dict) {
      std::lock_guard lock(mu_);
      events_.push_back({Clock::now(), std::move(args)});
    };
  }
  struct Event {
    Clock::time_point at;
    wamp::List args;
    std::string name() const { return args.at(0).get<std::string>(); }
    std::string from() const {
      return args.at(1).is_null() ? "null" : args.at(1)["State"].get<std::string>();
    }
    std::string to() const {
      return args.at(2).is_null() ? "null" : args.at(2)["State"].get<std::string>();
    }
  };
  std::vector<Event> Of(const std::string& name) {
    std::lock_guard lock(mu_);
    std::vector<Event> out;
    for (const auto& e : events_)
      if (e.name() == name) out.push_back(e);
    return out;
  }
  // Events of `name` whose new state is `state`.
  std::size_t Count(const std::string& name, const std::string& state) {
    std::size_t seen = 0;
    for (const auto& e : Of(name))
      if (e.to() == state) ++seen;
    return seen;
  }
  // Waits until `name` has had `n` events whose new state is `state`.
  bool WaitFor(const std::string& name, const std::string& state, std::size_t n = 1,
               std::chrono::milliseconds timeout = 20s) {
    return Eventually([&] { return Count(name, state) >= n; }, timeout);
  }

 private:
  std::mutex mu_;
  std::vector<Event> events_;
};

class PluginHostTest : public ::testing::Test {
 protected:
  // A plugin folder of the test's own, running the test plugin.
  void AddPlugin(const std::string& name, std::string extra = "") {
    const auto dir = std::filesystem::path(router_.WorkDir()) / "plugins" / name;
    std::filesystem::create_directories(dir);
    writeManifest(name, std::move(extra));
  }
  void writeManifest(const std::string& name, std::string extra) {
    writeManifestText(name, fmt::format(R"({{"cmd": "{}"{}}})", kTestPlugin, extra));
  }
  void writeManifestText(const std::string& name, const std::string& text) {
    const auto dir = std::filesystem::path(router_.WorkDir()) / "plugins" / name;
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "plugin.json") << text;
  }
  // A plugin that is a shell script; it never joins, and need not.
  void AddShellPlugin(const std::string& name, const std::string& script) {
    writeManifestText(name, nlohmann::json{{"cmd", "/bin/sh"}, {"args", {"-c", script}}}.dump());
  }
  // The numbers that the router's log holds after "<word> " in plugin output lines.
  std::vector<std::int64_t> Logged(const std::string& word) {
    std::vector<std::int64_t> numbers;
    const std::regex pattern(word + " (\\d+)");
    const std::string log = router_.LogText();
    for (std::sregex_iterator it(log.begin(), log.end(), pattern), end; it != end; ++it)
      numbers.push_back(std::stoll((*it)[1]));
    return numbers;
  }
  // Moves the manifest's modification time `ahead` into the future.
  void touchManifest(const std::string& name, std::chrono::seconds ahead) {
    const auto file = std::filesystem::path(router_.WorkDir()) / "plugins" / name / "plugin.json";
    std::filesystem::last_write_time(file, std::filesystem::file_time_type::clock::now() + ahead);
  }

  void Start(std::chrono::milliseconds unit = 100ms) {
    router_.SetEnv("BREVANE_PLUGIN_TIME_UNIT_MS", std::to_string(unit.count()));
    ASSERT_TRUE(router_.Start()) << router_.process().Err();
    auto status = router_.DialStatus();
    ASSERT_TRUE(status.ok()) << status.error().text;
    status_ = *status;
    ASSERT_TRUE(status_->Subscribe("com.tarv.status.changed", events_.Handler()).ok());
  }

  kit::Result<wamp::CallResult> Call(const std::string& procedure, wamp::List args = {}) {
    return status_->Call(procedure, std::move(args));
  }
  // The plugin's process id, asked of the plugin itself once it has joined.
  std::int64_t Pid(const std::string& name) {
    std::int64_t pid = 0;
    Eventually([&] {
      auto r = Call("com.tarv." + name + ".pid");
      if (r.ok()) pid = r->args.at(0).get<std::int64_t>();
      return r.ok();
    });
    return pid;
  }
  std::string State(const std::string& name) {
    auto r = Call("com.tarv.status.get");
    if (!r.ok() || !r->args.at(0).contains(name)) return "";
    return r->args.at(0)[name]["State"].get<std::string>();
  }
  void Crash(const std::string& name) { (void)Call("com.tarv." + name + ".exit", {3}); }
  // Does `action`, then waits until `name` is running again and has joined.
  ::testing::AssertionResult RunningAgainAfter(const std::string& name,
                                               const std::function<void()>& action,
                                               std::chrono::milliseconds timeout = 20s) {
    const std::size_t before = events_.Count(name, "Running");
    action();
    if (!events_.WaitFor(name, "Running", before + 1, timeout))
      return ::testing::AssertionFailure() << name << " did not run again";
    Pid(name);
    return ::testing::AssertionSuccess();
  }

  testsupport::RouterProcess router_;
  std::shared_ptr<wamp::Client> status_;
  StatusEvents events_;
};

TEST_F(PluginHostTest, FirstStartAndShutdown) {
  AddPlugin("alpha");
  AddPlugin("beta");
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::int64_t alpha = Pid("alpha"), beta = Pid("beta");
  ASSERT_GT(alpha, 0);
  ASSERT_GT(beta, 0);
  EXPECT_EQ(State("alpha"), "Running");
  auto table = Call("com.tarv.status.get");
  ASSERT_TRUE(table.ok());
  EXPECT_EQ(table->args.at(0)["beta"]["Config"]["cmd"], kTestPlugin);
  EXPECT_TRUE(
      Eventually([&] { return router_.LogText().find("joined alpha") != std::string::npos; }));

  // Router shutdown stops every plugin and waits for their processes.
  status_->Close();
  router_.Stop();
  EXPECT_FALSE(Alive(alpha));
  EXPECT_FALSE(Alive(beta));
  const std::string log = router_.LogText();
  EXPECT_NE(log.find("Transition to Shutting Down"), std::string::npos);
  EXPECT_NE(log.find("Router service stopped"), std::string::npos);
}

TEST_F(PluginHostTest, FiveCrashesInARowRestartAfterZeroTwoFourEightSixteenUnits) {
  constexpr auto unit = 100ms;
  AddPlugin("alpha");
  ASSERT_NO_FATAL_FAILURE(Start(unit));
  std::set<std::int64_t> pids = {Pid("alpha")};
  for (int crash = 1; crash <= 5; ++crash) {
    ASSERT_TRUE(RunningAgainAfter("alpha", [&] { Crash("alpha"); })) << crash;
    pids.insert(Pid("alpha"));
  }
  EXPECT_EQ(pids.size(), 6u);
  // Each wait from "Restarting" to "Running".
  std::vector<std::chrono::milliseconds> waits;
  std::optional<Clock::time_point> restarting;
  for (const auto& e : events_.Of("alpha")) {
    if (e.to() == "Restarting") restarting = e.at;
    if (e.to() == "Running" && restarting)
      waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(e.at - *restarting));
  }
  ASSERT_EQ(waits.size(), 5u);
  const std::chrono::milliseconds want[] = {0ms, 2 * unit, 4 * unit, 8 * unit, 16 * unit};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_GE(waits[i], want[i] - 20ms) << i;
    EXPECT_LT(waits[i], want[i] + 1s) << i;
  }
}

TEST_F(PluginHostTest, RestartRequestDuringALongWaitStartsAtOnce) {
  AddPlugin("alpha");
  ASSERT_NO_FATAL_FAILURE(Start(30s));  // the second crash waits a minute
  Pid("alpha");
  ASSERT_TRUE(RunningAgainAfter("alpha", [&] { Crash("alpha"); }));
  const std::size_t restarting = events_.Count("alpha", "Restarting");
  Crash("alpha");
  ASSERT_TRUE(events_.WaitFor("alpha", "Restarting", restarting + 1));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(State("alpha"), "Restarting");
  const auto asked = Clock::now();
  ASSERT_TRUE(RunningAgainAfter(
      "alpha", [&] { ASSERT_TRUE(Call("com.tarv.plugin.restart", {"alpha"}).ok()); }, 10s));
  EXPECT_LT(Clock::now() - asked, 5s);
}

TEST_F(PluginHostTest, DisableStopsTheProcessAndEnableStartsIt) {
  AddPlugin("alpha");
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::int64_t first = Pid("alpha");
  ASSERT_TRUE(Call("com.tarv.plugin.setEnabled", {"alpha", false}).ok());
  ASSERT_TRUE(events_.WaitFor("alpha", "Stopped"));
  EXPECT_FALSE(Alive(first));
  EXPECT_EQ(State("alpha"), "Stopped");

  ASSERT_TRUE(RunningAgainAfter("alpha", [&] {
    ASSERT_TRUE(Call("com.tarv.plugin.setEnabled", {"alpha", true}).ok());
  }));
  const std::int64_t second = Pid("alpha");
  EXPECT_NE(second, first);
  EXPECT_TRUE(Alive(second));

  // The flag as text fails the argument check and changes nothing.
  auto bad = Call("com.tarv.plugin.setEnabled", {"alpha", "true"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().uri, "wamp.error.invalid_argument");
  EXPECT_EQ(State("alpha"), "Running");
}

TEST_F(PluginHostTest, StatusEventsInOrder) {
  ASSERT_NO_FATAL_FAILURE(Start());
  AddPlugin("gamma");  // found by the next scan
  ASSERT_TRUE(events_.WaitFor("gamma", "Running", 1, 15s));
  Pid("gamma");
  ASSERT_TRUE(RunningAgainAfter("gamma", [&] { Crash("gamma"); }));
  const auto events = events_.Of("gamma");
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[0].from(), "null");
  EXPECT_EQ(events[0].to(), "Running");
  for (std::size_t i = 1; i < events.size(); ++i) {
    EXPECT_EQ(events[i].from(), events[i - 1].to()) << i;
    EXPECT_EQ(events[i].args.at(1), events[i - 1].args.at(2)) << i;  // whole records
  }
  EXPECT_EQ(events[1].to(), "Restarting");
}

TEST_F(PluginHostTest, PluginRestartsItself) {
  AddPlugin("alpha");
  AddPlugin("beta");
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::int64_t alpha = Pid("alpha"), beta = Pid("beta");
  // It names another plugin; only the caller restarts. Its answer to the test may
  // not get out before it is stopped.
  ASSERT_TRUE(RunningAgainAfter("alpha", [&] { (void)Call("com.tarv.alpha.restart_self"); }));
  EXPECT_NE(Pid("alpha"), alpha);
  EXPECT_EQ(Pid("beta"), beta);
}

TEST_F(PluginHostTest, ManifestWithALaterTimeRestartsWithAResetCount) {
  constexpr auto unit = 1000ms;
  AddPlugin("alpha");
  ASSERT_NO_FATAL_FAILURE(Start(unit));
  Pid("alpha");
  ASSERT_TRUE(RunningAgainAfter("alpha", [&] { Crash("alpha"); }));  // at once
  ASSERT_TRUE(RunningAgainAfter("alpha", [&] { Crash("alpha"); }));  // after 2 units
  const std::int64_t before = Pid("alpha");

  // A changed command line with a later time: restarted at once, the count reset
  // (without the reset, this restart would wait 4 units after the old process ended).
  const std::size_t restarting = events_.Count("alpha", "Restarting");
  writeManifest("alpha", R"(, "args": ["--second"])");
  touchManifest("alpha", 2s);
  ASSERT_TRUE(events_.WaitFor("alpha", "Restarting", restarting + 1, 15s));
  ASSERT_TRUE(Eventually([&] {
    const auto events = events_.Of("alpha");
    return events.back().to() == "Running" && events.back().from() == "Restarting";
  }));
  const auto events = events_.Of("alpha");
  const auto& last = events.back();
  const auto& before_last = events[events.size() - 2];
  EXPECT_EQ(before_last.to(), "Restarting");
  EXPECT_LT(last.at - before_last.at, 2 * unit);  // the old process stops first
  EXPECT_EQ(last.args.at(2)["Config"]["args"], Value::array({"--second"}));
  EXPECT_NE(Pid("alpha"), before);
}

TEST_F(PluginHostTest, SettingsChangeRestartsAPluginThatAsksForIt) {
  AddPlugin("alpha", R"(, "restartOnConfigChange": true)");
  AddPlugin("beta");
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::int64_t alpha = Pid("alpha"), beta = Pid("beta");
  ASSERT_TRUE(RunningAgainAfter("alpha", [&] {
    ASSERT_TRUE(Call("com.tarv.config.set", {"plugins.alpha.speed", "9"}).ok());
    ASSERT_TRUE(Call("com.tarv.config.set", {"plugins.beta.speed", "9"}).ok());
  }));
  EXPECT_NE(Pid("alpha"), alpha);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Pid("beta"), beta);
  EXPECT_EQ(events_.Count("beta", "Restarting"), 0u);
}

}  // namespace

namespace {

// A plugin that moves into the router's process group is still stopped: a restart
// request restarts it, and the router's shutdown ends, with the plugin gone.
TEST_F(PluginHostTest, APluginThatLeavesItsGroupIsStillStopped) {
  AddPlugin("alpha", R"(, "args": ["--leave-group"])");
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::int64_t first = Pid("alpha");
  ASSERT_TRUE(RunningAgainAfter(
      "alpha", [&] { ASSERT_TRUE(Call("com.tarv.plugin.restart", {"alpha"}).ok()); }, 10s));
  const std::int64_t second = Pid("alpha");
  EXPECT_NE(second, first);
  EXPECT_FALSE(Alive(first));

  status_->Close();
  const auto asked = Clock::now();
  EXPECT_EQ(router_.Stop(20s), 0);
  EXPECT_LT(Clock::now() - asked, 10s);
  EXPECT_FALSE(Alive(second));
}

// Nothing a plugin started outlives it: a shell plugin's helpers (a background job,
// which ignores the interrupt, and one in a session of its own) end with each
// restart and with the router, and the router leaves no cgroup behind.
TEST_F(PluginHostTest, NothingAPluginStartedOutlivesIt) {
  AddShellPlugin(
      "alpha", "sleep 1002 & echo helper $!; setsid sleep 1004 & echo helper $!; exec sleep 1003");
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(Eventually([&] { return Logged("helper").size() == 2; })) << router_.LogText();
  const auto first = Logged("helper");
  ASSERT_TRUE(Call("com.tarv.plugin.restart", {"alpha"}).ok());
  ASSERT_TRUE(Eventually([&] { return Logged("helper").size() == 4; })) << router_.LogText();
  for (const std::int64_t pid : first) EXPECT_FALSE(Alive(pid)) << pid;

  status_->Close();
  EXPECT_EQ(router_.Stop(), 0);
  for (const std::int64_t pid : Logged("helper")) EXPECT_FALSE(Alive(pid)) << pid;
  EXPECT_FALSE(std::filesystem::exists(platform::TreeGroupFolder(router_.process().Pid())));
  EXPECT_EQ(router_.LogText().find("cannot be held in cgroups"), std::string::npos);
  EXPECT_EQ(router_.LogText().find("Low integrity cannot be applied"), std::string::npos);
}

}  // namespace
