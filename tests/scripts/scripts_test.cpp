// The development scripts as a new user runs them, with everything they change on the system in
// a temporary folder: run.sh (what it builds, runs, says and takes back), settings.sh against
// the router that run.sh runs, and test.sh beside a router of the user's own.
//
// The system's CA folder is a folder here under the real update-ca-certificates, whose
// /etc/ssl/certs is a folder here too; the user's NSS database lies below a HOME here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "platform/cups_testing.h"
#include "platform/testing.h"
#include "plugins/morvath/scale_sim.h"
#include "tests/support/router_process.h"
#include "wamp/websocket.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::testing::CommandOutput;
using platform::testing::Eventually;
using platform::testing::Exists;
using platform::testing::ReadText;
using platform::testing::TempDir;
using platform::testing::WriteText;
using testing::HasSubstr;
using testing::Not;
using testsupport::PortOpen;
using testsupport::Process;

constexpr char kNickname[] = "Tarv Brevane Root CA";  // the notifier's, in the NSS database

void makeExecutable(const std::string& path, const std::string& text) {
  WriteText(path, text);
  ::chmod(path.c_str(), 0755);
}

// The Base64 body of the first certificate of a PEM text, without line breaks.
std::string pemBody(const std::string& pem) {
  const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
  const auto b = pem.find(begin), e = pem.find(end);
  if (b == std::string::npos || e == std::string::npos) return {};
  std::string body;
  for (char c : pem.substr(b + begin.size(), e - b - begin.size()))
    if (!std::isspace(static_cast<unsigned char>(c))) body += c;
  return body;
}

// One development run as a new user makes it: .run/ (run/), the system's CA folder (ca/) with
// /etc/ssl/certs (etc/) behind the real update-ca-certificates, and HOME (home/).
class DevRun {
 public:
  DevRun() {
    for (const char* d : {"ca", "etc", "home", "share", "hooks"}) fs::create_directories(dir_ / d);
    // One certificate of the distribution, so that the tool is not in fresh mode by itself.
    for (const auto& e : fs::directory_iterator("/usr/share/ca-certificates/mozilla")) {
      fs::copy_file(e.path(), dir_ / "share/distribution.crt");
      break;
    }
    WriteText(dir_ / "certs.conf", "distribution.crt\n");
    makeExecutable(Update(), "#!/bin/sh\necho \"$*\" >> '" + (dir_ / "update.log") +
                                 "'\nexec /usr/sbin/update-ca-certificates --certsconf '" +
                                 (dir_ / "certs.conf") + "' --certsdir '" + (dir_ / "share") +
                                 "' --localcertsdir '" + (dir_ / "ca") + "' --etccertsdir '" +
                                 (dir_ / "etc") + "' --hooksdir '" + (dir_ / "hooks") +
                                 "' \"$@\"\n");
  }

  std::string operator/(std::string_view name) const { return dir_ / name; }
  std::string Update() const { return dir_ / "update"; }
  std::string Root() const { return dir_ / "run/data/Tarv/Brevane/root.pem"; }
  std::string Nssdb() const { return dir_ / "home/.pki/nssdb"; }

  std::map<std::string, std::string> Env() const {
    auto env = std::map<std::string, std::string>{
        {"BREVANE_RUN_DIR", dir_ / "run"},
        {"BREVANE_RUN_BIN", BIN_DIR},
        {"BREVANE_RUN_CA_FOLDER", dir_ / "ca"},
        {"BREVANE_RUN_CA_UPDATE", Update()},
        {"BREVANE_RUN_SETUP", "0"},
        {"BREVANE_BUILD_DIR", ""},
        {"BREVANE_SETTINGS", ""},
        {"PROGRAMDATA", ""},
        {"LocalAppData", ""},
        {"HOME", dir_ / "home"},
        // The label plugin never reaches the machine's own scheduler.
        {"CUPS_SERVER", dir_ / "no-cups"}};
    for (const auto& [k, v] : extra_) env[k] = v;
    return env;
  }
  void SetEnv(const std::string& name, const std::string& value) { extra_[name] = value; }

