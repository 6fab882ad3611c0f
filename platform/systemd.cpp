/*
 * Renders a ServiceDefinition into unit-file text and drives systemctl to register, control and
 * remove the unit. Install validates and renders before touching the disk, writes the file, then
 * reloads and enables, and removes the file again if either step fails. Uninstall disables,
 * removes and reloads. The constructor decides once, from two environment entries and the parent
 * pid, whether the process runs as the unit.
 */
#include "platform/systemd.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "platform/command.h"
#include "platform/files.h"
#include "platform/signals.h"

namespace platform {

namespace {

// Any byte below 0x20 or DEL counts. Bytes from 0x80 up pass, so UTF-8 text is kept. A line break
// would end a unit line early.
bool hasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Letters, digits and underscore, not starting with a digit. "A=B" is refused, since its "=" would
// move the split between name and value.
bool validEnvName(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Only characters that keep the name a single file name inside the unit folder. "/" is refused, so
// "../escape" fails, and so do "." and ".." alone.
bool validUnitName(std::string_view name) {
  if (name.empty() || name.size() > 200) return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == '_' || c == ':' || c == '@';
    if (!ok) return false;
  }
  return name != "." && name != "..";
}

// A value in double quotes, as the unit syntax reads it back: C-style escapes for "\" and the
// quote, "%%" for a literal "%" (specifiers). A "$" stays: neither the executable's path nor an
// Environment= value expands variables.
std::string unitQuoted(std::string_view value) {
  // For example, the value /var/log 100% comes out as "/var/log 100%%", quotes included.
  std::string out = "\"";
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '%':
        out += "%%";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

// A line value without quotes (Description): only specifiers need escaping.
std::string plain(std::string_view value) {
  std::string out;
  for (char c : value) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

// Checks every field before returning any text, so a refused definition leaves no file and runs no
// systemctl. Description falls back to the service name when the display name is empty.
kit::Result<std::string> unitText(const ServiceDefinition& def, const SystemdOptions& options) {
  if (!validUnitName(def.name)) return kit::Error("invalid service name '" + def.name + "'");
  if (hasControl(def.displayName) || hasControl(def.description) || hasControl(def.executable)) {
    return kit::Error("service " + def.name + ": control character in its definition");
  }
  if (def.executable.empty() || def.executable[0] != '/') {
    return kit::Error("service " + def.name + ": executable path must be absolute");
  }
  if (def.executable.find_first_of("\\\"'") != std::string::npos) {
    return kit::Error("service " + def.name + ": systemd refuses the executable path " +
                      def.executable + " (it holds a quote or a backslash)");
  }
  std::string text;
  // Unescaped. The control-character check above keeps it to one comment line.
  if (!def.description.empty()) text += "# " + def.description + "\n";
  text += "[Unit]\n";
  text += "Description=" + plain(def.displayName.empty() ? def.name : def.displayName) + "\n";
  text += "\n[Service]\n";
  text += "Type=simple\n";
  text += "ExecStart=" + unitQuoted(def.executable) + "\n";
  // The marker entry comes first. With name x it reads SERVICE_UNIT=x.service, the value the
  // constructor compares against.
  text += "Environment=" + unitQuoted(std::string(kUnitEnvironment) + "=" + def.name + ".service") +
          "\n";
  for (const auto& [name, value] : def.environment) {
    if (!validEnvName(name) || hasControl(value)) {
      return kit::Error("service " + def.name + ": invalid environment entry " + name);
    }
    text += "Environment=" + unitQuoted(name + "=" + value) + "\n";
  }
  text += "KillMode=mixed\n";
  // The service may make cgroups below its own: it holds each child's process tree
  // in one (process.h), so that nothing a child started outlives it.
  text += "Delegate=yes\n";
  text += "TimeoutStopSec=" + std::to_string(options.stopTimeout.count()) + "\n";
  text += "\n[Install]\n";
  text += "WantedBy=multi-user.target\n";
  return text;
}

// Uses lstat, so a dangling symbolic link at the path also counts as an existing unit.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

namespace detail {

bool StartedAsUnit(std::string_view unit, const char* marker, const char* invocationId,
                   int parent) {
  // All three must hold, and an empty invocation id counts as none. The marker is compared by
  // content with the unit name.
  return marker != nullptr && marker == unit && invocationId != nullptr && *invocationId != '\0' &&
         parent == 1;
}

}  // namespace detail

SystemdServiceManager::SystemdServiceManager(ServiceDefinition definition, SystemdOptions options)
    : definition_(std::move(definition)), options_(std::move(options)) {
  interactive_ = !detail::StartedAsUnit(
      definition_.name + ".service", std::getenv(std::string(kUnitEnvironment).c_str()),
      std::getenv("INVOCATION_ID"), static_cast<int>(::getppid()));
}

std::string SystemdServiceManager::UnitFile() const {
  return (std::filesystem::path(options_.unitFolder) / (definition_.name + ".service")).string();
}

kit::Status SystemdServiceManager::systemctl(std::initializer_list<std::string> args) const {
  std::vector<std::string> argv{options_.systemctl};
  argv.insert(argv.end(), args);
  return RunCommand(argv, options_.commandTimeout);
}

kit::Status SystemdServiceManager::Install() {
  auto text = unitText(definition_, options_);
  if (!text) return std::move(text).error();
  const std::string path = UnitFile();
  // Checked after rendering, so an invalid definition reports its own error even when a file
  // exists.
  if (exists(path)) return kit::Error("service " + definition_.name + " already exists");
  if (auto s = WriteFileAtomic(path, *text, 0644); !s) return s;
  auto registered = systemctl({"daemon-reload"});
  if (registered) registered = systemctl({"enable", definition_.name + ".service"});
  // Returns the first failing step's error. The cleanup reload's result is dropped so it cannot
  // replace it. When enable fails, daemon-reload already ran with the file present, hence the
  // second reload.
  if (!registered) {
    ::unlink(path.c_str());
    (void)systemctl({"daemon-reload"});
    return registered;
  }
  return kit::Ok();
}

kit::Status SystemdServiceManager::Uninstall() {
  const std::string path = UnitFile();
  if (!exists(path)) return kit::Error("service " + definition_.name + " is not installed");
  if (auto s = systemctl({"disable", definition_.name + ".service"}); !s) return s;
  // ENOENT is accepted because the file may have gone between the check above and here. The
  // disable still stands.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return kit::ErrnoError("remove " + path, errno);
  }
  return systemctl({"daemon-reload"});
}

kit::Status SystemdServiceManager::Start() {
  return systemctl({"start", definition_.name + ".service"});
}

kit::Status SystemdServiceManager::Stop() {
  // systemctl waits for the stop job to finish before it returns.
  return systemctl({"stop", definition_.name + ".service"});
}

kit::Status SystemdServiceManager::Restart() {
  if (auto s = Stop(); !s) return s;
  return Start();
}

kit::Status SystemdServiceManager::Run(Service& service) {
  // Blocked before service.Start, so threads the service starts inherit the mask and leave SIGINT
  // and SIGTERM to the wait below.
  BlockStopSignals();
  service.Start();
  WaitForStopSignal();
  service.Stop();
  return kit::Ok();
}

}  // namespace platform
