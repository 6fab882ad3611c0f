// Serial adapters that are unplugged and plugged back.
//
// A re-plugged adapter gets a new device node at the same path. The router starts the plugin
// in a sandbox that lets it write only to the device nodes present at its start, so the new
// node stays refused, reading after reading, until the plugin is started again with fresh
// rules. ReplugWatch notices that case: a port that fails to open while the node at its path
// is not the one that was there when the plugin started (or there was none then). A fresh
// start is then what can mend it, whatever the failure; a port that keeps failing with the
// node it had at start (not accessible at all, busy, gone) never calls for one, so restarts
// cannot loop.
//
// Thread safety: Note runs at start, before any opener is used; the openers, Replaced and
// ReplacedPort may be used from any task.
#pragma once

#include <sys/types.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "plugins/morvath/scale.h"
#include "sync/signal.h"

namespace morvath {

class ReplugWatch {
 public:
  // Notes the device node now at `port` (following links), or that there is none.
  void Note(const std::string& port);
  // `open`, watched: when it fails for a noted port whose node is no longer the noted one,
  // Replaced fires (once, for the first such port).
  PortOpener Watch(PortOpener open);

  const kit::Signal& Replaced() const { return replaced_; }
  // The port whose node was replaced, once Replaced has fired.
  std::string ReplacedPort() const;

 private:
  struct node {
    dev_t dev;
    ino_t ino;
    friend bool operator==(const node&, const node&) = default;
  };
  static std::optional<node> nodeAt(const std::string& port);
  void check(const std::string& port);

  std::map<std::string, std::optional<node>> noted_;  // fixed once the scales run
  mutable std::mutex mu_;
  std::string replacedPort_;
  kit::Signal replaced_;
};

}  // namespace morvath
