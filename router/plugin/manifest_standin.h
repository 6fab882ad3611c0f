// Temporary: the manifest record until discovery lands on this branch.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "wamp/value.h"

namespace plugin {

struct Sandboxing {
  bool LowIntegrity = true;
};

struct Config {
  std::string pluginDir;
  struct {
    std::chrono::system_clock::time_point lastModified;
  } discovererMetadata;
  std::string Cmd;
  std::optional<std::vector<std::string>> Args;
  bool RestartOnConfigChange = false;
  plugin::Sandboxing Sandboxing;
  wamp::Value Raw;
};

using Snapshot = std::map<std::string, std::shared_ptr<const Config>>;

}  // namespace plugin