  // scripts/NAME with `args`, its output in a folder of its own.
  std::unique_ptr<Process> Script(const std::string& name, std::vector<std::string> args = {}) {
    const std::string out = dir_ / ("out" + std::to_string(++runs_));
    fs::create_directories(out);
    args.insert(args.begin(), {"/bin/bash", std::string(SOURCE_DIR) + "/scripts/" + name});
    return std::make_unique<Process>(std::move(args), Env(), out);
  }

  // run.sh, once the router it runs listens and it has said so.
  std::unique_ptr<Process> StartRouter() {
    auto run = Script("run.sh");
    EXPECT_TRUE(Eventually(
        [&] {
          return run->Err().find("run.sh: the router listens") != std::string::npos ||
                 !run->Running();
        },
        60s));
    EXPECT_TRUE(run->Running() && PortOpen(31237)) << run->Err();
    return run;
  }

  // What the user's NSS database holds under the notifier's nickname (a PEM body), or "".
  std::string TrustedByBrowsers() const {
    if (!Exists(Nssdb())) return {};
    return pemBody(CommandOutput("certutil -d 'sql:" + Nssdb() + "' -L -n '" + kNickname +
                                 "' -a 2>/dev/null"));
  }

  // Symbolic links in etc/ whose target is gone.
  std::vector<std::string> DanglingLinks() const {
    std::vector<std::string> dangling;
    for (const auto& e : fs::directory_iterator(dir_ / "etc"))
      if (e.is_symlink() && !fs::exists(e.path())) dangling.push_back(e.path().filename());
    return dangling;
  }

 private:
  TempDir dir_;
  std::map<std::string, std::string> extra_;
  int runs_ = 0;
};

TEST(RunScript, RefusesWhatItDoesNotHandle) {
  // The router's commands would install a system service, or act on one, from the build.
  const std::vector<std::vector<std::string>> refused = {
      {"install"}, {"start"}, {"version"}, {"bogus"}, {"uninstall", "now"}, {"notifier", "a", "b"},
  };
  DevRun run;
  for (const auto& args : refused) {
    SCOPED_TRACE(args[0]);
    auto p = run.Script("run.sh", args);
    EXPECT_EQ(p->Wait(30s), 2) << p->Out() << p->Err();
    EXPECT_THAT(p->Err(), HasSubstr("run.sh: unknown command '"));
    EXPECT_THAT(p->Err(), HasSubstr("scripts/run.sh notifier"));  // its own commands
    EXPECT_EQ(p->Out(), "");
    EXPECT_FALSE(Exists(run / "run"));
  }
  auto help = run.Script("run.sh", {"--help"});
  EXPECT_EQ(help->Wait(30s), 0);
  EXPECT_THAT(help->Out(), HasSubstr("scripts/run.sh uninstall"));
}

// The first run builds the programs it runs and nothing else (the make program here only shows
// what it would build), then says where everything is and what comes next.
TEST(RunScript, BuildsOnlyTheProgramsAndSaysWhereEverythingIs) {
  DevRun run;
  const std::string build = run / "build";
  std::string ninja = CommandOutput("command -v ninja");
  ninja = ninja.substr(0, ninja.find('\n'));
  // Configuring builds its probes for real; the build folder's own builds are dry runs.
  makeExecutable(run / "ninja",
                 "#!/bin/sh\n"
                 "[ \"$(pwd)\" = '" +
                     build + "' ] || exec " + ninja + " \"$@\"\n" +
                     "case \" $* \" in *' -t '*) exec " + ninja + " \"$@\";; esac\n" +
                     "echo \"$*\" >> '" + (run / "ninja.log") + "'\nexec " + ninja +
                     " -n \"$@\"\n");
  const std::string configure = CommandOutput("cmake -S '" + std::string(SOURCE_DIR) + "' -B '" +
                                              build + "' -G Ninja -DCMAKE_MAKE_PROGRAM='" +
                                              (run / "ninja") + "' >/dev/null && echo configured");
  ASSERT_THAT(configure, HasSubstr("configured"));
  run.SetEnv("BREVANE_RUN_SETUP", "1");
  run.SetEnv("BREVANE_BUILD_DIR", build);

  auto router = run.StartRouter();
  const std::string out = router->Out() + router->Err();
  EXPECT_THAT(ReadText(run / "ninja.log"), HasSubstr(" programs"));
  std::set<std::string> linked;
  static const std::regex link(R"(Linking CXX executable (\S+))");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), link); it != std::sregex_iterator();
       ++it)
    linked.insert((*it)[1]);
  // The programs, and the build's own tool that draws the tray's icons.
  EXPECT_EQ(linked,
            (std::set<std::string>{"bin/brevane", "bin/brevane-notifier", "bin/brevane-settings",
                                   "bin/plugins/tandrel/tandrel", "bin/plugins/morvath/morvath",
                                   "status/brevane_make_icons"}))
      << out;

  const std::string said = router->Err().substr(router->Err().find("run.sh: the router listens"));
  for (const std::string& want : std::vector<std::string>{
           "wss://localhost:31237",
           run / "run/data/Tarv/Brevane",
           run / "run/logs/Tarv/Brevane",
           run / "run/settings.json",
           std::string("hosts under \".tarv.example\" only"),
           std::string("127.0.0.1 shop.tarv.example"),
           std::string("scripts/run.sh notifier"),
           std::string("scripts/settings.sh list | get KEY | set KEY VALUE | delete KEY"),
       })
    EXPECT_THAT(said, HasSubstr(want));
  router->Signal(SIGINT);
  EXPECT_EQ(router->Wait(30s), 0) << router->Err();
}

