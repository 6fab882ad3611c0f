/*
 * Runs child processes with redirected output, and runs the brevane router under test with its
 * settings, environment and folders in one temporary folder. RouterProcess::Start writes the
 * settings file and spawns a Process in the working folder. It then polls the TCP port, and after
 * that a status call, until the router answers; Stop sends SIGINT and waits. Dial and DialStatus
 * open WAMP sessions to the running router, and the status key is computed with the router's own
 * environment. The destructor stops the last router and ends the tree groups of every router pid
 * started.
 */
#include "tests/support/router_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/testing.h"
#include "platform/tree_group.h"
#include "shared/statuskey.h"
#include "wamp/logger.h"
#include "wamp/websocket.h"

extern char** environ;

namespace testsupport {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::testing::ReadText;
using platform::testing::ScopedEnv;

Process::Process(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
                 const std::string& outDir, const std::string& cwd)
    : out_(outDir + "/stdout"), err_(outDir + "/stderr") {
  std::vector<std::string> envStrings;
  // Copies the inherited environment but drops each entry whose name (the text before '=') appears
  // in env, so env's values replace those entries rather than duplicate them.
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (!env.contains(kv.substr(0, kv.find('=')))) envStrings.push_back(std::move(kv));
  }
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with an empty signal mask, so signals blocked in the test process still reach
  // it.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  // On failure pid_ stays -1, which Started, Wait and Running read as not started.
  if (posix_spawn(&pid_, args[0], &actions, &attr, args.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
}

Process::~Process() {
  // Only a process not yet reaped is killed, since once it is reaped its pid may belong to another
  // process.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  // A process that never started reports exit status -1 at once.
  if (pid_ <= 0) return -1;
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      // A normal exit gives the exit code, and a signal gives 128 + the signal number: SIGKILL (9)
      // gives 137. The status is cached, so later calls return it without calling waitpid.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    if (std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(10ms);
  }
  return status_;
}

void Process::Signal(int sig) {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

bool Process::Running() {
  // Wait(0ms) polls once, and reaping a finished child here records its status.
  return pid_ > 0 && !Wait(0ms).has_value();
}
std::string Process::Out() const {
  return ReadText(out_);
}
std::string Process::Err() const {
  return ReadText(err_);
}

bool PortOpen(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

long StatusKiB(int pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::stol(line.substr(field.size() + 1));
  return -1;
}

RouterProcess::RouterProcess()
    : updateCommand_(dir_.path(), "update-ca-certificates"), systemctl_(dir_.path(), "systemctl") {
  for (const char* d : {"data", "logs", "ca", "units", "work/plugins"})
    fs::create_directories(dir_ / d);
  settings_ = {{"statusWrappingKey", kWrappingKey},
               {"rootStore", {{"folder", dir_ / "ca"}, {"updateCommand", {updateCommand_.path()}}}},
               {"firefoxDirs", nlohmann::json::array()},
               {"firefoxPolicyFile", dir_ / "firefox-policies.json"},
               {"service", {{"unitFolder", dir_ / "units"}, {"systemctl", systemctl_.path()}}}};
}

RouterProcess::~RouterProcess() {
  // Stop sends SIGINT and waits; a router still alive after that is killed by Process's destructor
  // on reset.
  if (process_ && process_->Running()) Stop();
  process_.reset();  // killed when it did not stop
  // Whatever its plugins left, even when a test failed half-way: their cgroups.
  for (const pid_t pid : routers_) platform::EndTreeGroups(pid);
}

void RouterProcess::AddPlugin(const std::string& name, const std::string& builtDir) {
  fs::create_symlink(fs::absolute(builtDir), fs::path(WorkDir()) / "plugins" / name);
}

void RouterProcess::SetEnv(const std::string& name, const std::string& value) {
  extraEnv_[name] = value;
}

void RouterProcess::SetSetting(const std::string& key, nlohmann::json value) {
  settings_[key] = std::move(value);
}

std::map<std::string, std::string> RouterProcess::Env() const {
  std::map<std::string, std::string> env = {{"PROGRAMDATA", dir_ / "data"},
                                            {"LocalAppData", dir_ / "logs"},
                                            {"BREVANE_SETTINGS", SettingsFile()}};
  for (const auto& [k, v] : extraEnv_) env[k] = v;
  return env;
}

bool RouterProcess::Start(std::chrono::milliseconds timeout) {
  platform::testing::WriteText(SettingsFile(), settings_.dump(2));
  // Each Start gets its own output folder (run1, run2, ...), so a restarted router keeps the
  // earlier run's stdout and stderr.
  const std::string out = dir_ / ("run" + std::to_string(++runs_));
  fs::create_directories(out);
  process_ =
      std::make_unique<Process>(std::vector<std::string>{BREVANE_BIN}, Env(), out, WorkDir());
  // Recorded before waiting, so the destructor ends this router's groups even when Start times
  // out.
  routers_.push_back(process_->Pid());
  const auto end = std::chrono::steady_clock::now() + timeout;
  // First phase: wait for the TCP port, giving up early when the process exits.
  while (process_->Running() && !PortOpen(kPort)) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
  // The endpoint listens before the components have registered their procedures; the
  // status procedures come last in the start-up, so once they answer the router is up.
  while (process_->Running()) {
    auto status = DialStatus();
    if (status.ok()) {
      auto got = (*status)->Call("com.tarv.status.get", {});
      (*status)->Close();
      // Any answer other than no_such_procedure, whether success or another error, means the
      // procedure is registered.
      if (got.ok() || got.error().uri != "wamp.error.no_such_procedure") return true;
    } else if (status.error().uri == "wamp.error.authentication_failed") {
      return true;  // a test that takes status logins away: the endpoint is all there is
    }
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::optional<int> RouterProcess::Stop(std::chrono::milliseconds timeout) {
  if (!process_) return std::nullopt;
  // SIGINT rather than SIGKILL lets the router shut itself down; the result is nothing when it has
  // not ended within timeout.
  process_->Signal(SIGINT);
  return process_->Wait(timeout);
}

std::string RouterProcess::LogText() const {
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(LogDir(), ec))
    if (e.path().filename().string().starts_with("log-")) files.push_back(e.path());
  // Concatenated in sorted file-name order, since directory iteration order is unspecified.
  std::sort(files.begin(), files.end());
  std::string text;
  for (const auto& f : files) text += ReadText(f);
  return text;
}

kit::Result<std::shared_ptr<wamp::Client>> RouterProcess::Dial(std::vector<std::string> methods,
                                                               std::string authid) const {
  wamp::DialOptions o;
  o.url = "wss://localhost:" + std::to_string(kPort);
  o.rootCertFile = RootPem();
  o.client.realm = "tarv";
  o.client.log = &wamp::NullLogger();
  o.client.authmethods = std::move(methods);
  o.client.authid = std::move(authid);
  return wamp::Dial(std::move(o));
}

kit::Result<std::string> RouterProcess::StatusKey() const {
  // The key is looked up with the router's PROGRAMDATA and settings file set in this process's
  // environment for the duration of this call.
  ScopedEnv data("PROGRAMDATA", dir_ / "data");
  ScopedEnv settings("BREVANE_SETTINGS", SettingsFile());
  auto key = shared::StatusAuthKey();
  if (!key.ok()) return key.error();
  return shared::StatusKeyText(*key);
}

kit::Result<std::shared_ptr<wamp::Client>> RouterProcess::DialStatus() const {
  auto key = StatusKey();
  if (!key.ok()) return key.error();
  return Dial({"status"}, *key);
}

}  // namespace testsupport
