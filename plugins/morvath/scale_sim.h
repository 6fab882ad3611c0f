// Test and benchmark support: a scale on a pseudo-terminal. The code under test opens
// Port() as the scale's serial port; the simulator holds the master side, waits for
// the profile's weigh command and answers each one as the test tells it to.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/pty_testing.h"
#include "plugins/morvath/profiles/profile.h"

namespace morvath::testing {

// The answer to one command.
struct Reply {
  std::vector<std::string> chunks;     // written in order; none: the scale stays silent
  std::chrono::milliseconds delay{0};  // before the first chunk
  std::chrono::milliseconds gap{0};    // between chunks
};

inline Reply At(std::string text) {
  return Reply{{std::move(text)}};
}

class ScaleSim {
 public:
  // Expects `profile`'s weigh command followed by its command terminator.
  explicit ScaleSim(const scales::MorvathProfile& profile);
  ~ScaleSim();
  ScaleSim(const ScaleSim&) = delete;
  ScaleSim& operator=(const ScaleSim&) = delete;

  const std::string& Port() const { return pty_.SlaveName(); }

  // Called once per command on the simulator's task, for the answer.
  void SetReplier(std::function<Reply()> replier);
  void SetReply(Reply reply) {
    SetReplier([reply = std::move(reply)] { return reply; });
  }

  // Commands received so far, and when each arrived.
  std::size_t Commands() const;
  std::vector<std::chrono::steady_clock::time_point> CommandTimes() const;
  // Bytes that were no command (should stay empty).
  std::string Unexpected() const;
  // Waits until `n` commands have arrived, at most `timeout`.
  bool WaitForCommands(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  void run(std::stop_token stop);

  platform::testing::Pty pty_;
  const std::string command_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::function<Reply()> replier_;
  std::vector<std::chrono::steady_clock::time_point> commands_;
  std::string unexpected_;
  std::jthread task_;
};

}  // namespace morvath::testing
