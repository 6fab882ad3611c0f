// The launcher with real child processes (testdata/test_plugin.cpp): the process
// contract, line forwarding, stops, program resolution and the low-integrity sandbox.
#include "router/plugin/launcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>

#include "platform/testing.h"
#include "router/plugin/launcher_fixture.h"
#include "router/plugin/lines.h"
#include "router/plugin/test_log.h"

namespace plugin {
namespace {

using namespace std::chrono_literals;
using logging::Level;
using platform::testing::ScopedEnv;
using platform::testing::TempDir;
using platform::testing::WriteText;
using testing::CgroupsLeft;
using testing::LauncherTest;
using testing::Record;
using testing::RecordingLog;
using testing::SandboxTest;
using testing::Survivors;

namespace fs = std::filesystem;

TEST(LineSplitter, SplitsAtLineFeeds) {
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"carriage return before a line feed dropped", {"a\r\nb"}, {"a", "b"}},
      {"empty lines count", {"\n\r\n\n"}, {"", "", ""}},
      {"a line across chunks", {"ab", "c\r", "\nd"}, {"abc", "d"}},
      {"a lone carriage return stays", {"a\rb\n"}, {"a\rb"}},
      {"last line without line feed", {"x\ny"}, {"x", "y"}},
      {"nothing after the last line feed", {"x\n"}, {"x"}},
      {"nothing at all", {}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    LineSplitter s(10, [&](std::string_view line) { got.emplace_back(line); });
    for (const auto& chunk : c.chunks) ASSERT_TRUE(s.Feed(chunk)) << c.name;
    s.Finish();
    EXPECT_EQ(got, c.lines) << c.name;
  }
}

TEST(LineSplitter, LimitCountsEveryByteBeforeTheLineFeed) {
  struct Case {
    std::string name, data;
    bool ok;
  };
  const Case cases[] = {
      {"at the limit", std::string(10, 'x') + "\n", true},
      {"one more", std::string(11, 'x') + "\n", false},
      {"carriage return counts", std::string(10, 'x') + "\r\n", false},
      {"last line at the limit", std::string(10, 'x'), true},
      {"last line over it", std::string(11, 'x'), false},
  };
  for (const auto& c : cases) {
    int lines = 0;
    LineSplitter s(10, [&](std::string_view) { ++lines; });
    // Byte by byte and whole: the same verdict.
    bool ok = true;
    for (char ch : c.data) ok = ok && s.Feed(std::string_view(&ch, 1));
    s.Finish();
    EXPECT_EQ(ok, c.ok) << c.name;
    EXPECT_EQ(lines, c.ok ? 1 : 0) << c.name;
    LineSplitter whole(10, [](std::string_view) {});
    EXPECT_EQ(whole.Feed(c.data), c.ok) << c.name;
  }
  LineSplitter s(3, [](std::string_view) {});
  EXPECT_FALSE(s.Feed("abcd\nok\n"));
  EXPECT_FALSE(s.Feed("more\n"));  // nothing further once failed
  EXPECT_TRUE(s.Failed());
}

TEST(ShortDuration, PrintsLikeATimeOut) {
  EXPECT_EQ(ShortDuration(15s), "15s");
  EXPECT_EQ(ShortDuration(300ms), "300ms");
  EXPECT_EQ(ShortDuration(1500ms), "1.5s");
  EXPECT_EQ(ShortDuration(90s), "1m30s");
  EXPECT_EQ(ShortDuration(2h), "2h0m0s");
}

TEST(LaunchEnvironment, ReplacesAnEntryOfTheSameName) {
  ScopedEnv stale("TARV_PLUGIN_AUTH_ID", "stale");
  ScopedEnv other("BREVANE_LAUNCH_TEST", "kept");
  const auto env = LaunchEnvironment("fresh");
  EXPECT_EQ(std::count(env.begin(), env.end(), "TARV_PLUGIN_AUTH_ID=fresh"), 1);
  EXPECT_EQ(std::count(env.begin(), env.end(), "TARV_PLUGIN_AUTH_ID=stale"), 0);
  EXPECT_EQ(std::count(env.begin(), env.end(), "BREVANE_LAUNCH_TEST=kept"), 1);
}

TEST_F(LauncherTest, ProcessContract) {
  ScopedEnv stale("TARV_PLUGIN_AUTH_ID", "stale");
  // What the router's own threads have must not reach the plugin: a blocked SIGINT,
  // an ignored SIGPIPE, a descriptor without close-on-exec.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  struct sigaction ignore {
  }, oldPipe{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &oldPipe);
  const int leaked = ::open("/dev/null", O_RDONLY);

