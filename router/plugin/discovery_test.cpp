// Plugin discovery over real folders: manifests, their decoding, modification-time
// rules, snapshots and the scan loop.
#include "router/plugin/discovery.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "platform/testing.h"
#include "router/plugin/launcher.h"
#include "router/plugin/test_log.h"

namespace plugin {
namespace {

using namespace std::chrono_literals;
using platform::testing::TempDir;
using platform::testing::WriteText;
using testing::RecordingLog;

// Each case gives its name, text, cmd and args; restart and lowIntegrity keep the defaults false
// and true unless a case sets them.
TEST(ParseManifest, Members) {
  struct Case {
    std::string name, text;
    std::string cmd;
    std::optional<std::vector<std::string>> args;
    bool restart = false, lowIntegrity = true;
  };
  // These cases show the following: keys match in any letter case, a null member counts as absent,
  // and unknown members are accepted. Among duplicate keys differing only in case, the later one
  // wins, so "cmd": "a" followed by "Cmd": "b" gives "b".
  const Case cases[] = {
      {"empty object", "{}", "", std::nullopt},
      {"null document", "null", "", std::nullopt},
      {"all members", R"({"cmd": "x", "args": ["-a", "b"], "restartOnConfigChange": true,
                          "sandboxing": {"lowIntegrity": false}})",
       "x", std::vector<std::string>{"-a", "b"}, true, false},
      {"keys in any letter case", R"({"CMD": "x", "Args": [], "RESTARTONCONFIGCHANGE": true,
                                     "SandBoxing": {"LOWINTEGRITY": false}})",
       "x", std::vector<std::string>{}, true, false},
      {"null members count as absent",
       R"({"cmd": null, "args": null, "restartOnConfigChange": null, "sandboxing": null, "raw": null})",
       "", std::nullopt},
      {"empty sandboxing keeps low integrity", R"({"sandboxing": {}})", "", std::nullopt},
      {"null low integrity keeps the default", R"({"sandboxing": {"lowIntegrity": null}})", "",
       std::nullopt},
      {"later duplicate wins", R"({"cmd": "a", "Cmd": "b"})", "b", std::nullopt},
      {"other members are allowed", R"({"cmd": "x", "version": 3, "notes": {"a": 1}})", "x",
       std::nullopt},
  };
  // A fresh Config per case keeps values from one case from leaking into the next.
  for (const auto& c : cases) {
    Config config;
    auto st = ParseManifest(c.text, config);
    ASSERT_TRUE(st.ok()) << c.name << ": " << st.error().text;
    EXPECT_EQ(config.Cmd, c.cmd) << c.name;
    EXPECT_EQ(config.Args, c.args) << c.name;
    EXPECT_EQ(config.RestartOnConfigChange, c.restart) << c.name;
    EXPECT_EQ(config.Sandboxing.LowIntegrity, c.lowIntegrity) << c.name;
  }
}

// Only a fragment of each error text is required, so wording around it may vary.
TEST(ParseManifest, InvalidDocuments) {
  struct Case {
    std::string text, error;
  };
  // Any top-level value but an object is refused here, though "null" passes in the Members test; a
  // trailing comma and empty text are both parse errors.
  const Case cases[] = {
      {R"({"cmd": 1})", "\"cmd\" must be a string"},
      {R"({"args": "a b"})", "\"args\" must be a list of strings"},
      {R"({"args": ["a", 2]})", "\"args\" must be a list of strings"},
      {R"({"restartOnConfigChange": "yes"})", "\"restartOnConfigChange\" must be a boolean"},
      {R"({"sandboxing": true})", "\"sandboxing\" must be an object"},
      {R"({"sandboxing": {"lowIntegrity": 0}})", "\"sandboxing.lowIntegrity\" must be a boolean"},
      {R"({"raw": 5})", "\"raw\" must be an object"},
      {R"(["cmd"])", "the manifest must be a JSON object"},
      {R"("x")", "the manifest must be a JSON object"},
      {R"({"cmd": "x",})", "parse error"},
      {"", "parse error"},
  };
  for (const auto& c : cases) {
    Config config;
    auto st = ParseManifest(c.text, config);
    ASSERT_FALSE(st.ok()) << c.text;
    EXPECT_NE(st.error().text.find(c.error), std::string::npos)
        << c.text << ": " << st.error().text;
  }
}

