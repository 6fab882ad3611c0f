/*
 * Tests the folder functions by running table-driven cases, setting the environment for each case
 * with ScopedEnv and using TempDir for any folder the code creates or probes. Env is
 * std::optional, so a case can give std::nullopt and an empty text as separate rows. The probe
 * cases cover the files and links that FindLogFolder must refuse or clean up. The
 * FolderEnvironment test checks a round trip: a service given the returned variables computes the
 * same data folder as this process.
 */
#include "shared/folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/testing.h"

namespace shared {
namespace {

using namespace platform::testing;
using Env = std::optional<std::string>;

// Each row gives the parts and the expected text. The rows cover collapsed slashes, dropped "."
// elements, a ".." kept in a relative path and dropped at the root, and a backslash kept as an
// ordinary character.
TEST(SlashJoin, JoinsAndCleansByForwardSlashRules) {
  const struct {
    std::initializer_list<std::string_view> parts;
    std::string joined;
  } cases[] = {
      {{"a", "b"}, "a/b"},
      {{"", "Tarv/Brevane"}, "Tarv/Brevane"},
      {{"", ""}, ""},
      {{"/", "x"}, "/x"},
      {{"a//b/", "./c"}, "a/b/c"},
      {{"a/..", ""}, "."},
      {{"../a", "b"}, "../a/b"},
      {{"a/b/../..", "../c"}, "../c"},
      {{"/..", "a"}, "/a"},
      {{"C:\\ProgramData", "Tarv/Brevane"}, "C:\\ProgramData/Tarv/Brevane"},
      {{"/var/lib/", "Tarv", "Brevane"}, "/var/lib/Tarv/Brevane"},
  };
  // The expected value is streamed into the message so that a failure shows which row it was.
  for (const auto& c : cases) EXPECT_EQ(SlashJoin(c.parts), c.joined) << c.joined;
}

TEST(PlatformDataDir, FollowsProgramDataThenAllUsersProfileThenVarLib) {
  const struct {
    Env programData, allUsers;
    std::string dir;
  } cases[] = {
      {"/srv/data", "/srv/all", "/srv/data/Tarv/Brevane"},
      {"", "/srv/all", "/srv/all/Tarv/Brevane"},
      {std::nullopt, "/srv/all", "/srv/all/Tarv/Brevane"},
      // A Linux session sets neither: the machine's program-data folder.
      {"", "", "/var/lib/Tarv/Brevane"},
      {std::nullopt, std::nullopt, "/var/lib/Tarv/Brevane"},
      {"/var//lib/./x/..", std::nullopt, "/var/lib/Tarv/Brevane"},
      {"C:\\ProgramData", std::nullopt, "C:\\ProgramData/Tarv/Brevane"},
  };
  // The ScopedEnv objects are declared inside the loop, so they go out of scope at the end of each
  // case before the next case sets its own values.
  for (const auto& c : cases) {
    ScopedEnv a("PROGRAMDATA", c.programData), b("ALLUSERSPROFILE", c.allUsers);
    EXPECT_EQ(PlatformDataDir(), c.dir);
  }
}

// Without "LocalAppData" the logs go where a Linux session keeps them: the account's XDG state
// folder or the machine's /var/log, in the caller's order. The variable, when set, wins alone.
TEST(FindLogFolder, CandidatesFollowTheXdgStateFolderAndVarLog) {
  // The machine's log folder, shared by several rows.
  const std::string var = "/var/log/Tarv/Brevane";
  const struct {
    Env localAppData, stateHome, home;
    // The expected candidate lists for preferUser true and for preferUser false, in that order.
    std::vector<std::string> user, machine;  // preferUser true, false
  } cases[] = {
      {std::nullopt, "/st", "/h", {"/st/Tarv/Brevane", var}, {var, "/st/Tarv/Brevane"}},
      {"",
       std::nullopt,
       "/h",
       {"/h/.local/state/Tarv/Brevane", var},
       {var, "/h/.local/state/Tarv/Brevane"}},
      // A relative XDG_STATE_HOME is invalid by the XDG rules and ignored.
      {std::nullopt,
       "rel",
       "/h",
       {"/h/.local/state/Tarv/Brevane", var},
       {var, "/h/.local/state/Tarv/Brevane"}},
      {std::nullopt, "", "", {var}, {var}},
      {"/l", "/st", "/h", {"/l/Tarv/Brevane"}, {"/l/Tarv/Brevane"}},
  };
  for (const auto& c : cases) {
    ScopedEnv a("LocalAppData", c.localAppData), s("XDG_STATE_HOME", c.stateHome),
        h("HOME", c.home);
    // Both orders are checked against the same environment, because the order is the only thing
    // that preferUser changes.
    EXPECT_EQ(detail::LogFolderCandidates(true), c.user);
    EXPECT_EQ(detail::LogFolderCandidates(false), c.machine);
  }
}

// HOME points into the temporary folder, so the account's state folder is created there.
// XDG_STATE_HOME is then set to show that it takes over from HOME.
TEST(FindLogFolder, TheNotifiersFolderIsTheAccountsStateFolder) {
  TempDir dir;
  ScopedEnv a("LocalAppData", std::nullopt), s("XDG_STATE_HOME", std::nullopt),
      h("HOME", dir / "home");
  auto folder = FindLogFolder(true);
  ASSERT_TRUE(folder.ok()) << folder.error().text;
  EXPECT_EQ(*folder, dir / "home/.local/state/Tarv/Brevane");
  EXPECT_TRUE(Exists(*folder));
  ScopedEnv state("XDG_STATE_HOME", dir / "state");
  // The second call creates and proves a new folder, which shows that the earlier answer was not
  // kept.
  EXPECT_EQ(FindLogFolder(true).value(), dir / "state/Tarv/Brevane");
}

// Expands "LocalAppData" through a variable set to the temporary folder. An unset reference
// collapses to nothing, so ".../$BREVANE_TEST_UNSET/x" becomes ".../x". The "%NAME%" form is kept
// literally.
TEST(FindLogFolder, CreatesAndProvesTheFolder) {
  TempDir dir;
  ScopedEnv root("BREVANE_TEST_ROOT", dir.path());
  const struct {
    std::string localAppData, folder;
  } cases[] = {
      {dir / "plain", dir / "plain/Tarv/Brevane"},
      {"$BREVANE_TEST_ROOT/dollar", dir / "dollar/Tarv/Brevane"},
      {"${BREVANE_TEST_ROOT}/braces", dir / "braces/Tarv/Brevane"},
      {"$BREVANE_TEST_ROOT/$BREVANE_TEST_UNSET/x", dir / "x/Tarv/Brevane"},
      {dir / "%BREVANE_TEST_ROOT%", dir / "%BREVANE_TEST_ROOT%/Tarv/Brevane"},
  };
  // The variable is removed explicitly, so its reference is certain to expand to nothing.
  ScopedEnv unset("BREVANE_TEST_UNSET", std::nullopt);
  for (const auto& c : cases) {
    ScopedEnv env("LocalAppData", c.localAppData);
    // Both orders must give the same folder, because a set "LocalAppData" is the only candidate.
    for (bool preferUser : {false, true}) {
      auto folder = FindLogFolder(preferUser);
      ASSERT_TRUE(folder.ok()) << c.localAppData << ": " << folder.error().text;
      EXPECT_EQ(*folder, c.folder);
      EXPECT_TRUE(Exists(c.folder));
      // The probe file must be gone after a successful proof.
      EXPECT_FALSE(Exists(c.folder + "/temp"));
    }
  }
}

// A leftover "temp" file with content must not make the proof fail, and must be removed
// afterwards.
TEST(FindLogFolder, EmptiesAndRemovesAnExistingProbeFile) {
  TempDir dir;
  ScopedEnv env("LocalAppData", dir.path());
  const std::string folder = dir / "Tarv/Brevane";
  std::filesystem::create_directories(folder);
  WriteText(folder + "/temp", "left over");
  ASSERT_TRUE(FindLogFolder(false).ok());
  EXPECT_FALSE(Exists(folder + "/temp"));
}

// Permissions are not tested here, because the superuser can get past them. A regular file in
// place of the base, a folder named "temp" and a symbolic link named "temp" each fail for any
// account.
TEST(FindLogFolder, FailsWhenTheFolderCannotBeMadeOrWritten) {
  // Cases that hold for every account, the superuser included.
  TempDir dir;
  WriteText(dir / "file", "");
  std::filesystem::create_directories(dir / "probe-is-folder/Tarv/Brevane/temp");
  std::filesystem::create_directories(dir / "probe-is-link/Tarv/Brevane");
  WriteText(dir / "outside", "precious");
  ::symlink((dir / "outside").c_str(), (dir / "probe-is-link/Tarv/Brevane/temp").c_str());
  for (std::string localAppData : {dir / "file", dir / "probe-is-folder", dir / "probe-is-link"}) {
    ScopedEnv env("LocalAppData", localAppData);
    auto folder = FindLogFolder(false);
    ASSERT_FALSE(folder.ok()) << localAppData;
    // The message names the folder that was tried.
    EXPECT_EQ(folder.error().text.rfind("No logging path available: ", 0), 0u);
    EXPECT_NE(folder.error().text.find(localAppData + "/Tarv/Brevane"), std::string::npos)
        << folder.error().text;
  }
  // Because of O_NOFOLLOW, the link's target keeps its content.
  EXPECT_EQ(ReadText(dir / "outside"), "precious");  // the link was not followed
}

// A folder named "temp" created between calls makes the next proof fail, and removing it makes the
// proof pass again, which shows that every call probes afresh.
TEST(FindLogFolder, ProbesAgainOnEveryCall) {
  TempDir dir;
  ScopedEnv env("LocalAppData", dir.path());
  ASSERT_TRUE(FindLogFolder(false).ok());
  std::filesystem::create_directory(dir / "Tarv/Brevane/temp");
  EXPECT_FALSE(FindLogFolder(false).ok());
  std::filesystem::remove(dir / "Tarv/Brevane/temp");
  EXPECT_TRUE(FindLogFolder(false).ok());
}

// Each row checks what ExpandEnv expands and what it keeps: a trailing "$", "$-", an unclosed or
// empty "${...}", and "%NAME%" all stay literal.
TEST(ExpandEnv, ExpandsDollarReferencesOnly) {
  ScopedEnv a("BREVANE_A", "1"), unset("BREVANE_UNSET", std::nullopt);
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"$BREVANE_A/x", "1/x"},
      {"${BREVANE_A}x", "1x"},
      {"$BREVANE_A$BREVANE_A", "11"},
      {"a$BREVANE_UNSET", "a"},
      {"${BREVANE_UNSET}b", "b"},
      {"$", "$"},
      {"a$", "a$"},
      {"$-x", "$-x"},
      {"${", "${"},
      {"${}", "${}"},
      {"${BREVANE_A", "${BREVANE_A"},
      {"%BREVANE_A%", "%BREVANE_A%"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::ExpandEnv(c.in), c.out) << c.in;
}

TEST(PlatformResourceDir, IsTheFolderOfTheRunningExecutable) {
  auto dir = PlatformResourceDir();
  ASSERT_TRUE(dir.ok());
  // canonical resolves the same link that PlatformResourceDir reads. The test then expects to find
  // its own executable, "shared_test", in that folder.
  EXPECT_EQ(*dir, std::filesystem::canonical("/proc/self/exe").parent_path().string());
  EXPECT_TRUE(Exists(*dir + "/shared_test"));
}

TEST(FolderEnvironment, GivesAServiceTheSameFolders) {
  TempDir dir;
  ::chdir(dir.path().c_str());
  // The working folder is read back from the process, because the relative row "data" is expected
  // to resolve below it.
  const std::string cwd = std::filesystem::current_path().string();
  const struct {
    Env programData, allUsers, localAppData;
    std::vector<std::pair<std::string, std::string>> environment;
  } cases[] = {
      {"/var/lib", "/srv", "/var/log", {{"PROGRAMDATA", "/var/lib"}, {"LocalAppData", "/var/log"}}},
      {"", "/srv/", std::nullopt, {{"PROGRAMDATA", "/srv"}}},
      {"data", std::nullopt, "", {{"PROGRAMDATA", cwd + "/data"}}},
      {std::nullopt, std::nullopt, "$HOME/x", {{"LocalAppData", "$HOME/x"}}},
      // Neither set: the service takes the machine's folders, not this working folder.
      {std::nullopt, "", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    ScopedEnv a("PROGRAMDATA", c.programData), b("ALLUSERSPROFILE", c.allUsers),
        l("LocalAppData", c.localAppData);
    const auto environment = FolderEnvironment();
    EXPECT_EQ(environment, c.environment);
    // The service's data folder is this process's, made absolute.
    const auto here = std::filesystem::absolute(PlatformDataDir()).lexically_normal();
    // Simulates the service's environment: only the PROGRAMDATA that FolderEnvironment returned,
    // which is always its first entry when present, and ALLUSERSPROFILE unset. When nothing is
    // returned, both sides come to the machine's folder.
    ScopedEnv service("PROGRAMDATA", environment.empty() || environment[0].first != "PROGRAMDATA"
                                         ? Env()
                                         : Env(environment[0].second));
    ScopedEnv serviceAll("ALLUSERSPROFILE", std::nullopt);
    EXPECT_EQ(PlatformDataDir(), here.string());
  }
  ::chdir("/");
}

}  // namespace
}  // namespace shared