  auto values = report(config({"report", "two words", "", "\"quoted\" $HOME *"}));

  ::close(leaked);
  sigaction(SIGPIPE, &oldPipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);

  EXPECT_EQ(values["cwd"], pluginDir());
  EXPECT_EQ(values["key"], "KEY");
  EXPECT_EQ(values["keys"], "1");
  EXPECT_EQ(values["stdin"], "eof");
  EXPECT_EQ(values["sigint-blocked"], "0");
  EXPECT_EQ(values["sigpipe-default"], "1");
  EXPECT_EQ(values["group-leader"], "1");
  EXPECT_EQ(values["fds"], "0,1,2");
  EXPECT_EQ(values["nnp"], "0");

  // The arguments arrive as they were given. Every line is an info record with the
  // stream's source and the plugin's name.
  auto records = log_->Matching("arg=");
  std::vector<std::string> args;
  for (const auto& r : records) args.push_back(r.message);
  EXPECT_EQ(args, (std::vector<std::string>{"arg=report", "arg=two words",
                                            "arg=", "arg=\"quoted\" $HOME *"}));
  EXPECT_EQ(records[0].level, Level::kInfo);
  EXPECT_EQ(records[0].fields, (logging::Fields{{"source", "stdout"}, {"plugin", "demo"}}));
}

TEST_F(LauncherTest, CarriageReturnAndLineFeedGiveTwoRecords) {
  Launch l = start(config({"crlf"}));
  ASSERT_TRUE(l.exited->WaitFor(10s));
  EXPECT_EQ(messages(Level::kInfo, "stdout"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(log_->Records().size(), 2u) << log_->Dump();
}

// A service may be started without standard streams: the pipes then get their
// numbers, and the plugin must still get its own.
TEST_F(LauncherTest, ARouterWithoutStandardStreamsStillWiresThePlugins) {
  const int savedIn = ::dup(0), savedOut = ::dup(1);
  ::close(0);
  ::close(1);
  Launch l = start(config({"crlf"}));
  const bool ended = l.exited && l.exited->WaitFor(10s);
  ::dup2(savedIn, 0);
  ::dup2(savedOut, 1);
  ::close(savedIn);
  ::close(savedOut);
  ASSERT_TRUE(ended);
  EXPECT_EQ(messages(Level::kInfo, "stdout"), (std::vector<std::string>{"a", "b"}));
}

TEST_F(LauncherTest, LineLimit) {
  const std::string limitError = "Error while reading from Writer: ";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool forwarded;
  };
  const Case cases[] = {
      {"65,535 bytes", {"line", "65535"}, true},
      {"65,536 bytes", {"line", "65536"}, false},
      {"65,535 bytes and a carriage return", {"line", "65535", "cr"}, false},
  };
  for (const auto& c : cases) {
    log_->Clear();
    Launch l = start(config(c.args));
    ASSERT_TRUE(l.exited->WaitFor(10s)) << c.name;
    const auto out = messages(Level::kInfo, "stdout");
    const auto err = messages(Level::kError, "stdout");
    if (c.forwarded) {
      ASSERT_EQ(out.size(), 2u) << c.name;
      EXPECT_EQ(out[0], std::string(65535, 'x'));
      EXPECT_EQ(out[1], "after");
      EXPECT_TRUE(err.empty()) << c.name;
    } else {
      EXPECT_TRUE(out.empty()) << c.name;  // what follows on that stream is discarded
      ASSERT_EQ(err.size(), 1u) << c.name << log_->Dump();
      EXPECT_TRUE(err[0].starts_with(limitError)) << err[0];
    }
    // The plugin's later writes succeed (no SIGPIPE ends it), and the other stream
    // goes on.
    EXPECT_EQ(messages(Level::kError, "stderr"), std::vector<std::string>{"after"}) << c.name;
  }
}

TEST_F(LauncherTest, APluginThatEndsOnTheInterruptGetsNoTimeOutRecord) {
  Launch l = start(config({"wait"}));
  ASSERT_TRUE(log_->WaitFor("ready"));
  const auto begin = std::chrono::steady_clock::now();
  killPlugin(l.process, *l.exited, 10s, *pluginLog_);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  EXPECT_TRUE(l.exited->WaitFor(10s));
  EXPECT_TRUE(log_->Matching("Plugin shutdown").empty()) << log_->Dump();
}

TEST_F(LauncherTest, APluginThatIgnoresTheInterruptIsKilledAfterTheTimeOut) {
  Launch l = start(config({"ignore"}));
  ASSERT_TRUE(log_->WaitFor("ready"));
  const auto begin = std::chrono::steady_clock::now();
  killPlugin(l.process, *l.exited, 300ms, *pluginLog_);
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 300ms);
  ASSERT_TRUE(l.exited->WaitFor(10s));
  auto timedOut = log_->Matching("Plugin shutdown");
  ASSERT_EQ(timedOut.size(), 1u) << log_->Dump();
  EXPECT_EQ(timedOut[0].message, "Plugin shutdown has timed out after 300ms; killing process");
  EXPECT_EQ(timedOut[0].level, Level::kInfo);
  EXPECT_EQ(timedOut[0].fields.at("source"), "PluginActivation");
  EXPECT_TRUE(log_->Matching("Error shutting down").empty());
}

