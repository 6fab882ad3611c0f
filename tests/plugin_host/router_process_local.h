// Temporary: the router program as a child process, until the shared fixture lands.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing.h"
#include "shared/statuskey.h"
#include "wamp/websocket.h"

extern char** environ;

namespace testsupport {

// Tries a TCP connection to `port` on the loopback address and reports only whether connect
// succeeded; it is used as a sign that the router is listening.
inline bool PortOpen(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Spawns a program with stdin from /dev/null and stdout/stderr written to files in `outDir`. Once
// Wait reaps the child, its status is kept, so later calls return it without another waitpid.
class Process {
 public:
  Process(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
          const std::string& outDir, const std::string& cwd)
      : out_(outDir + "/stdout"), err_(outDir + "/stderr") {
    // Builds the child environment: an inherited variable whose name is also in `env` is dropped
    // here, then the `env` value is appended, so `env` wins (an inherited PROGRAMDATA gives way to
    // the test's folder).
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      if (!env.contains(kv.substr(0, kv.find('=')))) envStrings.push_back(kv);
    }
    for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
    std::vector<char*> args, envp;
    // `args` and `envp` point into the strings of `argv` and `envStrings`, so those vectors must
    // stay unchanged until posix_spawn returns.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    // Gives the child an empty signal mask, so signals blocked in the test process stay
    // deliverable to it, including the SIGINT that Stop sends.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    // `args[0]` is taken as a path with no PATH search; if the spawn fails, pid_ stays -1.
    if (posix_spawn(&pid_, args[0], &actions, &attr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  ~Process() {
    // Only a child that was never reaped is killed and reaped here; after Wait has collected its
    // status, its pid must not be signalled again.
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Polls with WNOHANG every 10 ms until the child exits or `timeout` passes. An exit code is kept
  // as is and a signal becomes 128 plus its number, so SIGKILL gives 137. Returns nullopt if the
  // child is still running.
  std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (std::chrono::steady_clock::now() > end) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
  }
  void Signal(int sig) { ::kill(pid_, sig); }
  // A zero timeout makes exactly one non-blocking poll.
  bool Running() { return !Wait(std::chrono::milliseconds(0)).has_value(); }
  int Pid() const { return pid_; }
  std::string Err() const { return platform::testing::ReadText(err_); }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string out_, err_;
};

class RouterProcess {
 public:
  // Lays out a private tree for one router run. The settings send the root store update command
  // and systemctl to a script that only exits 0.
  RouterProcess() {
    for (const char* d : {"data", "logs", "ca", "units", "out", "work/plugins"})
      std::filesystem::create_directories(std::filesystem::path(dir_.path()) / d);
    fake_ = dir_.path() + "/fake";
    platform::testing::WriteText(fake_, "#!/bin/sh\nexit 0\n");
    std::filesystem::permissions(fake_, std::filesystem::perms::owner_all);
    platform::testing::WriteText(dir_.path() + "/settings.json",
                                 fmt::format(R"({{"statusWrappingKey": "ABEiM0RVZneImaq7zN3u/w",
          "rootStore": {{"folder": "{0}/ca", "updateCommand": ["{1}"]}}, "firefoxDirs": [],
          "service": {{"unitFolder": "{0}/units", "systemctl": "{1}"}}}})",
                                             dir_.path(), fake_));
    env_ = {{"PROGRAMDATA", dir_.path() + "/data"},
            {"LocalAppData", dir_.path() + "/logs"},
            {"BREVANE_SETTINGS", dir_.path() + "/settings.json"}};
  }
  ~RouterProcess() {
    if (process_ && process_->Running()) Stop();
  }

  std::string WorkDir() const { return dir_.path() + "/work"; }
  std::string DataDir() const { return dir_.path() + "/data/Tarv/Brevane"; }
  std::string RootPem() const { return DataDir() + "/root.pem"; }
  void SetEnv(const std::string& k, const std::string& v) { env_[k] = v; }
  Process& process() { return *process_; }

  // Waits at most 15000 × 2 ms (30 s) for port 31237 to accept a connection, and stops waiting
  // early if the router exits.
  void Start() {
    process_ = std::make_unique<Process>(std::vector<std::string>{BREVANE_BIN}, env_,
                                         dir_.path() + "/out", WorkDir());
    for (int i = 0; i < 15000 && process_->Running() && !PortOpen(31237); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // SIGINT starts the router's shutdown, and Wait gives it up to 60 s to exit.
  void Stop() {
    process_->Signal(SIGINT);
    process_->Wait();
  }

  std::string LogText() const {
    std::string all;
    const std::string folder = dir_.path() + "/logs/Tarv/Brevane";
    if (!std::filesystem::exists(folder)) return all;
    // Concatenates every "log-" file in the order the directory iterator yields them.
    for (const auto& e : std::filesystem::directory_iterator(folder))
      if (e.path().filename().string().starts_with("log-"))
        all += platform::testing::ReadText(e.path().string());
    return all;
  }

  kit::Result<std::shared_ptr<wamp::Client>> Dial(std::vector<std::string> methods = {},
                                                  std::string authid = {}) {
    wamp::DialOptions o;
    o.url = "wss://localhost:31237";
    o.rootCertFile = RootPem();
    o.client.realm = "tarv";
    o.client.log = &wamp::NullLogger();
    o.client.authmethods = std::move(methods);
    o.client.authid = std::move(authid);
    return wamp::Dial(std::move(o));
  }
  // Sets this process's PROGRAMDATA and BREVANE_SETTINGS to the router's values for the key
  // lookup, so StatusAuthKey reads the same data the router does. It then logs in with the
  // "status" method and the key text as authid.
  kit::Result<std::shared_ptr<wamp::Client>> DialStatus() {
    platform::testing::ScopedEnv data("PROGRAMDATA", env_["PROGRAMDATA"]);
    platform::testing::ScopedEnv settings("BREVANE_SETTINGS", env_["BREVANE_SETTINGS"]);
    auto key = shared::StatusAuthKey();
    if (!key.ok()) return key.error();
    return Dial({"status"}, shared::StatusKeyText(*key));
  }

 private:
  platform::testing::TempDir dir_;
  std::string fake_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<Process> process_;
};

}  // namespace testsupport
