// The session factory through which each router component opens its own
// in-process WAMP session.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "sync/error.h"
#include "wamp/client.h"
#include "wamp/router.h"

namespace util {

// Opens a new in-process session on the router's realm, joined without
// authentication. The caller owns the session and closes it.
using ClientFactory = std::function<kit::Result<std::shared_ptr<wamp::Client>>()>;

// The factory of the router's components on `realm` of `router` (both must outlive
// it). A component session never loses an event nor ends for being slow: while it
// is behind, the router holds back the sessions that publish to it. Each session
// has its own bound of invocations at once, past which calls wait their turn.
inline ClientFactory ComponentSessions(wamp::Router& router, std::string realm, wamp::Logger* log) {
  return [&router, realm = std::move(realm), log] {
    wamp::ClientOptions options;
    options.realm = realm;
    options.log = log;
    options.holdPublishers = true;
    options.maxQueuedEvents = 16384;
    return wamp::Client::ConnectLocal(router, std::move(options));
  };
}

}  // namespace util
