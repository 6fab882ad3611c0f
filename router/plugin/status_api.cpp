/*
 * Serves plugin status over WAMP. A background task drains PluginStatus updates from a hand-off
 * channel into a table keyed by plugin name, and publishes a status-changed event with the
 * previous and next status for each update. Procedures, registered per caller role, read that
 * table, set diagnostics, request restarts, change the enabled setting through the config store,
 * and create debug auth keys. mutex_ guards the table; calls into a Plugin happen after the lookup
 * has released it. A plugin reported as shutting down is dropped after options_.removalDelay, with
 * a final event whose next status is null.
 */
#include "router/plugin/status_api.h"

#include <condition_variable>

#include "router/plugin/activation.h"
#include "shared/wamputil/decoder.h"
#include "shared/wamputil/handler.h"
#include "shared/wamputil/registration.h"

namespace plugin {
namespace {

using wamputil::WrapError;

const wamputil::TopicPublisher::ArgsFn& publishStatusChanged() {
  // A function-local static, so the publisher is built once on first use; its events go only to
  // the "status" role.
  static const auto publish =
      wamputil::NewPublisher(std::string(kStatusChangedTopic)).ToRoles({"status"}).JustArgs();
  return publish;
}

// The calling plugin's name: "caller_authid" as text (or a byte string's text).
kit::Result<std::string> callerName(const wamp::Dict& details) {
  const wamp::Value* authid = wamp::Find(details, "caller_authid");
  std::optional<std::string> name = authid ? wamp::AsText(*authid) : std::nullopt;
  // A missing authid or one that is not text gives a not-authorized error.
  if (!name) return wamputil::URIError(std::string(wamputil::kNotAuthorized), "authid missing");
  return *name;
}

wamp::Value wireOrNull(const Status* s) {
  // A null pointer becomes a null wire value, marking a plugin that was just added or removed.
  return s ? StatusToWire(*s) : wamp::Value();
}

}  // namespace

StatusAPI::StatusAPI(std::shared_ptr<wamp::Client> client, config::Config& store,
                     CreateDebugKey createDebugAuthKey, Options options)
    : client_(std::move(client)),
      configStore_(store),
      createDebugAuthKey_(std::move(createDebugAuthKey)),
      options_(options) {}

StatusAPI::~StatusAPI() {
  // Stopping and joining every task before Close means no task still touches the client or the
  // table while the object is destroyed.
  tasks_.RequestStop();
  tasks_.Wait();
  Close();
}

kit::Result<std::unique_ptr<StatusAPI>> StatusAPI::New(const util::ClientFactory& factory,
                                                       kit::HandOff<PluginStatus>& statusCh,
                                                       config::Config& store,
                                                       CreateDebugKey createDebugAuthKey,
                                                       Options options) {
  auto client = factory();
  if (!client.ok()) return std::move(client).error();
  std::unique_ptr<StatusAPI> api(
      new StatusAPI(std::move(*client), store, std::move(createDebugAuthKey), options));
  // The task keeps a raw pointer, which stays valid because the destructor joins all tasks;
  // statusCh is held by reference, so it must outlive the API.
  api->tasks_.Spawn([raw = api.get(), &statusCh] { raw->consumeStatusUpdates(statusCh); });
  if (auto st = api->registerProcedures(); !st.ok()) {
    // Returning drops api, whose destructor stops and joins the consumer task started above.
    api->Close();
    return st.error();
  }
  return api;
}

void StatusAPI::Close() {
  client_->Close();
}

void StatusAPI::publishChanged(const std::string& name, const Status* previous,
                               const Status* next) {
  (void)publishStatusChanged()(*client_, wamp::List{name, wireOrNull(previous), wireOrNull(next)});
}

void StatusAPI::consumeStatusUpdates(kit::HandOff<PluginStatus>& statusCh) {
  // The loop ends when Receive yields nothing, on a stop request or a closed channel.
  while (std::optional<PluginStatus> update = statusCh.Receive(tasks_.StopToken())) {
    std::lock_guard lock(mutex_);
    const std::string& name = update->plugin->Name();
    auto it = pluginsStatus_.find(name);
    // The publish happens under the lock, so events go out in the order the table changes.
    publishChanged(name, it == pluginsStatus_.end() ? nullptr : it->second.status.get(),
                   update->status.get());
    pluginsStatus_[name] = Entry{update->plugin, update->status};
    if (update->status->State == StateText(PluginState::kShuttingDown)) removeLater(update->plugin);
  }
  // stopped_ fires only when the channel closed, not when the loop ended on a stop request.
  if (statusCh.Closed()) stopped_.Fire();
}

void StatusAPI::removeLater(std::shared_ptr<Plugin> plugin) {
  tasks_.Spawn([this, plugin = std::move(plugin)](std::stop_token stop) {
    {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock wait(mu);
      // The predicate makes the wait return true only on a stop request, so the task quits without
      // removing anything. After the full delay it returns false and the removal goes ahead.
      if (cv.wait_for(wait, stop, options_.removalDelay, [&] { return stop.stop_requested(); }))
        return;  // the API is going away
    }
    std::lock_guard lock(mutex_);
    auto it = pluginsStatus_.find(plugin->Name());
    // If the entry now belongs to another Plugin object of the same name, the newer entry stays.
    if (it == pluginsStatus_.end() || it->second.plugin != plugin) return;
    const std::shared_ptr<const Status> last = it->second.status;
    pluginsStatus_.erase(it);
    publishChanged(plugin->Name(), last.get(), nullptr);
  });
}

std::shared_ptr<Plugin> StatusAPI::find(const std::string& name) {
  std::lock_guard lock(mutex_);
  auto it = pluginsStatus_.find(name);
  return it == pluginsStatus_.end() ? nullptr : it->second.plugin;
}

kit::Status StatusAPI::registerProcedures() {
  using wamp::Dict;
  using wamp::InvocationResult;
  using wamp::List;
  // Each lambda below captures its own copy of this error.
  const kit::Error notFound("Plugin not found");

  auto getStatus = [this](std::stop_token, List, Dict, Dict) -> InvocationResult {
    wamp::Value table = wamp::Value::object();
    {
      std::lock_guard lock(mutex_);
      for (const auto& [name, entry] : pluginsStatus_) table[name] = StatusToWire(*entry.status);
    }
    return wamputil::Result({std::move(table)});
  };

  auto getDiagnostics = [this, notFound](std::stop_token, List args, Dict,
                                         Dict) -> InvocationResult {
    auto d = wamputil::NewListDecoder(std::move(args));
    const std::string name = d.String();
    if (auto st = d.CheckRequired(); !st.ok()) return WrapError(st.error());
    std::shared_ptr<const Status> status;
    {
      std::lock_guard lock(mutex_);
      // The shared_ptr copied under the lock keeps the status alive after the lock is released.
      if (auto it = pluginsStatus_.find(name); it != pluginsStatus_.end())
        status = it->second.status;
    }
    if (!status) return WrapError(notFound);
    wamp::Value diagnostics = nullptr;
    if (status->Diagnostics) diagnostics = wamp::Value(*status->Diagnostics);
    return wamputil::Result({std::move(diagnostics)});
  };

  auto setDiagnostics = [this, notFound](std::stop_token, List args, Dict,
                                         Dict details) -> InvocationResult {
    auto name = callerName(details);
    if (!name.ok()) return WrapError(name.error());
    auto d = wamputil::NewListDecoder(std::move(args));
    const Dict object = d.Dict();
    if (auto st = d.CheckRequired(); !st.ok()) return WrapError(st.error());
    DiagnosticsMap diagnostics;
    // Values that are not text are dropped without error.
    for (const auto& [key, value] : object)
      if (auto text = wamp::AsText(value)) diagnostics.emplace(key, std::move(*text));
    auto plugin = find(*name);
    if (!plugin) return WrapError(notFound);
    // find has already released the table lock, so SetDiagnostics runs without it.
    plugin->SetDiagnostics(std::move(diagnostics));  // outside the table lock
    return wamputil::Result({});
  };

  auto restart = [this, notFound](std::stop_token, List args, Dict,
                                  Dict details) -> InvocationResult {
    std::string name;
    // A "status" caller names any plugin in the arguments; every other caller restarts the plugin
    // matching its own authid.
    if (wamp::TextOr(details, "caller_authrole") == "status") {
      auto d = wamputil::NewListDecoder(std::move(args));
      name = d.String();
      if (auto st = d.CheckRequired(); !st.ok()) return WrapError(st.error());
    } else {
      auto caller = callerName(details);  // a plugin restarts only itself
      if (!caller.ok()) return WrapError(caller.error());
      name = std::move(*caller);
    }
    auto plugin = find(name);
    if (!plugin) return WrapError(notFound);
    plugin->Fire({kRestartRequested, {}});  // outside the table lock
    return wamputil::Result({});
  };

  auto setEnabled = [this](std::stop_token, List args, Dict, Dict) -> InvocationResult {
    auto d = wamputil::NewListDecoder(std::move(args));
    const std::string name = d.String();
    const bool enabled = d.Bool();
    if (auto st = d.CheckRequired(); !st.ok()) return WrapError(st.error());
    // The store tells activation before Set returns.
    if (auto st =
            configStore_.Set(EnabledKey(name), enabled ? "1" : "0", config::WampSource{"status"});
        !st.ok())
      return WrapError(st.error());
    return wamputil::Result({});
  };

  auto createAuthKey = [this](std::stop_token, List args, Dict, Dict) -> InvocationResult {
    auto d = wamputil::NewListDecoder(std::move(args));
    const std::string name = d.String();
    if (auto st = d.CheckRequired(); !st.ok()) return WrapError(st.error());
    auto key = createDebugAuthKey_(name);
    if (!key.ok()) return WrapError(key.error());
    return wamputil::Result({*key});
  };

  // restart is registered for both roles, diagnostics.set only for plugins, and the remaining four
  // procedures only for the "status" role.
  return wamputil::RegisterByRole(*client_,
                                  wamputil::RoleRegistrations{
                                      {"plugin,status", {{"com.tarv.plugin.restart", restart}}},
                                      {"plugin", {{"com.tarv.diagnostics.set", setDiagnostics}}},
                                      {"status",
                                       {{"com.tarv.diagnostics.get", getDiagnostics},
                                        {"com.tarv.status.get", getStatus},
                                        {"com.tarv.plugin.setEnabled", setEnabled},
                                        {"com.tarv.plugin.debug.createAuthKey", createAuthKey}}},
                                  });
}

}  // namespace plugin
