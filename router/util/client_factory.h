// The session factory through which each router component opens its own
// in-process WAMP session.
#pragma once

#include <functional>
#include <memory>

#include "sync/error.h"
#include "wamp/client.h"

namespace util {

// Opens a new in-process session on the router's realm, joined without
// authentication. The caller owns the session and closes it.
using ClientFactory = std::function<kit::Result<std::shared_ptr<wamp::Client>>()>;

}  // namespace util
