// The realm's authenticator for plugin sessions: method "tarv-authid", a key as
// the authentication id.
//
// Two kinds of key admit a session under a plugin's name with the role "plugin":
// the launch key that the router puts into a plugin process's environment at each
// start, which admits one session only, and debug keys made on a status page's
// request for plugins started by hand, which admit any number. The key never
// becomes the session's authentication id: the welcome details carry the plugin's
// name instead. Keys live in memory only.
//
// Thread-safe: one mutex guards both tables. Authenticate holds it from the lookup
// through the removal of a matched launch key, so a launch key presented by two
// connections at once admits exactly one of them.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "sync/error.h"
#include "wamp/router.h"

namespace plugin {

inline constexpr std::string_view kAuthMethod = "tarv-authid";
inline constexpr std::string_view kAuthRole = "plugin";

// A fresh key: 16 bytes from the secure random source in unpadded standard Base64,
// 22 characters. Fails only when the random source does.
kit::Result<std::string> NewKey();

class KeyAuthenticator final : public wamp::Authenticator {
 public:
  KeyAuthenticator() = default;
  KeyAuthenticator(const KeyAuthenticator&) = delete;
  KeyAuthenticator& operator=(const KeyAuthenticator&) = delete;

  std::string AuthMethod() const override { return std::string(kAuthMethod); }

  // Reads "authid" (text, or a byte string taken as its bytes) from the HELLO.
  // Errors: "missing authid" when it is absent or of another type, "invalid authid"
  // when it is no current key or stands for an unusable name. A refusal changes
  // no table.
  kit::Result<wamp::Dict> Authenticate(wamp::ID session, const wamp::Dict& hello) override;

  // Makes `key` the plugin's one launch key; the one it had before admits nothing
  // from then on. Called before each start of the plugin's process.
  void SetAuthKey(const std::string& name, std::string key);

  // A new debug key for `name`, valid until the process ends; several per name may
  // exist. Fails with the random source's error (nothing recorded) or, for a name
  // that can never be a plugin's (NameProblem: empty, with a dot, not UTF-8, or one
  // of the router's own namespaces), "invalid plugin name" and the reason.
  kit::Result<std::string> CreateDebugKey(const std::string& name);

 private:
  // The name `key` stands for, or empty; a matched launch key is removed. Holds mu_.
  std::string findIDUnsynchronized(std::string_view key);

  std::mutex mu_;
  std::map<std::string, std::string> idToAuthKey_;   // plugin name -> launch key
  std::map<std::string, std::string> debugKeyToID_;  // debug key -> plugin name
};

}  // namespace plugin