// One development root at a time in the system's CA folder and in the user's NSS database (which
// `run.sh notifier` fills); a fresh .run/ replaces it; "uninstall" waits until the router is
// stopped and then leaves nothing behind: no root, no link in /etc/ssl/certs, no .run/.
TEST(RunScript, TrustsOneRootAtATimeAndUninstallLeavesNothing) {
  DevRun run;
  auto notifier = [&] {
    auto p = run.Script("run.sh", {"notifier"});
    // The tray trusts the root at its start; it may then run on, or stop for want of its icons.
    EXPECT_TRUE(
        Eventually([&] { return run.TrustedByBrowsers() == pemBody(ReadText(run.Root())); }, 30s))
        << p->Err();
    if (p->Running()) p->Signal(SIGKILL);
    p->Wait();
  };
  auto caFolder = [&] { return platform::testing::List(run / "ca"); };

  auto router = run.StartRouter();
  const auto first = caFolder();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(first[0].starts_with("brevane-run-")) << first[0];
  EXPECT_EQ(ReadText(run / ("ca/" + first[0])), ReadText(run.Root()));
  EXPECT_TRUE(Exists(run / ("etc/" + first[0].substr(0, first[0].size() - 4) + ".pem")));
  notifier();
  router->Signal(SIGINT);
  EXPECT_EQ(router->Wait(30s), 0) << router->Err();

  router = run.StartRouter();  // the same root: nothing changes
  EXPECT_EQ(caFolder(), first);
  router->Signal(SIGINT);
  EXPECT_EQ(router->Wait(30s), 0);

  fs::remove_all(run / "run");  // a fresh .run/: its root replaces the old one everywhere
  router = run.StartRouter();
  const auto fresh = caFolder();
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_NE(fresh, first);
  EXPECT_EQ(run.TrustedByBrowsers(), "");
  EXPECT_THAT(run.DanglingLinks(), testing::IsEmpty());
  notifier();

  // Not under a running router.
  auto refused = run.Script("run.sh", {"uninstall"});
  EXPECT_EQ(refused->Wait(30s), 1);
  EXPECT_THAT(refused->Err(), HasSubstr("is running (pid " + std::to_string(router->Pid()) + ")"));
  EXPECT_TRUE(Exists(run.Root()));
  EXPECT_EQ(caFolder(), fresh);
  router->Signal(SIGINT);
  EXPECT_EQ(router->Wait(30s), 0);

  auto uninstall = run.Script("run.sh", {"uninstall"});
  ASSERT_EQ(uninstall->Wait(60s), 0) << uninstall->Err();
  EXPECT_THAT(caFolder(), testing::IsEmpty());
  EXPECT_THAT(run.DanglingLinks(), testing::IsEmpty());
  for (const auto& name : platform::testing::List(run / "etc"))
    EXPECT_THAT(name, Not(HasSubstr("brevane"))) << name;
  EXPECT_EQ(run.TrustedByBrowsers(), "");
  EXPECT_FALSE(Exists(run / "run"));
  EXPECT_THAT(ReadText(run / "update.log"), HasSubstr("--fresh"));
}

