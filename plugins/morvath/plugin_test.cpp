// The plugin on an in-process router: a session with the role "plugin" and the
// authentication id "morvath", a stand-in for the configuration procedure, scales
// simulated on pseudo-terminals, and anonymous sessions as pages.
#include "plugins/morvath/plugin.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

#include "platform/testing.h"
#include "plugins/morvath/lines_testing.h"
#include "plugins/morvath/listener.h"
#include "plugins/morvath/scale_sim.h"
#include "wamp/router.h"
#include "wamp/testing.h"

using namespace std::chrono_literals;

namespace morvath {
namespace {

using testing::At;
using testing::Reply;
using testing::ScaleSim;
using wamp::Value;

constexpr char kRealm[] = "tarv";
constexpr char kMettler[] = "Mettler-Toledo";
const scales::MorvathProfile& mettler() {
  return scales::KnownScales().at(kMettler);
}

// What a caller receives: the error URI ("" for a result) and the positional arguments.
struct Outcome {
  std::string error;
  Value args;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};
void PrintTo(const Outcome& o, std::ostream* os) {
  *os << o.error << " " << o.args.dump();
}

class PluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wamp::RealmConfig realm;
    realm.name = kRealm;
    realm.authenticators = {std::make_shared<wamp::testing::RoleAuthenticator>()};
    ASSERT_TRUE(router_.AddRealm(std::move(realm)).ok());
    auto config = wamp::testing::JoinTrusted(router_, kRealm);
    ASSERT_TRUE(config.ok());
    config_ = *config;
  }

  void TearDown() override {
    interrupt_.Fire();
    if (runner_.valid()) runner_.wait();
    for (auto& p : pages_) p->Close();
    config_->Close();
    router_.Close();
  }

  // The configuration procedure answers with `reply` as its positional arguments.
  void ServeSettings(wamp::List reply) {
    auto r = config_->Register("com.tarv.config.get_all",
                               [reply](std::stop_token, wamp::List, wamp::Dict, wamp::Dict) {
                                 return wamp::InvocationResult{reply, {}, {}};
                               });
    ASSERT_TRUE(r.ok());
  }

  // Settings of Mettler-Toledo scales, one per port, polled every second.
  static wamp::Dict ScalesOn(const std::vector<std::string>& ports) {
    wamp::Dict d;
    for (std::size_t i = 0; i < ports.size(); ++i) {
      d[fmt::format("scales[{}].profile", i)] = kMettler;
      d[fmt::format("scales[{}].port", i)] = ports[i];
      d[fmt::format("scales[{}].pollRate", i)] = "1";
    }
    return d;
  }

  // Joins as the plugin and runs it on a task of its own.
  void StartPlugin(PortOpener opener = platform::OpenSerialPort) {
    auto plugin = wamp::testing::JoinAs(router_, kRealm, "morvath", "plugin");
    ASSERT_TRUE(plugin.ok()) << plugin.error().text;
    plugin_ = *plugin;
    runner_ = std::async(std::launch::async, [this, opener = std::move(opener)] {
      return morvath::Run(*plugin_, interrupt_, lines_, opener);
    });
  }

  // Starts the plugin with `settings` and waits until it serves.
  void Start(wamp::Dict settings, PortOpener opener = platform::OpenSerialPort) {
    ServeSettings({Value(std::move(settings))});
    StartPlugin(std::move(opener));
    ASSERT_TRUE(lines_.WaitForInfo("Morvath component is ready to receive requests"));
  }

  // The plugin's start fails; returns its error text.
  std::string StartFails(wamp::List settingsReply, bool serve = true) {
    if (serve) ServeSettings(std::move(settingsReply));
    StartPlugin();
    if (runner_.wait_for(10s) != std::future_status::ready) return "the start did not end";
    auto status = runner_.get();
    EXPECT_FALSE(plugin_->Connected()) << "the session is closed on the way out";
    return status.ok() ? "no error" : status.error().text;
  }

  std::shared_ptr<wamp::Client> Page() {
    auto page = wamp::testing::JoinAs(router_, kRealm, "", "anonymous");
    EXPECT_TRUE(page.ok());
    pages_.push_back(*page);
    return *page;
  }

  Outcome Call(const std::string& procedure, wamp::List args) {
    if (!page_) page_ = Page();
    auto r = page_->Call(procedure, std::move(args));
    if (r.ok()) return {"", Value(r->args)};
    return {r.error().uri, Value::array({r.error().text})};
  }

