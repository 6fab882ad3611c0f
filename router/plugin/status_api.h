// The plugin host's procedures for status pages and plugins.
//
// Keeps the latest status record of every plugin, fed by activation's status
// queue, and announces each new record on "com.tarv.status.changed" as
// [name, previous record or null, new record or null] to sessions of the role
// "status". An entry is removed 2 seconds after its plugin reported "Shutting
// Down", unless a new plugin of the same name has reported meanwhile.
//
//   procedure                             roles          arguments
//   com.tarv.status.get                   status         none
//   com.tarv.diagnostics.get              status         [name]
//   com.tarv.diagnostics.set              plugin         [object of texts]
//   com.tarv.plugin.restart               plugin,status  status: [name]; plugin: itself
//   com.tarv.plugin.setEnabled            status         [name, boolean]
//   com.tarv.plugin.debug.createAuthKey   status         [name]
//
// Threads: the collector holds the table lock while it publishes and stores, so
// events leave in the order the records arrive. Handlers look a plugin up under
// the lock and hand it the event only after releasing it: a plugin's reactor may
// be waiting to hand a record to the collector.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "router/config/store.h"
#include "router/plugin/lifecycle.h"
#include "router/util/client_factory.h"
#include "sync/error.h"
#include "sync/handoff.h"
#include "sync/signal.h"
#include "sync/tasks.h"
#include "wamp/client.h"

namespace plugin {

inline constexpr std::string_view kStatusChangedTopic = "com.tarv.status.changed";

class StatusAPI {
 public:
  using CreateDebugKey = std::function<kit::Result<std::string>(const std::string& name)>;

  struct Options {
    std::chrono::milliseconds removalDelay = std::chrono::seconds(2);
  };

  // Opens the API's session, starts the collector on `statusCh` and registers the
  // six procedures. A failure closes the session and is returned. `statusCh` and
  // `store` must outlive the API.
  static kit::Result<std::unique_ptr<StatusAPI>> New(const util::ClientFactory& factory,
                                                     kit::HandOff<PluginStatus>& statusCh,
                                                     config::Config& store,
                                                     CreateDebugKey createDebugAuthKey,
                                                     Options options);
  static kit::Result<std::unique_ptr<StatusAPI>> New(const util::ClientFactory& factory,
                                                     kit::HandOff<PluginStatus>& statusCh,
                                                     config::Config& store,
                                                     CreateDebugKey createDebugAuthKey) {
    return New(factory, statusCh, store, std::move(createDebugAuthKey), Options{});
  }

  // Waits for the collector and the removal tasks (told to stop).
  ~StatusAPI();
  StatusAPI(const StatusAPI&) = delete;
  StatusAPI& operator=(const StatusAPI&) = delete;

  // Ends the API's session and with it the registrations. Idempotent.
  void Close();

  // Raised once the status queue has closed and every record in it was handled.
  const kit::Signal& Stopped() const { return stopped_; }

 private:
  struct Entry {
    std::shared_ptr<Plugin> plugin;
    std::shared_ptr<const Status> status;
  };

  StatusAPI(std::shared_ptr<wamp::Client> client, config::Config& store,
            CreateDebugKey createDebugAuthKey, Options options);

  void consumeStatusUpdates(kit::HandOff<PluginStatus>& statusCh);
  void removeLater(std::shared_ptr<Plugin> plugin);
  void publishChanged(const std::string& name, const Status* previous, const Status* next);
  kit::Status registerProcedures();
  // The table's plugin object for `name`, looked up under the lock.
  std::shared_ptr<Plugin> find(const std::string& name);

  const std::shared_ptr<wamp::Client> client_;
  config::Config& configStore_;
  const CreateDebugKey createDebugAuthKey_;
  const Options options_;

  std::mutex mutex_;  // guards pluginsStatus_
  std::map<std::string, Entry> pluginsStatus_;

  kit::Signal stopped_;
  kit::TaskGroup tasks_;  // collector and removal tasks
};

}  // namespace plugin
