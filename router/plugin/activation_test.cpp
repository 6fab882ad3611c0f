// Plugin activation over a real configuration store and fake processes: snapshots,
// enabled keys, settings changes, removal and return of a plugin, shutdown.
#include "router/plugin/activation.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/testing.h"
#include "router/plugin/testing.h"

namespace plugin {
namespace {

using namespace std::chrono_literals;
using testing::FakeLauncher;
using testing::MakeConfig;
using testing::RecordingLog;
using testing::WaitUntil;

class ActivationTest : public ::testing::Test {
 protected:
  ActivationTest() {
    auto opened = config::Config::Open(dir_.path() + "/config.db");
    EXPECT_TRUE(opened.ok());
    store_ = std::move(*opened);
    makeActivator(Activator::Options{20ms, 5s});
  }
  void makeActivator(Activator::Options options) {
    activator_ = std::make_unique<Activator>(
        [this](const std::string& name, const std::string& key) {
          std::lock_guard lock(mu_);
          keys_.emplace_back(name, key);
        },
        log_.New("PluginActivation"), *store_, launcher_, options);
  }
  ~ActivationTest() override {
    Shutdown();
    activator_.reset();
    store_->Close();
  }

  void Start() {
    auto& statusCh = activator_->Start(snapshots_);
    collector_ = std::thread([this, &statusCh] {
      while (auto s = statusCh.Receive()) {
        std::lock_guard lock(mu_);
        records_.emplace_back(s->plugin->Name(), s->status->State);
      }
      std::lock_guard lock(mu_);
      closed_ = true;
    });
  }
  void Send(testing::Plugins s) { ASSERT_TRUE(snapshots_.Send(testing::Snap(std::move(s)))); }
  // Closes the snapshot queue and waits until the status queue has closed.
  void Shutdown() {
    if (!collector_.joinable()) return;
    snapshots_.Close();
    collector_.join();
  }

  std::vector<std::string> States(const std::string& name) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [n, state] : records_)
      if (n == name) out.push_back(state);
    return out;
  }
  std::string State(const std::string& name) {
    auto states = States(name);
    return states.empty() ? "" : states.back();
  }
  bool WaitState(const std::string& name, const std::string& state) {
    return WaitUntil([&] { return State(name) == state; });
  }
  std::size_t RecordCount() {
    std::lock_guard lock(mu_);
    return records_.size();
  }

  platform::testing::TempDir dir_;
  std::unique_ptr<config::Config> store_;
  FakeLauncher launcher_;
  RecordingLog log_;
  std::unique_ptr<Activator> activator_;
  kit::HandOff<Snapshot> snapshots_;
  std::thread collector_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> records_;
  std::vector<std::pair<std::string, std::string>> keys_;
  bool closed_ = false;
};

TEST_F(ActivationTest, FirstSnapshotStartsEnabledPluginsOnly) {
  ASSERT_TRUE(store_->Set(EnabledKey("b"), "0").ok());
  Start();
  Send({{"a", MakeConfig("a-prog")}, {"b", MakeConfig("b-prog")}});
  ASSERT_TRUE(WaitState("a", "Running"));
  ASSERT_TRUE(WaitState("b", "Stopped"));
  EXPECT_EQ(launcher_.Commands(), std::vector<std::string>{"a-prog"});
  std::lock_guard lock(mu_);
  ASSERT_EQ(keys_.size(), 1u);
  EXPECT_EQ(keys_[0].first, "a");
  EXPECT_EQ(launcher_.WaitStarted(1)->LaunchKey(), keys_[0].second);
}

