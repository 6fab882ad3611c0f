// The configuration component: the store on the realm.
//
// Eight procedures under "com.tarv.config." let a status session read and change the
// whole store and each plugin session its own settings, the keys that begin with
// "plugins.", the plugin's name and a dot (its scope). A plugin passes and receives
// keys relative to its scope; the component adds the scope to every key and prefix
// it passes and cuts it from every key it returns. Every other caller is refused
// with "wamp.error.not_authorized", before its arguments are looked at.
//
// Every committed change is announced on "com.tarv.config.modified", with the
// changed keys as the one positional argument:
//   - to the sessions of role "status" (full keys), unless a status session made it;
//   - to each plugin whose keys changed (by its authentication id, with its relative
//     keys), unless a plugin made it.
// The announcements go out from the store's notification, on the changing task,
// before the change returns; publishing never waits for the router's answer and
// never calls back into the store.
#pragma once

#include <any>
#include <memory>
#include <string>
#include <vector>

#include "router/config/store.h"
#include "router/logging/component.h"
#include "router/util/client_factory.h"
#include "sync/error.h"
#include "wamp/client.h"

namespace config {

// The topic of the change events.
inline constexpr char kConfigTopic[] = "com.tarv.config.modified";

// Thread-safe: the procedures run on the session's invocation tasks, any number at
// once, and OnConfigModified on whatever task changes the store. The component holds
// no lock of its own.
//
// Lifetimes: the store must outlive the component; the logger (never null) is shared.
// The component owns its session; destroying the component closes it.
class Component final : public Listener {
 public:
  // Opens a session through `factory` (its error is returned unchanged), registers
  // the eight procedures in order and then listens to `store`. A registration
  // failure closes the session and is returned; nothing then listens to the store.
  static kit::Result<std::unique_ptr<Component>> New(Config& store,
                                                     const util::ClientFactory& factory,
                                                     std::shared_ptr<logging::LogWriter> logger);

  ~Component() override;
  Component(const Component&) = delete;
  Component& operator=(const Component&) = delete;

  // Stops listening to the store (waiting for the announcements under way), then
  // closes the session, which withdraws the procedures. Idempotent; called by the
  // owner on one task, never from a store listener.
  void Close();

  // Announces a committed change; called by the store. A publication that fails is
  // logged and does not stop the others.
  void OnConfigModified(const std::vector<std::string>& keys, const std::any& source) override;

 private:
  Component(Config& store, std::shared_ptr<wamp::Client> client,
            std::shared_ptr<logging::LogWriter> logger);

  // The procedures. Each gets the caller's scope, decided before it runs, the call's
  // positional arguments, and the source that a change passes to the store.
  wamp::InvocationResult getHandler(const std::string& scope, wamp::List args, const std::any&);
  wamp::InvocationResult setHandler(const std::string& scope, wamp::List args,
                                    const std::any& source);
  wamp::InvocationResult deleteHandler(const std::string& scope, wamp::List args,
                                       const std::any& source);
  wamp::InvocationResult keysHandler(const std::string& scope, wamp::List args, const std::any&);
  wamp::InvocationResult getAllHandler(const std::string& scope, wamp::List args, const std::any&);
  wamp::InvocationResult setAllHandler(const std::string& scope, wamp::List args,
                                       const std::any& source);
  wamp::InvocationResult deleteAllHandler(const std::string& scope, wamp::List args,
                                          const std::any& source);
  wamp::InvocationResult deleteAndSetAllHandler(const std::string& scope, wamp::List args,
                                                const std::any& source);

  // Publishes `keys` on the topic with `options`; a failure is logged under `audience`.
  void publish(wamp::Value keys, wamp::Dict options, const char* audience);

  Config& store_;
  const std::shared_ptr<wamp::Client> client_;
  const std::shared_ptr<logging::LogWriter> logger_;
  bool listening_ = false;  // touched only by New and Close
};

}  // namespace config