  wamp::Router router_{wamp::NullLogger()};
  std::shared_ptr<wamp::Client> config_, plugin_, page_;
  std::vector<std::shared_ptr<wamp::Client>> pages_;
  kit::Signal interrupt_;
  testing::CapturedLines lines_;
  std::future<kit::Status> runner_;
};

Outcome invalid(const std::string& text) {
  return {"wamp.error.invalid_argument", Value::array({"Invalid argument 0:scale_index: " + text})};
}

TEST_F(PluginTest, WithoutScalesBothProceduresAnswer) {
  Start({});
  EXPECT_EQ(lines_.Infos().front(), "0 scale(s) loaded from config");
  EXPECT_EQ(Call("com.tarv.morvath.is_configured", {}), (Outcome{"", Value::array({false})}));
  EXPECT_EQ(Call("com.tarv.morvath.read", {}), invalid("Index is out of range"));
}

TEST_F(PluginTest, ScaleIndexesGoodAndBad) {
  ScaleSim first(mettler()), second(mettler());
  first.SetReply(At("\x02 1.5\r"));
  second.SetReply(At("\x02 2.5\r"));
  Start(ScalesOn({first.Port(), second.Port()}));
  EXPECT_EQ(lines_.Infos().front(), "2 scale(s) loaded from config");

  const auto weight = [](double w, const char* raw) {
    return Outcome{"", Value::array({Value::object({{"GrossWeight", w},
                                                    {"NetWeight", nullptr},
                                                    {"TareWeight", nullptr},
                                                    {"PieceWeight", nullptr},
                                                    {"PieceCount", nullptr},
                                                    {"Unit", ""},
                                                    {"RawValue", raw}})})};
  };
  const Outcome yes{"", Value::array({true})}, no{"", Value::array({false})};
  const Outcome range = invalid("Index is out of range");
  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* procedure;
    wamp::List args;
    Outcome want;
  };
  const Case cases[] = {
      {"read", {}, weight(1.5, "\x02 1.5\r")},
      {"read", {nullptr}, weight(1.5, "\x02 1.5\r")},
      {"read", {1.9, "surplus"}, weight(2.5, "\x02 2.5\r")},
      {"read", {-0.5}, weight(1.5, "\x02 1.5\r")},
      {"read", {"1"}, invalid("Expected int, got string")},
      {"read", {true}, invalid("Expected int, got bool")},
      {"read", {Value::array({1})}, invalid("Expected int, got slice")},
      {"read", {Value::object({{"i", 1}})}, invalid("Expected int, got map")},
      {"read", {2}, range},
      {"read", {-1}, range},
      // Beyond the 64-bit range: the range error, never a wrapped or undefined number.
      {"read", {1e300}, range},
      {"read", {-1e300}, range},
      {"read", {9223372036854775808.0}, range},
      {"read", {huge}, range},
      {"is_configured", {}, yes},
      {"is_configured", {1}, yes},
      {"is_configured", {2}, no},
      {"is_configured", {std::uint64_t{1} << 63}, range},
      {"is_configured", {9.2e18}, no},
      {"is_configured", {-1}, range},
      {"is_configured", {"0"}, invalid("Expected int, got string")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.procedure, Value(c.args).dump()));
    EXPECT_EQ(Call(std::string("com.tarv.morvath.") + c.procedure, c.args), c.want);
  }
}

TEST_F(PluginTest, AFailedReadingIsAnsweredAndWritten) {
  ScaleSim sim(mettler());
  sim.SetReply(At("\xb0junk\r"));
  wamp::Dict settings = ScalesOn({sim.Port(), "/dev/brevane-no-such-port"});
  Start(settings);
  // The reply's bytes reach the page as characters, the line stays one line.
  EXPECT_EQ(Call("com.tarv.morvath.read", {0}),
            (Outcome{"com.tarv.error.morvath_read_failure",
                     Value::array({"Unable to parse weight from value: \u00b0junk\r"})}));
  EXPECT_TRUE(lines_.WaitForError("Unable to parse weight from value: \u00b0junk\r"));
  Outcome missing = Call("com.tarv.morvath.read", {1});
  EXPECT_EQ(missing.error, "com.tarv.error.morvath_read_failure");
  EXPECT_NE(missing.args[0].get<std::string>().find("/dev/brevane-no-such-port"),
            std::string::npos);
}