// Raw is the manifest's "raw" object overlaid with the top-level document: its 6 keys are port and
// x from the inner object plus cmd, raw, extra and n from the top. The top-level "cmd" ("top")
// replaces the inner "inner".
TEST(ParseManifest, RawHoldsTheDocumentOverItsRawObject) {
  Config config;
  ASSERT_TRUE(
      ParseManifest(R"({"cmd": "top", "raw": {"cmd": "inner", "port": 9100, "x": [1, {"y": null}]},
                                "extra": true, "n": 2})",
                    config)
          .ok());
  EXPECT_EQ(config.Cmd, "top");
  ASSERT_TRUE(config.Raw);
  const wamp::Dict& raw = *config.Raw;
  EXPECT_EQ(raw.at("cmd"), "top");
  EXPECT_EQ(raw.at("port"), 9100.0);
  // Numbers come out as floating point: 9100 and 2 are stored as floats, and the 1 inside x equals
  // the parsed 1.0.
  EXPECT_TRUE(raw.at("port").is_number_float());
  EXPECT_TRUE(raw.at("n").is_number_float());
  EXPECT_EQ(raw.at("x"), wamp::Value::parse(R"([1.0, {"y": null}])"));
  EXPECT_EQ(raw.at("extra"), true);
  EXPECT_EQ(raw.at("raw").at("cmd"), "inner");  // the whole "raw" object too
  EXPECT_EQ(raw.size(), 6u);

  // An empty object gives an empty Raw, while a null document leaves Raw without a value.
  Config empty, null;
  ASSERT_TRUE(ParseManifest("{}", empty).ok());
  ASSERT_TRUE(ParseManifest("null", null).ok());
  EXPECT_EQ(empty.Raw, wamp::Dict{});
  EXPECT_FALSE(null.Raw.has_value());
}

// ToValue writes the decoded members with their defaults and Raw, but not pluginDir (set to "/p/x"
// here) or the discoverer's metadata.
TEST(ParseManifest, WrittenOutWithoutFolderAndTime) {
  Config config;
  config.pluginDir = "/p/x";
  ASSERT_TRUE(ParseManifest(R"({"cmd": "x", "args": ["a"], "k": "v"})", config).ok());
  EXPECT_EQ(ToValue(config), wamp::Value::parse(R"({"cmd": "x", "args": ["a"],
    "restartOnConfigChange": false, "sandboxing": {"lowIntegrity": true},
    "raw": {"cmd": "x", "args": ["a"], "k": "v"}})"));
  // For a null document, args and raw are written as JSON null.
  Config null;
  ASSERT_TRUE(ParseManifest("null", null).ok());
  EXPECT_EQ(ToValue(null).at("args"), nullptr);
  EXPECT_EQ(ToValue(null).at("raw"), nullptr);
}

// A plugins folder in a temporary folder and a discoverer over it.
class DiscoveryTest : public ::testing::Test {
 protected:
  std::string plugins() const { return dir_ / "plugins"; }

  // Creates the plugin's folder first, since the manifest is written inside it.
  void addPlugin(const std::string& name, std::string_view manifest) {
    std::filesystem::create_directories(plugins() + "/" + name);
    WriteText(manifestPath(name), manifest);
  }
  std::string manifestPath(const std::string& name) const {
    return plugins() + "/" + name + "/plugin.json";
  }
  // Sets the manifest's modification time to `seconds` after the epoch.
  void touch(const std::string& name, long seconds) {
    // Sets both access and modification time to `seconds`. Fixed times make forward and backward
    // moves independent of the clock and of the file system's time resolution.
    timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, manifestPath(name).c_str(), times, 0), 0);
  }
  // Runs the forced first scan of NewDiscoverer.
  std::unique_ptr<Discoverer> discover() {
    auto d = NewDiscoverer(plugins(), log_);
    EXPECT_TRUE(d.ok());
    return std::move(*d);
  }
  // Gives null for a name missing from the current snapshot.
  static ConfigPtr find(const Discoverer& d, const std::string& name) {
    auto it = d.Configs()->find(name);
    return it == d.Configs()->end() ? nullptr : it->second;
  }

  TempDir dir_;
  std::shared_ptr<RecordingLog> log_ = std::make_shared<RecordingLog>();
};

