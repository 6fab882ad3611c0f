// The logging component and the component loggers.
//
// Router components log through a `LogWriter` that writes nothing itself: each
// record is published as an event on "com.tarv.logging.log" with the positional
// arguments [level, message, fields] (level 0 debug, 1 info, 2 error). The logging
// component subscribes to that topic on its own in-process session and writes
// every record it receives through the router's logger (router/logging/log.h), so
// the router's own records and those the plugins publish take one road into the
// log file. Records whose arguments do not decode, or whose level is not 0 to 2,
// are dropped and an error record is written in their place. Every record is cut
// to the record bound (router/logging/limits.h) before it is written, and a plugin's
// output lines beyond that plugin's rate are dropped before they are published;
// the component summarises what was dropped once per interval.
//
// Every logger made by one component publishes through that component's session;
// once the session has ended (`Close`), their records are dropped without a trace.
// When publishing fails, the record goes to the router's logger as an error
// instead. The component also registers "com.tarv.logging.get_log_dir" for status
// sessions, which answers with the log folder's path.
//
// Threads: loggers are immutable and may be used from any number of tasks at once.
// The topic's handler runs on the session's one event task, in the order the
// records arrive, so the router writes them in that order.
#pragma once

#include <fmt/format.h>
#include <fmt/printf.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>

#include "router/logging/limits.h"
#include "router/logging/log.h"
#include "router/util/client_factory.h"
#include "sync/error.h"
#include "sync/signal.h"
#include "wamp/client.h"

namespace logging {

inline constexpr std::string_view kLogTopic = "com.tarv.logging.log";
inline constexpr std::string_view kGetLogDir = "com.tarv.logging.get_log_dir";
inline constexpr std::string_view kLevelOutOfRange = "Log level not in valid range";
inline constexpr std::string_view kSummarySource = "LoggingComponent";

namespace detail {

template <class T>
inline constexpr bool kIsText = std::is_convertible_v<const T&, std::string_view>;

// A value's default text form: text as it is, an error as its text, a WAMP value
// as JSON, anything else as fmt prints it.
template <class T>
std::string textOf(const T& value) {
  if constexpr (kIsText<T>) {
    return std::string(std::string_view(value));
  } else if constexpr (std::is_same_v<T, kit::Error>) {
    return value.text;
  } else if constexpr (std::is_same_v<T, wamp::Value>) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } else {
    return fmt::format("{}", value);
  }
}

// The values one after another, with a blank between two neighbours only when
// neither of them is text: ("a", 1, 2, "b") gives "a1 2b".
template <class... V>
std::string Sprint(const V&... values) {
  std::string out;
  bool previousIsText = true;  // no blank before the first value
  [[maybe_unused]] auto add = [&]<class T>(const T& value) {
    if (!previousIsText && !kIsText<T>) out += ' ';
    out += textOf(value);
    previousIsText = kIsText<T>;
  };
  (add(values), ...);
  return out;
}

// A value as printf-style formatting takes it: errors and WAMP values as text.
template <class T>
decltype(auto) printable(const T& value) {
  if constexpr (std::is_same_v<T, kit::Error> || std::is_same_v<T, wamp::Value>) {
    return textOf(value);
  } else {
    return (value);
  }
}

// `format` with printf-style placeholders filled in. A format that does not fit
// its values gives the format text and the reason instead of failing.
template <class... V>
std::string Sprintf(std::string_view format, const V&... values) {
  try {
    return fmt::sprintf(format, printable(values)...);
  } catch (const fmt::format_error& e) {
    return fmt::format("{} (bad format: {})", format, e.what());
  }
}

}  // namespace detail

// What router components log through. Implementations are immutable and
// thread-safe.
class LogWriter {
 public:
  virtual ~LogWriter() = default;

  // The values in their default text forms (see detail::Sprint); no fields.
  template <class... V>
  void Debug(const V&... values) {
    Write(Level::kDebug, detail::Sprint(values...), {});
  }
  template <class... V>
  void Info(const V&... values) {
    Write(Level::kInfo, detail::Sprint(values...), {});
  }
  template <class... V>
  void Error(const V&... values) {
    Write(Level::kError, detail::Sprint(values...), {});
  }

  // The message unchanged, with these fields.
  void DebugFields(std::string message, Fields fields) {
    Write(Level::kDebug, std::move(message), std::move(fields));
  }
  void InfoFields(std::string message, Fields fields) {
    Write(Level::kInfo, std::move(message), std::move(fields));
  }
  void ErrorFields(std::string message, Fields fields) {
    Write(Level::kError, std::move(message), std::move(fields));
  }

  // The format (printf-style: "%s", "%d", ...) filled in with the values; no fields.
  template <class... V>
  void Debugf(std::string_view format, const V&... values) {
    Write(Level::kDebug, detail::Sprintf(format, values...), {});
  }
  template <class... V>
  void Infof(std::string_view format, const V&... values) {
    Write(Level::kInfo, detail::Sprintf(format, values...), {});
  }
  template <class... V>
  void Errorf(std::string_view format, const V&... values) {
    Write(Level::kError, detail::Sprintf(format, values...), {});
  }

  // A logger on the same session whose only field is "source" = `name`.
  virtual std::shared_ptr<LogWriter> New(std::string name) const = 0;
  // A logger on the same session with `fields` added to this one's; where both
  // have a field, `fields` wins. An empty map gives the same fields.
  virtual std::shared_ptr<LogWriter> WithFields(Fields fields) const = 0;

  // One record at `level` (debug, info or error) with the logger's own fields
  // added to `fields`, where these lack them.
  virtual void Write(Level level, std::string message, Fields fields) = 0;
};

class LoggerComponent {
 public:
  ~LoggerComponent();
  LoggerComponent(const LoggerComponent&) = delete;
  LoggerComponent& operator=(const LoggerComponent&) = delete;

  // A logger on this component's session with the field "source" = `name`.
  std::shared_ptr<LogWriter> CreateLogger(std::string name) const;

  // Writes what is left to summarise, then ends the component's session: its
  // subscription and registration go, and every logger made from it drops its
  // records from then on. Idempotent.
  void Close();

 private:
  friend kit::Result<std::unique_ptr<LoggerComponent>> New(const util::ClientFactory& factory,
                                                           Root& root,
                                                           std::shared_ptr<RecordLimiter> limiter);

  LoggerComponent(std::shared_ptr<wamp::Client> client, Root& root,
                  std::shared_ptr<RecordLimiter> limiter);
  // The summary task: once per interval, a record for each origin that had records
  // dropped.
  void summarise();

  const std::shared_ptr<wamp::Client> client_;
  Root& root_;
  const std::shared_ptr<RecordLimiter> limiter_;
  kit::Signal closing_;
  std::jthread summaries_;
};

// Opens the component's session through `factory`, subscribes to the log topic
// and registers "com.tarv.logging.get_log_dir" for the role "status". Records are
// written through `root`, the router's logger, each cut to the record bound. The
// plugins' output lines that its loggers publish are charged to `limiter` (null: one
// of its own with the default limits), whose dropped records it summarises under
// the source "LoggingComponent". Any failure is returned.
kit::Result<std::unique_ptr<LoggerComponent>> New(const util::ClientFactory& factory,
                                                  Root& root = RouterLog(),
                                                  std::shared_ptr<RecordLimiter> limiter = nullptr);

}  // namespace logging
