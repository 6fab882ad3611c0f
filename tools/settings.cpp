// brevane-settings: reads and changes the router's configuration store ("config.db") as a status
// session, the way the status pages do, for a user who has none. It finds the router as the
// notifier does: the settings file (BREVANE_SETTINGS, else /etc/brevane/settings.json) for the
// host name and the status key's wrapping key, the data folder (PROGRAMDATA) for "root.pem" and
// the status key file. scripts/settings.sh runs it with the folders of scripts/run.sh.
//
//   brevane-settings get KEY          the stored value; exit status 1 when the key is not set
//   brevane-settings set KEY VALUE
//   brevane-settings delete KEY
//   brevane-settings list [PREFIX]    KEY=VALUE lines of the keys that begin with PREFIX
//
// A key of the two built-in plugins that neither of them reads (a misspelt one) is still written,
// with a warning: other plugins' keys are theirs to choose.
#include "shared/settings.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "cert/cert.h"
#include "shared/statuskey.h"
#include "wamp/websocket.h"

namespace {

constexpr char kUsage[] =
    "usage: brevane-settings get KEY | set KEY VALUE | delete KEY | list [PREFIX]\n"
    "Reads and changes the settings of the running router (its configuration store).\n";

// Ends the program at once: a session may still be open, and its threads with it.
[[noreturn]] void fail(int status, std::string_view text) {
  std::fflush(stdout);
  std::fprintf(stderr, "brevane-settings: %.*s\n", static_cast<int>(text.size()), text.data());
  std::_Exit(status);
}

// Whether one of the built-in plugins reads `key`, for keys in their namespaces and the enabled
// keys; every other key may belong to a plugin we do not know.
bool unreadBuiltInKey(const std::string& key) {
  static const std::regex read(R"(plugins\.tandrel\.portWhitelist|)"
                               R"(plugins\.morvath\.scales\[(0|[1-9][0-9]*)\]\.)"
                               R"((profile|port|baud|parity|stopBits|dataBits|pollRate)|)"
                               R"(pluginmeta\.[^.]+\.enabled)");
  const bool ours = key.starts_with("plugins.tandrel.") || key.starts_with("plugins.morvath.") ||
                    key.starts_with("pluginmeta.");
  return ours && !std::regex_match(key, read);
}

// A status session: the status key's text form as authentication id.
std::shared_ptr<wamp::Client> dialAsStatus() {
  auto settings = shared::LoadSettings();
  if (!settings) fail(1, settings.error().text);
  auto key = shared::StatusAuthKey();
  if (!key) {
    fail(1, fmt::format("cannot read the status key ({}): has the router run with these folders "
                        "and settings ({} and {})?",
                        key.error().text, shared::StatusKeyFile(), shared::SettingsFile()));
  }
  wamp::DialOptions options;
  options.url = fmt::format("wss://{}:31237", settings->pluginHost);
  options.rootCertFile = cert::RootCertFile();
  options.client.realm = "tarv";
  options.client.authmethods = {"status"};
  options.client.authid = shared::StatusKeyText(*key);
  options.client.log = &wamp::NullLogger();
  auto client = wamp::Dial(std::move(options));
  if (!client) {
    fail(1, fmt::format("cannot reach the router at wss://{}:31237 as a status session: {}",
                        settings->pluginHost, client.error().text));
  }
  return *client;
}

wamp::CallResult call(wamp::Client& session, std::string procedure, wamp::List args) {
  auto result = session.Call(procedure, std::move(args));
  if (!result) fail(1, fmt::format("{}: {}", procedure, result.error().text));
  return std::move(*result);
}

// Every stored key that begins with `prefix`, with its value.
wamp::Dict getAll(wamp::Client& session, const std::string& prefix) {
  auto result = call(session, "com.tarv.config.get_all", {prefix});
  if (result.args.empty() || !result.args[0].is_object())
    fail(1, "com.tarv.config.get_all: the answer is not an object");
  return result.args[0].get<wamp::Dict>();
}

std::string text(const wamp::Value& v) {
  auto t = wamp::AsText(v);
  return t ? *t : v.dump();
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const std::string command = args.empty() ? "" : args[0];
  if (command == "--help" || command == "-h") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  const bool known =
      (command == "get" && args.size() == 2) || (command == "set" && args.size() == 3) ||
      (command == "delete" && args.size() == 2) || (command == "list" && args.size() <= 2);
  if (!known) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (args.size() > 1 && command != "list" && args[1].empty()) fail(2, "the key is empty");
  if (command == "set" && unreadBuiltInKey(args[1])) {
    std::fprintf(stderr,
                 "brevane-settings: warning: no built-in plugin reads the key \"%s\" (the README's "
                 "Settings section lists those they read)\n",
                 args[1].c_str());
  }

  auto session = dialAsStatus();
  int status = 0;
  if (command == "get") {
    // get_all tells a key that is not set from one that holds the empty text.
    const wamp::Dict found = getAll(*session, args[1]);
    if (const wamp::Value* v = wamp::Find(found, args[1])) {
      std::printf("%s\n", text(*v).c_str());
    } else {
      std::fprintf(stderr, "brevane-settings: %s is not set (its default applies)\n",
                   args[1].c_str());
      status = 1;
    }
  } else if (command == "set") {
    call(*session, "com.tarv.config.set", {args[1], args[2]});
  } else if (command == "delete") {
    call(*session, "com.tarv.config.delete", {args[1]});
  } else {
    for (const auto& [key, value] : getAll(*session, args.size() == 2 ? args[1] : ""))
      std::printf("%s=%s\n", key.c_str(), text(value).c_str());
  }
  std::fflush(stdout);
  session->Close();
  return status;
}
