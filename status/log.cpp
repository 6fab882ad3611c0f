/*
 * Writes every log line to standard error and, once SetupLogging has installed a daily file, to
 * that file too. The file pointer is set only once, under the mutex. Each write copies the pointer
 * under the lock and writes outside it, so a slow file never holds up other threads' stderr
 * output.
 */
#include "status/log.h"

#include <fmt/format.h>

#include <cstdio>
#include <memory>
#include <mutex>

#include "router/logging/file.h"
#include "router/logging/log.h"
#include "shared/folders.h"

namespace notifier {
namespace {

std::mutex mu;
std::shared_ptr<logging::DailyFile> file;  // guarded by mu; set once

void write(std::string_view text) {
  const auto now = std::chrono::system_clock::now();
  const std::string line = LogLine(now, text);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::shared_ptr<logging::DailyFile> snapshot;
  {
    std::lock_guard lock(mu);
    // The copy keeps the file alive while it is written outside the lock.
    snapshot = file;
  }
  if (snapshot) (void)snapshot->Write(line, now);  // a lost file line is still on stderr
}

}  // namespace

std::string LogLine(std::chrono::system_clock::time_point t, std::string_view text) {
  const std::tm tm = logging::detail::LocalTm(t);
  // tm counts months from 0 and years from 1900.
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}\n", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, logging::EscapeControls(text));
}

void Log(std::string_view text) {
  write(text);
}

void SetupLogging() {
  auto folder = shared::FindLogFolder(true);
  if (!folder) {
    Log("Could not set up logging file: " + folder.error().text);
    return;
  }
  // The mutex is taken only after Open returns. Any problem that Open reports goes through write,
  // which locks the mutex itself.
  auto opened = logging::DailyFile::Open(*folder, std::chrono::system_clock::now(),
                                         [](std::string_view problem) { write(problem); },
                                         {.prefix = std::string(kLogPrefix), .maxAge = kLogMaxAge});
  if (!opened) {
    Log("Could not set up logging file: " + opened.error().text);
    return;
  }
  std::lock_guard lock(mu);
  file = std::move(*opened);
}

void Stop(int status, std::string_view text) {
  Log(text);
  std::fflush(stderr);
  // _Exit runs no atexit handlers or destructors, so stderr is flushed first.
  std::_Exit(status);
}

}  // namespace notifier
