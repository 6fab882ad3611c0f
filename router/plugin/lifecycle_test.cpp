// The life cycle of one plugin over fake processes: states, restarts and their
// back-off (one unit is a few milliseconds here), launch keys, enable and disable,
// manifest changes, inherited exits and shutdown.
#include "router/plugin/lifecycle.h"

#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "router/plugin/testing.h"

namespace plugin {
namespace {

using namespace std::chrono_literals;
using testing::FakeLauncher;
using testing::FakeProcess;
using testing::MakeConfig;
using testing::RecordingLog;
using testing::WaitUntil;

// The messages at info and error, in order (debug records left out).
std::vector<std::string> InfoAndErrors(const RecordingLog& log) {
  std::vector<std::string> out;
  // Anything not at debug level is kept, so the expected lists in the tests hold the info and
  // error texts exactly, in the order they were logged.
  for (const auto& r : log.Records())
    if (r.level != logging::Level::kDebug) out.push_back(r.message);
  return out;
}

// One plugin with its reactor and a collector of its status records.
class Rig {
 public:
  // The 20 ms default unit keeps back-off waits short. The 5 s stop timeout is what the plugin
  // passes to `Launcher::Kill`, and it is longer than the waits in these tests.
  explicit Rig(std::chrono::milliseconds unit = 20ms) {
    host_.backoffUnit = unit;
    host_.stopTimeout = 5s;
  }
  // The order matters. Shutdown ends the reactor, and that closes `Updates()`, so the collector's
  // loop returns and the join can finish; joining first would block forever. `tasks_.Wait()` runs
  // in the body, before any member is destroyed, so every plugin task has ended before `host_`,
  // which they reference, goes away.
  ~Rig() {
    if (plugin_) plugin_->RequestShutdown();
    if (collector_.joinable()) collector_.join();
    tasks_.Wait();
  }

  // Keys reach the callback on the plugin's tasks while the test thread reads them, so both sides
  // take `mu_`. The test side only holds it briefly and never fires an event while holding it.
  void Start(ConfigPtr config, bool enabled = true, ExitSignal exited = nullptr) {
    plugin_ = Plugin::New(
        host_, "p", std::move(config), enabled, std::move(exited),
        [this](const std::string& key) {
          std::lock_guard lock(mu_);
          keys_.push_back(key);
        },
        log_.WithFields({{"plugin", "p"}}));
    // The collector must keep taking records, because handing one on waits until it is taken.
    // `Receive()` comes back empty once the reactor has ended and closed the hand-off.
    collector_ = std::thread([this] {
      while (auto s = plugin_->Updates().Receive()) {
        std::lock_guard lock(mu_);
        statuses_.push_back(s->status);
      }
    });
    // The reactor runs on `tasks_`, so the destructor's `Wait()` covers it. The lambda holds its
    // own `shared_ptr`, which keeps the plugin alive for the whole loop.
    tasks_.Spawn([p = plugin_] { p->StartReactor(); });
  }

  std::vector<std::string> States() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& s : statuses_) out.push_back(s->State);
    return out;
  }
  std::shared_ptr<const Status> LastStatus() {
    std::lock_guard lock(mu_);
    return statuses_.empty() ? nullptr : statuses_.back();
  }
  std::size_t StatusCount() {
    std::lock_guard lock(mu_);
    return statuses_.size();
  }
  // Only the latest record is checked, so a state that is passed through quickly between polls may
  // never be seen. Tests wait only for states the plugin stays in.
  bool WaitState(std::string_view state, std::chrono::milliseconds timeout = 10s) {
    return WaitUntil(
        [&] {
          auto s = LastStatus();
          return s && s->State == state;
        },
        timeout);
  }
  std::vector<std::string> Keys() {
    std::lock_guard lock(mu_);
    return keys_;
  }

  // These fields are public so tests can drive the launcher, the log and the host's `spawn`
  // directly. `host_` is declared after `launcher_` and `tasks_` because it binds references to
  // them, and members are initialised in declaration order.
  FakeLauncher launcher_;
  kit::TaskGroup tasks_;
  Host host_{launcher_, tasks_};
  RecordingLog log_;
  std::shared_ptr<Plugin> plugin_;

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<const Status>> statuses_;
  std::vector<std::string> keys_;
  std::thread collector_;
};