TEST_F(ActivationTest, EnabledKeyValues) {
  Start();
  Send({{"x", MakeConfig("x")}});
  ASSERT_TRUE(WaitState("x", "Running"));
  struct Case {
    const char* what;
    std::function<kit::Status()> change;
    const char* state;
  } cases[] = {
      {"0 disables", [&] { return store_->Set(EnabledKey("x"), "0"); }, "Stopped"},
      {"deleting enables", [&] { return store_->Delete(EnabledKey("x")); }, "Running"},
      {"true disables", [&] { return store_->Set(EnabledKey("x"), "true"); }, "Stopped"},
      {"1 enables", [&] { return store_->Set(EnabledKey("x"), "1"); }, "Running"},
      {"no disables", [&] { return store_->Set(EnabledKey("x"), "no"); }, "Stopped"},
      {"empty enables", [&] { return store_->Set(EnabledKey("x"), ""); }, "Running"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.change().ok());
    // The change returns only after activation has taken its event.
    ASSERT_TRUE(WaitState("x", c.state));
  }
  // A plugin session's change of the key is ignored.
  ASSERT_TRUE(store_->Set(EnabledKey("x"), "0", config::WampSource{"plugin"}).ok());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(State("x"), "Running");
}

TEST_F(ActivationTest, SettingsChanges) {
  Start();
  const testing::Plugins snapshot = {{"x", MakeConfig("x", std::nullopt, true)},
                                     {"y", MakeConfig("y")}};
  Send(snapshot);
  ASSERT_TRUE(WaitState("x", "Running"));
  ASSERT_TRUE(WaitState("y", "Running"));

  // Two settings of x in one change: one restart.
  ASSERT_TRUE(
      store_->SetBatch({{"plugins.x.a", "1"}, {"plugins.x.b", "2"}, {"plugins.y.c", "3"}}).ok());
  ASSERT_TRUE(launcher_.WaitStarted(3));
  ASSERT_TRUE(WaitUntil([&] { return States("x").size() == 3; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(States("x"), (std::vector<std::string>{"Running", "Restarting", "Running"}));
  EXPECT_EQ(launcher_.Started(), 3u);
  // y does not ask for restarts.
  EXPECT_EQ(States("y"), std::vector<std::string>{"Running"});

  // A change made by the plugin itself, or for a name not installed: nothing.
  ASSERT_TRUE(store_->Set("plugins.x.a", "9", config::WampSource{"plugin"}).ok());
  ASSERT_TRUE(store_->Set("plugins.z.a", "9").ok());
  ASSERT_TRUE(store_->Set(EnabledKey("z"), "0").ok());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(launcher_.Started(), 3u);

  // z found later reads its enabled key then.
  testing::Plugins more = snapshot;
  more["z"] = MakeConfig("z");
  Send(more);
  ASSERT_TRUE(WaitState("z", "Stopped"));
  EXPECT_EQ(launcher_.Started(), 3u);
}

TEST_F(ActivationTest, OnlyANewRecordIsHandedOn) {
  Start();
  const testing::Plugins snapshot = {{"x", MakeConfig("x")}, {"y", MakeConfig("y")}};
  Send(snapshot);
  ASSERT_TRUE(WaitState("x", "Running"));
  ASSERT_TRUE(WaitState("y", "Running"));

  const auto count = RecordCount();
  Send(snapshot);  // the same records: no event
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(RecordCount(), count);

  testing::Plugins changed = snapshot;
  changed["x"] = MakeConfig("x", std::vector<std::string>{"--new"});
  Send(changed);
  ASSERT_TRUE(launcher_.WaitStarted(3));
  ASSERT_TRUE(WaitState("x", "Running"));
  EXPECT_EQ(States("y"), std::vector<std::string>{"Running"});
}

TEST_F(ActivationTest, RemovedPluginShutsDownAndComingBackWaitsForItsOldProcess) {
  Start();
  auto x = MakeConfig("x");
  Send({{"x", x}});
  ASSERT_TRUE(WaitState("x", "Running"));
  auto first = launcher_.WaitStarted(1);
  first->ignoresStop_ = true;

  Send({});  // gone
  ASSERT_TRUE(WaitState("x", "Shutting Down"));
  ASSERT_TRUE(WaitUntil([&] { return first->stops_ == 1; }));
  EXPECT_FALSE(first->Ended());

  Send({{"x", x}});  // back before the old process has ended
  ASSERT_TRUE(WaitState("x", "Restarting"));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(launcher_.Started(), 1u);
  first->Exit();
  ASSERT_TRUE(launcher_.WaitStarted(2));
  ASSERT_TRUE(WaitState("x", "Running"));
}

TEST_F(ActivationTest, ShutdownStopsEveryPluginAndWaitsForTheirProcesses) {
  Start();
  Send({{"a", MakeConfig("a")}, {"b", MakeConfig("b")}, {"c", MakeConfig("c")}});
  for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(WaitState(name, "Running"));
  ASSERT_TRUE(launcher_.WaitStarted(3));
  for (std::size_t i = 1; i <= 3; ++i) launcher_.WaitStarted(i)->ignoresStop_ = true;

  snapshots_.Close();
  ASSERT_TRUE(WaitUntil([&] {
    for (std::size_t i = 1; i <= 3; ++i)
      if (launcher_.WaitStarted(i)->stops_ != 1) return false;
    return true;
  }));
  for (const char* name : {"a", "b", "c"}) EXPECT_EQ(State(name), "Shutting Down");
  // The status queue stays open while a process is still running.
  for (std::size_t i = 1; i <= 3; ++i) {
    std::this_thread::sleep_for(30ms);
    {
      std::lock_guard lock(mu_);
      EXPECT_FALSE(closed_) << i;
    }
    launcher_.WaitStarted(i)->Exit();
  }
  collector_.join();
  EXPECT_TRUE(closed_);

  // A store change after shutdown returns without events.
  ASSERT_TRUE(store_->Set(EnabledKey("a"), "0").ok());
}

// A process that no stop can end (the fake stands for one stuck in the kernel) does
// not hold up the shutdown: activation gives up on it after the stop's time-out and
// the wait for a killed process, with an error record, and its tasks end.
TEST_F(ActivationTest, ShutdownEndsEvenWhenAProcessNeverEnds) {
  makeActivator(Activator::Options{20ms, 100ms, 200ms});
  Start();
  Send({{"a", MakeConfig("a")}, {"b", MakeConfig("b")}});
  for (const char* name : {"a", "b"}) ASSERT_TRUE(WaitState(name, "Running"));
  auto stuck = launcher_.WaitStarted(1);
  stuck->unkillable_ = true;

  auto shutdown = std::async(std::launch::async, [&] { Shutdown(); });
  const bool ended = shutdown.wait_for(10s) == std::future_status::ready;
  if (!ended) stuck->Exit();  // lets the test end
  shutdown.wait();
  EXPECT_TRUE(ended);
  EXPECT_TRUE(closed_);
  EXPECT_FALSE(stuck->Ended());
  EXPECT_TRUE(launcher_.WaitStarted(2)->Ended());
  auto records = log_.Matching("Plugin process has not ended");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].fields.at("plugin"), launcher_.Commands().at(0));  // named as its command
  activator_.reset();  // its tasks end, the exit watcher of the stuck process too
}

TEST_F(ActivationTest, ShutdownWithoutPluginsClosesAtOnce) {
  Start();
  Send({});
  Shutdown();
  EXPECT_TRUE(closed_);
  EXPECT_EQ(RecordCount(), 0u);
}

TEST_F(ActivationTest, NamesWithADotAreNotMatchedByTheirOwnKeys) {
  Start();
  Send({{"a", MakeConfig("a", std::nullopt, true)}, {"a.b", MakeConfig("ab")}});
  ASSERT_TRUE(WaitState("a", "Running"));
  ASSERT_TRUE(WaitState("a.b", "Running"));
  ASSERT_TRUE(store_->Set(EnabledKey("a.b"), "0").ok());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(State("a.b"), "Running");
  // A setting of a.b counts as one of a.
  ASSERT_TRUE(store_->Set("plugins.a.b.x", "1").ok());
  ASSERT_TRUE(launcher_.WaitStarted(3));
  ASSERT_TRUE(WaitState("a", "Running"));
  EXPECT_EQ(States("a"), (std::vector<std::string>{"Running", "Restarting", "Running"}));
}

}  // namespace
}  // namespace plugin