// Neither a manifest directly in the plugins folder nor a plain file counts as a plugin, and a
// folder without a manifest is not one either; only two plugins remain.
TEST_F(DiscoveryTest, FindsFoldersWithAManifestOnly) {
  addPlugin("tandrel", R"({"cmd": "tandrel", "args": ["-v"]})");
  addPlugin("morvath", R"({"CMD": "morvath"})");
  std::filesystem::create_directories(plugins() + "/empty");
  WriteText(plugins() + "/plugin.json", "{}");  // directly in the plugins folder
  WriteText(plugins() + "/file", "not a folder");

  auto d = discover();
  ASSERT_EQ(d->Configs()->size(), 2u) << log_->Dump();
  ConfigPtr tandrel = find(*d, "tandrel");
  ASSERT_TRUE(tandrel);
  EXPECT_EQ(tandrel->Cmd, "tandrel");
  EXPECT_EQ(tandrel->Args, std::vector<std::string>{"-v"});
  // pluginDir is made absolute, so it is compared here with the canonical path of the folder.
  EXPECT_EQ(tandrel->pluginDir, std::filesystem::canonical(plugins() + "/tandrel").string());
  EXPECT_EQ(find(*d, "morvath")->Cmd, "morvath");

  auto found = log_->Matching("Found update for plugin");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].level, logging::Level::kInfo);
  // Log order follows the sorted folder names, not the order the folders were created in.
  EXPECT_EQ(found[0].fields.at("plugin"), "morvath");  // in order of the folders' names
  EXPECT_EQ(found[1].fields.at("plugin"), "tandrel");
}

// A relative plugins folder resolves against the working directory at scan time; the directory is
// restored before any assertion can end the test.
TEST_F(DiscoveryTest, RelativeFolderGivesAbsolutePluginDirs) {
  addPlugin("tandrel", "{}");
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  auto d = NewDiscoverer("./plugins", log_);
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(d.ok());
  // The "./" is normalised away, giving dir/plugins/tandrel.
  EXPECT_EQ(find(**d, "tandrel")->pluginDir, dir_ / "plugins/tandrel");
}

// The times go 1000, then 2000 (reread), then 1500 (skipped), then a forced scan. That makes three
// "Found update" records: the first scan, the 2000 one and the forced one.
TEST_F(DiscoveryTest, RereadsOnlyWhenTheModificationTimeMovesForward) {
  addPlugin("tandrel", R"({"cmd": "a"})");
  touch("tandrel", 1000);
  auto d = discover();
  const ConfigPtr first = find(*d, "tandrel");
  const Snapshot firstSnapshot = d->Configs();

  EXPECT_FALSE(d->scan(false));  // nothing changed: the same record, the same snapshot
  EXPECT_EQ(find(*d, "tandrel"), first);
  EXPECT_EQ(d->Configs(), firstSnapshot);

  touch("tandrel", 2000);  // saved again unchanged
  EXPECT_TRUE(d->scan(false));
  const ConfigPtr second = find(*d, "tandrel");
  EXPECT_NE(second, first);
  EXPECT_EQ(second->Cmd, "a");
  EXPECT_NE(d->Configs(), firstSnapshot);
  // The earlier snapshot still maps to the first record after a newer snapshot replaced it.
  EXPECT_EQ(*firstSnapshot->at("tandrel"), *first);  // handed-out snapshots never change

  WriteText(manifestPath("tandrel"), R"({"cmd": "b"})");
  touch("tandrel", 1500);  // moved backwards: not read
  EXPECT_FALSE(d->scan(false));
  EXPECT_EQ(find(*d, "tandrel")->Cmd, "a");

  EXPECT_TRUE(d->scan(true));  // a forced scan reads every manifest
  EXPECT_EQ(find(*d, "tandrel")->Cmd, "b");
  EXPECT_EQ(log_->Matching("Found update for plugin").size(), 3u);
}

