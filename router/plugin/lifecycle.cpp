/*
 * Runs one plugin's lifecycle as a state machine owned by a single reactor thread. Callers and
 * background tasks only put events on eventCh_ through Fire. StartReactor takes them one at a
 * time, dispatches them, copies the result into a mutex-guarded view and publishes a Status
 * whenever it changes. Kills, exit watches, backoff timers and deferred events run through
 * Host::Spawn and report back only by firing more events. Those events carry the process or a
 * cookie, so stale ones can be told apart. New must create the object first; then one thread runs
 * StartReactor, and RequestShutdown ends it.
 */
#include "router/plugin/lifecycle.h"

#include <fmt/format.h>

#include <condition_variable>
#include <limits>
#include <stdexcept>

#include "router/plugin/key_auth.h"
#include "router/plugin/launcher.h"

namespace plugin {
namespace {

// The exponent cap keeps the shift in range, and kMaxBackoff (2^30 seconds) bounds every delay
// BackoffDelay returns.
constexpr int kMaxBackoffExponent = 30;
constexpr std::chrono::milliseconds kMaxBackoff =
    std::chrono::seconds(std::int64_t{1} << kMaxBackoffExponent);

// The payload in square brackets, for the "firing event" record.
std::string payloadText(const EventArgs& e) {
  // A null pointer and a zero cookie both print as "[<nil>]".
  struct Visitor {
    std::string operator()(std::monostate) const { return "[]"; }
    std::string operator()(const std::shared_ptr<Process>& p) const {
      return p ? "[" + p->Describe() + "]" : "[<nil>]";
    }
    std::string operator()(const ConfigPtr& c) const {
      // The replace handler keeps bytes that are not valid UTF-8 from making the dump fail.
      return c ? "[" + ToValue(*c).dump(-1, ' ', false, wamp::Value::error_handler_t::replace) + "]"
               : "[<nil>]";
    }
    std::string operator()(bool b) const { return b ? "[true]" : "[false]"; }
    std::string operator()(const DiagnosticsMap& m) const {
      // For example, {a:1, b:2} prints as "[map[a:1 b:2]]".
      std::string out = "[map[";
      bool first = true;
      for (const auto& [k, v] : m) {
        if (!first) out += ' ';
        out += k + ":" + v;
        first = false;
      }
      return out + "]]";
    }
    std::string operator()(Cookie c) const { return c ? fmt::format("[{}]", c) : "[<nil>]"; }
  };
  return std::visit(Visitor{}, e.payload);
}

// An absent list and an empty list differ.
bool didCommandChange(const Config* a, const Config* b) {
  // Both null counts as unchanged; exactly one null counts as changed.
  if (!a || !b) return a != b;
  // Only fields that decide which process runs and how; a change to pluginDir or
  // RestartOnConfigChange alone causes no restart.
  return a->Cmd != b->Cmd || a->Args != b->Args ||
         a->Sandboxing.LowIntegrity != b->Sandboxing.LowIntegrity;
}

// By what a status record shows of it: a manifest saved again unchanged gives a
// new record with a new time, but nothing new to report.
bool sameConfig(const ConfigPtr& a, const ConfigPtr& b) {
  if (a == b) return true;
  if (!a || !b) return false;
  return a->pluginDir == b->pluginDir && a->Cmd == b->Cmd && a->Args == b->Args &&
         a->RestartOnConfigChange == b->RestartOnConfigChange && a->Sandboxing == b->Sandboxing &&
         a->Raw == b->Raw;
}

}  // namespace

// The empty string is only reachable for values outside the enumeration.
std::string_view StateText(PluginState s) {
  switch (s) {
    case PluginState::kRunning:
      return "Running";
    case PluginState::kRestarting:
      return "Restarting";
    case PluginState::kStopping:
      return "Stopping";
    case PluginState::kStopped:
      return "Stopped";
    case PluginState::kShuttingDown:
      return "Shutting Down";
    case PluginState::kStoppedError:
      return "Stopped - Error";
  }
  return "";
}

// The first start (n of 1 or less) waits nothing, and each further one doubles. For example, a
// 100ms unit with n=4 gives exponent 3, factor 8, 800ms. The overflow check divides rather than
// multiplies, so a huge unit returns kMaxBackoff instead of wrapping.
std::chrono::milliseconds BackoffDelay(std::int64_t n, std::chrono::milliseconds unit) {
  if (n <= 1 || unit <= std::chrono::milliseconds::zero()) return std::chrono::milliseconds::zero();
  const int exponent = static_cast<int>(std::min<std::int64_t>(n - 1, kMaxBackoffExponent));
  const std::int64_t factor = std::int64_t{1} << exponent;
  if (unit.count() > kMaxBackoff.count() / factor) return kMaxBackoff;
  return unit * factor;
}

// For example, "Running x [a b]"; without a config or args the brackets stay empty.
std::string Status::String() const {
  std::string out = State + " " + (Config ? Config->Cmd : std::string()) + " [";
  if (Config && Config->Args) {
    for (std::size_t i = 0; i < Config->Args->size(); ++i) {
      if (i) out += ' ';
      out += (*Config->Args)[i];
    }
  }
  return out + "]";
}

// publishStatus uses this to drop updates that would show nothing new.
bool SameStatus(const Status& a, const Status& b) {
  return a.State == b.State && a.Enabled == b.Enabled && a.Diagnostics == b.Diagnostics &&
         sameConfig(a.Config, b.Config);
}

// A missing config or missing diagnostics becomes null on the wire rather than being left out.
wamp::Value StatusToWire(const Status& s) {
  wamp::Value diagnostics = nullptr;
  if (s.Diagnostics) diagnostics = wamp::Value(*s.Diagnostics);
  return wamp::Value{{"Config", s.Config ? ToValue(*s.Config) : wamp::Value()},
                     {"State", s.State},
                     {"Diagnostics", std::move(diagnostics)},
                     {"Enabled", s.Enabled}};
}

// A spawn hook on the host, when set, replaces the task group.
void Host::Spawn(std::string_view what, std::function<void()> fn) const {
  if (spawn) {
    spawn(what, std::move(fn));
  } else {
    tasks.Spawn(std::move(fn));
  }
}

// The view starts as Stopped; New sets the real state and refreshes the view.
Plugin::Plugin(const Host& host, std::string name, ConfigPtr config, bool enabled,
               ExitSignal exited, SetAuthKey setAuthKey, LogPtr logger)
    : host_(host),
      name_(std::move(name)),
      setAuthKey_(std::move(setAuthKey)),
      logger_(std::move(logger)),
      config_(std::move(config)),
      exited_(std::move(exited)),
      enabled_(enabled),
      view_{PluginState::kStopped, enabled, std::nullopt} {}

Plugin::~Plugin() = default;

// Construction goes through a shared_ptr first because watchExit and transition use
// shared_from_this, which needs an owner.
std::shared_ptr<Plugin> Plugin::New(const Host& host, std::string name, ConfigPtr config,
                                    bool enabled, ExitSignal exited, SetAuthKey setAuthKey,
                                    LogPtr logger) {
  std::shared_ptr<Plugin> p(new Plugin(host, std::move(name), std::move(config), enabled, exited,
                                       std::move(setAuthKey), std::move(logger)));
  // The watcher carries a null process, which matches the null process_ in dispatch. Entering
  // Restarting then neither kills nor schedules while exited_ is set. The start is scheduled only
  // once that exit event arrives.
  if (exited) {
    // A predecessor's process is still ending: wait for it before any start.
    p->state_ = PluginState::kStopping;
    p->watchExit(exited, nullptr);
    if (enabled) p->transition(PluginState::kRestarting);
  } else {
    p->state_ = PluginState::kStopped;
    // Entering Running launches the process at once.
    if (enabled) p->transition(PluginState::kRunning);
  }
  p->updateView();
  return p;
}

// The status is published before each receive, so both the initial state and every dispatch's
// outcome go out.
void Plugin::StartReactor() {
  for (;;) {
    publishStatus();
    std::optional<EventArgs> event = eventCh_.Receive();
    if (!event || event->kind == kShutdownRequested) break;
    dispatch(*event);
    updateView();
  }
  // Shutting down kills any process. Closing updates_ ends status delivery, and the stop request
  // cancels later sends and makes IsShutDown true. Firing ended_ releases RequestShutdown.
  transition(PluginState::kShuttingDown);
  updateView();
  publishStatus();
  updates_.Close();
  ctx_.request_stop();
  eventCh_.Close();
  ended_.Fire();
}

// Returns what the channel's Send reports; once ctx_ is stopped, sends are cut short.
bool Plugin::Fire(EventArgs event) {
  logger_->Debugf("firing event %s %s", std::string(event.kind), payloadText(event));
  return eventCh_.Send(std::move(event), ctx_.get_token());
}

ExitSignal Plugin::RequestShutdown() {
  Fire({kShutdownRequested, {}});
  // This blocks until StartReactor has finished its final steps.
  ended_.Wait();
  return exited_;  // the reactor has ended: nothing changes it any more
}

void Plugin::SetDiagnostics(DiagnosticsMap diagnostics) {
  Fire({kDiagnosticsUpdated, std::move(diagnostics)});
}

void Plugin::SetEnabled(bool enabled) {
  Fire({kEnabledUpdated, enabled});
}

// This may lag behind state_ until the reactor's next updateView.
PluginState Plugin::State() const {
  std::lock_guard lock(viewMu_);
  return view_.state;
}

std::string Plugin::StateDesc() const {
  return std::string(StateText(State()));
}

bool Plugin::Enabled() const {
  std::lock_guard lock(viewMu_);
  return view_.enabled;
}

std::optional<DiagnosticsMap> Plugin::Diagnostics() const {
  std::lock_guard lock(viewMu_);
  return view_.diagnostics;
}

bool Plugin::IsShutDown() const {
  return ctx_.stop_requested();
}

// Copies the reactor-owned fields so other threads can read them under viewMu_.
void Plugin::updateView() {
  std::lock_guard lock(viewMu_);
  view_ = View{state_, enabled_, diagnostics_};
}

void Plugin::publishStatus() {
  auto status = std::make_shared<const Status>(
      Status{config_, std::string(StateText(state_)), diagnostics_, enabled_});
  // Saving a manifest again unchanged leaves SameStatus true, so nothing is sent.
  if (lastStatus_ && SameStatus(*lastStatus_, *status)) return;
  lastStatus_ = status;
  updates_.Send(PluginStatus{shared_from_this(), std::move(status)});
}

void Plugin::dispatch(EventArgs& event) {
  const std::string_view kind = event.kind;
  if (kind == kConfigUpdated) {
    onConfigUpdate(std::get<ConfigPtr>(event.payload));
  } else if (kind == kProcessExited) {
    // An exit of an earlier process, whose pointer no longer matches process_, is ignored.
    if (std::get<std::shared_ptr<Process>>(event.payload) == process_) onProcessExited();
  } else if (kind == kCommandChanged) {
    onCommandChanged();
  } else if (kind == kEnabledUpdated) {
    // Repeating the current value does nothing.
    if (const bool value = std::get<bool>(event.payload); value != enabled_)
      onEnabledUpdated(value);
  } else if (kind == kRestartRequested) {
    onRestartRequested();
  } else if (kind == kConfigDataUpdated) {
    if (config_ && config_->RestartOnConfigChange) onRestartRequested();
  } else if (kind == kDiagnosticsUpdated) {
    onDiagnosticsUpdated(std::move(std::get<DiagnosticsMap>(event.payload)));
  } else if (state_ == PluginState::kRestarting) {
    reactRestarting(kind, &event);
  }
}

void Plugin::onConfigUpdate(ConfigPtr next) {
  // Resetting the count gives the new config an immediate start.
  ConfigPtr old = std::exchange(config_, std::move(next));
  consecutiveRestarts_ = 0;
  if (state_ == PluginState::kRestarting) reactRestarting(kConfigUpdated, nullptr);
  // The command change is handled as a separate later event, after the restart schedule has
  // already been reset.
  if (didCommandChange(old.get(), config_.get())) fireLater("command", {kCommandChanged, {}});
}

void Plugin::onCommandChanged() {
  if (state_ == PluginState::kRestarting && reactRestarting(kCommandChanged, nullptr)) return;
  if (state_ == PluginState::kRunning) {
    transition(PluginState::kRestarting);
  } else if (state_ == PluginState::kStoppedError && enabled_) {
    transition(PluginState::kRunning);
  }
}

// Diagnostics from the ended process no longer hold, so each value becomes "unknown".
void Plugin::onProcessExited() {
  process_ = nullptr;
  exited_ = nullptr;
  if (diagnostics_)
    for (auto& [key, value] : *diagnostics_) value = "unknown";
  if (state_ == PluginState::kRestarting && reactRestarting(kProcessExited, nullptr)) return;
  switch (state_) {
    case PluginState::kRunning:
      transition(PluginState::kRestarting);
      break;
    case PluginState::kStopping:
      transition(PluginState::kStopped);
      break;
    case PluginState::kStopped:
      logger_->Info("unexpected processExited in Stopped state");
      break;
    default:
      break;
  }
}

void Plugin::onDiagnosticsUpdated(DiagnosticsMap map) {
  diagnostics_ = std::move(map);
  // Restarting does nothing with it.
}

void Plugin::onEnabledUpdated(bool value) {
  // enabled_ is set first because enterRunning refuses to start while disabled.
  enabled_ = value;
  EventArgs event{kEnabledUpdated, value};
  if (state_ == PluginState::kRestarting && reactRestarting(kEnabledUpdated, &event)) return;
  if (value) {
    if (state_ == PluginState::kStopped) {
      transition(PluginState::kRunning);
    } else if (state_ == PluginState::kStopping || state_ == PluginState::kStoppedError) {
      // A kill or exit is still pending; Restarting waits for the exit and then schedules the
      // start.
      transition(PluginState::kRestarting);
    }
  } else if (state_ == PluginState::kRunning) {
    transition(PluginState::kStopping);
  }
}

void Plugin::onRestartRequested() {
  consecutiveRestarts_ = 0;
  if (state_ == PluginState::kRestarting && reactRestarting(kRestartRequested, nullptr)) return;
  if (enabled_) transition(PluginState::kRestarting);
}

// Returns true when the event is fully handled here, so the caller's normal handling is skipped.
bool Plugin::reactRestarting(std::string_view kind, const EventArgs* event) {
  if (kind == kBackoffExpired) {
    // A mismatch means a timer or deferred start from an earlier schedule.
    if (std::get<Cookie>(event->payload) == backoffCookie_) {
      transition(PluginState::kRunning);
    } else {
      logger_->Debug("backoffCookie mismatch");
    }
    return true;
  }
  if (kind == kConfigUpdated) {
    resetBackoffAndSchedule();
    return false;
  }
  if (kind == kProcessExited) {
    scheduleProcessStart();
    return true;
  }
  if (kind == kCommandChanged) return true;
  if (kind == kEnabledUpdated) {
    if (!std::get<bool>(event->payload))
      transition(exited_ ? PluginState::kStopping : PluginState::kStopped);
    return true;
  }
  if (kind == kRestartRequested) {
    resetBackoffAndSchedule();
    return true;
  }
  return false;
}

void Plugin::transition(PluginState next) {
  // The guard flag is cleared by Clear's destructor even if enter throws.
  if (transitioning_) throw std::logic_error("transition does not support reentry");
  transitioning_ = true;
  struct Clear {
    bool& flag;
    ~Clear() { flag = false; }
  } clear{transitioning_};

  logger_->Info("Transition to ", StateText(next));
  // Leaving Restarting cancels the pending timer before the next state schedules anything,
  // including Restarting entered again.
  if (state_ == PluginState::kRestarting) exitRestarting();
  if (auto st = enter(next); !st.ok()) {
    // If entering a state fails, the plugin lands in StoppedError, which kills any process.
    logger_->Info("Entering StoppedError: ", st.error().text);
    (void)enter(PluginState::kStoppedError);
    state_ = PluginState::kStoppedError;
    return;
  }
  state_ = next;
}

kit::Status Plugin::enter(PluginState s) {
  switch (s) {
    case PluginState::kRunning:
      return enterRunning();
    case PluginState::kRestarting:
      // The increment saturates instead of overflowing.
      if (consecutiveRestarts_ < std::numeric_limits<std::int64_t>::max()) ++consecutiveRestarts_;
      killProcessIfRunning();
      scheduleProcessStart();
      return kit::Ok();
    case PluginState::kStopping:
      // Stopping needs an exit signal to await; without one the transition falls to StoppedError.
      if (!exited_) return kit::Error("Entering Stopping with invalid state");
      killProcessIfRunning();
      return kit::Ok();
    case PluginState::kStopped:
      if (process_ || exited_) return kit::Error("Entering Stopped with invalid state");
      return kit::Ok();
    case PluginState::kShuttingDown:
    case PluginState::kStoppedError:
      killProcessIfRunning();
      return kit::Ok();
  }
  return kit::Ok();
}

void Plugin::exitRestarting() {
  if (backoffTimer_) backoffTimer_->request_stop();
  backoffTimer_ = nullptr;
  backoffCookie_ = 0;
}

kit::Status Plugin::enterRunning() {
  if (process_ || exited_ || !enabled_) {
    return kit::Error(fmt::format("Entering Running with invalid state ({}/{}/{})",
                                  process_ ? process_->Describe() : "<nil>",
                                  exited_ ? "exit signal" : "<nil>", enabled_));
  }
  // Each launch gets a fresh key, handed to setAuthKey_ before the process starts and passed in
  // its environment.
  auto key = NewKey();
  if (!key.ok()) return key.error();
  setAuthKey_(*key);

  auto launched = host_.launcher.Run(*config_, LaunchEnvironment(*key), logger_);
  if (!launched.ok()) return launched.error();
  process_ = launched->process;
  // Each new process may be killed once.
  killSentToProcess_ = false;
  exited_ = launched->exited;
  watchExit(exited_, process_);
  return kit::Ok();
}

void Plugin::watchExit(ExitSignal exited, std::shared_ptr<Process> process) {
  // Given up when the host's tasks are stopped: the plugin has shut down by then, and
  // a process that cannot be killed must not hold up the router's end.
  host_.Spawn("exit", [self = shared_from_this(), exited = std::move(exited),
                       process = std::move(process), stop = host_.tasks.StopToken()]() mutable {
    // The event fires only if the exit came before the host's stop.
    if (exited->Wait(stop)) self->Fire({kProcessExited, std::move(process)});
  });
}

void Plugin::killProcessIfRunning() {
  // This sends at most one kill per process. The kill runs on a host task with copies of process,
  // exit and logger, since it can block for up to stopTimeout.
  if (!process_ || killSentToProcess_) return;
  killSentToProcess_ = true;
  host_.Spawn("stop", [&launcher = host_.launcher, process = process_, exited = exited_,
                       timeout = host_.stopTimeout,
                       logger = logger_] { launcher.Kill(process, exited, timeout, logger); });
}

void Plugin::scheduleProcessStart() {
  // The start is scheduled again when the running process's exit is reported.
  if (process_ || exited_) return;
  // Every scheduled start has its own cookie, an immediate one too: an expiry that
  // outlives its schedule can never start the plugin in a later phase.
  const Cookie cookie = ++lastCookie_;
  backoffCookie_ = cookie;
  // The first attempt after a reset starts without delay; only repeated restarts wait the backoff.
  if (consecutiveRestarts_ > 1) {
    auto timer = std::make_shared<std::stop_source>();
    backoffTimer_ = timer;
    const auto delay = BackoffDelay(consecutiveRestarts_, host_.backoffUnit);
    host_.Spawn("timer", [self = shared_from_this(), timer, delay, cookie] {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      // The predicate is always false, so this waits the full delay unless the timer's stop is
      // requested.
      cv.wait_for(lock, timer->get_token(), delay, [] { return false; });
      if (!timer->stop_requested()) self->Fire({kBackoffExpired, cookie});
    });
  } else {
    fireLater("start", {kBackoffExpired, cookie});
  }
}

void Plugin::resetBackoffAndSchedule() {
  // A zero count makes the new schedule immediate. Zeroing the cookie makes any expiry still in
  // flight from the old timer mismatch.
  consecutiveRestarts_ = 0;
  if (backoffTimer_) backoffTimer_->request_stop();
  backoffCookie_ = 0;
  scheduleProcessStart();
}

void Plugin::fireLater(std::string_view what, EventArgs event) {
  // Sent from a host task rather than from the reactor itself, so it is dispatched as a later
  // event.
  host_.Spawn(what, [self = shared_from_this(), event = std::move(event)]() mutable {
    self->Fire(std::move(event));
  });
}

}  // namespace plugin
