// The realm's authenticator for status pages: method "status", the status key's
// text form as authentication id.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "sync/error.h"
#include "wamp/router.h"

namespace router {

// Thread-safe and stateless: the key's cache lives in shared/statuskey.
class statusAuthenticator final : public wamp::Authenticator {
 public:
  // The key's text form, made when missing (InitStatusAuthKey by default).
  using KeySource = std::function<kit::Result<std::string>()>;

  // Where a key that cannot be had is explained (it may name files and folders,
  // which the refused page is not told). Called on connection threads.
  using FailureLog = std::function<void(std::string_view)>;

  explicit statusAuthenticator(FailureLog logFailure = {});
  statusAuthenticator(KeySource key, FailureLog logFailure = {})
      : key_(std::move(key)), logFailure_(std::move(logFailure)) {}

  std::string AuthMethod() const override { return "status"; }
  kit::Result<wamp::Dict> Authenticate(wamp::ID session, const wamp::Dict& hello) override;

 private:
  KeySource key_;
  FailureLog logFailure_;
};

}  // namespace router