// `cap` is 2^30 seconds in milliseconds. Worked values at a 1 s unit: n ≤ 1 gives 0; n = 2 gives
// 2^1 = 2 s; n = 11 gives 2^10 = 1024 s; n = 31 reaches 2^30 s = cap. The counts 63, 64 and the
// int64 maximum would overflow a plain shift, and they must still give cap.
TEST(BackoffDelay, DoublesFromTheSecondRestartAndSaturates) {
  constexpr auto unit = 1000ms;
  const auto cap = std::chrono::milliseconds(std::chrono::seconds(std::int64_t{1} << 30));
  struct Case {
    std::int64_t n;
    std::chrono::milliseconds want;
  } cases[] = {
      {-1, 0ms}, {0, 0ms},    {1, 0ms},
      {2, 2s},   {3, 4s},     {5, 16s},
      {6, 32s},  {11, 1024s}, {31, cap},
      {32, cap}, {63, cap},   {64, cap},
      {65, cap}, {1000, cap}, {std::numeric_limits<std::int64_t>::max(), cap},
  };
  for (const auto& c : cases) EXPECT_EQ(BackoffDelay(c.n, unit), c.want) << "n=" << c.n;
  // A large unit saturates too, and a delay never shrinks as the count grows.
  EXPECT_EQ(BackoffDelay(40, std::chrono::hours(24 * 365)), cap);
  for (std::int64_t n = 2; n < 200; ++n)
    EXPECT_GE(BackoffDelay(n + 1, unit), BackoffDelay(n, unit));
}

// There are six starts and five crashes. The record sequence is one Running, then a
// Restarting/Running pair for each crash: eleven records in all.
TEST(Lifecycle, CrashesRestartAtOnceThenAfterTwoFourEightSixteenUnits) {
  constexpr auto unit = 40ms;
  Rig rig(unit);
  rig.Start(MakeConfig("prog"));
  std::vector<std::chrono::steady_clock::time_point> exits;
  for (std::size_t i = 1; i <= 6; ++i) {
    auto p = rig.launcher_.WaitStarted(i);
    ASSERT_TRUE(p) << "start " << i;
    if (i > 1) {
      const auto waited = p->started_ - exits.back();
      // Start i follows the exit that ended start i-1. Start 2 comes at once; start 3 after 40·2 =
      // 80 ms; start 4 after 160 ms; start 5 after 320 ms; start 6 after 640 ms. The 500 ms slack
      // allows for scheduling.
      const std::chrono::milliseconds want = i == 2 ? 0ms : unit * (1 << (i - 2));
      EXPECT_GE(waited, want) << "start " << i;
      EXPECT_LT(waited, want + 500ms) << "start " << i;
    }
    if (i == 6) break;
    ASSERT_TRUE(rig.WaitState("Running"));
    // The time is taken just before `Exit()`, so the measured wait can only be longer than the
    // real one, and the lower bound holds.
    exits.push_back(std::chrono::steady_clock::now());
    p->Exit();
  }
  ASSERT_TRUE(rig.WaitState("Running"));
  const std::vector<std::string> want = {"Running", "Restarting", "Running", "Restarting",
                                         "Running", "Restarting", "Running", "Restarting",
                                         "Running", "Restarting", "Running"};
  EXPECT_EQ(rig.States(), want);
  // Every start had its own launch key, handed to the authenticator before the start.
  const auto keys = rig.Keys();
  ASSERT_EQ(keys.size(), 6u);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // Each key must be 22 characters long, must match the key the fake process saw at its launch,
    // and must differ from every earlier key.
    EXPECT_EQ(keys[i].size(), 22u);
    EXPECT_EQ(rig.launcher_.WaitStarted(i + 1)->LaunchKey(), keys[i]);
    for (std::size_t j = 0; j < i; ++j) EXPECT_NE(keys[i], keys[j]);
  }
}