TEST_F(LauncherTest, StoppingAnEndedPluginReturnsWithItsExit) {
  Launch l = start(config({"crlf"}));
  ASSERT_TRUE(l.exited->WaitFor(10s));
  killPlugin(l.process, *l.exited, 10s, *pluginLog_);
  EXPECT_TRUE(log_->Matching("Plugin shutdown").empty());
  EXPECT_TRUE(log_->Matching("Error").empty()) << log_->Dump();
}

TEST_F(LauncherTest, TheExitIsToldWhileAProcessItLeftKeepsTheOutputOpen) {
  platform::DisableTreeGroupsForTesting(true);  // nothing would be left otherwise
  Launch l = start(config({"orphan"}));
  platform::DisableTreeGroupsForTesting(false);
  EXPECT_TRUE(l.exited->WaitFor(10s));
  auto orphan = log_->Matching("orphan ");
  ASSERT_EQ(orphan.size(), 1u) << log_->Dump();
  Survivors left;
  left.Add(std::stoi(orphan[0].message.substr(7)));
}

// A plugin that leaves its process group, for the router's group or a session of
// its own, is still stopped: the interrupt reaches the process itself, the kill too,
// and the stop returns.
TEST_F(LauncherTest, APluginThatLeavesItsGroupIsStillStopped) {
  struct Case {
    std::vector<std::string> args;
    bool ignoresInterrupt;
  };
  const Case cases[] = {
      {{"leave-group"}, false},
      {{"leave-group", "ignore"}, true},
      {{"own-session"}, false},
  };
  for (const auto& c : cases) {
    const std::string name = c.args[0] + (c.ignoresInterrupt ? " ignoring the interrupt" : "");
    log_->Clear();
    Launch l = start(config(c.args));
    Survivors plugin;
    plugin.Add(l.process->Pid());
    ASSERT_TRUE(log_->WaitFor("ready")) << name;
    auto stop = std::async(std::launch::async,
                           [&] { killPlugin(l.process, *l.exited, 300ms, *pluginLog_); });
    const bool returned = stop.wait_for(10s) == std::future_status::ready;
    if (!returned) plugin.KillAll();  // lets the stop return
    stop.wait();
    EXPECT_TRUE(returned) << name;
    EXPECT_TRUE(l.exited->Fired()) << name;
    EXPECT_EQ(log_->Matching("Plugin shutdown has timed out").size(), c.ignoresInterrupt ? 1u : 0u)
        << name << log_->Dump();
  }
}

