/*
 * Checks plugin logins against two in-memory tables and makes the random keys for them.
 * Authenticate looks a presented key up under the mutex, first among the debug keys and then among
 * the launch keys, and removes a launch key in the same locked step that matches it. The name is
 * checked only after the lock is released. SetAuthKey and CreateDebugKey fill the tables, each
 * taking the same mutex.
 */
#include "router/plugin/key_auth.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <array>
#include <cstdint>

#include "platform/base64.h"
#include "platform/openssl.h"
#include "router/plugin/name.h"
#include "wamp/utf8.h"

namespace plugin {
namespace {

// Time independent of the contents: different lengths never match, equal lengths
// are compared over all their bytes.
bool sameKey(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

kit::Result<std::string> NewKey() {
  std::array<std::uint8_t, 16> bytes;
  if (auto st = platform::ossl::RandomBytes(bytes); !st.ok()) return std::move(st).error();
  return platform::EncodeBase64(bytes, platform::Base64::kStandard);
}

kit::Result<wamp::Dict> KeyAuthenticator::Authenticate(wamp::ID, const wamp::Dict& hello) {
  const wamp::Value* authid = wamp::Find(hello, "authid");
  const std::optional<std::string> key = authid ? wamp::AsText(*authid) : std::nullopt;
  if (!key) return kit::Error("missing authid");

  std::string name;
  {
    std::lock_guard lock(mu_);
    // An unknown key gives an empty name. The name check below refuses it, so it reports "invalid
    // authid" like a name that is not usable.
    name = findIDUnsynchronized(*key);
  }
  if (!ValidName(name)) return kit::Error("invalid authid");
  return wamp::Dict{{"authid", name},
                    {"authrole", std::string(kAuthRole)},
                    {"authmethod", std::string(kAuthMethod)},
                    {"authprovider", "dynamic"}};
}

std::string KeyAuthenticator::findIDUnsynchronized(std::string_view key) {
  // Every entry is scanned with sameKey rather than looked up in the map, because map lookups
  // compare strings that stop at the first differing byte.
  for (const auto& [debugKey, name] : debugKeyToID_)
    if (sameKey(key, debugKey)) return name;
  for (auto it = idToAuthKey_.begin(); it != idToAuthKey_.end(); ++it) {
    if (sameKey(key, it->second)) {
      // The name is copied before the erase destroys the entry. Returning at once keeps the
      // invalidated iterator from being used again.
      std::string name = it->first;
      idToAuthKey_.erase(it);
      return name;
    }
  }
  return {};
}

void KeyAuthenticator::SetAuthKey(const std::string& name, std::string key) {
  std::lock_guard lock(mu_);
  // operator[] overwrites any earlier launch key for the name, so only the newest one admits a
  // session.
  idToAuthKey_[name] = std::move(key);
}

kit::Result<std::string> KeyAuthenticator::CreateDebugKey(const std::string& name) {
  if (auto problem = NameProblem(name))
    return kit::Error(
        fmt::format("invalid plugin name \"{}\": it {}", wamp::FixUtf8(name), *problem));
  // The key is drawn outside the lock. The lock is taken only for the insert, so an invalid name
  // or a failed draw records nothing.
  auto key = NewKey();
  if (!key.ok()) return key;
  std::lock_guard lock(mu_);
  debugKeyToID_[*key] = name;
  return key;
}

}  // namespace plugin