// A page's session over the endpoint, as anonymous pages join.
std::shared_ptr<wamp::Client> page(const DevRun& run) {
  wamp::DialOptions o;
  o.url = "wss://localhost:31237";
  o.rootCertFile = run.Root();
  o.client.realm = "tarv";
  o.client.log = &wamp::NullLogger();
  auto client = wamp::Dial(std::move(o));
  EXPECT_TRUE(client.ok()) << client.error().text;
  return client.ok() ? *client : nullptr;
}

// settings.sh reaches the router that run.sh runs: a whitelist and a scale set with it take
// effect, and each command answers as a user expects.
TEST(SettingsScript, AWhitelistAndAScaleSetWithItTakeEffect) {
  DevRun run;
  morvath::testing::ScaleSim scale(scales::KnownScales().at("Mettler-Toledo"));
  scale.SetReply(morvath::testing::At("\x02 12.5\r"));
  platform::testing::TcpSink printer;
  auto settings = [&](std::vector<std::string> args) {
    auto p = run.Script("settings.sh", std::move(args));
    p->Wait(60s);
    return p;
  };
  auto early = settings({"list"});
  EXPECT_EQ(early->Wait(), 1);
  EXPECT_THAT(early->Err(), HasSubstr("no router has run with " + run / "run/data/Tarv/Brevane"));
  auto router = run.StartRouter();
  auto session = page(run);
  ASSERT_TRUE(session);
  const wamp::Value network =
      wamp::Value::object({{"address", "127.0.0.1"}, {"port", printer.Port()}});
  auto print = [&] {
    return session->Call("com.tarv.tandrel.print_label", {wamp::Value::object({{"code", "^XA^XZ"}}),
                                                          network, wamp::Value::object()});
  };
  ASSERT_TRUE(Eventually(
      [&] {
        auto r = print();
        return !r.ok() && r.error().text.find("not whitelisted") != std::string::npos;
      },
      30s));

  const std::string whitelist = "9100-9102, " + std::to_string(printer.Port());
  auto set = settings({"set", "plugins.tandrel.portWhitelist", whitelist});
  EXPECT_EQ(set->Wait(), 0) << set->Err();
  EXPECT_EQ(set->Err(), "");
  auto printed = print();
  EXPECT_TRUE(printed.ok()) << printed.error().text;
  EXPECT_EQ(printer.WaitFor(1, 30s), std::vector<std::string>{"^XA^XZ"});
  auto get = settings({"get", "plugins.tandrel.portWhitelist"});
  EXPECT_EQ(get->Wait(), 0);
  EXPECT_EQ(get->Out(), whitelist + "\n");

  // The scale plugin reads its settings at start and restarts when they change.
  EXPECT_EQ(settings({"set", "plugins.morvath.scales[0].profile", "Mettler-Toledo"})->Wait(), 0);
  EXPECT_EQ(settings({"set", "plugins.morvath.scales[0].port", scale.Port()})->Wait(), 0);
  ASSERT_TRUE(Eventually(
      [&] {
        auto r = session->Call("com.tarv.morvath.read", {0});
        return r.ok() && r->args.at(0)["GrossWeight"] == 12.5;
      },
      30s));
  auto list = settings({"list", "plugins."});
  EXPECT_EQ(list->Wait(), 0);
  EXPECT_EQ(list->Out(), "plugins.morvath.scales[0].port=" + scale.Port() +
                             "\nplugins.morvath.scales[0].profile=Mettler-Toledo\n"
                             "plugins.tandrel.portWhitelist=" +
                             whitelist + "\n");

  // A plugin's enabled key stops it.
  EXPECT_EQ(settings({"set", "pluginmeta.morvath.enabled", "0"})->Wait(), 0);
  EXPECT_TRUE(Eventually(
      [&] {
        auto r = session->Call("com.tarv.morvath.is_configured", {0});
        return !r.ok() && r.error().uri == "wamp.error.no_such_procedure";
      },
      30s));

  // Deleted, the whitelist's default applies again.
  EXPECT_EQ(settings({"delete", "plugins.tandrel.portWhitelist"})->Wait(), 0);
  EXPECT_FALSE(print().ok());
  auto unset = settings({"get", "plugins.tandrel.portWhitelist"});
  EXPECT_EQ(unset->Wait(), 1);
  EXPECT_EQ(unset->Out(), "");
  EXPECT_THAT(unset->Err(), HasSubstr("plugins.tandrel.portWhitelist is not set"));

  // A misspelt key of a built-in plugin is written, with a warning.
  auto misspelt = settings({"set", "plugins.tandrel.portwhitelist", "9100"});
  EXPECT_EQ(misspelt->Wait(), 0);
  EXPECT_THAT(misspelt->Err(), HasSubstr("warning: no built-in plugin reads the key"));
  auto usage = settings({"set", "plugins.tandrel.portWhitelist"});
  EXPECT_EQ(usage->Wait(), 2);
  EXPECT_THAT(usage->Err(), HasSubstr("usage: brevane-settings get KEY"));

  session->Close();
  router->Signal(SIGINT);
  EXPECT_EQ(router->Wait(30s), 0);
  auto stopped = settings({"list"});
  EXPECT_EQ(stopped->Wait(), 1);
  EXPECT_THAT(stopped->Err(), HasSubstr("cannot reach the router at wss://localhost:31237"));
}