TEST(Lifecycle, RestartRequestDuringALongWaitStartsAtOnce) {
  // The second crash leaves the restart count at 2, so the next start would wait 2 units: 20 s.
  // Any start within the test's few seconds must therefore come from the request.
  Rig rig(10s);  // the second exit waits 20 s
  rig.Start(MakeConfig("prog"));
  rig.launcher_.WaitStarted(1)->Exit();
  rig.launcher_.WaitStarted(2)->Exit();
  ASSERT_TRUE(rig.WaitState("Restarting"));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(rig.launcher_.Started(), 2u);

  const auto asked = std::chrono::steady_clock::now();
  rig.plugin_->Fire({kRestartRequested, {}});
  auto third = rig.launcher_.WaitStarted(3, 5s);
  ASSERT_TRUE(third);
  EXPECT_LT(third->started_ - asked, 2s);
  ASSERT_TRUE(rig.WaitState("Running"));

  // The count started again: the next exit restarts at once.
  third->Exit();
  ASSERT_TRUE(rig.launcher_.WaitStarted(4, 5s));
}

TEST(Lifecycle, RestartRequestWhileRunningStopsThenStartsWithANewKey) {
  Rig rig;
  rig.Start(MakeConfig("prog"));
  auto first = rig.launcher_.WaitStarted(1);
  ASSERT_TRUE(rig.WaitState("Running"));
  rig.plugin_->Fire({kRestartRequested, {}});
  auto second = rig.launcher_.WaitStarted(2);
  ASSERT_TRUE(second);
  // The old process received exactly one stop and had ended by the time the new one started.
  EXPECT_EQ(first->stops_, 1);
  EXPECT_TRUE(first->Ended());
  EXPECT_NE(first->LaunchKey(), second->LaunchKey());
  ASSERT_TRUE(rig.WaitState("Running"));
}

TEST(Lifecycle, DisableAndEnable) {
  Rig rig;
  rig.Start(MakeConfig("prog"));
  auto first = rig.launcher_.WaitStarted(1);
  ASSERT_TRUE(rig.WaitState("Running"));

  // Disable while Running: Stopping until the process has ended, then Stopped.
  first->ignoresStop_ = true;
  rig.plugin_->SetEnabled(false);
  ASSERT_TRUE(WaitUntil([&] { return first->stops_ == 1; }));
  ASSERT_TRUE(rig.WaitState("Stopping"));
  EXPECT_FALSE(rig.LastStatus()->Enabled);

  // Enable while Stopping: Restarting, and the start waits for the old process.
  rig.plugin_->SetEnabled(true);
  ASSERT_TRUE(rig.WaitState("Restarting"));
  // This 50 ms window would catch a start that did not wait for the old process to end.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rig.launcher_.Started(), 1u);
  first->Exit();
  auto second = rig.launcher_.WaitStarted(2);
  ASSERT_TRUE(second);
  ASSERT_TRUE(rig.WaitState("Running"));

  // Disable while Running with a process that stops promptly.
  rig.plugin_->SetEnabled(false);
  ASSERT_TRUE(rig.WaitState("Stopped"));
  EXPECT_TRUE(second->Ended());
  // A restart request and a repeated disable leave a disabled plugin Stopped.
  const auto count = rig.StatusCount();
  rig.plugin_->Fire({kRestartRequested, {}});
  rig.plugin_->SetEnabled(false);
  rig.plugin_->Fire({kConfigUpdated, MakeConfig("other")});
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rig.launcher_.Started(), 2u);
  EXPECT_EQ(rig.plugin_->State(), PluginState::kStopped);
  EXPECT_EQ(rig.LastStatus()->State, "Stopped");
  EXPECT_EQ(rig.StatusCount(), count + 1);  // only the new record

  rig.plugin_->SetEnabled(true);
  ASSERT_TRUE(rig.launcher_.WaitStarted(3));
  ASSERT_TRUE(rig.WaitState("Running"));
  // The manifest received while Stopped is the one used when the plugin is enabled again.
  EXPECT_EQ(rig.launcher_.Commands().back(), "other");
}

TEST(Lifecycle, DisableWhileWaitingForBackoffStopsAtOnce) {
  Rig rig(10s);
  rig.Start(MakeConfig("prog"));
  rig.launcher_.WaitStarted(1)->Exit();
  rig.launcher_.WaitStarted(2)->Exit();
  ASSERT_TRUE(rig.WaitState("Restarting"));
  rig.plugin_->SetEnabled(false);
  // Count 2 means the start was 20 s away, so reaching Stopped within 2 s shows that disabling
  // drops the pending back-off.
  ASSERT_TRUE(rig.WaitState("Stopped", 2s));
}

