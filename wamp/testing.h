// Test support: sessions with a chosen identity on an in-process router.
//
// A realm that lists `RoleAuthenticator` admits, over ConnectLocalAsRemote, a
// session with any authid and role: tests use it to act as a plugin, a status page
// or an anonymous page without a network. Never part of a real realm.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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

// Admits "tarv-authid" logins with the one `key` as the plugin `plugin`, as the router
// admits a plugin program that it started: tests and benchmarks run a plugin program
// against an in-process router with it.
class PluginKeyAuthenticator final : public Authenticator {
 public:
  PluginKeyAuthenticator(std::string key, std::string plugin)
      : key_(std::move(key)), plugin_(std::move(plugin)) {}
  std::string AuthMethod() const override { return "tarv-authid"; }
  kit::Result<Dict> Authenticate(ID, const Dict& hello) override {
    if (TextOr(hello, "authid") != key_) return kit::Error("invalid authid");
    return Dict{{"authid", plugin_},
                {"authrole", "plugin"},
                {"authmethod", "tarv-authid"},
                {"authprovider", "dynamic"}};
  }

 private:
  const std::string key_;
  const std::string plugin_;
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

// Collects the events of one subscription; tests wait on their count, never on time alone.
class Inbox {
 public:
  EventHandler Handler() {
    return [this](List args, Dict kwargs, Dict details) {
      std::lock_guard lock(mu_);
      events_.push_back({std::move(args), std::move(kwargs), std::move(details)});
      cv_.notify_all();
    };
  }
  // Waits until at least n events arrived (or 10 s) and returns all of them.
  std::vector<CallResult> WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return events_.size() >= n; });
    return events_;
  }
  std::size_t Count() {
    std::lock_guard lock(mu_);
    return events_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<CallResult> events_;
};

// An in-process trusted session on `realm`.
inline kit::Result<std::shared_ptr<Client>> JoinTrusted(Router& router, std::string realm) {
  ClientOptions o;
  o.realm = std::move(realm);
  o.log = &NullLogger();
  return Client::ConnectLocal(router, std::move(o));
}

// An in-process trusted session on `realm` that must not lose events: past
// `maxQueuedEvents` waiting events it holds back the sessions that publish to it.
inline kit::Result<std::shared_ptr<Client>> JoinHolding(Router& router, std::string realm,
                                                        std::size_t maxQueuedEvents) {
  ClientOptions o;
  o.realm = std::move(realm);
  o.log = &NullLogger();
  o.maxQueuedEvents = maxQueuedEvents;
  o.holdPublishers = true;
  return Client::ConnectLocal(router, std::move(o));
}

}  // namespace wamp::testing
