// The life cycle of one installed plugin: its state machine, its process, the
// restart back-off and the status records it hands on.
//
// Every event reaches a `Plugin` through a rendezvous hand-off and is handled on
// the plugin's reactor task, one at a time; the reactor alone changes the object
// after `NewPlugin` (which makes the first transition on the caller's task).
// Entries and exits of states never make transitions themselves: they fire events
// from short tasks of their own instead, since the reactor cannot hand an event to
// itself.
//
// Six states: Running (a process, enabled), Restarting (enabled; waits for the old
// process to end, then for its back-off), Stopping (disabled; waits for the
// process to end), Stopped (disabled, no process), Stopped - Error (a start
// failed) and Shutting Down (final). A process that ends is started again at once,
// then after 2, 4, 8... back-off units; the count starts again only on a restart
// request or a new manifest record.
//
// Threads: the reactor; per started process an exit watcher; per stop a task that
// runs the launcher's stop; per scheduled start a timer or an immediate-start task;
// per command change a task that reports it. All run in the host's task group and
// end soon after the plugin shuts down (a late `Fire` fails at once); an exit
// watcher whose process never ends gives up when the group's stop is requested. Handing on a
// status record waits until activation's forwarder takes it: never fire an event
// at a plugin while holding a lock that the status collector needs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "router/logging/component.h"
#include "router/plugin/discovery.h"
#include "router/plugin/launcher.h"
#include "router/plugin/manifest.h"
#include "sync/error.h"
#include "sync/handoff.h"
#include "sync/signal.h"
#include "sync/tasks.h"
#include "wamp/value.h"

namespace plugin {

using DiagnosticsMap = std::map<std::string, std::string>;
using LogPtr = std::shared_ptr<logging::LogWriter>;

// One status record of one plugin; never changed once made, so shared freely.
struct Status {
  ConfigPtr Config;
  std::string State;
  std::optional<DiagnosticsMap> Diagnostics;  // none until the plugin reports any
  bool Enabled = false;

  // "<state> <cmd> [<arg> <arg>...]".
  std::string String() const;
};

// Member by member; configuration and diagnostics by content.
bool SameStatus(const Status& a, const Status& b);

// The wire form: {"Config": {...}, "State", "Diagnostics", "Enabled"}.
wamp::Value StatusToWire(const Status& s);

class Plugin;

struct PluginStatus {
  std::shared_ptr<Plugin> plugin;
  std::shared_ptr<const Status> status;
};

// A started plugin process as the life cycle sees it; compared by identity.
class Process {
 public:
  virtual ~Process() = default;
  // For log texts, such as "pid 1234".
  virtual std::string Describe() const = 0;
};

// Raised once when a process has ended; any number of tasks may wait on it.
using ExitSignal = std::shared_ptr<const kit::Signal>;

struct Launched {
  std::shared_ptr<Process> process;
  ExitSignal exited;
};

// Starts and stops plugin processes. Thread-safe.
class Launcher {
 public:
  virtual ~Launcher() = default;
  // Starts the manifest's program with `env` (the whole environment); returns once
  // the process exists. The launcher logs its own failures on `logger`.
  virtual kit::Result<Launched> Run(const Config& config, std::vector<std::string> env,
                                    const LogPtr& logger) = 0;
  // Asks the process to stop, kills it after `timeout`; returns when it has ended.
  // Runs on a task of its own.
  virtual void Kill(const std::shared_ptr<Process>& process, const ExitSignal& exited,
                    std::chrono::milliseconds timeout, const LogPtr& logger) = 0;
};

enum class PluginState { kRunning, kRestarting, kStopping, kStopped, kShuttingDown, kStoppedError };

// "Running", "Restarting", "Stopping", "Stopped", "Shutting Down", "Stopped - Error".
std::string_view StateText(PluginState s);

// The delay before a start scheduled with the restart count `n`: none for 0 and 1,
// else 2^(n-1) units. It stops doubling at 2^30 units (decades at one second), so
// no count, however large, overflows it.
std::chrono::milliseconds BackoffDelay(std::int64_t n, std::chrono::milliseconds unit);

// What every plugin of one activator shares. Must outlive every plugin task: the
// owner waits for `tasks` before destroying it.
struct Host {
  Host(Launcher& launcher, kit::TaskGroup& tasks) : launcher(launcher), tasks(tasks) {}

  Launcher& launcher;
  kit::TaskGroup& tasks;
  std::chrono::milliseconds backoffUnit = std::chrono::seconds(1);
  std::chrono::milliseconds stopTimeout = kStopTimeout;
  // Starts a short task of the plugin; `what` names it ("start", "timer", "exit",
  // "stop", "command"). Empty: a task of `tasks`. Tests use it to hold tasks back.
  std::function<void(std::string_view what, std::function<void()>)> spawn;

