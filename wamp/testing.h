// Test support: sessions with a chosen identity on an in-process router.
//
// A realm that lists `RoleAuthenticator` admits, over ConnectLocalAsRemote, a
// session with any authid and role: tests use it to act as a plugin, a status page
// or an anonymous page without a network. Never part of a real realm.
#pragma once

#include <memory>
#include <string>

#include "wamp/client.h"
#include "wamp/router.h"

namespace wamp::testing {

class RoleAuthenticator final : public Authenticator {
 public:
  std::string AuthMethod() const override { return "testing"; }
  kit::Result<Dict> Authenticate(ID, const Dict& hello) override {
    std::string role;
    if (const Value* extra = Find(hello, "authextra"); extra && extra->is_object())
      role = extra->value("role", "");
    if (role.empty()) return kit::Error("no role requested");
    return Dict{{"authid", TextOr(hello, "authid")},
                {"authrole", role},
                {"authmethod", "testing"},
                {"authprovider", "testing"}};
  }
};

// Joins `realm` as a remote-style session with `authid` and `role` (the realm must
// list a RoleAuthenticator). role "anonymous" joins without authentication.
inline kit::Result<std::shared_ptr<Client>> JoinAs(Router& router, std::string realm,
                                                   std::string authid, std::string role) {
  ClientOptions o;
  o.realm = std::move(realm);
  o.log = &NullLogger();
  if (role != "anonymous") {
    o.authid = std::move(authid);
    o.authmethods = {"testing"};
    o.authextra = Dict{{"role", std::move(role)}};
  }
  return Client::ConnectLocalAsRemote(router, std::move(o));
}

// An in-process trusted session on `realm`.
inline kit::Result<std::shared_ptr<Client>> JoinTrusted(Router& router, std::string realm) {
  ClientOptions o;
  o.realm = std::move(realm);
  o.log = &NullLogger();
  return Client::ConnectLocal(router, std::move(o));
}

}  // namespace wamp::testing