TEST(Lifecycle, StartFailureEndsInStoppedErrorUntilTheCommandChanges) {
  Rig rig;
  rig.launcher_.FailWith("no such program: missing");
  rig.Start(MakeConfig("missing"));
  ASSERT_TRUE(rig.WaitState("Stopped - Error"));
  const std::vector<std::string> want = {"Transition to Running",
                                         "absPath: no such program: missing",
                                         "Entering StoppedError: no such program: missing"};
  EXPECT_EQ(InfoAndErrors(rig.log_), want);

  // A restart request tries again; a fixed manifest (a command change) starts it.
  rig.plugin_->Fire({kRestartRequested, {}});
  // This waits for the retry's messages to be logged, then checks that the retry failed again
  // without leaving Stopped - Error.
  ASSERT_TRUE(WaitUntil([&] { return InfoAndErrors(rig.log_).size() >= 7; }));
  EXPECT_EQ(rig.plugin_->State(), PluginState::kStoppedError);
  rig.launcher_.FailWith(std::nullopt);
  rig.plugin_->Fire({kConfigUpdated, MakeConfig("fixed")});
  // Failed runs are not counted as starts, so the first successful launch is start 1.
  ASSERT_TRUE(rig.launcher_.WaitStarted(1));
  ASSERT_TRUE(rig.WaitState("Running"));
}

