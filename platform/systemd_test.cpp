/*
 * Exercises SystemdServiceManager against a unit folder in a temporary directory and a fake
 * systemctl that records each call's arguments and fails on request. The tests check the exact
 * unit text and mode, and systemd's own reading of it when systemd-analyze exists. They also cover
 * refusal and rollback paths that leave no file behind, the order of control calls, and the
 * three-part test for running as the unit.
 */
#include "platform/systemd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/command.h"
#include "platform/testing.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using namespace platform::testing;
using Calls = std::vector<std::string>;

ServiceDefinition definition(std::string executable) {
  // The second entry's "%" must come out doubled in the unit, as the expected text below shows.
  return {.name = "com.tarv.brevane",
          .displayName = "Tarv Brevane",
          .description = "Manages interactions between Tarv and locally installed components.",
          .executable = std::move(executable),
          .environment = {{"PROGRAMDATA", "/var/lib"}, {"LocalAppData", "/var/log 100%"}}};
}

// A unit folder and a fake systemctl in a temporary folder.
struct Fixture {
  TempDir dir;
  // Relies on member order: dir is declared first, so it exists when units and systemctl are built
  // from it.
  std::string units = dir / "units";
  FakeCommand systemctl{dir.path(), "systemctl"};
  Fixture() { std::filesystem::create_directory(units); }
  // Each call builds a fresh manager, which reads the environment in its constructor.
  SystemdServiceManager manager(std::string executable = "/opt/brevane/bin/brevane") {
    return SystemdServiceManager(definition(std::move(executable)),
                                 {.unitFolder = units, .systemctl = systemctl.path()});
  }
  std::string unitFile() const { return units + "/com.tarv.brevane.service"; }
};

