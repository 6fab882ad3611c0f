#include "plugins/morvath/plugin.h"

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "plugins/morvath/listener.h"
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

// Waits for the first of the two; returns whether it was the interrupt.
bool waitForInterruptOrEnd(const kit::Signal& interrupt, const kit::Signal& ended) {
  kit::Signal either;
  std::atomic<bool> interrupted{false};
  std::jthread a([&](std::stop_token stop) {
    if (interrupt.Wait(stop)) {
      interrupted = true;
      either.Fire();
    }
  });
  std::jthread b([&](std::stop_token stop) {
    if (ended.Wait(stop)) either.Fire();
  });
  either.Wait();
  return interrupted.load();
}

}  // namespace

kit::Status Run(wamp::Client& session, const kit::Signal& interrupt, Lines& lines,
                PortOpener opener) {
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
  for (auto& s : *configured)
    scales.push_back(std::make_unique<Scale>(std::move(s.port), std::move(s.profile), opener));
  lines.Info(fmt::format("{} scale(s) loaded from config", scales.size()));

  std::vector<Scale*> list;
  for (auto& scale : scales) list.push_back(scale.get());
  listener = std::make_unique<MorvathListener>(std::move(list), lines);
  if (auto s = listener->Listen(session); !s.ok()) return leave(s);

  const bool interrupted = waitForInterruptOrEnd(interrupt, session.Done());
  lines.Info(interrupted ? "Got interrupt, exiting" : "Router gone, exiting");
  return leave(kit::Ok());
}

}  // namespace morvath