  void Spawn(std::string_view what, std::function<void()> fn) const;
};

// Event kinds.
inline constexpr std::string_view kProcessExited = "ProcessExited";
inline constexpr std::string_view kConfigUpdated = "ConfigUpdated";
inline constexpr std::string_view kCommandChanged = "CommandChanged";
inline constexpr std::string_view kEnabledUpdated = "EnabledUpdated";
inline constexpr std::string_view kRestartRequested = "RestartRequested";
inline constexpr std::string_view kConfigDataUpdated = "ConfigDataUpdated";
inline constexpr std::string_view kDiagnosticsUpdated = "DiagnosticsUpdated";
inline constexpr std::string_view kShutdownRequested = "ShutdownRequested";
inline constexpr std::string_view kBackoffExpired = "Restarting:BackoffExpired";

// A back-off schedule's identity; 0 stands for none.
using Cookie = std::uint64_t;

// One event: its kind and the payload that kind carries.
struct EventArgs {
  std::string_view kind;
  std::variant<std::monostate, std::shared_ptr<Process>, ConfigPtr, bool, DiagnosticsMap, Cookie>
      payload;
};

class Plugin : public std::enable_shared_from_this<Plugin> {
 public:
  using SetAuthKey = std::function<void(const std::string& key)>;

  // A new plugin. With `exited` (the exit signal of a predecessor's process that is
  // still ending) it starts in Stopping and, when enabled, goes to Restarting;
  // otherwise it starts in Stopped and, when enabled, goes to Running, which starts
  // the process on this task. Start `StartReactor` on a task of its own afterwards
  // and keep taking `Updates()`.
  static std::shared_ptr<Plugin> New(const Host& host, std::string name, ConfigPtr config,
                                     bool enabled, ExitSignal exited, SetAuthKey setAuthKey,
                                     LogPtr logger);

  ~Plugin();
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  // The reactor loop; returns after "ShutdownRequested".
  void StartReactor();

  // Hands the event to the reactor. False when the plugin has shut down first.
  bool Fire(EventArgs event);

  // Fires "ShutdownRequested", waits until the reactor has ended and returns the exit
  // signal of a process that is still ending (none when there is none).
  ExitSignal RequestShutdown();

  void SetDiagnostics(DiagnosticsMap diagnostics);
  void SetEnabled(bool enabled);

  // Consistent as of the end of the last event handled.
  PluginState State() const;
  std::string StateDesc() const;
  bool Enabled() const;
  std::optional<DiagnosticsMap> Diagnostics() const;
  bool IsShutDown() const;

  const std::string& Name() const { return name_; }
  // Status records for activation, in order; closed when the reactor ends.
  kit::HandOff<PluginStatus>& Updates() { return updates_; }

 private:
  Plugin(const Host& host, std::string name, ConfigPtr config, bool enabled, ExitSignal exited,
         SetAuthKey setAuthKey, LogPtr logger);

  void publishStatus();
  void dispatch(EventArgs& event);
  void updateView();

  void onConfigUpdate(ConfigPtr next);
  void onCommandChanged();
  void onProcessExited();
  void onDiagnosticsUpdated(DiagnosticsMap map);
  void onEnabledUpdated(bool value);
  void onRestartRequested();
  // The Restarting state's reaction; true when it consumed the event.
  bool reactRestarting(std::string_view kind, const EventArgs* event);

  void transition(PluginState next);
  kit::Status enter(PluginState s);
  void exitRestarting();
  kit::Status enterRunning();
  void killProcessIfRunning();
  void scheduleProcessStart();
  void resetBackoffAndSchedule();
  void watchExit(ExitSignal exited, std::shared_ptr<Process> process);
  void fireLater(std::string_view what, EventArgs event);

  const Host& host_;
  const std::string name_;
  const SetAuthKey setAuthKey_;
  const LogPtr logger_;

  // Reactor-owned state.
  PluginState state_ = PluginState::kStopped;
  ConfigPtr config_;
  std::shared_ptr<const Status> lastStatus_;
  std::shared_ptr<Process> process_;
  bool killSentToProcess_ = false;
  ExitSignal exited_;
  std::int64_t consecutiveRestarts_ = 0;
  std::shared_ptr<std::stop_source> backoffTimer_;
  Cookie backoffCookie_ = 0;
  Cookie lastCookie_ = 0;
  std::optional<DiagnosticsMap> diagnostics_;
  bool enabled_;
  bool transitioning_ = false;

  kit::HandOff<PluginStatus> updates_;
  kit::HandOff<EventArgs> eventCh_;
  std::stop_source ctx_;  // set once the reactor has ended
  kit::Signal ended_;

  // What readers see: a copy taken after each event.
  struct View {
    PluginState state;
    bool enabled;
    std::optional<DiagnosticsMap> diagnostics;
  };
  mutable std::mutex viewMu_;
  View view_;
};

}  // namespace plugin
