/*
 * Writes each non-debug record as one flushed line on standard output, serialized by a mutex.
 */
#include "plugins/tandrel/line_logger.h"

#include <cstdio>

namespace tandrel {

void LineLogger::Log(wamp::LogLevel level, std::string_view text) {
  if (level == wamp::LogLevel::kDebug) return;
  std::lock_guard lock(mu_);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace tandrel
