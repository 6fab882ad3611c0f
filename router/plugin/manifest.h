// The plugin manifest "plugin.json" and its parsed record `Config`.
//
// A manifest is one JSON object (or null, an empty manifest):
//
//   "cmd"                    text            program to start (empty when absent)
//   "args"                   list of text    its arguments
//   "restartOnConfigChange"  boolean         restart when someone else changes its settings
//   "sandboxing"             object          {"lowIntegrity": boolean}, true when absent
//   "raw"                    object          free data, merged into `Raw`
//
// Members match these keys without regard to letter case; a null member counts as
// absent; other members are allowed. A member of the wrong type makes the whole
// manifest invalid.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/error.h"
#include "wamp/value.h"

namespace plugin {

inline constexpr std::string_view kManifestName = "plugin.json";

struct Sandboxing {
  bool LowIntegrity = true;
  friend bool operator==(const Sandboxing&, const Sandboxing&) = default;
};

// What every new record starts with.
inline constexpr Sandboxing sandboxingDefaults{.LowIntegrity = true};

using FileTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// One plugin's parsed manifest. Never changed once made: snapshots, plugin objects
// and status records share it as a `ConfigPtr`, and a new record means the manifest
// was read again.
struct Config {
  std::string pluginDir;  // absolute path of the plugin's folder; empty when unknown
  struct DiscovererMetadata {
    FileTime lastModified{};  // of "plugin.json" when this record was read
    friend bool operator==(const DiscovererMetadata&, const DiscovererMetadata&) = default;
  } discovererMetadata;

  std::string Cmd;
  std::optional<std::vector<std::string>> Args;  // absent and empty differ
  bool RestartOnConfigChange = false;
  ::plugin::Sandboxing Sandboxing = sandboxingDefaults;
  // Every top-level member of the document, laid over the members of its "raw"
  // object; numbers as floating point. None only for a document that is just null.
  std::optional<wamp::Dict> Raw;

  // By content, every field.
  friend bool operator==(const Config&, const Config&) = default;
};

using ConfigPtr = std::shared_ptr<const Config>;

// Decodes a manifest's text into `config`'s manifest fields (pluginDir and
// discovererMetadata are left as they are). Errors name the offending member, or
// carry the JSON parser's message.
kit::Status ParseManifest(std::string_view text, Config& config);

// The record as a status record carries it: the manifest's keys, without pluginDir
// and discovererMetadata ("args" and "raw" null when absent).
wamp::Value ToValue(const Config& config);

}  // namespace plugin
