// URL mode: a first argument that begins with "tarv:" names an action to perform and exit.
//
// URL form: "tarv:" + action path + "?" + a query the notifier never reads. The whole URL, query
// included, is handed to the action byte for byte.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "status/actions/actions.h"
#include "status/connection.h"
#include "sync/error.h"

namespace notifier {

// At least five characters, the first five exactly "tarv:" (case matters).
bool IsHandlerURL(std::string_view text);

// Finds the action of `url` in `table` and runs it (ProcessRequest). Errors: "uri is not in
// expected format" (no "?"), "action unknown or unsupported on this platform: PATH", and those of
// ProcessRequest.
kit::Status ProcessURL(const std::string& url, const actions::Table& table,
                       const Connector& connect);

// Joins the realm through `connect` (no retry), runs the action, and closes the session on every
// way out. The dialer's error or the action's.
kit::Status ProcessRequest(const actions::Action& action, const std::string& url,
                           const Connector& connect);

// `args` without the program's name. Nothing, when the notifier should run its tray (no argument,
// or a first one that is not a "tarv:" URL; later arguments are never looked at). Otherwise the
// exit status after the URL's action: 0 when it succeeded, 1 when it failed, after logging
// "unable to process request for 'URL': ERROR".
std::optional<int> HandleRequest(const std::vector<std::string>& args, const actions::Table& table,
                                 const Connector& connect);

}  // namespace notifier
