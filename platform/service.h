// The service manager: installs a program as a system service of its own and controls it, and
// runs the program's service object for as long as the service lives.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "sync/error.h"

namespace platform {

// What the program gives the manager to run.
class Service {
 public:
  virtual ~Service() = default;
  // Starts the service's work and returns without waiting for it.
  virtual void Start() = 0;
  // Asks the work to stop and returns once it has stopped.
  virtual void Stop() = 0;
};

struct ServiceDefinition {
  std::string name;         // "com.example.thing": the unit is name + ".service"
  std::string displayName;  // short title
  std::string description;  // one sentence
  std::string executable;   // absolute path, run without arguments
  // Environment of the service's process, in this order.
  std::vector<std::pair<std::string, std::string>> environment;
};

// Operations run on the caller's task, one at a time. Errors carry the platform's reason (the
// failing command line and its output).
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;

  // False when this process runs as the installed service; fixed for the life of the process.
  virtual bool Interactive() const = 0;

  // Registers the service to start with the machine. "service <name> already exists" when it is
  // registered already (nothing changed). A failure part-way undoes what was done.
  virtual kit::Status Install() = 0;
  // Unregisters it; "service <name> is not installed" when it is not registered. A running
  // service is not stopped.
  virtual kit::Status Uninstall() = 0;

  virtual kit::Status Start() = 0;
  // Returns once the service has stopped.
  virtual kit::Status Stop() = 0;
  // Stop (with the same wait), then Start.
  virtual kit::Status Restart() = 0;

  // Runs `service` until the process receives SIGINT or SIGTERM (an interrupt at the terminal,
  // or the service manager's stop): Start, wait, Stop. Blocks the stop signals itself, but the
  // program should have done so in main before starting any thread (platform/signals.h).
  virtual kit::Status Run(Service& service) = 0;
};

}  // namespace platform
