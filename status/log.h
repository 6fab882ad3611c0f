// The notifier's log: every line goes to standard error and, once SetupLogging has found the
// log folder, to the day's file "notifier-log-%Y%m%d" there (local date; files older than 7 days
// are removed). Each line begins with the local date and time and a blank:
// "2026/12/17 14:03:07 text". Much of what is logged comes from outside (a "tarv:" URL, errors of
// the router and the system): control characters in it are escaped (logging::EscapeControls), so
// every call writes exactly one line. Thread-safe.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace notifier {

inline constexpr std::string_view kLogPrefix = "notifier-log-";
inline constexpr std::chrono::hours kLogMaxAge{7 * 24};

// Finds the log folder (the user's) and opens the day's file. On failure writes "Could not set
// up logging file: " and the error to standard error and goes on with standard error alone.
void SetupLogging();

void Log(std::string_view text);

// Logs `text` and ends the process at once with `status`, without closing anything.
[[noreturn]] void Stop(int status, std::string_view text);

// One line as Log writes it, with its line end.
std::string LogLine(std::chrono::system_clock::time_point t, std::string_view text);

}  // namespace notifier