TEST(Lifecycle, ManifestRecords) {
  struct Case {
    const char* name;
    ConfigPtr first, second;
    bool restarts;
  } cases[] = {
      {"same content, new record", MakeConfig("p", std::vector<std::string>{"a"}),
       MakeConfig("p", std::vector<std::string>{"a"}), false},
      {"args absent, then empty", MakeConfig("p"), MakeConfig("p", std::vector<std::string>{}),
       true},
      {"other command", MakeConfig("p"), MakeConfig("q"), true},
      {"other args", MakeConfig("p", std::vector<std::string>{"a"}),
       MakeConfig("p", std::vector<std::string>{"b"}), true},
      {"restart flag only", MakeConfig("p"), MakeConfig("p", std::nullopt, true), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.Start(c.first);
    auto first = rig.launcher_.WaitStarted(1);
    ASSERT_TRUE(rig.WaitState("Running"));
    rig.plugin_->Fire({kConfigUpdated, c.second});
    if (c.restarts) {
      ASSERT_TRUE(rig.launcher_.WaitStarted(2));
      EXPECT_TRUE(first->Ended());
      ASSERT_TRUE(rig.WaitState("Running"));
    } else {
      // The 50 ms window would catch an unexpected second start.
      std::this_thread::sleep_for(50ms);
      EXPECT_EQ(rig.launcher_.Started(), 1u);
    }
    // Whether or not the plugin restarted, the last status carries the new record's content.
    EXPECT_EQ(ToValue(*rig.LastStatus()->Config), ToValue(*c.second));
  }
}

TEST(Lifecycle, ANewManifestRecordResetsTheCount) {
  Rig rig(10s);
  auto config = MakeConfig("prog");
  rig.Start(config);
  rig.launcher_.WaitStarted(1)->Exit();
  rig.launcher_.WaitStarted(2)->Exit();  // the next start would wait 20 s
  ASSERT_TRUE(rig.WaitState("Restarting"));
  // The record's content is unchanged, yet start 3 comes within 5 s instead of after the 20 s
  // back-off, because any new record sets the count to zero.
  rig.plugin_->Fire({kConfigUpdated, MakeConfig("prog")});
  ASSERT_TRUE(rig.launcher_.WaitStarted(3, 5s));
}

TEST(Lifecycle, SettingsChangesRestartOnlyWhenTheManifestAsks) {
  {
    Rig rig;
    rig.Start(MakeConfig("prog"));
    ASSERT_TRUE(rig.WaitState("Running"));
    const auto count = rig.StatusCount();
    rig.plugin_->Fire({kConfigDataUpdated, {}});
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(rig.launcher_.Started(), 1u);
    // A settings change without the manifest's restart flag leaves both the process and the
    // published status alone.
    EXPECT_EQ(rig.StatusCount(), count);  // not even a status record
  }
  Rig rig;
  // The third argument sets the manifest's restart-on-config-change flag (`restartOnConfigChange`
  // on the wire), so a settings change now restarts the process.
  rig.Start(MakeConfig("prog", std::nullopt, true));
  auto first = rig.launcher_.WaitStarted(1);
  ASSERT_TRUE(rig.WaitState("Running"));
  rig.plugin_->Fire({kConfigDataUpdated, {}});
  ASSERT_TRUE(rig.launcher_.WaitStarted(2));
  EXPECT_TRUE(first->Ended());
}

TEST(Lifecycle, InheritedExitSignal) {
  for (bool enabled : {false, true}) {
    SCOPED_TRACE(enabled ? "enabled" : "disabled");
    auto old = std::make_shared<kit::Signal>();
    Rig rig;
    rig.Start(MakeConfig("prog"), enabled, old);
    // No start may happen while the predecessor's process is still ending. Enabled plugins wait in
    // Restarting, disabled ones in Stopping.
    ASSERT_TRUE(rig.WaitState(enabled ? "Restarting" : "Stopping"));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(rig.launcher_.Started(), 0u);
    old->Fire();
    if (enabled) {
      ASSERT_TRUE(rig.launcher_.WaitStarted(1));
      ASSERT_TRUE(rig.WaitState("Running"));
    } else {
      ASSERT_TRUE(rig.WaitState("Stopped"));
    }
  }
  // Enabled, then disabled while it waits: Stopping, then Stopped.
  auto old = std::make_shared<kit::Signal>();
  Rig rig;
  rig.Start(MakeConfig("prog"), true, old);
  ASSERT_TRUE(rig.WaitState("Restarting"));
  rig.plugin_->SetEnabled(false);
  // Disabling while waiting on the inherited exit goes to Stopping, not Stopped, because that
  // process has not ended yet.
  ASSERT_TRUE(rig.WaitState("Stopping"));
  old->Fire();
  ASSERT_TRUE(rig.WaitState("Stopped"));
  EXPECT_EQ(rig.launcher_.Started(), 0u);
}

TEST(Lifecycle, DiagnosticsBecomeUnknownWhenTheProcessEnds) {
  Rig rig(10s);
  rig.Start(MakeConfig("prog"));
  ASSERT_TRUE(rig.WaitState("Running"));
  rig.plugin_->SetDiagnostics({{"port", "COM3"}});
  ASSERT_TRUE(WaitUntil([&] { return rig.LastStatus()->Diagnostics.has_value(); }));
  EXPECT_EQ(*rig.plugin_->Diagnostics(), (DiagnosticsMap{{"port", "COM3"}}));
  rig.launcher_.WaitStarted(1)->Exit();
  ASSERT_TRUE(rig.launcher_.WaitStarted(2));
  ASSERT_TRUE(rig.WaitState("Running"));
  // After the process ends, the reported keys remain but each value becomes "unknown" until the
  // new process reports again.
  EXPECT_EQ(*rig.LastStatus()->Diagnostics, (DiagnosticsMap{{"port", "unknown"}}));
}

// An immediate start held back while the plugin goes through a disable, an enable
// and a restart request: when it finally arrives, the old process is still ending.
// It must be ignored, and the plugin must start once that process has gone.
TEST(Lifecycle, AStaleImmediateStartIsIgnored) {
  Rig rig;
  std::mutex mu;
  std::deque<std::function<void()>> held;
  std::atomic<bool> hold{false};
  // Only "start" tasks are held, and only while `hold` is set; every other task runs on `tasks_`
  // as usual. A held task runs only when the test calls it.
  rig.host_.spawn = [&](std::string_view what, std::function<void()> fn) {
    if (what == "start" && hold) {
      std::lock_guard lock(mu);
      held.push_back(std::move(fn));
      return;
    }
    rig.tasks_.Spawn(std::move(fn));
  };
  rig.Start(MakeConfig("prog"));
  auto first = rig.launcher_.WaitStarted(1);
  ASSERT_TRUE(rig.WaitState("Running"));

  hold = true;
  // This crash schedules with count 1, so its start is immediate and is spawned as a "start" task,
  // which gets held here.
  first->Exit();  // Restarting; its immediate start is held back
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mu);
    return held.size() == 1;
  }));
  hold = false;
  rig.plugin_->SetEnabled(false);  // Stopped
  ASSERT_TRUE(rig.WaitState("Stopped"));
  rig.plugin_->SetEnabled(true);  // Running
  auto second = rig.launcher_.WaitStarted(2);
  ASSERT_TRUE(rig.WaitState("Running"));
  second->ignoresStop_ = true;
  // The second process ignores its stop, so the plugin stays in Restarting, waiting for that
  // process to exit.
  rig.plugin_->Fire({kRestartRequested, {}});  // Restarting, waiting for the exit
  ASSERT_TRUE(WaitUntil([&] { return second->stops_ == 1; }));
  ASSERT_TRUE(rig.WaitState("Restarting"));

  std::function<void()> stale;
  {
    std::lock_guard lock(mu);
    stale = std::move(held.front());
    held.clear();
  }
  // The held task runs on the test thread and fires `kBackoffExpired` carrying the first
  // schedule's cookie. The reactor must log the mismatch and stay in Restarting without launching.
  stale();  // the reactor takes the expiry of the first schedule
  EXPECT_TRUE(rig.log_.WaitFor("backoffCookie mismatch", 1, 2s));
  EXPECT_EQ(rig.plugin_->State(), PluginState::kRestarting);
  EXPECT_EQ(rig.launcher_.Started(), 2u);

  second->Exit();
  ASSERT_TRUE(rig.launcher_.WaitStarted(3));
  ASSERT_TRUE(rig.WaitState("Running"));
  // No launch was attempted while the old process was alive, so no start failure was ever logged.
  for (const auto& m : InfoAndErrors(rig.log_))
    EXPECT_FALSE(m.starts_with("Entering StoppedError"));
}

