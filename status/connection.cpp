/*
 * Builds router dial options with JSON serialization, a discarding logger and no authid, and a
 * connector that dials with its own copy each time.
 */
#include "status/connection.h"

#include <fmt/format.h>

#include "cert/cert.h"

namespace notifier {

wamp::DialOptions RouterDialOptions(const shared::Settings& settings) {
  wamp::DialOptions options;
  options.url = fmt::format("wss://{}:{}", settings.pluginHost, kRouterPort);
  options.rootCertFile = cert::RootCertFile();
  options.client.realm = "tarv";
  options.client.log = &wamp::NullLogger();
  options.serialization = wamp::Serialization::kJson;
  return options;
}

Connector Dialer(wamp::DialOptions options) {
  return [options = std::move(options)] { return wamp::Dial(options); };
}

}  // namespace notifier