TEST(SystemdServiceManager, InstallWritesTheUnitThenReloadsAndEnables) {
  Fixture f;
  ASSERT_TRUE(f.manager().Install().ok());
  EXPECT_EQ(ReadText(f.unitFile()),
            "# Manages interactions between Tarv and locally installed components.\n"
            "[Unit]\n"
            "Description=Tarv Brevane\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "ExecStart=\"/opt/brevane/bin/brevane\"\n"
            "Environment=\"SERVICE_UNIT=com.tarv.brevane.service\"\n"
            "Environment=\"PROGRAMDATA=/var/lib\"\n"
            "Environment=\"LocalAppData=/var/log 100%%\"\n"
            "KillMode=mixed\n"
            "Delegate=yes\n"
            "TimeoutStopSec=30\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
  struct stat st;
  ASSERT_EQ(::stat(f.unitFile().c_str(), &st), 0);
  // The unit must be readable by everyone and writable only by its owner.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The order matters here: enable follows daemon-reload.
  EXPECT_EQ(f.systemctl.Calls(), (Calls{"daemon-reload", "enable com.tarv.brevane.service"}));
}

TEST(SystemdServiceManager, SystemdReadsTheUnitAsWritten) {
  if (!Exists("/usr/bin/systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
  Fixture f;
  // Blanks, "%" and "$" in the path must reach systemd unchanged: it checks that the program
  // it parsed out of ExecStart exists and is executable.
  const std::string folder = f.dir / "a b%c$d";
  std::filesystem::create_directory(folder);
  WriteText(folder + "/brevane", "#!/bin/sh\n");
  ::chmod((folder + "/brevane").c_str(), 0755);
  ASSERT_TRUE(f.manager(folder + "/brevane").Install().ok());
  EXPECT_TRUE(RunCommand({"/usr/bin/systemd-analyze", "verify", f.unitFile()}, 60s).ok());

  ::unlink(f.unitFile().c_str());
  // This unit points at a file that does not exist. Verify failing on it shows that the first pass
  // really checked the parsed path.
  ASSERT_TRUE(f.manager(f.dir / "missing").Install().ok());
  EXPECT_FALSE(RunCommand({"/usr/bin/systemd-analyze", "verify", f.unitFile()}, 60s).ok());
}

TEST(SystemdServiceManager, InstallRefusesAnExistingUnit) {
  Fixture f;
  // A file already at the path must survive untouched, with no systemctl call made.
  WriteText(f.unitFile(), "mine");
  const auto st = f.manager().Install();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text, "service com.tarv.brevane already exists");
  EXPECT_EQ(ReadText(f.unitFile()), "mine");
  EXPECT_TRUE(f.systemctl.Calls().empty());
}

TEST(SystemdServiceManager, AFailedRegistrationRemovesTheUnitAgain) {
  // Fails each registration step in turn. For enable, daemon-reload has already succeeded before
  // it.
  for (std::string failing : {"daemon-reload", "enable"}) {
    Fixture f;
    f.systemctl.FailOn(failing);
    const auto st = f.manager().Install();
    ASSERT_FALSE(st.ok()) << failing;
    // The returned error is the failing step's, not the cleanup reload's.
    EXPECT_NE(st.error().text.find("systemctl refused " + failing), std::string::npos);
    EXPECT_FALSE(Exists(f.unitFile()));
    // The last call is the reload that follows removing the file.
    EXPECT_EQ(f.systemctl.Calls().back(), "daemon-reload");
  }
}

TEST(SystemdServiceManager, InstallRefusesWhatTheUnitSyntaxCannotCarry) {
  // Each case breaks one rule that the unit syntax or the file name needs.
  const struct {
    std::string what;
    ServiceDefinition def;
  } cases[] = {
      {"relative path", definition("bin/brevane")},
      {"quote in path", definition("/opt/a\"b/brevane")},
      {"backslash in path", definition("/opt/a\\b/brevane")},
      {"line break",
       [] {
         auto d = definition("/opt/brevane");
         d.description = "two\nlines";
         return d;
       }()},
      {"bad variable name",
       [] {
         auto d = definition("/opt/brevane");
         d.environment = {{"A=B", "c"}};
         return d;
       }()},
      {"bad service name",
       [] {
         auto d = definition("/opt/brevane");
         d.name = "../escape";
         return d;
       }()},
  };
  for (const auto& c : cases) {
    Fixture f;
    SystemdServiceManager manager(c.def, {.unitFolder = f.units, .systemctl = f.systemctl.path()});
    EXPECT_FALSE(manager.Install().ok()) << c.what;
    // Nothing written and nothing run, because validation comes before the existence check, the
    // write and systemctl.
    EXPECT_TRUE(testing::List(f.units).empty()) << c.what;
    EXPECT_TRUE(f.systemctl.Calls().empty()) << c.what;
  }
}

TEST(SystemdServiceManager, UninstallDisablesRemovesAndReloads) {
  Fixture f;
  ASSERT_TRUE(f.manager().Install().ok());
  // Cleared so only Uninstall's calls are compared.
  f.systemctl.ClearCalls();
  ASSERT_TRUE(f.manager().Uninstall().ok());
  EXPECT_FALSE(Exists(f.unitFile()));
  EXPECT_EQ(f.systemctl.Calls(), (Calls{"disable com.tarv.brevane.service", "daemon-reload"}));

  // The file is gone now, so the check fails before any systemctl call.
  const auto again = f.manager().Uninstall();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text, "service com.tarv.brevane is not installed");
}

TEST(SystemdServiceManager, AFailedDisableKeepsTheUnit) {
  Fixture f;
  ASSERT_TRUE(f.manager().Install().ok());
  // disable runs before the file is removed, so its failure leaves the unit installed.
  f.systemctl.FailOn("disable");
  EXPECT_FALSE(f.manager().Uninstall().ok());
  EXPECT_TRUE(Exists(f.unitFile()));
}

TEST(SystemdServiceManager, ControlsTheServiceThroughSystemctl) {
  Fixture f;
  auto manager = f.manager();
  ASSERT_TRUE(manager.Start().ok());
  ASSERT_TRUE(manager.Stop().ok());
  ASSERT_TRUE(manager.Restart().ok());
  EXPECT_EQ(f.systemctl.Calls(),
            (Calls{"start com.tarv.brevane.service", "stop com.tarv.brevane.service",
                   "stop com.tarv.brevane.service", "start com.tarv.brevane.service"}));

  f.systemctl.ClearCalls();
  f.systemctl.FailOn("stop");
  // With stop failing, Restart must return its error and never call start.
  const auto st = manager.Restart();
  ASSERT_FALSE(st.ok());
  // The error carries the command line, the exit status and the command's output, in that form.
  EXPECT_EQ(
      st.error().text,
      f.systemctl.path() + " stop com.tarv.brevane.service: exit status 1: systemctl refused stop");
  EXPECT_EQ(f.systemctl.Calls(), Calls{"stop com.tarv.brevane.service"});  // no start after it
}

// Service mode needs what only our unit gives its process: the unit's own environment
// entry, systemd's invocation id, and systemd (process 1) as the parent. A shell that
// systemd started passes the invocation id on, never the entry or the parent.
TEST(SystemdServiceManager, InteractiveUnlessStartedAsOurUnit) {
  const std::string unit = "com.tarv.brevane.service";
  const std::string id = "0123456789abcdef0123456789abcdef";
  // Rows after the first drop or change one or more of the three conditions. Only the first meets
  // all of them.
  const struct {
    const char* name;
    std::optional<std::string> marker, invocationId;
    pid_t parent;
    bool startedAsUnit;
  } cases[] = {
      {"our unit", unit, id, 1, true},
      {"a shell", std::nullopt, std::nullopt, 4242, false},
      {"a shell under a unit", std::nullopt, id, 4242, false},
      {"a child of systemd, not our unit", std::nullopt, id, 1, false},
      {"another unit's entry", "other.service", id, 1, false},
      {"the entry copied into a shell", unit, id, 4242, false},
      {"the entry without an invocation", unit, std::nullopt, 1, false},
      {"an empty invocation id", unit, "", 1, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::StartedAsUnit(unit, c.marker ? c.marker->c_str() : nullptr,
                                    c.invocationId ? c.invocationId->c_str() : nullptr, c.parent),
              c.startedAsUnit)
        << c.name;
  }
  // This test process was not started as the unit.
  Fixture f;
  // Set before the manager is built, since it reads the environment only in its constructor. With
  // the entry and id both matching, the parent check alone keeps the result interactive.
  ScopedEnv marker(std::string(kUnitEnvironment), unit);
  ScopedEnv invocation("INVOCATION_ID", id);
  EXPECT_TRUE(f.manager().Interactive());
}

}  // namespace
}  // namespace platform
