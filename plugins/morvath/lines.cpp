#include "plugins/morvath/lines.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace morvath {

namespace {

class FdLines final : public Lines {
 public:
  void Info(std::string_view line) override { write(STDOUT_FILENO, line); }
  void Error(std::string_view line) override { write(STDERR_FILENO, line); }

 private:
  // One write per line where the pipe allows; the lock keeps longer lines whole.
  void write(int fd, std::string_view line) {
    std::string text;
    text.reserve(line.size() + 1);
    // One line stays one line: control characters (a scale's reply holds some) are escaped.
    for (unsigned char c : line) {
      if ((c < 0x20 && c != '\t') || c == 0x7f) {
        text += fmt::format("\\x{:02x}", c);
      } else {
        text += static_cast<char>(c);
      }
    }
    text += '\n';
    std::lock_guard lock(mu_);
    std::string_view rest = text;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // nobody reads: the line is lost, nothing else can be done
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  std::mutex mu_;
};

}  // namespace

Lines& StdLines() {
  static FdLines lines;
  return lines;
}

}  // namespace morvath
