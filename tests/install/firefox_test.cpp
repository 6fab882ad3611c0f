// A real Firefox (Debian's firefox-esr, headless) with the same profile before and after: after
// "brevane install" a page of the web application's domain joins the router on
// wss://localhost:31237; after "brevane uninstall" it no longer can, because the profile trusted
// the machine's CA folder through p11-kit and never held the root itself. The policy goes to
// /etc/firefox/policies/policies.json, which hides the program folder's own, merged with what
// is there; uninstall leaves that file exactly as it found it, or removes it when install made
// it. The whole machine's trust (CA folder, its bundle, /etc/firefox, Firefox's folder) is
// overlaid, so that install and uninstall run as they do on a real machine.
#include <gmock/gmock.h>

#include "tests/install/machine.h"

namespace installtest {
namespace {

using namespace std::chrono_literals;
using platform::testing::Exists;
using platform::testing::ReadText;

constexpr char kPolicyFile[] = "/etc/firefox/policies/policies.json";

class FirefoxTrust : public Machine {
 protected:
  void SetUp() override {
    // Debian's Firefox folder links its distribution/ to /usr/share/firefox-esr.
    for (const char* dir : {"/etc", "/usr/local/share/ca-certificates", "/usr/lib/firefox-esr",
                            "/usr/share/firefox-esr", "/var/lib", "/var/log"}) {
      overlay(dir);
    }
    // Only the service manager is the test's own.
    std::filesystem::create_directories(dir_ / "units");
    platform::testing::WriteText(
        dir_ / "settings.json",
        nlohmann::json{
            {"service", {{"unitFolder", dir_ / "units"}, {"systemctl", systemctl_.path()}}}}
            .dump());
    env_ = SessionEnv(dir_ / "root-home");
    env_["BREVANE_SETTINGS"] = dir_ / "settings.json";
    std::filesystem::create_directories(dir_ / "work");
  }

  void brevane(const std::string& command) {
    ASSERT_EQ(run({BREVANE_BIN, command}, env_), 0) << command << ": " << last().Err();
  }

  // Whether Firefox, with the test's one profile, can join the router (which runs meanwhile).
  std::string firefoxJudges() {
    testsupport::Process router({BREVANE_BIN}, env_, dir_ / "work", dir_ / "work");
    EXPECT_TRUE(platform::testing::Eventually([] { return testsupport::PortOpen(31237); }))
        << router.Err();
    std::filesystem::create_directories(dir_ / "judge");
    testsupport::Process judge({"/usr/bin/node", NODE_DIR "/firefox_judge.js"},
                               {{"PROFILE", dir_ / "profile"},
                                {"APP_HOST", "app.tarv.example"},
                                {"HOME", dir_ / "user-home"}},
                               dir_ / "judge");
    judge.Wait(120s);
    router.Signal(SIGINT);
    router.Wait(30s);
    return judge.Out();
  }

  platform::testing::FakeCommand systemctl_{dir_.path(), "systemctl"};
  std::map<std::string, std::string> env_;
};

TEST_F(FirefoxTrust, TheSameProfileTrustsAfterInstallAndNotAfterUninstall) {
  brevane("install");
  EXPECT_EQ(firefoxJudges(), "TRUSTED\n");
  const std::string data = "/var/lib/Tarv/Brevane";
  for (const char* f : {"root.pem", "client.pem", "client-key.pem"}) {
    std::filesystem::copy_file(data + "/" + f, dir_ / f);
  }
  brevane("uninstall");
  EXPECT_FALSE(Exists(kPolicyFile));  // install made it; nothing else was in it
  EXPECT_FALSE(Exists("/etc/firefox"));
  EXPECT_FALSE(Exists("/usr/lib/firefox-esr/distribution/policies.json"));
  // The same certificates again (a start does not make new ones while root.pem is there).
  for (const char* f : {"root.pem", "client.pem", "client-key.pem"}) {
    std::filesystem::copy_file(dir_ / f, data + "/" + f);
  }
  EXPECT_EQ(firefoxJudges(), "REFUSED\n");
}

// A policy file already in /etc/firefox/policies is the one Firefox reads: install merges into
// it (and Firefox trusts), uninstall gives it back as it was.
TEST_F(FirefoxTrust, AnExistingSystemPolicyFileIsMergedAndRestored) {
  const std::string before = R"({"policies": {"DisableTelemetry": true}})";
  std::filesystem::create_directories("/etc/firefox/policies");
  platform::testing::WriteText(kPolicyFile, before);
  brevane("install");
  const auto merged = nlohmann::json::parse(ReadText(kPolicyFile));
  EXPECT_EQ(merged["policies"]["DisableTelemetry"], true);
  EXPECT_EQ(firefoxJudges(), "TRUSTED\n");
  brevane("uninstall");
  EXPECT_EQ(nlohmann::json::parse(ReadText(kPolicyFile)), nlohmann::json::parse(before));
}

}  // namespace
}  // namespace installtest
