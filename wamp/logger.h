// The logger interface that the WAMP router, its transports and clients write through.
// The router program plugs in its levelled logger; tests and tools use the console one.
#pragma once

#include <string_view>

namespace wamp {

enum class LogLevel { kDebug = 0, kInfo = 1, kError = 2 };

// Implementations are thread-safe.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Log(LogLevel level, std::string_view text) = 0;

  void Debug(std::string_view text) { Log(LogLevel::kDebug, text); }
  void Info(std::string_view text) { Log(LogLevel::kInfo, text); }
  void Error(std::string_view text) { Log(LogLevel::kError, text); }
};

// Writes "LEVEL text" lines to standard error at `minimum` and above.
Logger& ConsoleLogger(LogLevel minimum = LogLevel::kInfo);

// Drops everything.
Logger& NullLogger();

}  // namespace wamp