TEST_F(PluginTest, SubscribersGetWeightChangesWhilePollingLasts) {
  ScaleSim sim(mettler());
  std::mutex mu;
  std::string reply = "\x02 1.0\r";
  sim.SetReplier([&] {
    std::lock_guard lock(mu);
    return At(reply);
  });
  Start(ScalesOn({sim.Port()}));
  const std::string topic = "com.tarv.morvath.value_changed_0";

  wamp::testing::Inbox first;
  auto page = Page();
  auto sub = page->Subscribe(topic, first.Handler());
  ASSERT_TRUE(sub.ok());
  auto got = first.WaitFor(1);
  ASSERT_EQ(got.size(), 1u) << "a weight at once";
  EXPECT_EQ(got[0].args[0]["GrossWeight"], 1.0);
  EXPECT_TRUE(lines_.WaitForInfo("Subscriber added for " + topic));
  EXPECT_EQ(lines_.CountInfo("Start polling scale weight for " + topic), 1u);

  // Unchanged: nothing is published.
  ASSERT_TRUE(lines_.WaitForInfo("Weight has not changed"));
  EXPECT_EQ(first.Count(), 1u);

  {
    std::lock_guard lock(mu);
    reply = "\x02 2.0\r";
  }
  got = first.WaitFor(2);
  ASSERT_EQ(got.size(), 2u) << "the change";
  EXPECT_EQ(got[1].args[0]["GrossWeight"], 2.0);

  // A second subscriber gets the last weight at once, to itself alone.
  wamp::testing::Inbox second;
  auto other = Page();
  auto otherSub = other->Subscribe(topic, second.Handler());
  ASSERT_TRUE(otherSub.ok());
  auto late = second.WaitFor(1);
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].args[0]["GrossWeight"], 2.0);
  EXPECT_TRUE(lines_.WaitForInfo("Subscriber added for " + topic, 2));
  EXPECT_EQ(lines_.CountInfo("Start polling scale weight for " + topic), 1u);
  EXPECT_EQ(first.Count(), 2u);

  // One leaves: polling goes on; the last leaves: polling stops.
  ASSERT_TRUE(page->Unsubscribe(*sub).ok());
  ASSERT_TRUE(other->Unsubscribe(*otherSub).ok());
  ASSERT_TRUE(lines_.WaitForInfo("Stopped polling scale weight for " + topic));
  std::this_thread::sleep_for(300ms);  // a reading under way at the stop may still end
  const std::size_t commands = sim.Commands();
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(sim.Commands(), commands) << "no polling without subscribers";
}

TEST_F(PluginTest, AFailedPeriodicReadingIsWrittenAndNotPublished) {
  ScaleSim sim(mettler());
  sim.SetReply(At("junk\r"));
  Start(ScalesOn({sim.Port()}));
  wamp::testing::Inbox inbox;
  auto page = Page();
  ASSERT_TRUE(page->Subscribe("com.tarv.morvath.value_changed_0", inbox.Handler()).ok());
  EXPECT_TRUE(
      lines_.WaitForError("Error received during polling: "
                          "Unable to parse weight from value: junk\r"));
  EXPECT_EQ(inbox.Count(), 0u);
}

TEST_F(PluginTest, APageThatSubscribedBeforeThePluginStartedIsServed) {
  ScaleSim sim(mettler());
  sim.SetReply(At("\x02 3.0\r"));
  wamp::testing::Inbox inbox;
  auto page = Page();
  ASSERT_TRUE(page->Subscribe("com.tarv.morvath.value_changed_0", inbox.Handler()).ok());
  Start(ScalesOn({sim.Port()}));
  auto got = inbox.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].args[0]["GrossWeight"], 3.0);
}

// A page that subscribes and leaves in a loop, until destroyed. In process, with a
// short pause per round, about as fast as a page could over the network: unpaced, a
// starved plugin thread on a crowded machine falls behind the churning one, and the
// event bound ends its session as it would any subscriber's.
class Churn {
 public:
  Churn(std::shared_ptr<wamp::Client> page, std::string topic)
      : task_([page = std::move(page), topic = std::move(topic), this](std::stop_token stop) {
          while (!stop.stop_requested()) {
            auto sub = page->Subscribe(topic, [](wamp::List, wamp::Dict, wamp::Dict) {});
            if (!sub.ok() || !page->Unsubscribe(*sub).ok()) return;
            ++cycles_;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
          }
        }) {}
  std::size_t Cycles() const { return cycles_.load(); }