// test.sh runs the tests that need the fixed ports beside a router of the user's own, in a
// network namespace of their own; where it may not make one, it says first what holds a port.
TEST(TestScript, RunsBesideARouterOfTheUsersOwn) {
  auto own = platform::testing::HoldPort(31237);  // the user's router
  ASSERT_TRUE(own.valid());
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  WriteText(dir / "binds.js",
            "const s = require('net').createServer();\n"
            "s.on('error', (e) => { console.log(e.message); process.exit(1); });\n"
            "s.listen(31237, '127.0.0.1', () => s.close());\n");
  int runs = 0;
  // test.sh over a build folder of its own whose one test binds the endpoint's port.
  auto script = [&](std::map<std::string, std::string> env, std::vector<std::string> prefix) {
    const std::string build = dir / ("build" + std::to_string(++runs));
    fs::create_directories(build);
    ::chmod(build.c_str(), 0777);  // ctest writes its logs here, also as another user
    WriteText(build + "/CTestTestfile.cmake",
              "add_test(binds_31237 \"" NODE_BIN "\" \"" + (dir / "binds.js") + "\")\n");
    env["BREVANE_TEST_SETUP"] = "0";
    env["BREVANE_BUILD_DIR"] = build;
    prefix.insert(prefix.end(), {"/bin/bash", std::string(SOURCE_DIR) + "/scripts/test.sh"});
    auto p = std::make_unique<Process>(prefix, env, build, build);
    p->Wait(120s);
    return p;
  };

  auto inNamespace = script({}, {});
  EXPECT_EQ(inNamespace->Wait(), 0) << inNamespace->Out() << inNamespace->Err();
  EXPECT_THAT(inNamespace->Out(), HasSubstr("100% tests passed"));

  auto without = script({{"BREVANE_TEST_NETNS", "0"}}, {});
  EXPECT_EQ(without->Wait(), 1) << without->Out() << without->Err();
  EXPECT_THAT(without->Err(), HasSubstr("port 31237 is in use by scripts_test (pid " +
                                        std::to_string(::getpid()) + ")"));
  EXPECT_THAT(without->Out(), Not(HasSubstr("binds_31237")));  // no test ran

  // Another user, where the system lets users make namespaces.
  const std::string asNobody = "setpriv --reuid=65534 --regid=65534 --clear-groups";
  if (CommandOutput(asNobody + " unshare --map-root-user --net true && echo yes") != "yes\n")
    GTEST_SKIP() << "no unprivileged user namespaces here";
  if (CommandOutput(asNobody + " test -r " SOURCE_DIR "/scripts/test.sh && echo yes") != "yes\n")
    GTEST_SKIP() << "the source folder is not readable by other users";
  auto user = script({}, {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  EXPECT_EQ(user->Wait(), 0) << user->Out() << user->Err();
  EXPECT_THAT(user->Out(), HasSubstr("100% tests passed"));
}

}  // namespace
