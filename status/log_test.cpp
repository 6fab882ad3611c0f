// The notifier's log lines: one line per call, whatever the text holds.
#include "status/log.h"

#include <gtest/gtest.h>

namespace notifier {
namespace {

TEST(LogLine, EscapesControlCharactersOfTheText) {
  const auto t = std::chrono::system_clock::now();
  const std::string stamp = LogLine(t, "").substr(0, 20);  // "YYYY/MM/DD hh:mm:ss "
  const struct {
    std::string_view text, written;
  } cases[] = {
      {"plain text", "plain text"},
      // A "tarv:" URL that tries to forge a line of its own.
      {"unable to process request for 'tarv:x?\n2026/01/01 00:00:00 Quit': e",
       "unable to process request for 'tarv:x?\\n2026/01/01 00:00:00 Quit': e"},
      {"a\rb\tc\x1b[31md\x7f", "a\\rb\\tc\\u001b[31md\\u007f"},
      {"quotes \" and \\ stay", "quotes \" and \\ stay"},
      {"bad \xff utf-8", "bad \xEF\xBF\xBD utf-8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LogLine(t, c.text), stamp + std::string(c.written) + "\n") << c.text;
  }
}

}  // namespace
}  // namespace notifier