// Nothing a plugin started outlives it, whether the plugin is stopped or ends by
// itself: helpers that ignore the interrupt, or that live in a process group or a
// session of their own, end before the plugin's end is told, and its cgroup goes.
TEST_F(LauncherTest, NothingAPluginStartedOutlivesIt) {
  for (const bool stopped : {true, false}) {
    const std::string name = stopped ? "stopped" : "ended by itself";
    log_->Clear();
    Launch l = start(config(stopped ? std::vector<std::string>{"helpers"}
                                    : std::vector<std::string>{"helpers", "exit"}));
    ASSERT_TRUE(log_->WaitFor("ready")) << name;
    Survivors helpers;
    helpers.Add(log_->Matching("helper "), 7);
    ASSERT_EQ(helpers.Count(), 3u) << log_->Dump();
    EXPECT_TRUE(l.process->TreeHeld());
    if (stopped) killPlugin(l.process, *l.exited, 10s, *pluginLog_);
    ASSERT_TRUE(l.exited->WaitFor(10s)) << name;
    EXPECT_EQ(helpers.Running(), std::vector<pid_t>{}) << name;
    EXPECT_EQ(CgroupsLeft(), std::vector<std::string>{}) << name;
    EXPECT_TRUE(log_->Matching("Plugin process has ended, but").empty()) << log_->Dump();
  }
}

// Where no cgroup can be made, the plugin's process group is killed once the plugin
// has ended; a helper that left it is beyond reach (the limit the README states),
// and one error record per router process says so.
TEST_F(LauncherTest, WithoutCgroupsThePluginsGroupIsKilledWhenItEnds) {
  platform::DisableTreeGroupsForTesting(true);
  Launch l = start(config({"helpers"}));
  platform::DisableTreeGroupsForTesting(false);
  ASSERT_TRUE(log_->WaitFor("ready"));
  EXPECT_FALSE(l.process->TreeHeld());
  Survivors helpers;
  helpers.Add(log_->Matching("helper "), 7);
  ASSERT_EQ(helpers.Count(), 3u) << log_->Dump();
  killPlugin(l.process, *l.exited, 10s, *pluginLog_);
  ASSERT_TRUE(l.exited->WaitFor(10s));
  // The group is killed, not awaited.
  const std::vector<pid_t> beyondReach = {helpers.Pid(1), helpers.Pid(2)};
  EXPECT_TRUE(platform::testing::Eventually([&] { return helpers.Running() == beyondReach; }))
      << "only the helpers in a group or session of their own survive";
  auto reported = log_->Matching("Plugin process trees cannot be held in cgroups");
  ASSERT_EQ(reported.size(), 1u) << log_->Dump();
  EXPECT_EQ(reported[0].level, Level::kError);
}

TEST_F(LauncherTest, TheInterruptReachesOnlyTheStoppedPluginsGroup) {
  Launch stopped = start(config({"wait"}));
  Launch other = start(config({"wait"}));
  ASSERT_TRUE(log_->WaitFor("ready", 2));
  killPlugin(stopped.process, *stopped.exited, 10s, *pluginLog_);
  ASSERT_TRUE(stopped.exited->WaitFor(10s));
  EXPECT_FALSE(other.exited->WaitFor(200ms));
  killPlugin(other.process, *other.exited, 10s, *pluginLog_);
  EXPECT_TRUE(other.exited->WaitFor(10s));
}

