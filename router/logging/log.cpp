/*
 * Writes each enabled log record to the console as one `key=value` text line, then hands the same
 * entry to every registered hook and reports any hook failure to the console. Hooks live in an
 * immutable shared list that AddHook replaces whole under the mutex, so Write and Flush walk a
 * snapshot without holding the lock. Logger values carry their own fields, and WithField and
 * WithFields return changed copies. The detail helpers format local time with its UTC offset, turn
 * binary values into Base64 and build the text line, repairing invalid UTF-8 and quoting values
 * that need it.
 */
#include "router/logging/log.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <ctime>

namespace logging {
namespace {

// When a non-string value is dumped, invalid UTF-8 inside it is replaced rather than making dump
// throw.
constexpr auto kUtf8Error = nlohmann::json::error_handler_t::replace;

// Empty text, a space, any control byte, DEL, '=', a quote or a backslash forces quotes; bytes
// above 0x7f do not, so plain UTF-8 text stays bare.
bool needsQuotes(std::string_view text) {
  if (text.empty()) return true;
  for (unsigned char c : text) {
    if (c <= ' ' || c == '=' || c == '"' || c == '\\' || c == 0x7f) return true;
  }
  return false;
}

// JSON's escapes of the control characters, and with `quoted` of the quote and the backslash,
// for text that is valid UTF-8.
void appendEscaped(std::string& out, std::string_view text, bool quoted) {
  // Multibyte UTF-8 bytes are 0x80 or above as unsigned, so they fall to the default branch and
  // are copied unchanged.
  for (char c : text) {
    switch (c) {
      case '"':
        // Unquoted output (EscapeControls) keeps quotes and backslashes as they are and escapes
        // only the controls.
        out += quoted ? "\\\"" : "\"";
        break;
      case '\\':
        out += quoted ? "\\\\" : "\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
}

void appendQuoted(std::string& out, std::string_view text) {
  out += '"';
  appendEscaped(out, text, true);
  out += '"';
}

void appendValue(std::string& out, std::string_view text) {
  std::string fixed;
  // `fixed` owns the repaired copy so that the view `text` stays valid for the rest of the
  // function.
  if (!detail::IsValidUtf8(text)) text = fixed = detail::FixUtf8(text);
  if (needsQuotes(text)) {
    appendQuoted(out, text);
  } else {
    out += text;
  }
}

// Keys go through the same repair and quoting as values, and each pair is preceded by a space.
void appendPair(std::string& out, std::string_view key, std::string_view text) {
  out += ' ';
  appendValue(out, key);
  out += '=';
  appendValue(out, text);
}

}  // namespace

std::string EscapeControls(std::string_view text) {
  std::string fixed;
  if (!detail::IsValidUtf8(text)) text = fixed = detail::FixUtf8(text);
  std::string out;
  out.reserve(text.size());
  appendEscaped(out, text, false);
  return out;
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kError:
      return "error";
    case Level::kFatal:
      return "fatal";
  }
  // Reached only for a level value outside the named enumerators.
  return "info";
}

Root::Root(Options options)
    : console_(options.console),
      clock_(options.clock ? std::move(options.clock) : Clock(std::chrono::system_clock::now)),
      level_(options.level),
      hooks_(std::make_shared<const Hooks>()) {}

void Root::AddHook(std::shared_ptr<Hook> hook) {
  std::lock_guard lock(mu_);
  // Copy-on-write: snapshots already handed to Write or Flush keep the old list unchanged.
  auto next = std::make_shared<Hooks>(*hooks_);
  next->push_back(std::move(hook));
  hooks_ = std::move(next);
}

void Root::Write(Level level, std::string_view message, const Fields& fields) {
  if (!Enabled(level)) return;
  const auto now = Now();
  const std::string localTime = detail::LocalTimeText(now);
  const Entry entry{now, localTime, level, message, fields};
  const std::string line = detail::TextLine(entry);
  // One fwrite per line: stdio locks the stream, so lines never interleave.
  std::fwrite(line.data(), 1, line.size(), console_);
  // Hooks run outside `mu_`, so a hook that logs again does not block on the lock.
  const std::shared_ptr<const Hooks> hooks = snapshot();
  for (const auto& hook : *hooks) {
    // A failing hook's error goes to the console, and the remaining hooks still run.
    if (auto status = hook->Fire(entry); !status) Report(status.error().text);
  }
}

std::shared_ptr<const Root::Hooks> Root::snapshot() {
  std::lock_guard lock(mu_);
  return hooks_;
}

void Root::Report(std::string_view text) {
  std::string line = detail::FixUtf8(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), console_);
}

std::chrono::system_clock::time_point Root::Now() const {
  return clock_();
}

void Root::Flush() {
  std::fflush(console_);
  const std::shared_ptr<const Hooks> hooks = snapshot();
  for (const auto& hook : *hooks) hook->Flush();
}

Root& RouterLog() {
  static Root root;
  return root;
}

Logger Logger::WithField(std::string key, wamp::Value value) const {
  Logger next = *this;
  next.fields_.insert_or_assign(std::move(key), std::move(value));
  return next;
}

Logger Logger::WithFields(const Fields& fields) const {
  Logger next = *this;
  for (const auto& [key, value] : fields) next.fields_.insert_or_assign(key, value);
  return next;
}

void Logger::Fatal(std::string_view message) const {
  Log(Level::kFatal, message);
  root_->Flush();  // the file's writer task is not waited for by _Exit
  std::_Exit(1);
}

void WampLogger::Log(wamp::LogLevel, std::string_view text) {
  logger_.Info(text);
}

namespace detail {

std::tm LocalTm(std::chrono::system_clock::time_point t) {
  // Flooring first makes the sub-second part truncate rather than depend on how to_time_t rounds.
  const std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm local{};
  localtime_r(&secs, &local);
  return local;
}

std::string LocalTimeText(std::chrono::system_clock::time_point t) {
  const std::tm local = LocalTm(t);
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  // tm_gmtoff is in seconds east of UTC: 19800 s gives 330 min, written "+05:30"; -18000 s gives
  // "-05:00".
  const long offset = local.tm_gmtoff / 60;  // whole minutes
  if (offset == 0) {
    out += 'Z';
  } else {
    const long abs = offset < 0 ? -offset : offset;
    out += fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', abs / 60, abs % 60);
  }
  return out;
}

std::string Base64(const wamp::Bytes& bytes) {
  // Base64 takes four characters per started group of three bytes, so 5 bytes need 8; the resize
  // keeps the length EVP_EncodeBlock reports.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

wamp::Value PlainJson(const wamp::Value& value) {
  switch (value.type()) {
    case wamp::Value::value_t::binary:
      return Base64(value.get_binary());
    case wamp::Value::value_t::array: {
      wamp::Value out = wamp::Value::array();
      for (const auto& item : value) out.push_back(PlainJson(item));
      return out;
    }
    case wamp::Value::value_t::object: {
      wamp::Value out = wamp::Value::object();
      for (const auto& [key, item] : value.items()) out[key] = PlainJson(item);
      return out;
    }
    default:
      return value;
  }
}

// Checked first so that values without binary data are used in place rather than copied.
bool HasBinary(const wamp::Value& value) {
  if (value.is_binary()) return true;
  if (value.is_structured()) {
    for (const auto& item : value) {
      if (HasBinary(item)) return true;
    }
  }
  return false;
}

bool IsReservedKey(std::string_view key) {
  return key == "time" || key == "msg" || key == "level";
}

std::string TextLine(const Entry& entry) {
  std::string out = "time=";
  out += entry.localTime;
  out += " level=";
  out += LevelName(entry.level);
  appendPair(out, "msg", entry.message);
  for (const auto& [key, value] : entry.fields) {
    const wamp::Value* plain = &value;
    wamp::Value converted;
    if (HasBinary(value)) plain = &(converted = PlainJson(value));
    // A field named "level" is written as "fields.level=…", so it cannot be mistaken for the
    // line's own keys.
    const std::string name = IsReservedKey(key) ? "fields." + key : key;
    if (plain->is_string()) {
      appendPair(out, name, plain->get_ref<const std::string&>());
    } else {
      // Compact JSON such as {"n":1} contains quotes, so appendValue quotes and escapes it.
      appendPair(out, name, plain->dump(-1, ' ', false, kUtf8Error));
    }
  }
  out += '\n';
  return out;
}

}  // namespace detail

}  // namespace logging
