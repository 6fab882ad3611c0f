// Splits one output stream of a plugin into lines.
//
// A line ends at a line feed; a carriage return right before it is dropped; text
// after the last line feed is a line of its own when the stream ends. Empty lines
// count. At most `maxBytes` may come before a line feed (a carriage return counts):
// one byte more and the splitter fails and takes nothing further.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace plugin {

// Not thread-safe: one per stream, fed by one task.
class LineSplitter {
 public:
  using LineFn = std::function<void(std::string_view line)>;

  LineSplitter(std::size_t maxBytes, LineFn onLine)
      : maxBytes_(maxBytes), onLine_(std::move(onLine)) {}

  // Hands every complete line in `data` to the callback, in order. Returns false
  // once a line is too long; the lines before it have been handed on.
  bool Feed(std::string_view data);

  // The end of the stream: the text after the last line feed, if any, is a line.
  void Finish();

  bool Failed() const { return failed_; }

 private:
  void emit(std::string_view line);

  const std::size_t maxBytes_;
  const LineFn onLine_;
  std::string partial_;
  bool failed_ = false;
};

}  // namespace plugin
