// The scale plugin's two line writers: information on standard output, errors on
// standard error, bare lines without prefix or time. The router turns each line
// into one of its log records (info for standard output, error for standard error).
#pragma once

#include <string_view>

#include "wamp/logger.h"

namespace morvath {

// Thread-safe: each call writes one whole line; lines of several tasks never mix. The
// standard writers escape control characters (\xNN), so one call is always one line.
class Lines {
 public:
  virtual ~Lines() = default;
  virtual void Info(std::string_view line) = 0;
  virtual void Error(std::string_view line) = 0;
};

// Standard output and standard error.
Lines& StdLines();

// The WAMP client's own diagnostics, as information lines (debug ones dropped).
class ClientLog final : public wamp::Logger {
 public:
  explicit ClientLog(Lines& lines) : lines_(lines) {}
  void Log(wamp::LogLevel level, std::string_view text) override {
    if (level != wamp::LogLevel::kDebug) lines_.Info(text);
  }

 private:
  Lines& lines_;
};

}  // namespace morvath