// The kept record still carries time 1000, so every unforced scan rereads the broken manifest at
// 2000 and logs it again; neither scan reports a change.
TEST_F(DiscoveryTest, AnInvalidManifestKeepsTheOldRecordAndIsReportedEveryScan) {
  addPlugin("tandrel", R"({"cmd": "good"})");
  touch("tandrel", 1000);
  auto d = discover();
  const ConfigPtr good = find(*d, "tandrel");

  WriteText(manifestPath("tandrel"), R"({"cmd": )");
  touch("tandrel", 2000);
  EXPECT_FALSE(d->scan(false));
  EXPECT_FALSE(d->scan(false));
  EXPECT_EQ(find(*d, "tandrel"), good);
  auto errors = log_->Matching("Json error ");
  ASSERT_EQ(errors.size(), 2u) << log_->Dump();
  EXPECT_EQ(errors[0].level, logging::Level::kError);
  EXPECT_EQ(errors[0].fields.at("plugin"), "tandrel");

  // A new plugin with a broken manifest stays out.
  addPlugin("morvath", R"({"args": "not a list"})");
  // A new plugin whose manifest fails to decode is left out, and the scan reports no change.
  EXPECT_FALSE(d->scan(false));
  EXPECT_EQ(find(*d, "morvath"), nullptr);

  // A valid manifest with a later time replaces the kept record.
  WriteText(manifestPath("tandrel"), R"({"cmd": "fixed"})");
  touch("tandrel", 3000);
  EXPECT_TRUE(d->scan(false));
  EXPECT_EQ(find(*d, "tandrel")->Cmd, "fixed");
}

TEST_F(DiscoveryTest, RemovedAndUnreadableManifestsLeaveTheSnapshot) {
  addPlugin("tandrel", "{}");
  addPlugin("morvath", "{}");
  auto d = discover();
  ASSERT_EQ(d->Configs()->size(), 2u);

  std::filesystem::remove_all(plugins() + "/tandrel");
  // Removing a folder alone counts as a change through the missing-name check.
  EXPECT_TRUE(d->scan(false));
  EXPECT_EQ(find(*d, "tandrel"), nullptr);

  // A manifest whose status cannot be read: a link to nowhere.
  std::filesystem::remove(manifestPath("morvath"));
  // lstat sees the link but stat fails with "No such file", so morvath drops out. Together with
  // tandrel's removal, that leaves the snapshot empty.
  std::filesystem::create_symlink(dir_ / "nowhere", manifestPath("morvath"));
  EXPECT_TRUE(d->scan(false));
  EXPECT_TRUE(d->Configs()->empty());
  auto errors = log_->Matching("Scan error ");
  ASSERT_EQ(errors.size(), 1u) << log_->Dump();
  EXPECT_NE(errors[0].message.find("No such file"), std::string::npos);

  // A manifest that cannot be read: a folder by that name.
  std::filesystem::create_directories(plugins() + "/folder/plugin.json");
  // A directory named plugin.json passes lstat and stat but cannot be read. Since "folder" was
  // never in the snapshot, the scan reports no change.
  EXPECT_FALSE(d->scan(false));
  EXPECT_EQ(log_->Matching("Read error ").size(), 1u) << log_->Dump();
}

