/*
 * Backs the Logger interface with two kinds of function-local singleton: a console logger for each
 * minimum level, and a null logger. The console logger formats each line before taking its mutex
 * and holds the mutex only for the single write to standard error, so concurrent lines stay whole.
 */
#include "wamp/logger.h"

#include <fmt/format.h>

#include <cstdio>
#include <mutex>

namespace wamp {
namespace {

class Console final : public Logger {
 public:
  explicit Console(LogLevel minimum) : minimum_(minimum) {}
  void Log(LogLevel level, std::string_view text) override {
    if (level < minimum_) return;
    static constexpr std::string_view kNames[] = {"DEBUG", "INFO", "ERROR"};
    std::string line = fmt::format("{} {}\n", kNames[static_cast<int>(level)], text);
    std::lock_guard lock(mu_);
    std::fwrite(line.data(), 1, line.size(), stderr);
  }

 private:
  LogLevel minimum_;
  std::mutex mu_;
};

class Null final : public Logger {
 public:
  void Log(LogLevel, std::string_view) override {}
};

}  // namespace

Logger& ConsoleLogger(LogLevel minimum) {
  static Console debug(LogLevel::kDebug), info(LogLevel::kInfo), error(LogLevel::kError);
  switch (minimum) {
    case LogLevel::kDebug:
      return debug;
    case LogLevel::kInfo:
      return info;
    case LogLevel::kError:
      return error;
  }
  // Reached only for a value outside the three enumerators, which falls back to the info console.
  return info;
}

Logger& NullLogger() {
  static Null null;
  return null;
}

}  // namespace wamp
