/*
 * Detects a serial adapter replaced at the same path: Note records the device and inode that stat
 * finds, and the opener Watch returns compares them again only when an open fails, recording the
 * first replaced port and firing Replaced.
 */
#include "plugins/morvath/replug.h"

#include <sys/stat.h>

#include <utility>

namespace morvath {

std::optional<ReplugWatch::node> ReplugWatch::nodeAt(const std::string& port) {
  struct stat st {};
  if (::stat(port.c_str(), &st) != 0) return std::nullopt;
  return node{st.st_dev, st.st_ino};
}

void ReplugWatch::Note(const std::string& port) {
  noted_[port] = nodeAt(port);
}

PortOpener ReplugWatch::Watch(PortOpener open) {
  return [this, open = std::move(open)](const std::string& name,
                                        const platform::SerialConfig& config) {
    auto port = open(name, config);
    if (!port.ok()) check(name);
    return port;
  };
}

void ReplugWatch::check(const std::string& port) {
  auto noted = noted_.find(port);
  if (noted == noted_.end()) return;
  const auto now = nodeAt(port);
  // No node now is no replacement; a port noted with none that now has one counts.
  if (!now || now == noted->second) return;
  {
    std::lock_guard lock(mu_);
    if (!replacedPort_.empty()) return;
    replacedPort_ = port;
  }
  replaced_.Fire();
}

std::string ReplugWatch::ReplacedPort() const {
  std::lock_guard lock(mu_);
  return replacedPort_;
}

}  // namespace morvath
