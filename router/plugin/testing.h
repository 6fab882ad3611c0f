// Test support for the plugin host: a launcher of fake processes that the test
// ends at will (the log writer that keeps its records is in test_log.h).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing.h"
#include "router/logging/component.h"
#include "router/plugin/lifecycle.h"
#include "router/plugin/test_log.h"

namespace plugin::testing {

using namespace std::chrono_literals;

// Polls `done` until it holds or `timeout` has passed; returns its last answer. Polls often:
// the states under test here last a few milliseconds.
inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
  return platform::testing::Eventually(done, timeout, 2ms);
}

class FakeProcess final : public Process {
 public:
  FakeProcess(int id, std::vector<std::string> env) : id_(id), env_(std::move(env)) {}
  std::string Describe() const override { return "fake " + std::to_string(id_); }

  // The process ends (a crash, or its answer to a stop).
  void Exit() { exited_->Fire(); }
  bool Ended() const { return exited_->Fired(); }
  std::string LaunchKey() const {
    for (const auto& e : env_)
      if (e.starts_with("TARV_PLUGIN_AUTH_ID=")) return e.substr(20);
    return {};
  }

  const int id_;
  const std::vector<std::string> env_;
  const std::shared_ptr<kit::Signal> exited_ = std::make_shared<kit::Signal>();
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::atomic<bool> ignoresStop_{false};
  std::atomic<bool> unkillable_{false};  // as one stuck in the kernel: no stop ends it
  std::atomic<int> stops_{0};
};

// Starts fake processes; a stop ends the process at once unless it ignores stops.
class FakeLauncher final : public Launcher {
 public:
  kit::Result<Launched> Run(const Config& config, std::vector<std::string> env,
                            const LogPtr& logger) override {
    std::lock_guard lock(mu_);
    if (failWith_) {
      logger->Error("absPath: ", *failWith_);
      return kit::Error(*failWith_);
    }
    auto p = std::make_shared<FakeProcess>(static_cast<int>(started_.size()) + 1, std::move(env));
    p->ignoresStop_ = ignoreStops_;
    commands_.push_back(config.Cmd);
    started_.push_back(p);
    cv_.notify_all();
    return Launched{p, p->exited_};
  }

  void Kill(const std::shared_ptr<Process>& process, const ExitSignal& exited,
            std::chrono::milliseconds timeout, const LogPtr&) override {
    auto p = std::static_pointer_cast<FakeProcess>(process);
    ++p->stops_;
    if (p->unkillable_) {
      exited->WaitFor(timeout);
      return;
    }
    if (!p->ignoresStop_ || !exited->WaitFor(timeout)) p->Exit();
  }

  void FailWith(std::optional<std::string> error) {
    std::lock_guard lock(mu_);
    failWith_ = std::move(error);
  }
  void IgnoreStops(bool ignore) {
    std::lock_guard lock(mu_);
    ignoreStops_ = ignore;
  }

  // Waits until `n` processes have been started; returns the n-th (1-based) or null.
  std::shared_ptr<FakeProcess> WaitStarted(std::size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return started_.size() >= n; });
    return started_.size() >= n ? started_[n - 1] : nullptr;
  }
  std::size_t Started() {
    std::lock_guard lock(mu_);
    return started_.size();
  }
  std::vector<std::string> Commands() {
    std::lock_guard lock(mu_);
    return commands_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<FakeProcess>> started_;
  std::vector<std::string> commands_;
  std::optional<std::string> failWith_;
  bool ignoreStops_ = false;
};

// A manifest record.
inline ConfigPtr MakeConfig(std::string cmd, std::optional<std::vector<std::string>> args = {},
                            bool restartOnConfigChange = false) {
  auto c = std::make_shared<Config>();
  c->Cmd = std::move(cmd);
  c->Args = std::move(args);
  c->RestartOnConfigChange = restartOnConfigChange;
  return c;
}

// Plugin name to record, as discovery sends it.
using Plugins = std::map<std::string, ConfigPtr>;
inline Snapshot Snap(Plugins plugins) {
  return std::make_shared<const Plugins>(std::move(plugins));
}

}  // namespace plugin::testing
