// The router service: start-up, the realm "tarv" and its endpoint, shutdown.
//
// `Start` runs the start-up routine on a task of its own; `Stop` hands it the stop
// request over `shutdown` and waits for its "finished" answer on the same
// hand-off. The routine creates every component in a fixed order and closes them
// in the reverse order on the way out; a failure of a step it cannot run without
// is fatal (a record at level fatal, exit status 1, nothing closed).
//
// The environment variable BREVANE_PLUGIN_TIME_UNIT_MS, a positive number of
// milliseconds, replaces the second in which plugin restart delays are counted
// (tests run restarts on a shorter scale).
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <variant>

#include "platform/service.h"
#include "router/logging/limits.h"
#include "shared/settings.h"
#include "sync/handoff.h"
#include "wamp/router.h"

namespace config {
class Config;
}

namespace router {

inline constexpr std::string_view kVersion = "v1.1.0";
inline constexpr std::string_view kRealm = "tarv";

class Router final : public platform::Service, public wamp::Authorizer {
 public:
  // `host` is "HOST:PORT" of the endpoint; `interactive` selects debug logging.
  // `logLimiter` limits the log records of remote sessions and plugins' output (by
  // default at RateLimits' rates).
  Router(std::string host, shared::Settings settings, bool interactive,
         std::shared_ptr<logging::RecordLimiter> logLimiter = nullptr);
  ~Router() override;

  // Runs the start-up routine on a task of its own and returns at once.
  void Start() override;
  // Hands the routine the stop request (taken once start-up is complete) and
  // waits until the routine has returned.
  void Stop() override;

  // For remote sessions: refuses subscriptions that MaySubscribe refuses, and passes
  // log records on as the log's bounds allow: a plugin's name stamped into its
  // records (and removed from any other session's), each record cut to the record
  // bound, each session's records limited in rate (a refused record's error says so).
  kit::Result<bool> Authorize(const wamp::Dict& session, wamp::Message& m) override;

 private:
  void run();
  kit::Result<bool> admitRecord(const wamp::Dict& session, wamp::msg::Publish& record);

  const std::string host_;
  const shared::Settings settings_;
  const bool interactive_;
  const std::shared_ptr<logging::RecordLimiter> logLimiter_;
  kit::HandOff<std::monostate> shutdown_;
  std::unique_ptr<config::Config> store_;  // "config.db", open from start-up to the end
  std::jthread task_;
};

// Who may register which procedure: in-process components anything; a plugin only
// its own procedures, "com.tarv." + its name + "."; nobody else.
bool MayRegister(const wamp::Dict& session, std::string_view procedure);

// Who may publish on the system's topics ("com.tarv."): in-process components all of
// them; a plugin those under "com.tarv." + its name + "."; every session the log
// record topic. The WAMP meta topics ("wamp.") are the router's alone. Other topics
// are open to all.
bool MayPublish(const wamp::Dict& session, std::string_view topic);

// Who may subscribe: the log record topic carries every session's records, so only
// status sessions (and in-process components) read it; other topics are open to all.
bool MaySubscribe(const wamp::Dict& session, std::string_view topic);

}  // namespace router
