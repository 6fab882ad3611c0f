// The plugin's view of its WAMP session.
//
// Handlers and tests talk to the session through this interface only; the program plugs in
// its dialled client with NewSession. The operations are those of wamp::Client, in the form a
// plugin uses them. Calls wait for the answer or the end of the session.
//
// Thread safety: every operation may be called from several tasks at once (the plugin's
// handlers publish and call while the client serves other invocations).
#pragma once

#include <memory>
#include <string>

#include "shared/wamputil/registration.h"
#include "sync/error.h"
#include "wamp/client.h"

namespace types {

class Client : public wamputil::Registrar {
 public:
  virtual kit::Result<wamp::CallResult> Call(std::string procedure, wamp::Dict options,
                                             wamp::List args, wamp::Dict kwargs) = 0;
  virtual kit::Status Publish(std::string topic, wamp::Dict options, wamp::List args,
                              wamp::Dict kwargs) = 0;
  // Register (procedure, handler, options) comes from wamputil::Registrar.
  virtual kit::Status Subscribe(std::string topic, wamp::EventHandler handler,
                                wamp::Dict options) = 0;
};

// The interface over a joined client, which it keeps alive.
std::unique_ptr<Client> NewSession(std::shared_ptr<wamp::Client> client);

}  // namespace types
