// The scale plugin program: started by the router with its one-time key in
// "TARV_PLUGIN_AUTH_ID", it joins the realm "tarv" on the router's endpoint and
// serves the configured scales until it is interrupted or loses the router.
#include <csignal>
#include <thread>

#include "platform/signals.h"
#include "plugins/morvath/lines.h"
#include "plugins/morvath/plugin.h"
#include "shared/wamputil/plugin_dial.h"
#include "wamp/websocket.h"

int main() {
  // Before any thread starts: SIGINT and SIGTERM are taken by one task below.
  platform::BlockStopSignals();
  // A router that stops reading our output must not end us by SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  morvath::Lines& lines = morvath::StdLines();

  static morvath::ClientLog clientLog(lines);
  auto options = wamputil::PluginDialOptions(&clientLog);
  if (!options.ok()) {
    lines.Error(options.error().text);
    return 1;
  }
  auto session = wamp::Dial(std::move(*options));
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