 private:
  std::atomic<std::size_t> cycles_{0};
  std::jthread task_;
};

TEST_F(PluginTest, SubscriptionChurnNeverHoldsTheSessionsEvents) {
  // A reading takes three seconds: an event task that waited for one would fall tens of
  // thousands of events behind a page that churns, and its session would end.
  ScaleSim sim(scales::KnownScales().at("MyWeigh"));
  sim.SetReply(Reply{{":W 4.0kgS\r"}, 3s});
  Start({{"scales[0].profile", "MyWeigh"}, {"scales[0].port", sim.Port()}});

  const std::string topic = "com.tarv.morvath.value_changed_0";
  {
    Churn churn(Page(), topic);
    std::this_thread::sleep_for(7s);
    EXPECT_GT(churn.Cycles(), 1000u);
  }
  EXPECT_TRUE(plugin_->Connected());
  EXPECT_EQ(runner_.wait_for(0s), std::future_status::timeout) << "the plugin is still running";

  // A page that subscribes afterwards gets the weight.
  wamp::testing::Inbox inbox;
  ASSERT_TRUE(Page()->Subscribe(topic, inbox.Handler()).ok());
  auto got = inbox.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].args[0]["GrossWeight"], 4.0);
}

TEST_F(PluginTest, StartsAmidSubscriptionChurnSucceedAndFollowTheTopic) {
  ScaleSim sim(mettler());
  sim.SetReply(At("\x02 5.0\r"));
  ServeSettings({Value(ScalesOn({sim.Port()}))});
  const std::string topic = "com.tarv.morvath.value_changed_0";
  {
    Churn churn(Page(), topic);
    // A subscription the plugin finds at its start may end before it lists its subscribers,
    // and another one may begin before it follows the announcements.
    for (int i = 0; i < 20; ++i) {
      SCOPED_TRACE(i);
      kit::Signal interrupt;
      auto plugin = wamp::testing::JoinAs(router_, kRealm, "morvath", "plugin");
      ASSERT_TRUE(plugin.ok());
      auto run =
          std::async(std::launch::async, [&] { return morvath::Run(**plugin, interrupt, lines_); });
      const bool ready =
          lines_.WaitForInfo("Morvath component is ready to receive requests", i + 1);
      interrupt.Fire();
      const kit::Status ended = run.get();
      ASSERT_TRUE(ready);
      ASSERT_TRUE(ended.ok()) << ended.error().text;
    }
    StartPlugin();  // the one that stays
    ASSERT_TRUE(lines_.WaitForInfo("Morvath component is ready to receive requests", 21));
    std::this_thread::sleep_for(200ms);
  }
  wamp::testing::Inbox inbox;
  ASSERT_TRUE(Page()->Subscribe(topic, inbox.Handler()).ok());
  auto got = inbox.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].args[0]["GrossWeight"], 5.0);
}

// The identity of the file at `path`, following links.
std::pair<dev_t, ino_t> nodeAt(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return {st.st_dev, st.st_ino};
}

