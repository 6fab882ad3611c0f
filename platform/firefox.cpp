#include "platform/firefox.h"

#include <sys/stat.h>

namespace platform {

std::vector<std::string> DefaultFirefoxDirs() {
  return {"/usr/lib/firefox-esr", "/usr/lib/firefox", "/opt/firefox"};
}

std::optional<std::string> FindFirefoxDir(const std::vector<std::string>& candidates) {
  for (const auto& dir : candidates) {
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0) return dir;
  }
  return std::nullopt;
}

}  // namespace platform
