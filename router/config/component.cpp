#include "router/config/component.h"

#include <re2/re2.h>

#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include "shared/wamputil/decoder.h"
#include "shared/wamputil/handler.h"
#include "shared/wamputil/registration.h"
#include "wamp/utf8.h"

namespace config {
namespace {

// A plugin's setting: group 1 the plugin's name, group 2 the key relative to its
// scope. Bytes, not UTF-8: keys are arbitrary bytes and must be split as stored.
const re2::RE2& extractPluginConfig() {
  static const re2::RE2 pattern(R"(^plugins\.([^\.]+)\.(.+)$)", [] {
    re2::RE2::Options o;
    o.set_encoding(re2::RE2::Options::EncodingLatin1);
    o.set_log_errors(false);
    return o;
  }());
  return pattern;
}

// The caller's scope: "plugins." + authid + "." for a plugin session, "" for a status
// session. A plugin name with a dot is refused: its scope would lie inside the
// scope of the plugin named by its first part, and its changes would be announced
// to that plugin.
kit::Result<std::string> getPrefixForCaller(const wamp::Dict& details) {
  const std::string role = wamp::TextOr(details, "caller_authrole");
  if (role == "status") return std::string();
  if (role == "plugin") {
    const std::string authid = wamp::TextOr(details, "caller_authid");
    if (!authid.empty() && authid.find('.') == std::string::npos) return "plugins." + authid + ".";
  }
  return wamputil::URIError(std::string(wamputil::kNotAuthorized), "Not Authorized");
}

// The caller's role, "" when it is missing or not text.
std::string getWampSource(const wamp::Dict& details) {
  return wamp::TextOr(details, "caller_authrole");
}

// A store failure goes to the caller as the generic error with the store's text.
wamp::InvocationResult storeError(const kit::Error& e) {
  return wamputil::WrapError(kit::Error(e.text));
}

// Keys, prefixes and values are text. A byte string that is not UTF-8 is refused:
// stored as it came, it could only be sent back repaired, and so never addressed.
constexpr std::string_view kNotText = "Keys, prefixes and values must be valid UTF-8 text";

template <class... Texts>
bool allText(const Texts&... texts) {
  return (wamp::IsValidUtf8(texts) && ...);
}

wamp::InvocationResult notText() {
  return wamputil::WrapError(
      wamputil::URIError(std::string(wamputil::kInvalidArgument), std::string(kNotText)));
}

wamp::InvocationResult done(const kit::Status& s) {
  return s.ok() ? wamputil::Result({}) : storeError(s.error());
}

// The caller's entries whose value is text, each key put under the scope; the others
// are dropped. Nothing when a key or a value is not UTF-8.
std::optional<Values> scopedTextEntries(const std::string& scope, const wamp::Dict& values) {
  Values out;
  for (const auto& [key, value] : values) {
    if (auto text = wamp::AsText(value)) {
      if (!allText(key, *text)) return std::nullopt;
      out.emplace(scope + key, std::move(*text));
    }
  }
  return out;
}

// Set while this task's delete_all runs: the store tells its listeners on the
// changing task, and a deletion that matched nothing is announced with an absent
// list (null), where every other change announces its list, even an empty one.
thread_local bool deletingByPrefix = false;

}  // namespace

kit::Result<std::unique_ptr<Component>> Component::New(Config& store,
                                                       const util::ClientFactory& factory,
                                                       std::shared_ptr<logging::LogWriter> logger) {
  auto client = factory();
  if (!client.ok()) return std::move(client).error();
  std::unique_ptr<Component> c(new Component(store, std::move(*client), std::move(logger)));

  using Handler =
      wamp::InvocationResult (Component::*)(const std::string&, wamp::List, const std::any&);
  static constexpr std::pair<const char*, Handler> kProcedures[] = {
      {"com.tarv.config.get", &Component::getHandler},
      {"com.tarv.config.set", &Component::setHandler},
      {"com.tarv.config.delete", &Component::deleteHandler},
      {"com.tarv.config.keys", &Component::keysHandler},
      {"com.tarv.config.get_all", &Component::getAllHandler},
      {"com.tarv.config.set_all", &Component::setAllHandler},
      {"com.tarv.config.delete_all", &Component::deleteAllHandler},
      {"com.tarv.config.delete_and_set_all", &Component::deleteAndSetAllHandler},
  };
  // The caller's disclosure gives each handler the role and authid it is scoped by.
  const wamp::Dict options{{"disclose_caller", true}};
  std::vector<wamputil::RegistrationArgs> list;
  for (const auto& [procedure, handler] : kProcedures) {
    // `c` outlives every invocation: Close waits for the running ones.
    Component* self = c.get();
    list.push_back({procedure,
                    [self, handler = handler](std::stop_token, wamp::List args, wamp::Dict,
                                              wamp::Dict details) {
                      auto scope = getPrefixForCaller(details);
                      if (!scope.ok()) return wamputil::WrapError(scope.error());
                      return (self->*handler)(*scope, std::move(args),
                                              WampSource{getWampSource(details)});
                    },
                    options});
  }
  if (auto s = wamputil::RegisterAll(*c->client_, list); !s.ok()) {
    c->client_->Close();
    return std::move(s).error();
  }
  store.AddListener(c.get());
  c->listening_ = true;
  return c;
}

Component::Component(Config& store, std::shared_ptr<wamp::Client> client,
                     std::shared_ptr<logging::LogWriter> logger)
    : store_(store), client_(std::move(client)), logger_(std::move(logger)) {}

Component::~Component() {
  Close();
}

void Component::Close() {
  if (listening_) {
    store_.RemoveListener(this);
    listening_ = false;
  }
  client_->Close();
}

wamp::InvocationResult Component::getHandler(const std::string& scope, wamp::List args,
                                             const std::any&) {
  auto d = wamputil::NewListDecoder(std::move(args));
  const std::string key = d.String();
  const std::string def = d.String();
  if (auto s = d.CheckRequired(); !s.ok()) return wamputil::WrapError(s.error());
  if (!allText(key, def)) return notText();
  auto value = store_.Get(scope + key, def);
  if (!value.ok()) return storeError(value.error());
  return wamputil::Result({wamp::FixUtf8(*value)});
}

wamp::InvocationResult Component::setHandler(const std::string& scope, wamp::List args,
                                             const std::any& source) {
  auto d = wamputil::NewListDecoder(std::move(args));
  const std::string key = d.String();
  const std::string value = d.String();
  if (auto s = d.CheckRequired(); !s.ok()) return wamputil::WrapError(s.error());
  if (!allText(key, value)) return notText();
  return done(store_.Set(scope + key, value, source));
}

wamp::InvocationResult Component::deleteHandler(const std::string& scope, wamp::List args,
                                                const std::any& source) {
  auto d = wamputil::NewListDecoder(std::move(args));
  const std::string key = d.String();
  if (auto s = d.CheckRequired(); !s.ok()) return wamputil::WrapError(s.error());
  if (!allText(key)) return notText();
  return done(store_.Delete(scope + key, source));
}

wamp::InvocationResult Component::keysHandler(const std::string& scope, wamp::List args,
                                              const std::any&) {
  auto d = wamputil::NewListDecoder(std::move(args));
  const std::string prefix = d.StringOr("");
  if (auto s = d.CheckRequired(); !s.ok()) return wamputil::WrapError(s.error());
  if (!allText(prefix)) return notText();
  auto keys = store_.Keys(scope + prefix);
  if (!keys.ok()) return storeError(keys.error());
  // No match answers null, not an empty list.
  if (keys->empty()) return wamputil::Result({nullptr});
  wamp::Value out = wamp::Value::array();
  // Keys that other tools wrote as bytes go back as text.
  for (const auto& key : *keys)
    out.push_back(wamp::FixUtf8(std::string_view(key).substr(scope.size())));
  return wamputil::Result({std::move(out)});
}

wamp::InvocationResult Component::getAllHandler(const std::string& scope, wamp::List args,
                                                const std::any&) {
  auto d = wamputil::NewListDecoder(std::move(args));
  const std::string prefix = d.StringOr("");
  if (auto s = d.CheckRequired(); !s.ok()) return wamputil::WrapError(s.error());
  if (!allText(prefix)) return notText();
  auto values = store_.GetAll(scope + prefix);
  if (!values.ok()) return storeError(values.error());
  wamp::Value out = wamp::Value::object();
  for (auto& [key, value] : *values)
    out[wamp::FixUtf8(std::string_view(key).substr(scope.size()))] = wamp::FixUtf8(value);
  return wamputil::Result({std::move(out)});
}

wamp::InvocationResult Component::setAllHandler(const std::string& scope, wamp::List args,
                                                const std::any& source) {
  auto d = wamputil::NewListDecoder(std::move(args));
  const wamp::Dict values = d.Dict();
  if (auto s = d.CheckRequired(); !s.ok()) return wamputil::WrapError(s.error());
  auto entries = scopedTextEntries(scope, values);
  if (!entries) return notText();
  return done(store_.SetBatch(*entries, source));
}

wamp::InvocationResult Component::deleteAllHandler(const std::string& scope, wamp::List args,
                                                   const std::any& source) {
  auto d = wamputil::NewListDecoder(std::move(args));
  const std::string prefix = d.StringOr("");
  if (auto s = d.CheckRequired(); !s.ok()) return wamputil::WrapError(s.error());
  if (!allText(prefix)) return notText();
  deletingByPrefix = true;
  auto status = store_.DeleteAll(scope + prefix, source);
  deletingByPrefix = false;
  return done(status);
}

wamp::InvocationResult Component::deleteAndSetAllHandler(const std::string& scope, wamp::List args,
                                                         const std::any& source) {
  auto d = wamputil::NewListDecoder(std::move(args));
  const std::string prefix = d.String();
  const wamp::Dict values = d.Dict();
  if (auto s = d.CheckRequired(); !s.ok()) return wamputil::WrapError(s.error());
  // The written keys are relative to the scope, not to the prefix.
  auto entries = scopedTextEntries(scope, values);
  if (!entries || !allText(prefix)) return notText();
  return done(store_.DeleteAllAndSetBatch(scope + prefix, *entries, source));
}

void Component::OnConfigModified(const std::vector<std::string>& keys, const std::any& source) {
  const auto* wampSource = std::any_cast<WampSource>(&source);
  const std::string_view role = wampSource != nullptr ? std::string_view(wampSource->Role) : "";

  // Status sessions are told full keys, unless one of them made the change.
  if (role != "status") {
    wamp::Value list = keys.empty() && deletingByPrefix ? wamp::Value() : wamp::Value(keys);
    publish(std::move(list), {{"eligible_authrole", wamp::List{"status"}}}, "status");
  }
  // A plugin is never told of a plugin's change, its own included.
  if (role == "plugin") return;

  std::map<std::string, std::vector<std::string>> byPlugin;
  for (const auto& key : keys) {
    std::string name, relative;
    if (re2::RE2::PartialMatch(key, extractPluginConfig(), &name, &relative))
      byPlugin[std::move(name)].push_back(std::move(relative));
  }
  for (auto& [name, relative] : byPlugin)
    publish(wamp::Value(std::move(relative)), {{"eligible_authid", wamp::List{name}}}, "plugin");
}

void Component::publish(wamp::Value keys, wamp::Dict options, const char* audience) {
  // Without "acknowledge" the client sends and returns: this never waits for the
  // router, so the store's notification (and the changer) is never held up.
  auto s = client_->Publish(kConfigTopic, wamp::List{std::move(keys)}, {}, std::move(options));
  if (!s.ok())
    logger_->Error(std::string("Error publishing config update (") + audience +
                   "):" + s.error().text);
}

}  // namespace config
