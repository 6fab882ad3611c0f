// The scale plugin under the real router: the router starts `morvath` from its
// built folder, the settings come through the configuration procedures (a change
// restarts the plugin), and a page with Autobahn|JS over wss reads the scales and
// follows scale 0's weight topic.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>

#include "platform/process.h"
#include "platform/testing.h"
#include "plugins/morvath/scale_sim.h"
#include "tests/support/router_process.h"

using namespace std::chrono_literals;

namespace {

using morvath::testing::At;
using morvath::testing::ScaleSim;
using platform::testing::Eventually;
using testsupport::Process;
using testsupport::RouterProcess;

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class MorvathUnderTheRouter : public ::testing::Test {
 protected:
  // Starts the router with the plugin, gives the plugin `settings` (it restarts for them)
  // and dials a page, once scale `last` is configured.
  void Start(const wamp::Value& settings, int last) {
    router_.AddPlugin("morvath", MORVATH_DIR);
    ASSERT_TRUE(router_.Start()) << router_.process().Err();
    auto status = router_.DialStatus();
    ASSERT_TRUE(status.ok()) << status.error().text;
    status_ = *status;
    // The endpoint listens before the configuration procedures are registered.
    std::string setError;
    ASSERT_TRUE(Eventually(
        [&] {
          auto set = status_->Call("com.tarv.config.set_all", {settings});
          setError = set.ok() ? "" : set.error().text;
          return set.ok();
        },
        30s))
        << setError;
    auto page = router_.Dial();
    ASSERT_TRUE(page.ok()) << page.error().text;
    page_ = *page;
    ASSERT_TRUE(Eventually(
        [&] {
          auto r = page_->Call("com.tarv.morvath.is_configured", {last});
          return r.ok() && r->args.at(0) == true;
        },
        30s))
        << router_.LogText();
  }

  // From now on, counts the plugin's ends (its status turns "Restarting") and starts (it
  // turns "Running"), as the router reports them.
  void FollowStatus() {
    ASSERT_TRUE(status_
                    ->Subscribe("com.tarv.status.changed",
                                [this](wamp::List args, wamp::Dict, wamp::Dict) {
                                  if (args.size() < 3 || args[0] != "morvath" ||
                                      !args[1].is_object() || !args[2].is_object() ||
                                      args[1]["State"] == args[2]["State"])
                                    return;
                                  if (args[2]["State"] == "Restarting") ++restarting_;
                                  if (args[2]["State"] == "Running") ++running_;
                                })
                    .ok());
  }

  // How many times the plugin has written the line `msg` so far.
  std::size_t PluginLines(const std::string& msg) const {
    return count(router_.LogText(), R"("msg":")" + msg + R"(","plugin":"morvath")");
  }

  RouterProcess router_;
  std::shared_ptr<wamp::Client> status_, page_;
  std::atomic<int> restarting_{0}, running_{0};
};

TEST_F(MorvathUnderTheRouter, APageReadsTheScalesAndFollowsTheWeight) {
  ScaleSim scale0(scales::KnownScales().at("Mettler-Toledo"));
  ScaleSim scale1(scales::KnownScales().at("MyWeigh"));
  std::mutex mu;
  std::string reply0 = "\x02 1.0\r";
  scale0.SetReplier([&] {
    std::lock_guard lock(mu);
    return At(reply0);
  });
  scale1.SetReply(At(":W 7.5lbS\r"));

  // The plugin asks for a restart on a settings change: it comes back with two scales.
  ASSERT_NO_FATAL_FAILURE(
      Start(wamp::Value::object({{"plugins.morvath.scales[0].profile", "Mettler-Toledo"},
                                 {"plugins.morvath.scales[0].port", scale0.Port()},
                                 {"plugins.morvath.scales[0].pollRate", "1"},
                                 {"plugins.morvath.scales[1].profile", "MyWeigh"},
                                 {"plugins.morvath.scales[1].port", scale1.Port()}}),
            1));

  platform::testing::TempDir dir;
  Process node({NODE_PROGRAM, PAGE_JS},
               {{"WSS_URL", "wss://localhost:31237"},
                {"LEAVE_FILE", dir / "leave"},
                {"NODE_EXTRA_CA_CERTS", router_.RootPem()},
                {"NODE_PATH", NODE_MODULES}},
               dir.path());
  ASSERT_TRUE(node.Started());

  // A weight at once, then nothing while it stays the same.
  ASSERT_TRUE(Eventually([&] { return count(node.Out(), "EVENT ") >= 1; }, 30s)) << node.Out();
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(count(node.Out(), "EVENT "), 1u) << node.Out();
  {
    std::lock_guard lock(mu);
    reply0 = "\x02 2.0N\r";
  }
  ASSERT_TRUE(Eventually([&] { return count(node.Out(), "EVENT ") >= 2; }, 30s)) << node.Out();

  // The last subscriber leaves: polling stops.
  platform::testing::WriteText(dir / "leave", "");
  EXPECT_EQ(node.Wait(20s), 0) << node.Out();
  ASSERT_TRUE(Eventually(
      [&] {
        return router_.LogText().find(
                   "Stopped polling scale weight for "
                   "com.tarv.morvath.value_changed_0") != std::string::npos;
      },
      30s))
      << router_.LogText();
  std::this_thread::sleep_for(300ms);
  const std::size_t commands = scale0.Commands();
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(scale0.Commands(), commands) << "no polling without a subscriber";

  const std::string out = node.Out();
  const char* wants[] = {
      R"(CALL com.tarv.morvath.is_configured [] RESULT true)",
      R"(CALL com.tarv.morvath.is_configured [2] RESULT false)",
      R"(CALL com.tarv.morvath.is_configured [-1] ERROR wamp.error.invalid_argument )"
      R"(["Invalid argument 0:scale_index: Index is out of range"])",
      R"(CALL com.tarv.morvath.read [1.9] RESULT {"GrossWeight":7.5,"NetWeight":null,)"
      R"("PieceCount":null,"PieceWeight":null,"RawValue":":W 7.5lbS\r","TareWeight":null,)"
      R"("Unit":"lb"})",
      R"(CALL com.tarv.morvath.read [2] ERROR wamp.error.invalid_argument )"
      R"(["Invalid argument 0:scale_index: Index is out of range"])",
      R"(CALL com.tarv.morvath.read ["1"] ERROR wamp.error.invalid_argument )"
      R"(["Invalid argument 0:scale_index: Expected int, got string"])",
      R"(EVENT {"GrossWeight":1,"NetWeight":null,"PieceCount":null,"PieceWeight":null,)"
      R"("RawValue":"\u0002 1.0\r","TareWeight":null,"Unit":""})",
      R"(EVENT {"GrossWeight":null,"NetWeight":2,"PieceCount":null,"PieceWeight":null,)"
      R"("RawValue":"\u0002 2.0N\r","TareWeight":null,"Unit":""})",
      "UNSUBSCRIBED",
  };
  for (const char* want : wants)
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
}

// A serial adapter at a path under /dev: a pseudo-terminal's line bind-mounted there, in a
// mount namespace of the test's own (a pseudo-terminal opens only from its own file system,
// so a device node made elsewhere would not do). Plugging in another line is what the system
// does when an adapter is plugged back: the same path, a new file.
class Adapter {
 public:
  explicit Adapter(std::string path) : path_(std::move(path)) {
    const int fd = ::open(path_.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  ~Adapter() {
    Unplug();
    ::unlink(path_.c_str());
  }
  Adapter(const Adapter&) = delete;
  Adapter& operator=(const Adapter&) = delete;

  const std::string& Path() const { return path_; }
  bool Plug(const std::string& line) {
    plugged_ = ::mount(line.c_str(), path_.c_str(), nullptr, MS_BIND, nullptr) == 0;
    return plugged_;
  }
  void Unplug() {
    if (plugged_) ::umount2(path_.c_str(), MNT_DETACH);
    plugged_ = false;
  }

 private:
  std::string path_;
  bool plugged_ = false;
};

TEST_F(MorvathUnderTheRouter, AReplugedAdapterWorksAgainAfterARestartOfItsOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "bind mounts take root";
  if (!platform::PrepareLowIntegrity().ok()) GTEST_SKIP() << "no Landlock in this kernel";
  // This thread, and the router and plugin it starts, get mounts of their own: a slave of the
  // machine's (nothing done here reaches it) and shared within, so that plugging an adapter
  // here reaches a plugin's own view of the mounts, as a device node made by the system does.
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr), 0);
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_SHARED, nullptr), 0);
  ScaleSim first(scales::KnownScales().at("Mettler-Toledo")),
      second(scales::KnownScales().at("Mettler-Toledo")),
      third(scales::KnownScales().at("Mettler-Toledo"));
  for (ScaleSim* s : {&first, &second, &third}) s->SetReply(At("\x02 8.0\r"));
  // An adapter the sandbox lets the plugin write to (serial adapters present at its start),
  // and one it never does.
  const std::string id = std::to_string(::getpid());
  Adapter adapter("/dev/ttyUSBbrevane" + id), elsewhere("/dev/brevane-scale" + id);
  ASSERT_TRUE(adapter.Plug(first.Port()));
  ASSERT_TRUE(elsewhere.Plug(third.Port()));

  ASSERT_NO_FATAL_FAILURE(
      Start(wamp::Value::object({{"plugins.morvath.scales[0].profile", "Mettler-Toledo"},
                                 {"plugins.morvath.scales[0].port", adapter.Path()},
                                 {"plugins.morvath.scales[1].profile", "Mettler-Toledo"},
                                 {"plugins.morvath.scales[1].port", elsewhere.Path()}}),
            1));
  const auto read = [&](int index) { return page_->Call("com.tarv.morvath.read", {index}); };
  ASSERT_TRUE(Eventually([&] { return read(0).ok(); }, 30s)) << router_.LogText();
  ASSERT_NO_FATAL_FAILURE(FollowStatus());

  // A port refused from the start stays refused, without restarts.
  for (int i = 0; i < 3; ++i) {
    auto r = read(1);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().text.find("Permission denied"), std::string::npos) << r.error().text;
  }

  // Unplugged and plugged back: the plugin gets itself restarted, and reads again.
  adapter.Unplug();
  ASSERT_TRUE(adapter.Plug(second.Port()));
  ASSERT_TRUE(Eventually(
      [&] {
        auto r = read(0);
        return r.ok() && r->args.at(0)["GrossWeight"] == 8.0;
      },
      30s))
      << router_.LogText();
  EXPECT_GE(second.Commands(), 1u);
  EXPECT_EQ(restarting_.load(), 1);
  const std::string why =
      "The device at " + adapter.Path() + " was replaced since the start; asking for a restart";
  EXPECT_TRUE(Eventually([&] { return PluginLines(why) == 1; }, 10s)) << router_.LogText();
  EXPECT_FALSE(read(1).ok());
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(restarting_.load(), 1) << "no further restarts";
  router_.Stop();
}

