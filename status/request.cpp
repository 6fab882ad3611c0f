/*
 * Turns a "tarv:" URL into one run of an action. HandleRequest chooses URL mode over tray mode,
 * ProcessURL cuts out the action path and looks it up in the table, and ProcessRequest opens a
 * session through the Connector, runs the action, then closes the session. Failures come back as
 * statuses and become exit status 1 with a log line.
 */
#include "status/request.h"

#include <fmt/format.h>

#include "status/log.h"

namespace notifier {

bool IsHandlerURL(std::string_view text) {
  return text.starts_with("tarv:");
}

kit::Status ProcessURL(const std::string& url, const actions::Table& table,
                       const Connector& connect) {
  const auto query = url.find('?');
  if (query == std::string::npos) return kit::Error("uri is not in expected format");
  // The path lies between "tarv:" and the first "?", so "tarv:tandrel/userDefaultPrinter?reqId=1"
  // gives "tandrel/userDefaultPrinter". The fixed 5 skips the scheme that HandleRequest has
  // already checked.
  const std::string_view path = std::string_view(url).substr(5, query - 5);
  const auto action = table.find(path);
  if (action == table.end()) {
    return kit::Error(fmt::format("action unknown or unsupported on this platform: {}", path));
  }
  return ProcessRequest(action->second, url, connect);
}

kit::Status ProcessRequest(const actions::Action& action, const std::string& url,
                           const Connector& connect) {
  auto session = connect();
  if (!session) return std::move(session).error();
  auto& client = **session;
  kit::Status done = action(client, url);  // actions report failures, never throw
  // The session is closed after a failed action too, before the action's status is returned.
  client.Close();
  return done;
}

std::optional<int> HandleRequest(const std::vector<std::string>& args, const actions::Table& table,
                                 const Connector& connect) {
  if (args.empty() || !IsHandlerURL(args[0])) return std::nullopt;
  const std::string& url = args[0];
  if (auto done = ProcessURL(url, table, connect); !done) {
    Log(fmt::format("unable to process request for '{}': {}", url, done.error().text));
    return 1;
  }
  return 0;
}

}  // namespace notifier