TEST_F(LauncherTest, FailedLaunchesLeaveARecordAndNoProcess) {
  auto missing = runPlugin(config({}, false, "nosuchprogram"), LaunchEnvironment("K"), pluginLog_);
  ASSERT_FALSE(missing.ok());
  auto records = log_->Matching("absPath: ");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "absPath: " + missing.error().text);
  EXPECT_EQ(records[0].level, Level::kError);

  Config gone = config({}, false, pluginDir() + "/x");
  gone.pluginDir = dir_ / "no-such-folder";
  auto failed = runPlugin(gone, LaunchEnvironment("K"), pluginLog_);
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().text.find("chdir"), std::string::npos) << failed.error().text;
  EXPECT_EQ(log_->Matching("error stating cmd chdir ").size(), 1u) << log_->Dump();

  // A program that cannot be run: the records never show the environment or its key.
  WriteText(pluginDir() + "/notexec", "#!/no/such/interpreter\n");
  fs::permissions(pluginDir() + "/notexec", fs::perms::owner_all);
  const std::string key = "SecretLaunchKey0123456";
  ASSERT_FALSE(runPlugin(config({}, false, "notexec"), LaunchEnvironment(key), pluginLog_).ok());
  EXPECT_EQ(log_->Matching("error stating cmd exec ").size(), 1u) << log_->Dump();
  EXPECT_EQ(log_->Dump().find(key), std::string::npos);
  EXPECT_EQ(log_->Dump().find("TARV_PLUGIN_AUTH_ID"), std::string::npos);
}

TEST_F(LauncherTest, AbsPath) {
  const std::string bin = dir_ / "bin";
  fs::create_directories(bin + "/sub");
  fs::create_directories(pluginDir() + "/folder");
  fs::create_directories(pluginDir() + "/sub");
  fs::copy_file(TEST_PLUGIN, bin + "/onpath");
  fs::copy_file(TEST_PLUGIN, bin + "/both");
  fs::copy_file(TEST_PLUGIN, pluginDir() + "/both");
  fs::copy_file(TEST_PLUGIN, pluginDir() + "/sub/y");
  WriteText(pluginDir() + "/plain", "not executable");
  fs::copy_file(TEST_PLUGIN, bin + "/plain");
  ScopedEnv path("PATH", "relative:" + bin + "/sub::" + bin);
  struct Case {
    std::string cmd, want;  // want empty: not found, with the error `error`
    std::string error = {};
  };
  const std::string inFolder = " not found in " + pluginDir();
  const Case cases[] = {
      {"x", pluginDir() + "/x"},
      {"both", pluginDir() + "/both"},  // the plugin folder first
      {"onpath", bin + "/onpath"},      // then PATH
      {"plain", bin + "/plain"},        // no execute right in the plugin folder
      {"sub/y", pluginDir() + "/sub/y"},
      {"./x", pluginDir() + "/x"},
      {bin + "/onpath", bin + "/onpath"},  // absolute
      // A folder is no program.
      {"folder", "", "\"folder\"" + inFolder + " or in PATH"},
      // A relative path is not looked for in PATH, and the error does not say so.
      {"sub/onpath", "", "\"sub/onpath\"" + inFolder},
      {"nosuch", "", "\"nosuch\"" + inFolder + " or in PATH"},
      {pluginDir() + "/plain", "", "\"" + pluginDir() + "/plain\" is no program"},
      {"", "", "no program given"},
  };
  for (const auto& c : cases) {
    auto got = absPath(c.cmd, pluginDir());
    if (c.want.empty()) {
      ASSERT_FALSE(got.ok()) << c.cmd << " gave " << *got;
      EXPECT_EQ(got.error().text, c.error);
    } else {
      ASSERT_TRUE(got.ok()) << c.cmd << ": " << got.error().text;
      EXPECT_EQ(*got, c.want) << c.cmd;
    }
  }
  // Without a plugin folder nothing relative is looked for in the router's own folder.
  const auto cwd = fs::current_path();
  fs::current_path(pluginDir());
  EXPECT_FALSE(absPath("x", "").ok());
  auto relative = absPath("sub/y", "");
  fs::current_path(cwd);
  ASSERT_FALSE(relative.ok());
  EXPECT_EQ(relative.error().text, "\"sub/y\" not found: a relative path needs a plugin folder");

  // A program from PATH runs in the plugin's folder.
  auto values = report(config({"report"}, false, "onpath"));
  EXPECT_EQ(values["cwd"], pluginDir());
}