TEST_F(MorvathUnderTheRouter, AMinuteOfSubscriptionChurnLeavesThePluginServing) {
  ScaleSim scale(scales::KnownScales().at("Mettler-Toledo"));
  scale.SetReply(At("\x02 6.0\r"));
  ASSERT_NO_FATAL_FAILURE(
      Start(wamp::Value::object({{"plugins.morvath.scales[0].profile", "Mettler-Toledo"},
                                 {"plugins.morvath.scales[0].port", scale.Port()},
                                 {"plugins.morvath.scales[0].pollRate", "1"}}),
            0));
  ASSERT_NO_FATAL_FAILURE(FollowStatus());

  // One page subscribes and leaves as fast as it can for a minute; twice meanwhile the
  // plugin is restarted, so that it starts amid the churn.
  const std::string topic = "com.tarv.morvath.value_changed_0";
  auto churner = router_.Dial();
  ASSERT_TRUE(churner.ok()) << churner.error().text;
  std::atomic<std::size_t> cycles{0};
  {
    std::jthread churn([&](std::stop_token stop) {
      while (!stop.stop_requested()) {
        auto sub = (*churner)->Subscribe(topic, [](wamp::List, wamp::Dict, wamp::Dict) {});
        if (!sub.ok() || !(*churner)->Unsubscribe(*sub).ok()) return;
        ++cycles;
      }
    });
    const auto start = std::chrono::steady_clock::now();
    for (int restart = 1; restart <= 2; ++restart) {
      std::this_thread::sleep_until(start + restart * 20s);
      ASSERT_TRUE(status_->Call("com.tarv.plugin.restart", {"morvath"}).ok());
      ASSERT_TRUE(Eventually([&] { return running_.load() >= restart; }, 30s)) << router_.LogText();
    }
    std::this_thread::sleep_until(start + 60s);
  }
  EXPECT_GT(cycles.load(), 1000u);
  const std::string log = router_.LogText();
  EXPECT_EQ(restarting_.load(), 2) << "only the requested restarts";
  EXPECT_EQ(running_.load(), 2);
  EXPECT_EQ(PluginLines("Router gone, exiting"), 0u);
  EXPECT_EQ(log.find("no such subscription"), std::string::npos);
  EXPECT_EQ(log.find("events queued"), std::string::npos);

  // A page that subscribes afterwards gets the weight.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<wamp::Value> events;
  ASSERT_TRUE(page_
                  ->Subscribe(topic,
                              [&](wamp::List args, wamp::Dict, wamp::Dict) {
                                std::lock_guard lock(mu);
                                events.push_back(args.at(0));
                                cv.notify_all();
                              })
                  .ok());
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return !events.empty(); }));
  EXPECT_EQ(events[0]["GrossWeight"], 6.0);
}

}  // namespace
