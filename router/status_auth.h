// The realm's authenticator for status pages: method "status", the status key's
// text form as authentication id.
#pragma once

#include <functional>
#include <string>

#include "sync/error.h"
#include "wamp/router.h"

namespace router {

// Thread-safe and stateless: the key's cache lives in shared/statuskey.
class statusAuthenticator final : public wamp::Authenticator {
 public:
  // The key's text form, made when missing (InitStatusAuthKey by default).
  using KeySource = std::function<kit::Result<std::string>()>;

  statusAuthenticator();
  explicit statusAuthenticator(KeySource key) : key_(std::move(key)) {}

  std::string AuthMethod() const override { return "status"; }
  kit::Result<wamp::Dict> Authenticate(wamp::ID session, const wamp::Dict& hello) override;

 private:
  KeySource key_;
};

}  // namespace router
