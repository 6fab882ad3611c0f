/*
 * Runs a task that reads the pseudo-terminal in 20 ms slices and gathers the bytes. For each
 * complete weigh command it records when the command came, wakes WaitForCommands and writes the
 * current replier's answer. The replier, the command times and the stray bytes are shared with the
 * test thread under mu_, and the accessors return copies taken under that lock.
 */
#include "plugins/morvath/scale_sim.h"

namespace morvath::testing {

using namespace std::chrono_literals;

// The default replier gives an empty Reply, so the simulator stays silent until a test sets one.
ScaleSim::ScaleSim(const scales::MorvathProfile& profile)
    : command_(profile.WeighCommand + static_cast<char>(profile.CommandTerminator)),
      replier_([] { return Reply{}; }),
      task_([this](std::stop_token stop) { run(stop); }) {}

ScaleSim::~ScaleSim() {
  // Stopping and joining here ends run before any member is destroyed; a reply's delay and gaps
  // are slept out first, since the stop check falls only between chunks.
  task_.request_stop();
  task_.join();
}

void ScaleSim::SetReplier(std::function<Reply()> replier) {
  std::lock_guard lock(mu_);
  replier_ = std::move(replier);
}

std::size_t ScaleSim::Commands() const {
  std::lock_guard lock(mu_);
  return commands_.size();
}

std::vector<std::chrono::steady_clock::time_point> ScaleSim::CommandTimes() const {
  std::lock_guard lock(mu_);
  return commands_;
}

std::string ScaleSim::Unexpected() const {
  std::lock_guard lock(mu_);
  return unexpected_;
}

bool ScaleSim::WaitForCommands(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return commands_.size() >= n; });
}

void ScaleSim::run(std::stop_token stop) {
  std::string pending;
  while (!stop.stop_requested()) {
    auto bytes = pty_.Read(20ms);
    if (!bytes) continue;
    pending += *bytes;
    for (;;) {
      const auto at = pending.find(command_);
      if (at == std::string::npos) break;
      std::function<Reply()> replier;
      {
        std::lock_guard lock(mu_);
        unexpected_ += pending.substr(0, at);
        commands_.push_back(std::chrono::steady_clock::now());
        // Copied under the lock and called outside it, so a replier that calls back into the
        // simulator cannot deadlock on mu_.
        replier = replier_;
      }
      cv_.notify_all();
      // Bytes after the last command stay in pending and count as unexpected only once a later
      // command follows them.
      pending.erase(0, at + command_.size());
      const Reply reply = replier();
      std::this_thread::sleep_for(reply.delay);
      for (std::size_t i = 0; i < reply.chunks.size() && !stop.stop_requested(); ++i) {
        if (i > 0) std::this_thread::sleep_for(reply.gap);
        pty_.Write(reply.chunks[i]);
      }
    }
  }
}

}  // namespace morvath::testing
