/*
 * Fills the dial options for a plugin from the settings' plugin host and a fixed port, the
 * installed root certificate, and the authid found in the environment.
 */
#include "shared/wamputil/plugin_dial.h"

#include <fmt/format.h>

#include <cstdlib>

#include "cert/cert.h"
#include "shared/settings.h"

namespace wamputil {

namespace {
constexpr int kRouterPort = 31237;
}  // namespace

kit::Result<wamp::DialOptions> PluginDialOptions(wamp::Logger* log) {
  auto settings = shared::LoadSettings();
  if (!settings.ok()) return settings.error();
  // An unset variable gives an empty authid rather than a failure.
  const char* key = std::getenv("TARV_PLUGIN_AUTH_ID");

  wamp::DialOptions options;
  options.url = fmt::format("wss://{}:{}", settings->pluginHost, kRouterPort);
  // The root that the installation made trusted, from the shared data folder.
  options.rootCertFile = cert::RootCertFile();
  options.client.realm = "tarv";
  options.client.authid = key != nullptr ? key : "";
  options.client.authmethods = {"tarv-authid"};
  options.client.log = log;
  return options;
}

}  // namespace wamputil
