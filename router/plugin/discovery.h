// Plugin discovery: the folders under the plugins folder that hold a "plugin.json".
//
// The discoverer keeps one parsed manifest (`Config`) per plugin, named after its
// folder, and hands plugin activation a snapshot of all of them: the first at
// start, then after every scan that found a change. A scan reads a manifest only
// when it is new or its modification time moved forward (every manifest in a forced
// scan); a manifest that cannot be read or decoded leaves the plugin's previous
// record in place and is tried again at every scan, with its error logged each time.
// A folder whose name is no usable plugin name (one with a dot, one that is not
// UTF-8, or one of the router's own namespaces: name.h) is skipped with an error
// record, logged once while the folder stays.
//
// Threads: NewDiscoverer runs on the router's start-up task; afterwards only the
// task running Start touches the discoverer. Snapshots and records are never
// changed once handed out, so their receivers read them without a lock.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "router/logging/component.h"
#include "router/plugin/manifest.h"
#include "sync/error.h"
#include "sync/handoff.h"

namespace plugin {

inline constexpr std::chrono::milliseconds kScanInterval = std::chrono::seconds(5);

// Plugin name to its record. A scan that finds a change makes a new map; a record
// that was not read again is the same record (the same pointer) in the next one.
using Snapshot = std::shared_ptr<const std::map<std::string, ConfigPtr>>;

class Discoverer {
 public:
  // The scan loop: sends the current snapshot on `snapshots` (waiting until it is
  // taken), then scans every `interval`, counted from the end of the previous scan,
  // sending each snapshot that changed. A value on `rescan` asks for a scan at once,
  // a forced one when true. Returns once `rescan` is closed, after closing `snapshots`.
  void Start(std::chrono::milliseconds interval, kit::HandOff<bool>& rescan,
             kit::HandOff<Snapshot>& snapshots);

  // One scan; returns whether the current snapshot changed. Used by the loop (and
  // by tests, which must not run it beside the loop).
  bool scan(bool forced);

  // The current snapshot.
  const Snapshot& Configs() const { return configs_; }

 private:
  friend kit::Result<std::unique_ptr<Discoverer>> NewDiscoverer(
      std::string pluginsDir, std::shared_ptr<logging::LogWriter> logger);
  Discoverer(std::string pluginsDir, std::shared_ptr<logging::LogWriter> logger);

  const std::string pluginsDir_;
  const std::shared_ptr<logging::LogWriter> logger_;
  Snapshot configs_;
  std::set<std::string> refused_;  // folders already reported as unusable names
};

// A discoverer over `pluginsDir` ("./plugins" in the router) whose first snapshot
// is made by a forced scan. A missing or unreadable folder holds no plugins; a later
// scan finds it once it exists. Records go through `logger` ("PluginDiscovery").
kit::Result<std::unique_ptr<Discoverer>> NewDiscoverer(std::string pluginsDir,
                                                       std::shared_ptr<logging::LogWriter> logger);

}  // namespace plugin