TEST_F(PluginTest, APortWhoseDeviceWasReplacedAsksForARestartOnce) {
  ScaleSim before(mettler()), after(mettler());
  before.SetReply(At("\x02 1.0\r"));
  after.SetReply(At("\x02 2.0\r"));
  platform::testing::TempDir dir;
  const std::string port = dir / "ttyUSB0", refused = dir / "ttyUSB1";
  std::filesystem::create_symlink(before.Port(), port);
  std::filesystem::create_symlink(after.Port(), refused);
  // As the sandbox does: writable are the device nodes present at the start, and `refused`
  // never.
  const auto allowed = nodeAt(before.Port());
  const PortOpener opener = [&](const std::string& name, const platform::SerialConfig& config)
      -> kit::Result<std::unique_ptr<platform::SerialPort>> {
    if (name == refused || nodeAt(name) != allowed)
      return kit::Error(fmt::format("open {}: Permission denied", name));
    return platform::OpenSerialPort(name, config);
  };
  std::atomic<int> restarts{0};
  ASSERT_TRUE(config_
                  ->Register("com.tarv.plugin.restart",
                             [&](std::stop_token, wamp::List, wamp::Dict, wamp::Dict) {
                               ++restarts;
                               interrupt_.Fire();  // as the router stops the plugin
                               return wamp::InvocationResult{};
                             })
                  .ok());
  Start(ScalesOn({port, refused}), opener);

  EXPECT_EQ(Call("com.tarv.morvath.read", {0}).error, "");
  // A port refused from the start stays refused: no restart would change that.
  for (int i = 0; i < 3; ++i) EXPECT_NE(Call("com.tarv.morvath.read", {1}).error, "");
  EXPECT_EQ(restarts.load(), 0);

  // The adapter is plugged back: a new node at the same path.
  std::filesystem::remove(port);
  std::filesystem::create_symlink(after.Port(), port);
  EXPECT_NE(Call("com.tarv.morvath.read", {0}).error, "");
  ASSERT_EQ(runner_.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(runner_.get().ok());
  EXPECT_EQ(restarts.load(), 1);
  EXPECT_EQ(lines_.CountInfo("The device at " + port +
                             " was replaced since the start; asking for a restart"),
            1u);
  EXPECT_EQ(lines_.CountInfo("Got interrupt, exiting"), 1u);
}

TEST_F(PluginTest, AFailedRestartRequestEndsTheRunWithAnError) {
  ScaleSim before(mettler()), after(mettler());
  before.SetReply(At("\x02 1.0\r"));
  platform::testing::TempDir dir;
  const std::string port = dir / "ttyUSB0";
  std::filesystem::create_symlink(before.Port(), port);
  const auto allowed = nodeAt(before.Port());
  Start(ScalesOn({port}),
        [&](const std::string& name, const platform::SerialConfig& config)
            -> kit::Result<std::unique_ptr<platform::SerialPort>> {
          if (nodeAt(name) != allowed) return kit::Error("Permission denied");
          return platform::OpenSerialPort(name, config);
        });
  std::filesystem::remove(port);
  std::filesystem::create_symlink(after.Port(), port);
  (void)Call("com.tarv.morvath.read", {0});
  // No router here to restart it: the run ends with the error, and the router's life cycle
  // would start the plugin again.
  ASSERT_EQ(runner_.wait_for(10s), std::future_status::ready);
  const kit::Status ended = runner_.get();
  ASSERT_FALSE(ended.ok());
  EXPECT_THAT(ended.error().text,
              ::testing::StartsWith("the device at " + port +
                                    " was replaced since the start, and the restart request "
                                    "failed: "));
}

TEST_F(PluginTest, StartFailuresEndTheRunWithTheirError) {
  EXPECT_EQ(StartFails({Value::array()}), "configuration is not in expected format");
}

TEST_F(PluginTest, StartFailsWithoutTheSettingsProcedure) {
  EXPECT_NE(StartFails({}, /*serve=*/false), "no error");
}

TEST_F(PluginTest, StartFailsWithoutSettingsArgument) {
  EXPECT_EQ(StartFails({}), "configuration is not in expected format");
}

TEST_F(PluginTest, APollRateBelowOneFailsTheStartNamingTheSetting) {
  wamp::Dict settings = ScalesOn({"/dev/ttyS0"});
  settings["scales[0].pollRate"] = "0";
  EXPECT_EQ(StartFails({Value(settings)}), "scales[0].pollRate must be 1 or more, not 0");
}

TEST_F(PluginTest, AnInterruptDuringAReadingEndsItAndTheRun) {
  ScaleSim sim(mettler());  // silent
  Start(ScalesOn({sim.Port()}));
  auto page = Page();
  auto call = page->CallAsync("com.tarv.morvath.read");
  ASSERT_TRUE(sim.WaitForCommands(1, 5s));
  interrupt_.Fire();
  ASSERT_EQ(runner_.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(runner_.get().ok());
  EXPECT_EQ(lines_.CountInfo("Got interrupt, exiting"), 1u);
  // The reading ends with the scale; its answer races the session's end.
  auto answer = call.Get();
  ASSERT_FALSE(answer.ok());
  EXPECT_THAT(answer.error().text, ::testing::AnyOf("Scale has been closed", "callee left"));
  EXPECT_FALSE(plugin_->Connected());
}

TEST_F(PluginTest, TheRouterGoingAwayEndsTheRun) {
  Start({});
  router_.Close();  // ends every session, the plugin's too
  ASSERT_EQ(runner_.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(runner_.get().ok());
  EXPECT_EQ(lines_.CountInfo("Router gone, exiting"), 1u);
}

}  // namespace
}  // namespace morvath
