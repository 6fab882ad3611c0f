// The router's levelled logger.
//
// One `Root` per process (`RouterLog()`) holds the minimum level, the console and
// the hooks. A `Logger` is a cheap value made of a root and fields; `WithField` and
// `WithFields` derive new loggers that carry more fields, such as "source". Every
// record at or above the root's level is written as one text line on the console
// (standard error) and handed to every hook; `InitLogging` (router/logging/file.h) adds
// the hook that writes the daily JSON-lines files.
//
// Text that is not valid UTF-8 never fails a record: invalid bytes are replaced by
// U+FFFD on the console and in the files.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sync/error.h"
#include "wamp/logger.h"
#include "wamp/utf8.h"
#include "wamp/value.h"

namespace logging {

// In increasing severity; a root drops records below its level.
enum class Level { kDebug = 0, kInfo = 1, kError = 2, kFatal = 3 };

// "debug", "info", "error", "fatal".
std::string_view LevelName(Level level);

// `text` made safe for a plain log line: invalid UTF-8 replaced by U+FFFD, control characters
// written as JSON writes them ("\n", "\t", "\u001b"), so that text from outside can neither
// start a line of its own nor steer a terminal.
std::string EscapeControls(std::string_view text);

// Named values of a record, kept in key order.
using Fields = wamp::Dict;

using Clock = std::function<std::chrono::system_clock::time_point()>;

// One accepted record as hooks see it; valid only during the hook's call.
struct Entry {
  std::chrono::system_clock::time_point time;  // when the root accepted it
  std::string_view localTime;                  // `time` by detail::LocalTimeText
  Level level;
  std::string_view message;
  const Fields& fields;
};

// Receives every record the root accepts, from any thread, possibly concurrently.
// A failure is reported on the root's console; the record still reaches the others.
class Hook {
 public:
  virtual ~Hook() = default;
  virtual kit::Status Fire(const Entry& entry) = 0;
  // Returns once every record fired before the call is where the hook puts it.
  virtual void Flush() {}
};

// Thread-safe. Hooks are kept until the root is destroyed; destroy a root only
// when no thread writes through it any more.
class Root {
 public:
  struct Options {
    std::FILE* console = stderr;  // not owned; text lines and error reports go here
    Clock clock;                  // empty: the system clock
    Level level = Level::kInfo;
  };

  Root() : Root(Options{}) {}
  explicit Root(Options options);
  Root(const Root&) = delete;
  Root& operator=(const Root&) = delete;

  void SetLevel(Level level) { level_.store(level, std::memory_order_relaxed); }
  Level GetLevel() const { return level_.load(std::memory_order_relaxed); }
  bool Enabled(Level level) const { return level >= GetLevel(); }

  void AddHook(std::shared_ptr<Hook> hook);

  // Writes one record with exactly these fields, unless it lies below the level.
  void Write(Level level, std::string_view message, const Fields& fields);

  // One line of text on the console, outside the record format: for failures of
  // the logging itself.
  void Report(std::string_view text);

  std::chrono::system_clock::time_point Now() const;

  // Returns once every record written before the call is on the console and with
  // every hook (the file included).
  void Flush();

 private:
  using Hooks = std::vector<std::shared_ptr<Hook>>;
  std::shared_ptr<const Hooks> snapshot();

  std::FILE* const console_;
  const Clock clock_;
  std::atomic<Level> level_;
  std::mutex mu_;  // guards hooks_, a snapshot taken per record
  std::shared_ptr<const Hooks> hooks_;
};

// The process-wide root: console on standard error, system clock, level info.
Root& RouterLog();

// A root and the fields it adds to every record. Copyable; safe to use from any
// thread. The root must outlive the logger.
class Logger {
 public:
  explicit Logger(Root& root = RouterLog()) : root_(&root) {}

  // A logger with one more field; a field of the same name is replaced.
  Logger WithField(std::string key, wamp::Value value) const;
  // A logger with these fields added; they replace fields of the same names.
  Logger WithFields(const Fields& fields) const;

  void Log(Level level, std::string_view message) const { root_->Write(level, message, fields_); }
  void Debug(std::string_view message) const { Log(Level::kDebug, message); }
  void Info(std::string_view message) const { Log(Level::kInfo, message); }
  void Error(std::string_view message) const { Log(Level::kError, message); }
  // Writes the record at level fatal and ends the process at once with status 1:
  // nothing is closed and no destructor runs.
  [[noreturn]] void Fatal(std::string_view message) const;

  const Fields& fields() const { return fields_; }
  Root& root() const { return *root_; }

 private:
  Root* root_;
  Fields fields_;
};

// Lets the WAMP core (router, transports, clients) write through a router logger.
// Its lines carry no level of the router's kind: all are written at info.
class WampLogger final : public wamp::Logger {
 public:
  explicit WampLogger(logging::Logger logger) : logger_(std::move(logger)) {}
  void Log(wamp::LogLevel level, std::string_view text) override;

 private:
  logging::Logger logger_;
};

namespace detail {

using wamp::FixUtf8;
using wamp::IsValidUtf8;

// The local calendar time of `t`, to the second.
std::tm LocalTm(std::chrono::system_clock::time_point t);

// The local time of `t` in RFC 3339 form with whole seconds and the local offset,
// "Z" when the offset is zero: "2024-03-05T14:03:07+01:00".
std::string LocalTimeText(std::chrono::system_clock::time_point t);

// The value with every byte string turned into its standard Base64 text: JSON has
// no byte strings. HasBinary tells whether there is one to turn.
wamp::Value PlainJson(const wamp::Value& value);
bool HasBinary(const wamp::Value& value);

// "time", "msg" and "level" name a record's own parts; a field of such a name is
// written under "fields." and its name.
bool IsReservedKey(std::string_view key);

// The console line of a record: time, level, msg, then the fields in key order,
// as key=value pairs; values that need it are quoted. Ends with a line end.
std::string TextLine(const Entry& entry);

}  // namespace detail

}  // namespace logging
