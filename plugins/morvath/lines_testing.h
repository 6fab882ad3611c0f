// Test support: line writers that keep what the plugin writes.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "plugins/morvath/lines.h"

namespace morvath::testing {

// Keeps every line the plugin writes, in order of arrival, in one list for information and one for
// errors, so a test can read them back or wait for them. Each write appends under the one mutex
// and then wakes every waiter. WaitForInfo and WaitForError recheck their count or search under
// that same lock, so a line written before the wait began still counts. Both waits give up after
// ten seconds and return false. Infos and Errors return copies taken under the lock.
class CapturedLines final : public Lines {
 public:
  void Info(std::string_view line) override { add(info_, line); }
  void Error(std::string_view line) override { add(error_, line); }

  std::vector<std::string> Infos() const { return copy(info_); }
  std::vector<std::string> Errors() const { return copy(error_); }
  std::size_t CountInfo(const std::string& line) const {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(std::count(info_.begin(), info_.end(), line));
  }
  // Waits until `line` has been written `n` times as information (at most 10 s).
  bool WaitForInfo(const std::string& line, std::size_t n = 1) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] {
      return static_cast<std::size_t>(std::count(info_.begin(), info_.end(), line)) >= n;
    });
  }
  bool WaitForError(const std::string& line) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] {
      return std::find(error_.begin(), error_.end(), line) != error_.end();
    });
  }

 private:
  void add(std::vector<std::string>& to, std::string_view line) {
    {
      std::lock_guard lock(mu_);
      to.emplace_back(line);
    }
    cv_.notify_all();
  }
  std::vector<std::string> copy(const std::vector<std::string>& v) const {
    std::lock_guard lock(mu_);
    return v;
  }
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> info_, error_;
};

}  // namespace morvath::testing
