#include "plugins/morvath/plugin.h"

#include <fmt/format.h>

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <thread>
#include <vector>

#include "plugins/morvath/listener.h"
#include "plugins/morvath/replug.h"
#include "plugins/morvath/settings.h"

namespace morvath {

namespace {

kit::Result<wamp::Dict> readSettings(wamp::Client& session) {
  auto reply = session.Call("com.tarv.config.get_all");
  if (!reply.ok()) return std::move(reply).error();
  if (reply->args.empty() || !reply->args[0].is_object())
    return kit::Error("configuration is not in expected format");
  return std::move(reply->args[0].get_ref<wamp::Dict&>());
}

// Waits until one of `signals` has fired; returns the index of one that has.
std::size_t waitForFirst(std::initializer_list<const kit::Signal*> signals) {
  kit::Signal any;
  std::vector<std::jthread> waiters;
  for (const kit::Signal* s : signals) {
    waiters.emplace_back([s, &any](std::stop_token stop) {
      if (s->Wait(stop)) any.Fire();
    });
  }
  any.Wait();
  std::size_t i = 0;
  for (const kit::Signal* s : signals) {
    if (s->Fired()) return i;
    ++i;
  }
  return 0;  // unreachable: one has fired
}

}  // namespace

kit::Status Run(wamp::Client& session, const kit::Signal& interrupt, Lines& lines,
                PortOpener opener) {
  ReplugWatch replug;  // outlives the scales, whose openers it watches
  std::vector<std::unique_ptr<Scale>> scales;
  std::unique_ptr<MorvathListener> listener;
  // The way out, whatever the start reached: scales, watchers, then the session.
  const auto leave = [&](kit::Status status) {
    for (auto& scale : scales) {
      scale->Close();
      scale->Done().Wait();
    }
    if (listener) listener->Close();
    session.Close();
    return status;
  };

  auto settings = readSettings(session);
  if (!settings.ok()) return leave(std::move(settings).error());
  auto configured = ReadScaleSettings(*settings);
  if (!configured.ok()) return leave(std::move(configured).error());
  for (auto& s : *configured) replug.Note(s.port.PortName);
  for (auto& s : *configured) {
    scales.push_back(
        std::make_unique<Scale>(std::move(s.port), std::move(s.profile), replug.Watch(opener)));
  }
  lines.Info(fmt::format("{} scale(s) loaded from config", scales.size()));

  std::vector<Scale*> list;
  for (auto& scale : scales) list.push_back(scale.get());
  listener = std::make_unique<MorvathListener>(std::move(list), lines);
  if (auto s = listener->Listen(session); !s.ok()) return leave(s);

  // A re-plugged adapter needs a fresh start (replug.h): the router, asked, stops the plugin
  // and starts it again at once, without raising its back-off.
  std::size_t why = waitForFirst({&interrupt, &session.Done(), &replug.Replaced()});
  if (why == 2) {
    const std::string port = replug.ReplacedPort();
    lines.Info(
        fmt::format("The device at {} was replaced since the start; asking for a restart", port));
    if (auto r = session.Call("com.tarv.plugin.restart"); !r.ok()) {
      return leave(kit::Error(fmt::format(
          "the device at {} was replaced since the start, and the restart request failed: {}", port,
          r.error().text)));
    }
    why = waitForFirst({&interrupt, &session.Done()});
  }
  lines.Info(why == 0 ? "Got interrupt, exiting" : "Router gone, exiting");
  return leave(kit::Ok());
}

}  // namespace morvath
