#include "router/logging/component.h"

#include "shared/folders.h"
#include "shared/wamputil/decoder.h"
#include "shared/wamputil/handler.h"
#include "shared/wamputil/registration.h"

namespace logging {
namespace {

// A plugin's output lines are records with "source" "stdout" or "stderr" and the
// plugin's name (router/plugin/launcher.cpp): "plugin NAME", whose allowance they
// take; any other record has no origin to charge.
std::string outputOrigin(const Fields& fields) {
  const std::string source = wamp::TextOr(fields, "source");
  const wamp::Value* plugin = wamp::Find(fields, "plugin");
  if ((source != "stdout" && source != "stderr") || !plugin || !plugin->is_string()) return {};
  return "plugin " + plugin->get<std::string>();
}

// The one LogWriter: publishes through a shared session with fixed fields.
class wampLogger final : public LogWriter {
 public:
  wampLogger(std::shared_ptr<wamp::Client> client, Fields data, Root& root,
             std::shared_ptr<RecordLimiter> limiter)
      : client_(std::move(client)),
        data_(std::move(data)),
        root_(root),
        limiter_(std::move(limiter)) {}

  std::shared_ptr<LogWriter> New(std::string name) const override {
    return std::make_shared<wampLogger>(client_, Fields{{"source", std::move(name)}}, root_,
                                        limiter_);
  }

  std::shared_ptr<LogWriter> WithFields(Fields fields) const override {
    return std::make_shared<wampLogger>(client_, mergeData(std::move(fields)), root_, limiter_);
  }

  void Write(Level level, std::string message, Fields fields) override {
    if (client_->Done().Fired()) return;  // the component has closed: dropped
    fields = mergeData(std::move(fields));
    CutRecord(message, fields);
    // Dropped here, before anyone is sent it; counted for the summary.
    if (const std::string origin = outputOrigin(fields);
        !origin.empty() && !limiter_->Admit(origin, RecordBytes(message, fields)))
      return;
    wamp::List args{static_cast<int>(level), message, std::move(fields)};
    auto published = client_->Publish(std::string(kLogTopic), std::move(args), {}, options());
    if (!published.ok()) {
      root_.Write(Level::kError, "Unable to send log to router, writing to stdout instead", {});
      root_.Write(Level::kError, fmt::format("[{}] {}\n", LevelName(level), message), {});
    }
  }

 private:
  // The logger's own fields under `fields`: the given ones win.
  Fields mergeData(Fields fields) const {
    if (fields.empty()) return data_;
    for (const auto& [key, value] : data_) fields.emplace(key, value);
    return fields;
  }

  // Our own records come back to our own subscription; the router learns who sent them.
  static wamp::Dict options() { return {{"exclude_me", false}, {"disclose_me", true}}; }

  const std::shared_ptr<wamp::Client> client_;
  const Fields data_;
  Root& root_;
  const std::shared_ptr<RecordLimiter> limiter_;
};

// Writes one received record through the router's logger, or the reason it cannot.
void logHandler(Root& root, wamp::List args) {
  auto decoder = wamputil::NewListDecoder(std::move(args));
  const std::int64_t level = decoder.Int64();
  std::string message = decoder.String();
  wamp::Dict fields = decoder.DictOr(std::nullopt);
  if (auto checked = decoder.CheckRequired(); !checked.ok()) {
    root.Write(Level::kError, checked.error().text, {});
    return;
  }
  if (static_cast<std::uint64_t>(level) > 2) {  // negative levels too
    root.Write(Level::kError, kLevelOutOfRange, {});
    return;
  }
  CutRecord(message, fields);  // whoever sent it
  root.Write(static_cast<Level>(level), message, fields);
}

kit::Result<std::string> getLogDir() {
  return shared::FindLogFolder(false);
}

}  // namespace

LoggerComponent::LoggerComponent(std::shared_ptr<wamp::Client> client, Root& root,
                                 std::shared_ptr<RecordLimiter> limiter)
    : client_(std::move(client)), root_(root), limiter_(std::move(limiter)) {}

LoggerComponent::~LoggerComponent() {
  Close();
}

std::shared_ptr<LogWriter> LoggerComponent::CreateLogger(std::string name) const {
  return std::make_shared<wampLogger>(client_, Fields{{"source", std::move(name)}}, root_,
                                      limiter_);
}

void LoggerComponent::Close() {
  closing_.Fire();
  if (summaries_.joinable()) summaries_.join();
  client_->Close();
}

void LoggerComponent::summarise() {
  const auto logger = CreateLogger(std::string(kSummarySource));
  const auto interval = limiter_->limits().summaryInterval;
  for (bool last = false; !last;) {
    last = closing_.WaitFor(interval);
    for (const auto& dropped : limiter_->TakeDropped())
      logger->Write(Level::kError, DroppedMessage(dropped), {});
  }
}

kit::Result<std::unique_ptr<LoggerComponent>> New(const util::ClientFactory& factory, Root& root,
                                                  std::shared_ptr<RecordLimiter> limiter) {
  auto client = factory();
  if (!client.ok()) return std::move(client).error();
  if (!limiter) limiter = std::make_shared<RecordLimiter>();
  std::unique_ptr<LoggerComponent> component(
      new LoggerComponent(std::move(*client), root, std::move(limiter)));
  wamp::Client& session = *component->client_;
  auto subscribed = session.Subscribe(
      std::string(kLogTopic),
      [&root](wamp::List args, wamp::Dict, wamp::Dict) { logHandler(root, std::move(args)); });
  if (!subscribed.ok()) return std::move(subscribed).error();
  wamputil::RoleRegistrations procedures;
  procedures["status"].push_back({std::string(kGetLogDir), wamputil::MakeHandler(getLogDir)});
  if (auto registered = wamputil::RegisterByRole(session, procedures); !registered.ok()) {
    return registered.error();
  }
  component->summaries_ = std::jthread([c = component.get()] { c->summarise(); });
  return component;
}

}  // namespace logging
