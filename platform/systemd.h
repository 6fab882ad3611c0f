// The service manager on systemd: the service is a unit file in the system's unit folder,
// controlled through systemctl.
//
// The unit runs the executable directly (Type=simple) with the definition's environment, and an
// entry of its own that names the unit.
// KillMode=mixed sends the stop signal to the main process only, so the program stops its own
// child processes in its own order; systemd kills what is left only after TimeoutStopSec.
// Delegate=yes lets the program make cgroups below the unit's own, one per child's
// process tree (tree_group.h).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/service.h"

namespace platform {

struct SystemdOptions {
  std::string unitFolder = "/etc/systemd/system";
  std::string systemctl = "/usr/bin/systemctl";
  // The unit's TimeoutStopSec: above the longest time the program takes to stop its children.
  std::chrono::seconds stopTimeout{30};
  // Longest wait for one systemctl call (a stop waits up to stopTimeout and then for the kill).
  std::chrono::milliseconds commandTimeout = std::chrono::minutes(2);
};

// The environment entry that the unit file sets to the unit's name, so that the program can
// tell that it runs as that unit.
inline constexpr std::string_view kUnitEnvironment = "SERVICE_UNIT";

namespace detail {
// Whether a process runs as the unit `unit`: its entry `marker` names the unit, systemd gave
// it an invocation id, and its parent is the system manager (process 1). Each alone is not
// enough: shells that systemd started pass INVOCATION_ID on, and anyone can set an entry.
bool StartedAsUnit(std::string_view unit, const char* marker, const char* invocationId, int parent);
}  // namespace detail

class SystemdServiceManager final : public ServiceManager {
 public:
  // Decides once whether this process runs as the unit (detail::StartedAsUnit); any other
  // process was started from a shell or another program, that is, interactively.
  SystemdServiceManager(ServiceDefinition definition, SystemdOptions options);

  bool Interactive() const override { return interactive_; }
  // Writes the unit file "<unitFolder>/<name>.service" (an existing file there means
  // "already exists"), then "systemctl daemon-reload" and "systemctl enable"; when one of those
  // fails, the unit file is removed and systemd reloaded again. Characters that the unit syntax
  // cannot carry (control characters) in the definition are an error.
  kit::Status Install() override;
  // "systemctl disable", removes the unit file, "systemctl daemon-reload".
  kit::Status Uninstall() override;
  kit::Status Start() override;
  kit::Status Stop() override;
  kit::Status Restart() override;
  kit::Status Run(Service& service) override;

  std::string UnitFile() const;

 private:
  kit::Status systemctl(std::initializer_list<std::string> args) const;

  ServiceDefinition definition_;
  SystemdOptions options_;
  bool interactive_;
};

}  // namespace platform
