// The plugin's line logger: one line on standard output per call, without prefix or time stamp.
// The router turns each line on a plugin's standard output into an info record of its log.
#pragma once

#include <mutex>
#include <sstream>
#include <string_view>

#include "wamp/logger.h"

namespace tandrel {

// Thread-safe. Also the WAMP client's logger: its info and error lines come out the same way
// (debug lines are left out).
class LineLogger final : public wamp::Logger {
 public:
  void Log(wamp::LogLevel level, std::string_view text) override;

  // The values as one line, a blank between them.
  template <class... T>
  void Info(const T&... values) {
    std::ostringstream line;
    const char* sep = "";
    ((line << sep << values, sep = " "), ...);
    Log(wamp::LogLevel::kInfo, line.str());
  }

 private:
  std::mutex mu_;
};

}  // namespace tandrel