TEST(Lifecycle, ShutdownStopsTheProcessAndLaterEventsDoNothing) {
  Rig rig;
  rig.Start(MakeConfig("prog"));
  auto first = rig.launcher_.WaitStarted(1);
  ASSERT_TRUE(rig.WaitState("Running"));
  first->ignoresStop_ = true;
  // The process ignores its stop, so shutdown returns while the process is still ending, and it
  // hands back that process's exit signal.
  ExitSignal exited = rig.plugin_->RequestShutdown();
  ASSERT_TRUE(exited);  // still ending
  EXPECT_TRUE(rig.WaitState("Shutting Down"));
  EXPECT_TRUE(rig.plugin_->IsShutDown());
  EXPECT_FALSE(rig.plugin_->Fire({kRestartRequested, {}}));
  // After shutdown, setters must not block even though no reactor is left to take the event.
  rig.plugin_->SetDiagnostics({{"a", "b"}});  // returns at once
  EXPECT_EQ(rig.plugin_->State(), PluginState::kShuttingDown);
  first->Exit();
  EXPECT_TRUE(exited->WaitFor(1s));
}

TEST(StatusRecord, TextAndWireForm) {
  auto config = MakeConfig("run.sh", std::vector<std::string>{"-a", "b"}, true);
  // The cast writes `Raw` before the record is shared anywhere, and the wire form carries it
  // unchanged under "raw".
  std::const_pointer_cast<Config>(config)->Raw = wamp::Dict{{"cmd", "run.sh"}, {"extra", 1.5}};
  Status s{config, "Running", DiagnosticsMap{{"k", "v"}}, true};
  EXPECT_EQ(s.String(), "Running run.sh [-a b]");
  EXPECT_EQ(StatusToWire(s), wamp::Value::parse(R"({
    "Config": {"cmd": "run.sh", "args": ["-a", "b"], "restartOnConfigChange": true,
               "sandboxing": {"lowIntegrity": true}, "raw": {"cmd": "run.sh", "extra": 1.5}},
    "State": "Running", "Diagnostics": {"k": "v"}, "Enabled": true})"));
  Status bare{MakeConfig("x"), "Stopped", std::nullopt, false};
  EXPECT_EQ(bare.String(), "Stopped x []");
  const auto wire = StatusToWire(bare);
  // Absent args and absent diagnostics both become null on the wire, and absent args print as "[]"
  // in the text form.
  EXPECT_TRUE(wire["Config"]["args"].is_null());
  EXPECT_TRUE(wire["Diagnostics"].is_null());
}

}  // namespace
}  // namespace plugin
