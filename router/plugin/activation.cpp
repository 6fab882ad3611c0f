/*
 * Runs the lifecycle of the plugins listed in configuration snapshots. A forwarder thread passes
 * each snapshot, and finally a `SnapshotEnd`, into one event queue. Config-store change
 * notifications go into the same queue as enabled or config-update events. A single loop thread
 * consumes the queue and alone touches `installed_` and `exiting_`: it creates, updates and shuts
 * down plugins, and each plugin's status updates are copied into the hand-off that `Start`
 * returns. `SnapshotEnd` triggers `shutdown`, which closes that hand-off.
 */
#include "router/plugin/activation.h"

#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <set>

namespace plugin {
namespace {

// The name runs up to the first dot, so a plugin whose name holds a dot is not
// matched by its own keys.
const RE2& pluginEnabledKeyRegex() {
  // For "pluginmeta.x.enabled" the capture is "x"; the anchors reject any extra segment.
  static const RE2 re(R"(^pluginmeta\.([^\.]+)\.enabled$)");
  return re;
}

const RE2& pluginConfigKeyRegex() {
  // Prefix match only: "plugins.x.port" and "plugins.x.a.b" both capture "x".
  static const RE2 re(R"(^plugins\.([^\.]+)\.)");
  return re;
}

// Changes whose source is a WAMP source with role "plugin" are not turned into events; a source of
// any other type or role passes.
bool fromPlugin(const std::any& source) {
  const auto* wamp = std::any_cast<config::WampSource>(&source);
  return wamp && wamp->Role == "plugin";
}

}  // namespace

std::string EnabledKey(std::string_view name) {
  return "pluginmeta." + std::string(name) + ".enabled";
}

Activator::Activator(AuthKeyAdder authKeyAdder, LogPtr logger, config::Config& store,
                     Launcher& launcher, Options options)
    : configStore_(store),
      authKeyAdder_(std::move(authKeyAdder)),
      logger_(std::move(logger)),
      host_(launcher, tasks_) {
  // The options are copied before `Start` launches any thread that reads them.
  host_.backoffUnit = options.backoffUnit;
  host_.stopTimeout = options.stopTimeout;
  killWait_ = options.killWait;
}

Activator::~Activator() {
  // Order matters: the forwarder ends once the snapshot hand-off yields nothing more; the loop
  // ends after its `shutdown`; the status senders go next; the plugin tasks go last because they
  // refer to `host_`.
  if (forwarder_.joinable()) forwarder_.join();
  if (loop_.joinable()) loop_.join();
  statusSenders_.Wait();
  // Plugin tasks refer to host_. Every plugin has shut down: an exit watcher still
  // waiting is for a process that no stop could end, and gives up.
  tasks_.RequestStop();
  tasks_.Wait();
}

kit::HandOff<PluginStatus>& Activator::Start(kit::HandOff<Snapshot>& snapshots) {
  // The loop is started before the listener is registered, so change notifications have a
  // consumer. `snapshots` is captured by reference and must outlive the forwarder.
  loop_ = std::jthread([this] { processEvents(); });
  configStore_.AddListener(this);
  listening_ = true;
  forwarder_ = std::jthread([this, &snapshots] {
    while (std::optional<Snapshot> snapshot = snapshots.Receive()) fireEvent(std::move(*snapshot));
    // The end of the snapshot stream becomes the event that makes the loop shut everything down.
    fireEvent(SnapshotEnd{});
  });
  return pluginStatusCh_;
}

// Returns false once sending fails, for example after `shutdown` has requested a stop on
// `eventsCtx_`; callers then send nothing more. A snapshot holding plugins a and b is logged as
// "snapshot [a b]", and a null one as "snapshot []".
bool Activator::fireEvent(Event event) {
  if (logger_) {
    struct Describe {
      std::string operator()(const Snapshot& s) const {
        std::string names;
        if (s)
          for (const auto& [name, config] : *s) names += (names.empty() ? "" : " ") + name;
        return "snapshot [" + names + "]";
      }
      std::string operator()(const EnabledMetaChange& e) const {
        return "enabledMetaChange {" + e.plugin + (e.enabled ? " true}" : " false}");
      }
      std::string operator()(const ConfigUpdate& e) const { return "configUpdate " + e.plugin; }
      std::string operator()(const SnapshotEnd&) const { return "metadataSnapshotEnd {}"; }
    };
    logger_->Debug("firing activator event " + std::visit(Describe{}, event));
  }
  return events_.Send(std::move(event), eventsCtx_.get_token());
}

void Activator::OnConfigModified(const std::vector<std::string>& keys, const std::any& source) {
  if (fromPlugin(source)) return;
  // Collects plugin names so that keys "plugins.x.a" and "plugins.x.b" in one call yield a single
  // `ConfigUpdate` for x.
  std::set<std::string> updated;
  for (const std::string& key : keys) {
    std::string name;
    if (RE2::PartialMatch(key, pluginEnabledKeyRegex(), &name)) {
      // A missing key reads as "1"; only "1" counts as enabled. A failed read is logged and
      // produces no event.
      auto value = configStore_.Get(key, "1");
      if (!value.ok()) {
        logger_->ErrorFields("error reading meta config",
                             {{"plugin", name}, {"err", value.error().text}});
      } else if (!fireEvent(EnabledMetaChange{name, *value == "1"})) {
        return;
      }
    }
    if (RE2::PartialMatch(key, pluginConfigKeyRegex(), &name) && updated.insert(name).second) {
      if (!fireEvent(ConfigUpdate{name})) return;
    }
  }
}

void Activator::processEvents() {
  for (;;) {
    std::optional<Event> event = events_.Receive();
    if (!event) return;
    if (auto* snapshot = std::get_if<Snapshot>(&*event)) {
      updateConfigs(*snapshot);
    } else if (auto* change = std::get_if<EnabledMetaChange>(&*event)) {
      // An event for a plugin that is not installed is dropped.
      if (auto it = installed_.find(change->plugin); it != installed_.end())
        it->second.plugin->Fire({kEnabledUpdated, change->enabled});
    } else if (auto* update = std::get_if<ConfigUpdate>(&*event)) {
      if (auto it = installed_.find(update->plugin); it != installed_.end())
        it->second.plugin->Fire({kConfigDataUpdated, {}});
    } else if (std::holds_alternative<SnapshotEnd>(*event)) {
      shutdown();
      return;  // nothing more can come: the forwarder has ended, the listener is gone
    }
  }
}

// A failed read reports enabled and returns false.
bool Activator::readEnabled(const std::string& name, bool& enabled) {
  auto value = configStore_.Get(EnabledKey(name), "1");
  enabled = !value.ok() || *value == "1";
  return value.ok();
}

void Activator::updateConfigs(const Snapshot& snapshot) {
  std::set<std::string> remaining;
  for (const auto& [name, entry] : installed_) remaining.insert(name);

  // A null snapshot is treated as empty, so every installed plugin ends up in `remaining` and is
  // shut down.
  static const std::map<std::string, ConfigPtr> none;
  for (const auto& [name, config] : snapshot ? *snapshot : none) {
    if (auto it = installed_.find(name); it != installed_.end()) {
      remaining.erase(name);
      // A plugin whose config compares equal under `!=` is left alone; only a change fires
      // `kConfigUpdated`.
      if (it->second.config != config) {
        it->second.config = config;
        it->second.plugin->Fire({kConfigUpdated, config});
      }
      continue;
    }
    bool enabled = true;
    (void)readEnabled(name, enabled);  // a failed read leaves the plugin enabled
    ExitSignal exited;
    // A plugin of the same name that is still exiting hands its exit signal to the new instance.
    if (auto it = exiting_.find(name); it != exiting_.end()) {
      exited = std::move(it->second);
      exiting_.erase(it);
    }
    auto setAuthKey = [adder = authKeyAdder_, name](const std::string& key) { adder(name, key); };
    auto plugin = Plugin::New(host_, name, config, enabled, std::move(exited),
                              std::move(setAuthKey), logger_->WithFields({{"plugin", name}}));
    // One sender per plugin copies its updates into the shared status hand-off until that plugin's
    // updates end.
    statusSenders_.Spawn([this, plugin] {
      while (std::optional<PluginStatus> status = plugin->Updates().Receive())
        pluginStatusCh_.Send(std::move(*status));
    });
    installed_[name] = Installed{plugin, config};
    tasks_.Spawn([plugin] { plugin->StartReactor(); });
  }

  // Gone from the folder: shut down after the others have had their events.
  for (const std::string& name : remaining) {
    auto it = installed_.find(name);
    // An exit signal is kept under the name, so that a later plugin of that name receives it, or
    // `shutdown` waits on it.
    if (ExitSignal exited = it->second.plugin->RequestShutdown()) exiting_[name] = exited;
    installed_.erase(it);
  }
}

void Activator::shutdown() {
  eventsCtx_.request_stop();  // first: releases a store change waiting in fireEvent
  if (listening_) configStore_.RemoveListener(this);
  listening_ = false;

  // Collects exit signals both from the plugins being shut down now and from those still exiting
  // from earlier removals.
  std::vector<std::pair<std::string, ExitSignal>> exits;
  for (auto& [name, entry] : installed_)
    if (ExitSignal exited = entry.plugin->RequestShutdown()) exits.emplace_back(name, exited);
  installed_.clear();
  for (auto& [name, exited] : exiting_) exits.emplace_back(name, std::move(exited));
  exiting_.clear();

  // Every stop ends within its time-out and the wait for a killed process; a process
  // that outlasts even that (it cannot be killed) does not hold up the shutdown.
  const auto deadline =
      std::chrono::steady_clock::now() + host_.stopTimeout + killWait_ + std::chrono::seconds(1);
  for (const auto& [name, exited] : exits) {
    if (!exited->WaitFor(std::max(deadline - std::chrono::steady_clock::now(),
                                  std::chrono::steady_clock::duration::zero())))
      logger_->ErrorFields("Plugin process has not ended; shutting down without it",
                           {{"plugin", name}});
  }
  // The senders finish before the hand-off is closed, so no status is sent after `Close`.
  statusSenders_.Wait();
  pluginStatusCh_.Close();
}

}  // namespace plugin
