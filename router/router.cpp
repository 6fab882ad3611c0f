#include "router/router.h"

#include <fmt/format.h>

#include <charconv>
#include <filesystem>

#include "cert/cert.h"
#include "platform/tree_group.h"
#include "router/config/component.h"
#include "router/config/store.h"
#include "router/logging/component.h"
#include "router/logging/file.h"
#include "router/logging/log.h"
#include "router/plugin/activation.h"
#include "router/plugin/discovery.h"
#include "router/plugin/key_auth.h"
#include "router/plugin/os_launcher.h"
#include "router/plugin/status_api.h"
#include "router/status_auth.h"
#include "router/util/client_factory.h"
#include "shared/folders.h"
#include "shared/statuskey.h"
#include "wamp/client.h"
#include "wamp/origin.h"
#include "wamp/websocket.h"

namespace router {
namespace {

constexpr std::string_view kLogTopic = "com.tarv.logging.log";

// "HOST:PORT" split at the last colon.
kit::Result<std::pair<std::string, std::uint16_t>> splitHost(std::string_view host) {
  const auto colon = host.rfind(':');
  std::uint16_t port = 0;
  if (colon == std::string_view::npos ||
      std::from_chars(host.data() + colon + 1, host.data() + host.size(), port).ec != std::errc{})
    return kit::Error(fmt::format("invalid endpoint address '{}'", host));
  return std::pair{std::string(host.substr(0, colon)), port};
}

// The plugin host's timing. BREVANE_PLUGIN_TIME_UNIT_MS, a positive number of
// milliseconds, replaces the second that restart delays are counted in: tests run
// a plugin's restarts on a shorter scale with it.
plugin::Activator::Options pluginOptions() {
  plugin::Activator::Options options;
  if (const char* unit = std::getenv("BREVANE_PLUGIN_TIME_UNIT_MS")) {
    std::int64_t ms = 0;
    const std::string_view text(unit);
    if (std::from_chars(text.data(), text.data() + text.size(), ms).ec == std::errc{} && ms > 0)
      options.backoffUnit = std::chrono::milliseconds(ms);
  }
  return options;
}

// "session 42 (anonymous)", "session 43 (plugin tandrel)": whose records were dropped.
std::string recordOrigin(const wamp::Dict& session) {
  const wamp::Value* id = wamp::Find(session, "session");
  std::string who = wamp::TextOr(session, "authrole");
  if (const std::string authid = wamp::TextOr(session, "authid");
      who != "anonymous" && !authid.empty())
    who += " " + authid;
  return fmt::format("session {} ({})", id ? id->dump() : "?", who);
}

}  // namespace

bool MayRegister(const wamp::Dict& session, std::string_view procedure) {
  if (wamp::TextOr(session, "authrole") != "plugin") return false;
  const std::string name = wamp::TextOr(session, "authid");
  const std::string prefix = "com.tarv." + name + ".";
  return !name.empty() && procedure.size() > prefix.size() && procedure.starts_with(prefix);
}

bool MayPublish(const wamp::Dict& session, std::string_view topic) {
  if (topic.starts_with("wamp.")) return false;  // the router's meta events
  if (!topic.starts_with("com.tarv.") || topic == kLogTopic) return true;
  return MayRegister(session, topic);  // a plugin's own topics, as its procedures
}

bool MaySubscribe(const wamp::Dict& session, std::string_view topic) {
  return topic != kLogTopic || wamp::TextOr(session, "authrole") == "status";
}

Router::Router(std::string host, shared::Settings settings, bool interactive,
               std::shared_ptr<logging::RecordLimiter> logLimiter)
    : host_(std::move(host)),
      settings_(std::move(settings)),
      interactive_(interactive),
      logLimiter_(logLimiter ? std::move(logLimiter) : std::make_shared<logging::RecordLimiter>()) {
}

Router::~Router() = default;

void Router::Start() {
  task_ = std::jthread([this] {
    run();
    shutdown_.Send({});  // "finished", taken by Stop
  });
}

void Router::Stop() {
  shutdown_.Send({});   // the stop request, taken once start-up is complete
  shutdown_.Receive();  // the routine has returned
}

kit::Result<bool> Router::Authorize(const wamp::Dict& session, wamp::Message& m) {
  if (const auto* subscribe = std::get_if<wamp::msg::Subscribe>(&m))
    return MaySubscribe(session, subscribe->topic);
  auto* publish = std::get_if<wamp::msg::Publish>(&m);
  if (!publish || publish->topic != kLogTopic) return true;
  return admitRecord(session, *publish);
}

// A remote session's log record: only a plugin names a plugin, and only itself; the
// record is cut to the bound and charged to the session's allowance.
kit::Result<bool> Router::admitRecord(const wamp::Dict& session, wamp::msg::Publish& record) {
  wamp::List& args = record.args;
  const wamp::Value* role = wamp::Find(session, "authrole");
  const bool plugin = role && role->is_string() && role->get_ref<const std::string&>() == "plugin";
  if (plugin) {
    while (args.size() < 3) args.emplace_back(nullptr);
    wamp::Value& fields = args[2];
    if (!fields.is_object()) fields = wamp::Value::object();
    const wamp::Value* authid = wamp::Find(session, "authid");
    fields["plugin"] = authid ? *authid : wamp::Value();
  } else if (args.size() >= 3 && args[2].is_object()) {
    args[2].erase("plugin");
  }
  logging::CutRecord(args);

  const logging::RateLimits& limits = logLimiter_->limits();
  const auto allowance = static_cast<std::size_t>(limits.burstBytes);
  std::size_t bytes = 0;
  for (const wamp::Value& arg : args) bytes += logging::JsonBytes(arg, allowance);
  for (const auto& [key, value] : record.kwargs)
    bytes += key.size() + logging::JsonBytes(value, allowance);
  if (logLimiter_->Admit(recordOrigin(session), bytes)) return true;
  return kit::Error(
      fmt::format("log records beyond the rate allowed ({} records or {} bytes a second)",
                  limits.recordsPerSecond, limits.bytesPerSecond));
}

void Router::run() {
  logging::Root& root = logging::RouterLog();
  if (interactive_) root.SetLevel(logging::Level::kDebug);
  const logging::Logger core = logging::Logger(root).WithField("source", "com.tarv.core");

  if (auto st = logging::InitLogging(root, shared::FindLogFolder(false)); !st.ok())
    core.Error(st.error().text);

  core.Info(fmt::format("Starting router service, version {}", kVersion));

  (void)shared::InitStatusAuthKey();  // each status login tries again

  if (auto st = cert::Authority::FromSettings(settings_).Ensure(); !st.ok())
    core.Fatal(st.error().text);

  auto keyAuth = std::make_shared<plugin::KeyAuthenticator>();
  auto statusAuth =
      std::make_shared<statusAuthenticator>([core](std::string_view why) { core.Error(why); });

  // The WAMP router and its endpoint log through the core logger, at info level.
  logging::WampLogger wampLog(core);
  wamp::Router wampRouter(wampLog);
  {
    wamp::RealmConfig realm;
    realm.name = std::string(kRealm);
    realm.allowAnonymous = true;
    realm.authenticators = {keyAuth, statusAuth};
    // The service object outlives the WAMP router made here: a non-owning pointer.
    realm.authorizer = std::shared_ptr<wamp::Authorizer>(this, [](wamp::Authorizer*) {});
    realm.mayRegister = MayRegister;
    realm.mayPublish = MayPublish;
    if (auto st = wampRouter.AddRealm(std::move(realm)); !st.ok()) core.Fatal(st.error().text);
  }

  auto address = splitHost(host_);
  if (!address.ok()) core.Fatal(address.error().text);
  wamp::ListenOptions endpoint;
  endpoint.host = address->first;
  endpoint.port = address->second;
  endpoint.certChainFile = cert::ClientCertFile();
  endpoint.keyFile = cert::ClientCertKeyFile();
  endpoint.checkOrigin = [domain = settings_.webDomain](std::optional<std::string_view> origin) {
    return wamp::OriginAllowed(origin, domain);
  };
  endpoint.originRule = wamp::OriginRule(settings_.webDomain);
  auto listener = wamp::Listen(wampRouter, std::move(endpoint), wampLog);
  if (!listener.ok()) core.Fatal(listener.error().text);

  // Every component opens its own in-process session through this factory.
  util::ClientFactory newSession =
      util::ComponentSessions(wampRouter, std::string(kRealm), &wampLog);

  auto logs = logging::New(newSession, root, logLimiter_);
  if (!logs.ok()) core.Fatal(logs.error().text);

  const std::filesystem::path dbPath =
      std::filesystem::path(shared::PlatformDataDir()) / "config.db";
  if (std::error_code ec; !std::filesystem::create_directories(dbPath.parent_path(), ec) && ec)
    core.Info(fmt::format("mkdir {}: {}", dbPath.parent_path().string(), ec.message()));
  // The store is never closed by the routine: it stays open as long as the service object.
  auto opened = config::Config::Open(dbPath.string());
  if (!opened.ok()) core.Fatal(opened.error().text);
  store_ = std::move(*opened);

  auto configComponent =
      config::Component::New(*store_, newSession, (*logs)->CreateLogger("ConfigComponent"));
  if (!configComponent.ok()) core.Fatal(configComponent.error().text);

  // The plugin host: discovery on "./plugins" (below the working folder) hands
  // snapshots to activation, which runs the plugins and feeds the status API.
  auto discoverer = plugin::NewDiscoverer("./plugins", (*logs)->CreateLogger("PluginDiscovery"));
  if (!discoverer.ok()) core.Fatal(discoverer.error().text);
  auto launcher = plugin::NewProcessLauncher();
  plugin::Activator activator([keyAuth](const std::string& name,
                                        const std::string& key) { keyAuth->SetAuthKey(name, key); },
                              (*logs)->CreateLogger("PluginActivation"), *store_, *launcher,
                              pluginOptions());
  kit::HandOff<bool> rescan;
  kit::HandOff<plugin::Snapshot> snapshots;
  std::jthread discovery([&] { (*discoverer)->Start(plugin::kScanInterval, rescan, snapshots); });
  auto& statusCh = activator.Start(snapshots);
  auto statusAPI = plugin::StatusAPI::New(
      newSession, statusCh, *store_,
      [keyAuth](const std::string& name) { return keyAuth->CreateDebugKey(name); });
  if (!statusAPI.ok()) core.Fatal(statusAPI.error().text);

  shutdown_.Receive();  // the stop request

  // Discovery ends and closes `snapshots`; activation then stops every plugin, waits
  // for their processes and closes the status queue, which stops the status API.
  rescan.Close();
  (*statusAPI)->Stopped().Wait();
  discovery.join();
  // Whatever a plugin started that its stop could not await goes with the router.
  platform::EndTreeGroups();

  // On the way out, in reverse order of creation.
  (*statusAPI)->Close();
  (*configComponent)->Close();
  (*logs)->Close();
  (*listener)->Close();
  wampRouter.Close();
  core.Info("Router service stopped");
}

}  // namespace router