// A name with a dot would reach into another plugin's scope, one that is not UTF-8
// could not be written on the wire as it is (nor addressed again), and the router's
// own namespaces under "com.tarv." are no plugin's.
TEST_F(DiscoveryTest, AFolderWhoseNameIsNoPluginNameIsSkippedWithOneErrorRecord) {
  // `shown` is the name as logged: the invalid byte 0xE9 becomes the UTF-8 replacement character.
  struct Case {
    std::string folder, shown, reason;
  };
  const Case cases[] = {
      {"a.b", "a.b", "may not contain a dot"},
      {"caf\xe9", "caf\xef\xbf\xbd", "is not valid UTF-8"},
      {"config", "config", "is reserved for the router"},
      {"status", "status", "is reserved for the router"},
      {"plugin", "plugin", "is reserved for the router"},
      {"logging", "logging", "is reserved for the router"},
      {"diagnostics", "diagnostics", "is reserved for the router"},
      {"error", "error", "is reserved for the router"},
  };
  addPlugin("a", "{}");
  // Reserved names are compared exactly, so "Config" is an ordinary plugin.
  addPlugin("Config", "{}");  // names are compared exactly, as URIs are
  for (const auto& c : cases) addPlugin(c.folder, "{}");
  auto d = discover();
  // Of the ten folders, only "a" and "Config" become plugins.
  EXPECT_EQ(d->Configs()->size(), 2u);
  EXPECT_TRUE(find(*d, "a"));
  EXPECT_TRUE(find(*d, "Config"));
  // Two more scans, one of them forced, still leave exactly one error record per skipped folder.
  d->scan(false);
  d->scan(true);
  for (const auto& c : cases) {
    auto skipped = log_->Matching("Skipping plugin folder \"" + c.shown + "\"");
    ASSERT_EQ(skipped.size(), 1u) << c.shown << "\n" << log_->Dump();
    EXPECT_EQ(skipped[0].level, logging::Level::kError);
    EXPECT_NE(skipped[0].message.find(c.reason), std::string::npos) << skipped[0].message;
    EXPECT_EQ(skipped[0].fields.at("plugin"), c.shown);
  }
}

TEST_F(DiscoveryTest, LoopSendsTheFirstSnapshotThenOnlyChanges) {
  auto d = discover();  // no plugins folder at all
  kit::HandOff<bool> rescan;
  kit::HandOff<Snapshot> snapshots;
  // With no plugins folder, the first snapshot is empty; scans then run every 50 ms.
  std::jthread loop([&] { d->Start(50ms, rescan, snapshots); });

  // Each wait has a 10 s deadline so a broken loop fails the test instead of hanging it.
  auto first = snapshots.ReceiveUntil(std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(first);
  EXPECT_TRUE((*first)->empty());

  // The folder appears later: the next timed scan finds it.
  addPlugin("tandrel", "{}");
  // No rescan is sent, so the timed scan alone must find the new folder.
  auto second = snapshots.ReceiveUntil(std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)->size(), 1u);

  // Several intervals without a change send nothing.
  EXPECT_FALSE(snapshots.ReceiveUntil(std::chrono::steady_clock::now() + 300ms));

  // A forced rescan reads the manifest again: a new record.
  ASSERT_TRUE(rescan.Send(true));
  // The forced scan reads the unchanged manifest again, giving a new record pointer and hence a
  // new snapshot.
  auto third = snapshots.ReceiveUntil(std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(third);
  EXPECT_NE((*third)->at("tandrel"), (*second)->at("tandrel"));

  // Closing rescan ends the loop, which closes snapshots before returning.
  rescan.Close();
  loop.join();
  EXPECT_TRUE(snapshots.Closed());
}

// The plugins that the build puts into bin/plugins/<name>/, where the router's run
// command finds them: every folder is discovered, and its program is its own.
TEST(BuiltPlugins, AreDiscoveredWithTheirPrograms) {
  // BUILT_PLUGINS names the folder the build fills; the test is skipped when it does not exist.
  const std::string dir = BUILT_PLUGINS;
  if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "no plugin has been built";
  auto log = std::make_shared<RecordingLog>();
  auto d = NewDiscoverer(dir, log);
  ASSERT_TRUE(d.ok());
  // Every subfolder must be discovered, so each needs a valid manifest and a usable name.
  std::size_t folders = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    folders += entry.is_directory();
  EXPECT_EQ((*d)->Configs()->size(), folders) << log->Dump();
  for (const auto& [name, config] : *(*d)->Configs()) {
    // absPath resolves the command against the plugin's folder; the program must lie inside that
    // folder.
    auto program = absPath(config->Cmd, config->pluginDir);
    ASSERT_TRUE(program.ok()) << name << ": " << program.error().text;
    EXPECT_TRUE(program->starts_with(config->pluginDir + "/")) << name << ": " << *program;
  }
}

}  // namespace
}  // namespace plugin
