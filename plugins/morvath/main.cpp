// The scale plugin program: started by the router with its one-time key in
// "TARV_PLUGIN_AUTH_ID", it joins the realm "tarv" on the router's endpoint and
// serves the configured scales until it is interrupted or loses the router.
#include <fmt/format.h>

#include <csignal>
#include <cstdlib>
#include <thread>

#include "cert/cert.h"
#include "platform/signals.h"
#include "plugins/morvath/lines.h"
#include "plugins/morvath/plugin.h"
#include "shared/settings.h"
#include "wamp/websocket.h"

int main() {
  // Before any thread starts: SIGINT and SIGTERM are taken by one task below.
  platform::BlockStopSignals();
  // A router that stops reading our output must not end us by SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  morvath::Lines& lines = morvath::StdLines();

  auto settings = shared::LoadSettings();
  if (!settings.ok()) {
    lines.Error(settings.error().text);
    return 1;
  }
  const char* key = std::getenv("TARV_PLUGIN_AUTH_ID");

  static morvath::ClientLog clientLog(lines);
  wamp::DialOptions options;
  options.url = fmt::format("wss://{}:31237", settings->pluginHost);
  // The root that the router installs in the machine's store, from the shared data folder.
  options.rootCertFile = cert::RootCertFile();
  options.client.realm = "tarv";
  options.client.authid = key != nullptr ? key : "";
  options.client.authmethods = {"tarv-authid"};
  options.client.log = &clientLog;
  auto session = wamp::Dial(std::move(options));
  if (!session.ok()) {
    lines.Error(session.error().text);
    return 1;
  }

  static kit::Signal interrupt;
  std::thread([] {
    platform::WaitForStopSignal();
    interrupt.Fire();
  }).detach();

  if (auto s = morvath::Run(**session, interrupt, lines); !s.ok()) {
    lines.Error(s.error().text);
    return 1;
  }
  return 0;
}
