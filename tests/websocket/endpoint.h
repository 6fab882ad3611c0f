// Test support: a router with its secure endpoint on a free port, and clients that
// dial it. Header-only: it needs the endpoint (wamp_ws), which support.h does without.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/websocket/support.h"
#include "wamp/websocket.h"

namespace wstest {

class Endpoint {
 public:
  // The router with `realms` (by default one realm, "tarv"), listening with `o` and
  // `pki`'s certificate; `log` takes the router's and the endpoint's lines.
  Endpoint(const Pki& pki, wamp::ListenOptions o = {},
           std::vector<wamp::RealmConfig> realms = {Realm("tarv")},
           wamp::Logger& log = wamp::NullLogger())
      : pki_(pki), router_(log) {
    for (auto& realm : realms) EXPECT_TRUE(router_.AddRealm(std::move(realm)).ok());
    o.certChainFile = pki.certFile;
    o.keyFile = pki.keyFile;
    auto s = wamp::Listen(router_, std::move(o), log);
    EXPECT_TRUE(s.ok()) << s.error().text;
    if (s.ok()) server_ = std::move(*s);
  }
  ~Endpoint() {
    if (server_) server_->Close();
    router_.Close();
  }
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  static wamp::RealmConfig Realm(std::string name) {
    wamp::RealmConfig r;
    r.name = std::move(name);
    return r;
  }

  kit::Result<std::shared_ptr<wamp::Client>> Dial(
      wamp::Serialization s = wamp::Serialization::kJson, std::string realm = "tarv",
      wamp::Dict authextra = {}) {
    wamp::DialOptions d = DialOptions(s, std::move(realm));
    d.client.authextra = std::move(authextra);
    return wamp::Dial(std::move(d));
  }

  // What Dial dials with, for a test that changes some of it.
  wamp::DialOptions DialOptions(wamp::Serialization s = wamp::Serialization::kJson,
                                std::string realm = "tarv") const {
    wamp::DialOptions d;
    d.url = fmt::format("wss://localhost:{}", server_->Port());
    d.rootCertFile = pki_.caFile;
    d.client.realm = std::move(realm);
    d.client.log = &wamp::NullLogger();
    d.serialization = s;
    return d;
  }

  wamp::Router& router() { return router_; }
  wamp::WebSocketServer& server() { return *server_; }

 private:
  const Pki& pki_;
  wamp::Router router_;
  std::unique_ptr<wamp::WebSocketServer> server_;
};

}  // namespace wstest