TEST_F(SandboxTest, LowIntegrityRefusesWritesOutsideTheAllowedFolders) {
  if (!platform::PrepareLowIntegrity().ok()) GTEST_SKIP() << "no Landlock in this kernel";
  // A pseudo-terminal stands in for a serial port.
  int master = -1, slave = -1;
  char tty[256];
  ASSERT_EQ(::openpty(&master, &slave, tty, nullptr, nullptr), 0);
  auto low = writes(true, {tty});
  ::close(master);
  ::close(slave);
  EXPECT_EQ(low[pluginDir() + "/own"], "ok");
  EXPECT_EQ(low[dir_ / "tmp/t"], "denied");  // the router's temporary folder: shared
  EXPECT_EQ(low[dir_ / "outside/o"], "denied");
  EXPECT_EQ(low["/dev/null"], "ok");
  EXPECT_EQ(low[tty], "ok");
  EXPECT_FALSE(fs::exists(dir_ / "outside/o"));
  EXPECT_TRUE(log_->Matching("Low integrity").empty()) << log_->Dump();
  EXPECT_EQ(report(config({"report"}, true))["nnp"], "1");

  auto normal = writes(false);
  EXPECT_EQ(normal[dir_ / "outside/o"], "ok");
}

}  // namespace
}  // namespace plugin

namespace plugin {
namespace {

using testing::SandboxTest;

// The rest of the low-integrity box. A plugin holds no capability and cannot push
// keystrokes into a terminal (not even its own), change the mode, owner or times of
// what lies outside its folder (another plugin's manifest), signal the router, reach
// an abstract UNIX socket outside its box, or write the router's shared temporary
// folder; it writes a private one (TMPDIR), gone when it ends. It still reads what
// it could read before. At normal integrity the same attempts succeed.
TEST_F(SandboxTest, LowIntegrityRefusesTheEscapes) {
  if (!platform::PrepareLowIntegrity().ok()) GTEST_SKIP() << "no Landlock in this kernel";
  const std::string manifest = dir_ / "outside/plugin.json";
  WriteText(manifest, "{}");
  int master = -1, slave = -1;
  char tty[256];
  ASSERT_EQ(::openpty(&master, &slave, tty, nullptr, nullptr), 0);
  platform::Fd masterFd(master), slaveFd(slave);
  const std::string socketName = "brevane-launcher-test-" + std::to_string(::getpid());
  platform::Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, socketName.data(), socketName.size());
  const auto addrLen =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + socketName.size());
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), addrLen), 0);
  ASSERT_EQ(::listen(listener.get(), 8), 0);

  const std::string shared = dir_ / "tmp/shared";
  const std::vector<std::string> escapes = {
      "tiocsti:" + std::string(tty), "chmod:" + manifest, "touch:" + manifest, "signal-parent",
      "abstract:" + socketName,      "write:" + shared,   "chown:" + manifest,
  };
  std::vector<std::string> actions = escapes;
  actions.insert(actions.end(), {"tioclinux:" + std::string(tty), "caps", "read:" + manifest,
                                 "write:" + pluginDir() + "/own", "tmpdir"});
  auto low = tries(true, actions);
  for (const auto& escape : escapes) EXPECT_EQ(low[escape], "refused") << escape;
  EXPECT_EQ(low["tioclinux:" + std::string(tty)], "refused");
  EXPECT_EQ(low["caps"], "ok") << "a capability is left";
  EXPECT_EQ(low["read:" + manifest], "ok");
  EXPECT_EQ(low["write:" + pluginDir() + "/own"], "ok");
  EXPECT_EQ(low["tmpdir"], "ok");
  EXPECT_TRUE(log_->Matching("Low integrity").empty()) << log_->Dump();
  // The private temporary folder went with the plugin.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir_ / "tmp")) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{}) << "left in the router's temporary folder";

  auto normal = tries(false, escapes);
  for (const auto& escape : escapes) EXPECT_EQ(normal[escape], "ok") << escape;
}

}  // namespace
}  // namespace plugin
