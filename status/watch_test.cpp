// The connection watch against an in-process router: states shown in the tray as the router
// accepts, ends and refuses sessions.
#include "status/watch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/testing.h"
#include "wamp/testing.h"

namespace notifier {
namespace {

using namespace std::chrono_literals;

// Records what a tray would show, as a list of "icon NAME" and "tooltip TEXT" lines.
class RecordingTray final : public platform::Tray {
 public:
  void Run(Callback) override {}
  void AddMenuItem(std::string, std::string, Callback, bool) override {}
  void SetIcon(std::string_view name, std::string bytes) override {
    add("icon " + std::string(name) + " " + bytes);
  }
  void SetTooltip(std::string text) override { add("tooltip " + text); }
  void Quit() override {}

  // Waits until `n` lines were shown, then returns them all.
  std::vector<std::string> WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return lines_.size() >= n; });
    return lines_;
  }
  // Waits until more than `from` lines were shown and the last is `line`.
  std::vector<std::string> WaitForLast(std::size_t from, const std::string& line) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return lines_.size() > from && lines_.back() == line; });
    return lines_;
  }

 private:
  void add(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

TEST(WatchConnection, ShowsEachStateAndRetries) {
  wamp::Router router(wamp::NullLogger());
  wamp::RealmConfig realm;
  realm.name = "tarv";
  ASSERT_TRUE(router.AddRealm(std::move(realm)).ok());

  std::mutex mu;
  bool up = false;
  std::shared_ptr<wamp::Client> current;
  std::vector<std::chrono::steady_clock::time_point> attempts;
  const Connector connect = [&]() -> kit::Result<std::shared_ptr<wamp::Client>> {
    std::lock_guard lock(mu);
    attempts.push_back(std::chrono::steady_clock::now());
    if (!up) return kit::Error("connect: Connection refused");
    auto client = wamp::testing::JoinAs(router, "tarv", "", "anonymous");
    if (client) current = *client;
    return client;
  };
  const auto setUp = [&](bool value) {
    std::lock_guard lock(mu);
    up = value;
  };

  RecordingTray tray;
  const TrayIcons icons{"C", "D"};
  std::jthread watch(
      [&](std::stop_token stop) { WatchConnection(stop, tray, icons, connect, 50ms); });
  // Router not there: the disconnected state, then attempts every retry interval.
  EXPECT_EQ(tray.WaitFor(2), (std::vector<std::string>{"tooltip Lost connection to brevane.",
                                                       "icon systray-disconnected D"}));
  std::this_thread::sleep_for(200ms);
  {
    std::lock_guard lock(mu);
    ASSERT_GE(attempts.size(), 3u);
    for (std::size_t i = 1; i < attempts.size(); ++i)
      EXPECT_GE(attempts[i] - attempts[i - 1], 45ms);
  }
  setUp(true);
  auto lines = tray.WaitForLast(0, "icon systray-connected C");
  ASSERT_GE(lines.size(), 4u);
  const std::size_t connectedAt = lines.size() - 2;
  EXPECT_EQ(lines[connectedAt], "tooltip ");
  EXPECT_EQ(lines[connectedAt + 1], "icon systray-connected C");
  // The router ends the session: disconnected again, then back once it accepts.
  std::shared_ptr<wamp::Client> session;
  {
    std::lock_guard lock(mu);
    session = current;
  }
  const std::size_t before = tray.WaitFor(0).size();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(tray.WaitFor(0).size(), before);  // connected stays connected: no repeated attempts
  session->Close();
  lines = tray.WaitForLast(before, "icon systray-connected C");
  ASSERT_EQ(lines.size(), before + 4);
  EXPECT_EQ(lines[before], "tooltip Lost connection to brevane.");
  EXPECT_EQ(lines[before + 1], "icon systray-disconnected D");
  EXPECT_EQ(lines[before + 2], "tooltip ");
  EXPECT_EQ(lines[before + 3], "icon systray-connected C");
  watch.request_stop();
  watch.join();
  router.Close();
}

TEST(ReadIcons, BothFilesOrTheReadError) {
  platform::testing::TempDir dist;
  platform::testing::WriteText(dist / "systray-connected.ico", "c");
  EXPECT_THAT(ReadIcons(dist.path()).error().text,
              ::testing::HasSubstr("systray-disconnected.ico"));
  platform::testing::WriteText(dist / "systray-disconnected.ico", "d");
  auto icons = ReadIcons(dist.path());
  ASSERT_TRUE(icons);
  EXPECT_EQ(icons->connected, "c");
  EXPECT_EQ(icons->disconnected, "d");
}

}  // namespace
}  // namespace notifier
