// Tests only: fixtures for launching the stand-in plugin program
// (testdata/test_plugin.cpp) from a plugin folder in a temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/testing.h"
#include "router/plugin/launcher.h"
#include "router/plugin/test_log.h"

namespace plugin::testing {

// A plugin folder holding a copy of the test program as "x".
class LauncherTest : public ::testing::Test {
 protected:
  LauncherTest() {
    std::filesystem::create_directories(pluginDir());
    std::filesystem::copy_file(TEST_PLUGIN, pluginDir() + "/x");
  }
  std::string pluginDir() const { return dir_ / "plugin"; }

  Config config(std::vector<std::string> args, bool lowIntegrity = false,
                std::string cmd = "x") const {
    Config c;
    c.pluginDir = pluginDir();
    c.Cmd = std::move(cmd);
    c.Args = std::move(args);
    c.Sandboxing.LowIntegrity = lowIntegrity;
    return c;
  }

  // Starts the plugin with the plugin's own logger fields.
  Launch start(const Config& c, std::vector<std::string> env = LaunchEnvironment("KEY")) {
    auto launch = runPlugin(c, std::move(env), pluginLog_);
    EXPECT_TRUE(launch.ok()) << launch.error().text << "\n" << log_->Dump();
    return launch.ok() ? *launch : Launch{};
  }
  // Runs the plugin to its end; returns its standard output lines as key=value pairs.
  std::map<std::string, std::string> report(const Config& c) {
    Launch l = start(c);
    EXPECT_TRUE(l.exited && l.exited->WaitFor(std::chrono::seconds(10)));
    std::map<std::string, std::string> values;
    for (const Record& r : log_->Records()) {
      const auto eq = r.message.find('=');
      if (eq != std::string::npos) values[r.message.substr(0, eq)] += r.message.substr(eq + 1);
    }
    return values;
  }
  std::vector<std::string> messages(logging::Level level, std::string_view source) const {
    std::vector<std::string> out;
    for (const Record& r : log_->Records())
      if (r.level == level && r.fields.at("source") == source) out.push_back(r.message);
    return out;
  }

  platform::testing::TempDir dir_;
  std::shared_ptr<RecordingLog> log_ = std::make_shared<RecordingLog>();
  std::shared_ptr<logging::LogWriter> pluginLog_ =
      log_->WithFields({{"source", "PluginActivation"}, {"plugin", "demo"}});
};

// Folders below a temporary folder: the plugin's, the temporary folder it is told
// about, and one outside both.
class SandboxTest : public LauncherTest {
 protected:
  SandboxTest() {
    std::filesystem::create_directories(dir_ / "tmp");
    std::filesystem::create_directories(dir_ / "outside");
  }
  // Which of these the plugin could open for writing, and `more`: "ok" or "denied".
  std::map<std::string, std::string> writes(bool lowIntegrity,
                                            const std::vector<std::string>& more = {}) {
    platform::testing::ScopedEnv tmp("TMPDIR", dir_ / "tmp");
    log_->Clear();
    std::vector<std::string> args = {"write", pluginDir() + "/own", dir_ / "tmp/t",
                                     dir_ / "outside/o", "/dev/null"};
    args.insert(args.end(), more.begin(), more.end());
    Launch l = start(config(std::move(args), lowIntegrity));
    EXPECT_TRUE(l.exited && l.exited->WaitFor(std::chrono::seconds(10)));
    std::map<std::string, std::string> verdicts;
    for (const auto& m : messages(logging::Level::kInfo, "stdout"))
      verdicts[m.substr(m.find(' ') + 1)] = m.substr(0, m.find(' '));
    return verdicts;
  }
};

}  // namespace plugin::testing
