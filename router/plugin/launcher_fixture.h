// Tests only: fixtures for launching the stand-in plugin program
// (testdata/test_plugin.cpp) from a plugin folder in a temporary folder.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/testing.h"
#include "platform/tree_group.h"
#include "router/plugin/launcher.h"
#include "router/plugin/test_log.h"

namespace plugin::testing {

// Processes that a test's plugin started, held by pidfd: the test asks which still
// run, and whatever happens they are killed when it ends.
class Survivors {
 public:
  Survivors() = default;
  Survivors(const Survivors&) = delete;
  Survivors& operator=(const Survivors&) = delete;
  ~Survivors() { KillAll(); }

  void Add(pid_t pid) {
    procs_.emplace_back(pid, platform::Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))));
  }
  // The process ids that the records' messages hold after their first `skip` bytes.
  void Add(const std::vector<Record>& records, std::size_t skip) {
    for (const Record& r : records) Add(std::stoi(r.message.substr(skip)));
  }
  std::size_t Count() const { return procs_.size(); }
  pid_t Pid(std::size_t i) const { return procs_.at(i).first; }

  // Those that have not ended (an unreaped one has ended).
  std::vector<pid_t> Running() const {
    std::vector<pid_t> running;
    for (const auto& [pid, fd] : procs_) {
      pollfd p{fd.get(), POLLIN, 0};
      if (fd.valid() && ::poll(&p, 1, 0) == 0) running.push_back(pid);
    }
    return running;
  }
  void KillAll() {
    for (const auto& [pid, fd] : procs_)
      if (fd.valid()) ::syscall(SYS_pidfd_send_signal, fd.get(), SIGKILL, nullptr, 0);
  }

 private:
  std::vector<std::pair<pid_t, platform::Fd>> procs_;
};

// The cgroups that this test program's plugins still have.
inline std::vector<std::string> CgroupsLeft() {
  std::vector<std::string> left;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(platform::TreeGroupFolder(), ec), end;
       !ec && it != end; it.increment(ec))
    if (it->is_directory()) left.push_back(it->path().filename());
  return left;
}

// A plugin folder holding a copy of the test program as "x". Whatever a test
// leaves, the plugins' cgroups are killed and removed at its end.
class LauncherTest : public ::testing::Test {
 protected:
  LauncherTest() {
    std::filesystem::create_directories(pluginDir());
    std::filesystem::copy_file(TEST_PLUGIN, pluginDir() + "/x");
  }
  ~LauncherTest() override {
    platform::DisableTreeGroupsForTesting(false);
    platform::EndTreeGroups();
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

// Folders below a temporary folder: the plugin's, the router's temporary folder
// (TMPDIR, shared by whatever the router starts), and one outside both.
class SandboxTest : public LauncherTest {
 protected:
  SandboxTest() {
    std::filesystem::create_directories(dir_ / "tmp");
    std::filesystem::create_directories(dir_ / "outside");
  }
  // Which of these the plugin could open for writing, and `more`: "ok" or "denied".
  std::map<std::string, std::string> writes(bool lowIntegrity,
                                            const std::vector<std::string>& more = {}) {
    std::vector<std::string> args = {"write", pluginDir() + "/own", dir_ / "tmp/t",
                                     dir_ / "outside/o", "/dev/null"};
    args.insert(args.end(), more.begin(), more.end());
    return verdicts(std::move(args), lowIntegrity);
  }
  // The plugin's verdict on each action of the test program's "try" mode.
  std::map<std::string, std::string> tries(bool lowIntegrity, std::vector<std::string> actions) {
    actions.insert(actions.begin(), "try");
    return verdicts(std::move(actions), lowIntegrity);
  }

 private:
  // Runs the plugin to its end with the router's TMPDIR in the test's folder; its
  // "<verdict> <subject>" lines as subject to verdict.
  std::map<std::string, std::string> verdicts(std::vector<std::string> args, bool lowIntegrity) {
    platform::testing::ScopedEnv tmp("TMPDIR", dir_ / "tmp");
    log_->Clear();
    Launch l = start(config(std::move(args), lowIntegrity));
    EXPECT_TRUE(l.exited && l.exited->WaitFor(std::chrono::seconds(10)));
    std::map<std::string, std::string> out;
    for (const auto& m : messages(logging::Level::kInfo, "stdout"))
      out[m.substr(m.find(' ') + 1)] = m.substr(0, m.find(' '));
    return out;
  }
};

}  // namespace plugin::testing
