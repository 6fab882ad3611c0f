// Tandrel, the label plugin. The router starts it in its plugin folder with a one-time key in
// "TARV_PLUGIN_AUTH_ID"; it dials the router back, registers its procedures and runs until it is
// interrupted (SIGINT or SIGTERM, how the router stops a plugin) or the router goes. It never
// reconnects: the router restarts it.
#include <malloc.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "platform/signals.h"
#include "plugins/tandrel/component.h"
#include "plugins/tandrel/line_logger.h"
#include "plugins/tandrel/types/client.h"
#include "shared/wamputil/plugin_dial.h"
#include "sync/signal.h"
#include "wamp/websocket.h"

namespace {

[[noreturn]] void fail(std::string_view text) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(stdout);
  std::_Exit(1);
}

}  // namespace

int main() {
  // Before any thread: the stop signals are taken by one task below. A closed pipe (the
  // router gone) makes writes fail rather than end the process.
  platform::BlockStopSignals();
  std::signal(SIGPIPE, SIG_IGN);
  // Labels are large and come in bursts. Blocks from 1 MiB up are mapped on their own and
  // given back as soon as they are freed; without a fixed threshold glibc raises it after
  // each large free, and later labels stay in heaps that keep their memory when idle.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  static tandrel::LineLogger log;

  auto dial = wamputil::PluginDialOptions(&log);
  if (!dial) fail(dial.error().text);
  dial->client.joinTimeout = std::chrono::seconds(5);
  // A page's label may grow when the router re-encodes it for us (a byte escaped as \u00XX):
  // room for what the router lets a page send, so that no call can cut our connection.
  dial->maxMessageBytes = std::size_t{128} << 20;
  auto client = wamp::Dial(std::move(*dial));
  if (!client) fail(client.error().text);

  auto session = types::NewSession(*client);
  static tandrel::Component component;
  if (auto s = component.Listen(*session); !s) {
    (*client)->Close();
    fail(s.error().text);
  }
  log.Info("Running");

  // Whichever comes first: a stop signal or the end of the session. The waiting tasks are
  // detached: the process ends without waiting for the other one.
  struct Wake {
    kit::Signal any;
    std::atomic<bool> interrupted{false};
  };
  auto wake = std::make_shared<Wake>();
  std::thread([wake] {
    platform::WaitForStopSignal();
    wake->interrupted = true;
    wake->any.Fire();
  }).detach();
  std::thread([wake, c = *client] {
    c->Done().Wait();
    wake->any.Fire();
  }).detach();
  wake->any.Wait();
  log.Info(wake->interrupted ? "Got interrupt, exiting" : "Router gone, exiting");

  // Close says goodbye, then waits for running invocations; a fetch waiting for its answer
  // is ended so that shutdown does not wait out its time-out. Whatever still runs ends with
  // the process.
  auto closed = std::make_shared<kit::Signal>();
  std::thread([closed, c = *client] {
    c->Close();
    closed->Fire();
  }).detach();
  if (!closed->WaitFor(std::chrono::milliseconds(500))) {
    component.Stop();
    closed->WaitFor(std::chrono::seconds(3));
  }
  std::fflush(stdout);
  std::_Exit(0);
}
