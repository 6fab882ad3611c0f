// Plugin activation: the hub of the plugin host.
//
// Turns discovery's snapshots and the configuration store's changes into events
// for the plugin objects (lifecycle.h): creates a plugin when its folder appears,
// shuts it down when the folder goes, and shuts every plugin down when discovery
// ends. It also merges the status records of all plugins into one status queue
// for the status API.
//
// A plugin's enabled key is "pluginmeta." + name + ".enabled": "1", absent or
// empty enables it; any other value ("0", "true", ...) disables it. Changes made
// by plugin sessions are ignored.
//
// Threads: one event loop owns the table of plugins; a snapshot forwarder feeds it;
// per plugin a reactor and a status forwarder. Every hand-off waits: a store change
// returns only after the loop has taken its events, the loop waits until a
// plugin's reactor takes an event, a reactor until its forwarder takes a record,
// a forwarder until the status API takes it.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <variant>

#include "router/config/store.h"
#include "router/logging/component.h"
#include "router/plugin/lifecycle.h"
#include "sync/handoff.h"
#include "sync/tasks.h"

namespace plugin {

// The key that says whether the plugin `name` may run.
std::string EnabledKey(std::string_view name);

class Activator final : public config::Listener {
 public:
  using AuthKeyAdder = std::function<void(const std::string& name, const std::string& key)>;

  struct Options {
    std::chrono::milliseconds backoffUnit = std::chrono::seconds(1);
    std::chrono::milliseconds stopTimeout = kStopTimeout;
    // How long shutdown waits beyond the stop's time-out for a killed process.
    std::chrono::milliseconds killWait = kKillWait;
  };

  // `launcher`, `store` and `logger`'s session must outlive the activator.
  Activator(AuthKeyAdder authKeyAdder, LogPtr logger, config::Config& store, Launcher& launcher,
            Options options);
  Activator(AuthKeyAdder authKeyAdder, LogPtr logger, config::Config& store, Launcher& launcher)
      : Activator(std::move(authKeyAdder), std::move(logger), store, launcher, Options{}) {}
  // Waits for the activator's tasks; call it only after the status queue has closed
  // (or without Start).
  ~Activator() override;
  Activator(const Activator&) = delete;
  Activator& operator=(const Activator&) = delete;

  // Starts the event loop and the snapshot forwarder, listens to the store, and
  // returns the status queue. Closing `snapshots` starts the shutdown of every
  // plugin; the status queue closes once every plugin process has ended and every
  // record has been taken. `snapshots` must outlive the activator. Call once.
  kit::HandOff<PluginStatus>& Start(kit::HandOff<Snapshot>& snapshots);

  void OnConfigModified(const std::vector<std::string>& keys, const std::any& source) override;

  // The host every plugin of this activator uses (tests adjust `spawn`).
  Host& host() { return host_; }

 private:
  struct EnabledMetaChange {
    std::string plugin;
    bool enabled;
  };
  struct ConfigUpdate {
    std::string plugin;
  };
  struct SnapshotEnd {};
  using Event = std::variant<Snapshot, EnabledMetaChange, ConfigUpdate, SnapshotEnd>;

  bool fireEvent(Event event);
  void processEvents();
  void updateConfigs(const Snapshot& snapshot);
  void shutdown();
  bool readEnabled(const std::string& name, bool& enabled);

  config::Config& configStore_;
  const AuthKeyAdder authKeyAdder_;
  const LogPtr logger_;
  kit::TaskGroup tasks_;  // plugin tasks; declared before host_, which refers to it
  Host host_;
  std::chrono::milliseconds killWait_;

  // Owned by the event loop.
  struct Installed {
    std::shared_ptr<Plugin> plugin;
    ConfigPtr config;  // the record last handed to it
  };
  std::map<std::string, Installed> installed_;
  std::map<std::string, ExitSignal> exiting_;

  kit::HandOff<PluginStatus> pluginStatusCh_;
  kit::HandOff<Event> events_;
  std::stop_source eventsCtx_;
  kit::TaskGroup statusSenders_;
  bool listening_ = false;
  std::jthread loop_;
  std::jthread forwarder_;
};

}  // namespace plugin
