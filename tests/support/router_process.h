// Test support: child processes, and the router program `brevane` run in the
// foreground as a test's own service, with every folder it uses (data, logs, CA
// folder, unit folder, working folder with its plugins) in one temporary folder.
//
// The router listens on the fixed endpoint port 31237: a test that starts one holds
// the CTest resource lock `endpoint_31237`. Not thread-safe: one test thread drives
// each object.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/testing.h"
#include "sync/error.h"
#include "wamp/client.h"

namespace testsupport {

// A child process with the test's environment plus `env` (which replaces entries of
// the same name), standard input from /dev/null and standard output and error in
// files "stdout" and "stderr" of `outDir`, started in `cwd` when given. Killed
// (SIGKILL) and reaped when destroyed while still running.
class Process {
 public:
  Process(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
          const std::string& outDir, const std::string& cwd = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // False when the program could not be started.
  bool Started() const { return pid_ > 0; }
  // The exit status (128 + signal for a killed process), or nothing when still
  // running after `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void Signal(int sig);
  bool Running();
  pid_t Pid() const { return pid_; }
  std::string Out() const;
  std::string Err() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string out_, err_;
};

// True when something accepts TCP connections on 127.0.0.1:port.
bool PortOpen(std::uint16_t port);

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM", "RssAnon", ...); -1 when absent.
long StatusKiB(int pid, std::string_view field);

// The router program with its folders below a temporary folder:
//   data/      PROGRAMDATA (the data folder is data/Tarv/Brevane)
//   logs/      LocalAppData (the log folder is logs/Tarv/Brevane)
//   ca/        the root store's folder, with a fake update command
//   units/     the service manager's unit folder, with a fake systemctl
//   work/      the router's working folder; plugins go in work/plugins/<name>
//   settings.json, the installation settings (BREVANE_SETTINGS)
class RouterProcess {
 public:
  // The 16-byte status-key wrapping key of the settings file.
  static constexpr char kWrappingKey[] = "ABEiM0RVZneImaq7zN3u/w";
  static constexpr std::uint16_t kPort = 31237;

  RouterProcess();
  ~RouterProcess();
  RouterProcess(const RouterProcess&) = delete;
  RouterProcess& operator=(const RouterProcess&) = delete;

  const std::string& Dir() const { return dir_.path(); }
  std::string WorkDir() const { return dir_ / "work"; }
  std::string DataDir() const { return dir_ / "data/Tarv/Brevane"; }
  std::string LogDir() const { return dir_ / "logs/Tarv/Brevane"; }
  std::string RootPem() const { return DataDir() + "/root.pem"; }
  std::string SettingsFile() const { return dir_ / "settings.json"; }

  // Links a built plugin folder (holding the program and its "plugin.json") into
  // the working folder's plugins/ under `name`.
  void AddPlugin(const std::string& name, const std::string& builtDir);
  // An environment entry for the router (and so its plugins), before Start.
  void SetEnv(const std::string& name, const std::string& value);
  // A top-level key of the settings file, before Start.
  void SetSetting(const std::string& key, nlohmann::json value);
  // The environment the router runs with (folders and settings file).
  std::map<std::string, std::string> Env() const;

  // Starts `brevane` in the foreground and waits until it has started: the endpoint
  // listens and the status procedures answer. False (with the reason in the router's
  // standard error) when it exited or was not up within `timeout`.
  bool Start(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // SIGINT, then waits; returns the exit status (nothing when it did not end).
  std::optional<int> Stop(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // The running (or last) router process; Start must have been called.
  Process& process() { return *process_; }

  // Every line of the router's log files (all days), in file-name order.
  std::string LogText() const;

  // A session over wss://localhost:31237 with root.pem as CA: anonymous by default.
  kit::Result<std::shared_ptr<wamp::Client>> Dial(std::vector<std::string> methods = {},
                                                  std::string authid = {}) const;
  // A status session with the status key's text form.
  kit::Result<std::shared_ptr<wamp::Client>> DialStatus() const;
  // The status key's text form, as the notifier reads it.
  kit::Result<std::string> StatusKey() const;

 private:
  platform::testing::TempDir dir_;
  platform::testing::FakeCommand updateCommand_;
  platform::testing::FakeCommand systemctl_;
  nlohmann::json settings_;
  std::map<std::string, std::string> extraEnv_;
  std::unique_ptr<Process> process_;
  std::vector<pid_t> routers_;  // every router process started, for the clean-up
  int runs_ = 0;
};

}  // namespace testsupport
