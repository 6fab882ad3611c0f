// Router semantics through in-process clients.
#include "wamp/router.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "sync/signal.h"
#include "wamp/client.h"
#include "wamp/testing.h"

using namespace std::chrono_literals;

namespace wamp {
namespace {

using testing::Inbox;

// The router's default URI bound, read from a default-built RouterLimits so the tests follow the
// router's own value. OverlongUrisAreRefused builds a URI of exactly this many bytes, then one
// byte more.
constexpr std::size_t kMaxUriBytes = RouterLimits{}.maxUriBytes;
// The default bound on each "exclude"/"eligible" list of a PUBLISH. PublishReceiverListsAreBounded
// sends lists of exactly this length, then one entry longer.
constexpr std::size_t kMaxReceiverList = RouterLimits{}.maxReceiverList;

// Handles the method "deny" and refuses every HELLO. The Authentication test expects its text "go
// away" in the client's authentication_failed error.
class DenyAll final : public Authenticator {
 public:
  std::string AuthMethod() const override { return "deny"; }
  kit::Result<Dict> Authenticate(ID, const Dict&) override { return kit::Error("go away"); }
};

// Stamps the publisher's authid into every PUBLISH of a remote session as kwargs "by".
class StampingAuthorizer final : public Authorizer {
 public:
  // The stamp is written before the topic check. Any "by" the client put in kwargs is overwritten,
  // so a "forged" value arrives as the publisher's authid. A PUBLISH to "forbidden" returns false,
  // which the router answers with not_authorized. Every other message passes unchanged.
  kit::Result<bool> Authorize(const Dict& details, Message& m) override {
    if (auto* p = std::get_if<msg::Publish>(&m)) {
      p->kwargs["by"] = TextOr(details, "authid");
      if (p->topic == "forbidden") return false;
    }
    return true;
  }
};

// Each test gets a fresh Router with the one realm "tarv". Its authenticators, authorizer and
// rights callbacks are what every test below relies on.
class RouterTest : public ::testing::Test {
 protected:
  RouterTest() : router_(NullLogger()) {
    RealmConfig realm;
    realm.name = "tarv";
    // Order matters only through the HELLO. Per RealmConfig, the first method in the HELLO's list
    // that one of these handles picks the authenticator.
    realm.authenticators = {std::make_shared<testing::RoleAuthenticator>(),
                            std::make_shared<DenyAll>()};
    realm.authorizer = std::make_shared<StampingAuthorizer>();
    // A remote session may register only with the role "plugin" and only under "com.tarv.<its
    // authid>.". The trailing dot is why authid "tandrel" is refused "com.tarv.tandrelx.read" in
    // RegistrationRights.
    realm.mayRegister = [](const Dict& details, std::string_view procedure) {
      return TextOr(details, "authrole") == "plugin" &&
             procedure.starts_with("com.tarv." + TextOr(details, "authid") + ".");
    };
    // Topics under "sys." are open only to the role "plugin"; every other topic is open to anyone.
    // In-process sessions are not asked at all.
    realm.mayPublish = [](const Dict& details, std::string_view topic) {
      return !topic.starts_with("sys.") || TextOr(details, "authrole") == "plugin";
    };
    // EXPECT rather than ASSERT, because a fatal assertion cannot leave a constructor.
    EXPECT_TRUE(router_.AddRealm(std::move(realm)).ok());
  }

  // An in-process join: the session has the role "trusted" and skips the authorizer and both
  // rights callbacks, as AuthorizerRewritesAndRefusesRemoteMessagesOnly and RegistrationRights
  // show.
  std::shared_ptr<Client> Trusted() { return *testing::JoinTrusted(router_, "tarv"); }
  // Joins with the given authid and role. The session then goes through the authorizer and the
  // rights callbacks. A failed join is reported with the router's error text.
  std::shared_ptr<Client> As(std::string authid, std::string role) {
    auto c = testing::JoinAs(router_, "tarv", std::move(authid), std::move(role));
    EXPECT_TRUE(c.ok()) << c.error().text;
    return *c;
  }

  Router router_;
};

// Returns its arguments unchanged and adds the invocation details under kwargs "details", so tests
// can see what the router told the callee. An empty third field means success; CallErrors shows
// that a URI there turns the answer into an error.
InvocationHandler Echo() {
  return [](std::stop_token, List args, Dict kwargs, Dict details) {
    kwargs["details"] = details;
    return InvocationResult{std::move(args), std::move(kwargs), ""};
  };
}

TEST_F(RouterTest, CallYieldCarriesArgumentsBothWays) {
  auto callee = Trusted(), caller = Trusted();
  ASSERT_TRUE(callee->Register("com.x.echo", Echo()).ok());
  // The binary value holding the bytes 0 and 255 checks that binary payloads survive the trip to
  // the callee and back unchanged.
  auto r = caller->Call("com.x.echo", List{1, "two", Value::binary({0, 255})}, Dict{{"k", true}});
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->args, (List{1, "two", Value::binary({0, 255})}));
  EXPECT_EQ(r->kwargs.at("k"), true);
  EXPECT_TRUE(r->kwargs.at("details").empty());  // nothing disclosed unless asked
}

TEST_F(RouterTest, CallErrors) {
  auto callee = Trusted(), other = Trusted(), caller = Trusted();
  ASSERT_TRUE(callee
                  ->Register("com.x.fail",
                             [](std::stop_token, List, Dict, Dict) {
                               // The caller sees this as an error: the third field becomes the
                               // error URI and the first argument its text.
                               return InvocationResult{{"it broke"}, {}, "com.x.broken"};
                             })
                  .ok());

  auto missing = caller->Call("com.x.none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().uri, "wamp.error.no_such_procedure");

  auto failed = caller->Call("com.x.fail");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().uri, "com.x.broken");
  EXPECT_EQ(failed.error().text, "it broke");

  // A second session cannot take a procedure that is already registered.
  auto twice = other->Register("com.x.fail", Echo());
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().uri, "wamp.error.procedure_already_exists");

  auto thrown = [&] {
    EXPECT_TRUE(callee
                    ->Register("com.x.throw",
                               [](std::stop_token, List, Dict, Dict) -> InvocationResult {
                                 // The thrown exception reaches the caller as an error whose text
                                 // is what() of the exception.
                                 throw std::runtime_error("boom");
                               })
                    .ok());
    return caller->Call("com.x.throw");
  }();
  ASSERT_FALSE(thrown.ok());
  EXPECT_EQ(thrown.error().text, "boom");
}

TEST_F(RouterTest, UnregisterFreesTheProcedure) {
  auto a = Trusted(), b = Trusted();
  auto id = a->Register("com.x.p", Echo());
  ASSERT_TRUE(id.ok());
  ASSERT_TRUE(a->Unregister(*id).ok());
  // A second unregister of the same id is refused, which shows the first one removed the
  // registration.
  EXPECT_EQ(a->Unregister(*id).error().uri, "wamp.error.no_such_registration");
  EXPECT_EQ(b->Call("com.x.p").error().uri, "wamp.error.no_such_procedure");
  // Once unregistered, the name is free for another session.
  EXPECT_TRUE(b->Register("com.x.p", Echo()).ok());
}

TEST_F(RouterTest, CallerDisclosureIsBuiltByTheRouter) {
  auto callee = Trusted();
  ASSERT_TRUE(callee->Register("com.x.disclosed", Echo(), Dict{{"disclose_caller", true}}).ok());
  ASSERT_TRUE(callee->Register("com.x.plain", Echo()).ok());
  auto caller = As("page-7", "status");

  struct Case {
    std::string procedure;
    Dict options;
    bool disclosed;
  };
  // The callee learns who called when the registration asks (disclose_caller) or when the caller
  // asks (disclose_me). The fourth case puts claim keys into the call options and expects the
  // callee to see nothing.
  const Case cases[] = {
      {"com.x.disclosed", {}, true},
      {"com.x.plain", {}, false},
      {"com.x.plain", {{"disclose_me", true}}, true},
      // A caller cannot put its own claims into the invocation details.
      {"com.x.plain", {{"caller_authid", "admin"}, {"caller_authrole", "trusted"}}, false},
  };
  for (const auto& c : cases) {
    auto r = caller->Call(c.procedure, {}, {}, c.options);
    ASSERT_TRUE(r.ok()) << c.procedure;
    const Value& details = r->kwargs.at("details");
    if (c.disclosed) {
      // All three values must come from the session joined above as "page-7" with the role
      // "status", never from the caller's options.
      EXPECT_EQ(details.at("caller"), caller->SessionID());
      EXPECT_EQ(details.at("caller_authid"), "page-7");
      EXPECT_EQ(details.at("caller_authrole"), "status");
    } else {
      EXPECT_TRUE(details.empty()) << details.dump();
    }
  }
}

TEST_F(RouterTest, PublishOptionsSelectTheReceivers) {
  auto pub = As("plug", "plugin");
  // The three receivers differ in authid and role: alpha/status, beta/anonymous and gamma/plugin.
  // The publisher plug/plugin is subscribed too. The topic "t" is outside "sys.", so mayPublish
  // lets every case through.
  auto s1 = As("alpha", "status"), s2 = As("beta", "anonymous"), s3 = As("gamma", "plugin");
  Inbox self, in1, in2, in3;
  ASSERT_TRUE(pub->Subscribe("t", self.Handler()).ok());
  ASSERT_TRUE(s1->Subscribe("t", in1.Handler()).ok());
  ASSERT_TRUE(s2->Subscribe("t", in2.Handler()).ok());
  ASSERT_TRUE(s3->Subscribe("t", in3.Handler()).ok());
  const std::string beta = TextOr(s2->WelcomeDetails(), "authid");

  struct Case {
    std::string name;
    Dict options;
    bool self, one, two, three;
  };
  // The flags say whether self, s1, s2 and s3 receive. For the last case: eligible_authrole
  // "plugin" keeps pub and s3, exclude_me false keeps pub, and exclude removes s3, so only the
  // publisher gets the event.
  const Case cases[] = {
      {"default excludes the publisher", {}, false, true, true, true},
      {"exclude_me false", {{"exclude_me", false}}, true, true, true, true},
      {"exclude", {{"exclude", List{s1->SessionID()}}}, false, false, true, true},
      {"eligible", {{"eligible", List{s2->SessionID()}}}, false, false, true, false},
      {"eligible_authid", {{"eligible_authid", List{"alpha", "gamma"}}}, false, true, false, true},
      {"exclude_authid", {{"exclude_authid", List{"gamma"}}}, false, true, true, false},
      {"eligible_authrole", {{"eligible_authrole", List{"status"}}}, false, true, false, false},
      {"exclude_authrole", {{"exclude_authrole", List{"status"}}}, false, false, true, true},
      {"eligible and exclude",
       {{"eligible_authrole", List{"plugin"}},
        {"exclude_me", false},
        {"exclude", List{s3->SessionID()}}},
       true,
       false,
       false,
       false},
  };
  // Running count of events each receiver should hold. Each round adds one for the marker plus one
  // when the case reaches that receiver, so after the first case it is {1, 2, 2, 2}.
  std::size_t want[4] = {0, 0, 0, 0};
  for (const auto& c : cases) {
    ASSERT_TRUE(pub->Publish("t", {c.name}, {}, c.options).ok());
    // A marker that everyone receives closes each round, so absences are certain.
    Dict all{{"exclude_me", false}, {"acknowledge", true}};
    ASSERT_TRUE(pub->Publish("t", {"marker"}, {}, all).ok());
    // Each bool adds 0 or 1 here.
    want[0] += c.self + 1, want[1] += c.one + 1, want[2] += c.two + 1, want[3] += c.three + 1;
    Inbox* boxes[] = {&self, &in1, &in2, &in3};
    for (int i = 0; i < 4; ++i) {
      // The exact count proves a receiver got nothing it should not have. The event before the
      // marker is compared only when the case targets that receiver.
      auto got = boxes[i]->WaitFor(want[i]);
      ASSERT_EQ(got.size(), want[i]) << c.name << " receiver " << i;
      EXPECT_EQ(got.back().args.at(0), "marker");
      const bool expected = i == 0 ? c.self : i == 1 ? c.one : i == 2 ? c.two : c.three;
      if (expected) {
        EXPECT_EQ(got[got.size() - 2].args.at(0), c.name) << "receiver " << i;
      }
    }
  }
  (void)beta;
}

TEST_F(RouterTest, PublisherDisclosureAndAcknowledge) {
  auto pub = As("plug", "plugin"), sub = Trusted();
  Inbox in;
  ASSERT_TRUE(sub->Subscribe("t", in.Handler()).ok());
  ASSERT_TRUE(pub->Publish("t", {1}, {}, {{"disclose_me", true}, {"acknowledge", true}}).ok());
  ASSERT_TRUE(pub->Publish("t", {2}, {}, {{"acknowledge", true}}).ok());
  auto got = in.WaitFor(2);
  ASSERT_EQ(got.size(), 2u);
  // With disclose_me, the event details carry the publisher's id, authid and role. The second
  // publish, without it, carries none of them.
  EXPECT_EQ(got[0].details.at("publisher"), pub->SessionID());
  EXPECT_EQ(got[0].details.at("publisher_authid"), "plug");
  EXPECT_EQ(got[0].details.at("publisher_authrole"), "plugin");
  EXPECT_FALSE(got[1].details.contains("publisher"));

  // A receiver list that is not a list is refused as invalid_argument. "acknowledge" is set so
  // that the refusal comes back to the publisher.
  auto bad = pub->Publish("t", {}, {}, {{"acknowledge", true}, {"eligible", "not a list"}});
  EXPECT_EQ(bad.error().uri, "wamp.error.invalid_argument");
}

TEST_F(RouterTest, AuthorizerRewritesAndRefusesRemoteMessagesOnly) {
  auto sub = Trusted();
  Inbox in;
  ASSERT_TRUE(sub->Subscribe("t", in.Handler()).ok());
  auto remote = As("plug", "plugin"), local = Trusted();
  // The client's own "by" is "forged"; the subscriber must see the authorizer's stamp instead.
  ASSERT_TRUE(remote->Publish("t", {"r"}, {{"by", "forged"}}, {{"acknowledge", true}}).ok());
  ASSERT_TRUE(local->Publish("t", {"l"}, {}, {{"acknowledge", true}}).ok());
  auto got = in.WaitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].kwargs.at("by"), "plug");
  EXPECT_FALSE(got[1].kwargs.contains("by"));  // in-process sessions skip the authorizer

  // Only a remote session reaches the authorizer's "forbidden" refusal.
  auto refused = remote->Publish("forbidden", {}, {}, {{"acknowledge", true}});
  EXPECT_EQ(refused.error().uri, "wamp.error.not_authorized");
}

TEST_F(RouterTest, RegistrationRights) {
  struct Case {
    std::string authid, role, procedure;
    bool allowed;
  };
  // The third case shows the prefix check stops at the dot. The fourth shows a plugin cannot take
  // shared names under "com.tarv.". The last two show that other roles are refused whatever the
  // procedure.
  const Case cases[] = {
      {"tandrel", "plugin", "com.tarv.tandrel.print_label", true},
      {"tandrel", "plugin", "com.tarv.morvath.read", false},
      {"tandrel", "plugin", "com.tarv.tandrelx.read", false},
      {"tandrel", "plugin", "com.tarv.config.get", false},
      {"", "anonymous", "com.tarv.tandrel.print_label", false},
      {"x", "status", "com.tarv.x.y", false},
  };
  for (const auto& c : cases) {
    auto s = As(c.authid, c.role);
    auto r = s->Register(c.procedure, Echo());
    EXPECT_EQ(r.ok(), c.allowed) << c.role << " " << c.procedure;
    if (!c.allowed) {
      EXPECT_EQ(r.error().uri, "wamp.error.not_authorized");
    }
    // Each case's session ends before the next one joins.
    s->Close();
  }
  auto trusted = Trusted();
  // An in-process session skips mayRegister, so a name refused to every plugin is allowed here.
  EXPECT_TRUE(trusted->Register("com.tarv.config.get", Echo()).ok());
  // Names under "wamp." stay refused even to trusted sessions, as invalid_uri rather than
  // not_authorized.
  EXPECT_EQ(trusted->Register("wamp.subscription.lookup", Echo()).error().uri,
            "wamp.error.invalid_uri");
}

TEST_F(RouterTest, PublicationRights) {
  auto sub = Trusted();
  Inbox in;
  ASSERT_TRUE(sub->Subscribe("sys.t", in.Handler()).ok());
  const Dict ack{{"acknowledge", true}};
  auto page = As("", "anonymous");
  EXPECT_EQ(page->Publish("sys.t", {"forged"}, {}, ack).error().uri, "wamp.error.not_authorized");
  // Without "acknowledge", a refused publication gives the publisher no error: it is simply
  // dropped.
  EXPECT_TRUE(page->Publish("sys.t", {"forged, unacknowledged"}).ok());  // dropped silently
  EXPECT_TRUE(As("p", "plugin")->Publish("sys.t", {"plugin"}, {}, ack).ok());
  EXPECT_TRUE(Trusted()->Publish("sys.t", {"local"}, {}, ack).ok());  // in-process: not asked
  // Exactly two events arrive, so neither of the anonymous session's publications reached the
  // subscriber.
  auto got = in.WaitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].args, List{"plugin"});
  EXPECT_EQ(got[1].args, List{"local"});
}

TEST_F(RouterTest, SubscriptionMetaApiAndEvents) {
  auto watcher = Trusted();
  Inbox created, subscribed, unsubscribed, deleted;
  ASSERT_TRUE(watcher->Subscribe("wamp.subscription.on_create", created.Handler()).ok());
  ASSERT_TRUE(watcher->Subscribe("wamp.subscription.on_subscribe", subscribed.Handler()).ok());
  ASSERT_TRUE(watcher->Subscribe("wamp.subscription.on_unsubscribe", unsubscribed.Handler()).ok());
  ASSERT_TRUE(watcher->Subscribe("wamp.subscription.on_delete", deleted.Handler()).ok());

  auto a = Trusted(), b = Trusted();
  auto none = watcher->Call("wamp.subscription.lookup", {"topic.x"});
  ASSERT_TRUE(none.ok());
  // Looking up a topic nobody subscribes to gives null as the first result argument, not an error.
  EXPECT_TRUE(none->args.at(0).is_null());

  auto subA = a->Subscribe("topic.x", [](List, Dict, Dict) {});
  auto subB = b->Subscribe("topic.x", [](List, Dict, Dict) {});
  ASSERT_TRUE(subA.ok() && subB.ok());
  // Two sessions subscribing to the same exact topic share one subscription id.
  EXPECT_EQ(*subA, *subB);  // one subscription per exact topic

  auto found = watcher->Call("wamp.subscription.lookup", {"topic.x"});
  EXPECT_EQ(found->args.at(0), *subA);
  auto list = watcher->Call("wamp.subscription.list_subscribers", {*subA});
  ASSERT_TRUE(list.ok());
  // Both a and b are listed as subscribers of that one subscription.
  EXPECT_EQ(list->args.at(0).size(), 2u);
  EXPECT_EQ(watcher->Call("wamp.subscription.list_subscribers", {123456}).error().uri,
            "wamp.error.no_such_subscription");

  // The watcher's own meta subscriptions are announced too: pick topic.x's.
  auto onlyX = [&](Inbox& in, std::size_t atLeast) {
    std::vector<CallResult> out;
    for (auto& e : in.WaitFor(atLeast)) {
      const Value& sub = e.args.at(1);
      if (sub.is_object() ? sub.at("uri") == "topic.x" : sub == *subA) out.push_back(e);
    }
    return out;
  };
  auto c = onlyX(created, 5);  // the four meta topics, then topic.x
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].args.at(0), a->SessionID());
  EXPECT_EQ(c[0].args.at(1).at("id"), *subA);
  EXPECT_EQ(c[0].args.at(1).at("match"), "exact");
  EXPECT_TRUE(c[0].args.at(1).at("created").is_string());
  // One on_subscribe event each for a and b.
  EXPECT_EQ(onlyX(subscribed, 5).size(), 2u);

  ASSERT_TRUE(a->Unsubscribe(*subA).ok());
  EXPECT_EQ(a->Unsubscribe(*subA).error().uri, "wamp.error.no_such_subscription");
  EXPECT_EQ(unsubscribed.WaitFor(1).size(), 1u);
  // b still holds the subscription, so it has not been deleted yet.
  EXPECT_EQ(deleted.Count(), 0u);
  b->Close();  // leaving ends b's subscription, the last one
  auto u = unsubscribed.WaitFor(2);
  auto d = deleted.WaitFor(1);
  ASSERT_EQ(d.size(), 1u);
  // on_delete names the session whose leaving removed the subscription, followed by the
  // subscription id.
  EXPECT_EQ(d[0].args, (List{b->SessionID(), *subA}));
  EXPECT_EQ(u.size(), 2u);
}

TEST_F(RouterTest, Authentication) {
  // Known method with good credentials.
  auto plugin = As("tandrel", "plugin");
  EXPECT_EQ(TextOr(plugin->WelcomeDetails(), "authrole"), "plugin");
  EXPECT_EQ(TextOr(plugin->WelcomeDetails(), "authid"), "tandrel");

  struct Case {
    std::vector<std::string> methods;
    std::string authid;
    bool joins;
    std::string role;
    std::string error;
  };
  // Worked cases: an empty list joins as anonymous. With "nope" then "anonymous", the unknown
  // method is passed over and anonymous joins. With "deny" then "anonymous", deny is the first
  // known method; it refuses with its own text and anonymous is never tried. A list of only
  // unknown methods is refused.
  const Case cases[] = {
      {{}, "claimed", true, "anonymous", ""},
      {{"anonymous", "deny"}, "claimed", true, "anonymous", ""},
      {{"nope", "anonymous"}, "", true, "anonymous", ""},
      {{"deny", "anonymous"}, "", false, "", "go away"},
      {{"nope"}, "", false, "", "no known authentication method"},
  };
  for (const auto& c : cases) {
    ClientOptions o;
    o.realm = "tarv";
    o.log = &NullLogger();
    o.authmethods = c.methods;
    o.authid = c.authid;
    // Joins through the remote path, so authentication runs; in-process joins skip it.
    auto s = Client::ConnectLocalAsRemote(router_, o);
    ASSERT_EQ(s.ok(), c.joins) << c.error;
    if (c.joins) {
      EXPECT_EQ(TextOr((*s)->WelcomeDetails(), "authrole"), c.role);
      // The HELLO's authid never becomes the session's.
      EXPECT_NE(TextOr((*s)->WelcomeDetails(), "authid"), "claimed");
    } else {
      EXPECT_EQ(s.error().uri, "wamp.error.authentication_failed");
      EXPECT_EQ(s.error().text, c.error);
    }
  }

  ClientOptions unknownRealm;
  unknownRealm.realm = "other";
  unknownRealm.log = &NullLogger();
  // A realm that was never added is refused with no_such_realm.
  EXPECT_EQ(Client::ConnectLocal(router_, unknownRealm).error().uri, "wamp.error.no_such_realm");
}

TEST_F(RouterTest, OversizedHelloDetailsAreRefused) {
  ClientOptions o;
  o.realm = "tarv";
  o.log = &NullLogger();
  // Far more than any client's roles and credentials; small on a compressed wire.
  o.authextra = Dict{{"padding", List(200000, Value(1))}};
  // The bound holds for in-process joins as well as remote ones.
  for (bool remote : {true, false}) {
    auto big = remote ? Client::ConnectLocalAsRemote(router_, o) : Client::ConnectLocal(router_, o);
    ASSERT_FALSE(big.ok());
    EXPECT_EQ(big.error().uri, "wamp.error.invalid_argument");
    EXPECT_THAT(big.error().text, ::testing::HasSubstr("HELLO details"));
  }
  // About 8000 bytes plus about 1000 for the 500 entries stays well under 64 KiB, so this HELLO
  // joins, as anonymous.
  o.authextra = Dict{{"padding", std::string(8000, 'x')}, {"more", List(500, Value(1))}};
  auto modest = Client::ConnectLocalAsRemote(router_, o);
  ASSERT_TRUE(modest.ok()) << modest.error().text;
  EXPECT_EQ(TextOr((*modest)->WelcomeDetails(), "authrole"), "anonymous");
}

TEST_F(RouterTest, OverlongUrisAreRefused) {
  auto callee = Trusted(), remote = As("plug", "plugin"), local = Trusted();
  // "com.x." is 6 bytes, so padding with kMaxUriBytes - 6 letters gives exactly the bound: 4096
  // bytes with the defaults.
  const std::string longest = "com.x." + std::string(kMaxUriBytes - 6, 'a');
  const std::string tooLong = longest + "a";
  ASSERT_EQ(longest.size(), kMaxUriBytes);
  ASSERT_TRUE(callee->Register(longest, Echo()).ok());

  // The same checks run for a remote session, which passes the authorizer and rights callbacks,
  // and for an in-process one.
  for (auto* s : {remote.get(), local.get()}) {
    EXPECT_TRUE(s->Call(longest).ok());
    Inbox in;
    auto sub = s->Subscribe(longest, in.Handler());
    ASSERT_TRUE(sub.ok());
    // "exclude_me" is false so that the session receives its own event on the longest allowed
    // topic.
    EXPECT_TRUE(s->Publish(longest, {1}, {}, {{"exclude_me", false}, {"acknowledge", true}}).ok());
    EXPECT_EQ(in.WaitFor(1).size(), 1u);
    ASSERT_TRUE(s->Unsubscribe(*sub).ok());

    // A URI a megabyte past the bound must be refused the same way as one a single byte over.
    const std::string uri = tooLong + std::string(1 << 20, 'b');
    for (const std::string& u : {tooLong, uri}) {
      EXPECT_EQ(s->Subscribe(u, in.Handler()).error().uri, "wamp.error.invalid_uri");
      // The "com.tarv.plug." prefix satisfies the remote plugin's registration rights, so any
      // refusal comes from the length check.
      EXPECT_EQ(s->Register("com.tarv.plug." + u, Echo()).error().uri, "wamp.error.invalid_uri");
      EXPECT_EQ(s->Call(u).error().uri, "wamp.error.invalid_uri");
      EXPECT_EQ(s->Publish(u, {}, {}, {{"acknowledge", true}}).error().uri,
                "wamp.error.invalid_uri");
    }
  }
}

TEST_F(RouterTest, PublishReceiverListsAreBounded) {
  auto pub = Trusted(), sub = Trusted();
  Inbox in;
  ASSERT_TRUE(sub->Subscribe("t", in.Handler()).ok());
  // An id that is not the subscriber's, so exclude lists filled with it exclude no one.
  const ID other = sub->SessionID() + 1;
  List ids(kMaxReceiverList, Value(other)), texts(kMaxReceiverList, Value("someone"));
  for (std::string key : {"exclude", "eligible", "exclude_authid", "eligible_authid",
                          "exclude_authrole", "eligible_authrole"}) {
    const bool byID = key == "exclude" || key == "eligible";
    List list = byID ? ids : texts;
    // In eligible lists, the last entry names the subscriber by id, authid or its role "trusted".
    // Otherwise the list would leave the subscriber out and no event would arrive.
    if (key.starts_with("eligible"))
      list.back() = byID ? Value(sub->SessionID())
                         : Value(key == "eligible_authid" ? TextOr(sub->WelcomeDetails(), "authid")
                                                          : "trusted");
    // A list at the bound is accepted and delivered, which makes six events in all, one per key.
    EXPECT_TRUE(pub->Publish("t", {key}, {}, {{"acknowledge", true}, {key, list}}).ok()) << key;
    // One entry past the bound is refused, and nothing is delivered for it.
    list.push_back(list.front());
    auto over = pub->Publish("t", {key}, {}, {{"acknowledge", true}, {key, list}});
    EXPECT_EQ(over.error().uri, "wamp.error.invalid_argument") << key;
  }
  auto got = in.WaitFor(6);
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0].args.at(0), "exclude");
  EXPECT_EQ(got[5].args.at(0), "eligible_authrole");
  // A list of millions is refused as a whole.
  List huge(3'000'000, Value(other));
  EXPECT_EQ(
      pub->Publish("t", {}, {}, {{"acknowledge", true}, {"exclude", std::move(huge)}}).error().uri,
      "wamp.error.invalid_argument");
}

TEST_F(RouterTest, SessionEndFailsAndInterruptsPendingCalls) {
  auto callee = Trusted();
  kit::Signal entered, interrupted;
  ASSERT_TRUE(callee
                  ->Register("com.x.block",
                             [&](std::stop_token st, List, Dict, Dict) {
                               entered.Fire();
                               kit::Signal never;
                               never.Wait(st);  // returns when the stop token fires
                               interrupted.Fire();
                               return InvocationResult{};
                             })
                  .ok());

  // The caller leaves: its callee's handler is told to stop.
  {
    auto caller = Trusted();
    auto pending = caller->CallAsync("com.x.block");
    ASSERT_TRUE(entered.WaitFor(5s));
    caller->Close();
    auto r = pending.Get();
    ASSERT_FALSE(r.ok());
    // When the caller leaves, its own pending call fails with "session ended". The callee's stop
    // token then fires, which releases the handler.
    EXPECT_EQ(r.error().text, "session ended");
    EXPECT_TRUE(interrupted.WaitFor(5s));
    EXPECT_TRUE(caller->Done().Fired());
  }

  // The callee leaves: the caller's pending call fails at once.
  auto caller = Trusted();
  auto pending = caller->CallAsync("com.x.block");
  // Confirms the call is still pending, held in the handler, before the callee leaves.
  ASSERT_FALSE(pending.WaitFor(50ms));
  callee->Close();
  auto r = pending.Get();
  ASSERT_FALSE(r.ok());
  // The callee's leaving cancels the call at once instead of waiting for an answer.
  EXPECT_EQ(r.error().uri, "wamp.error.canceled");
  // The registration ended with its callee.
  EXPECT_TRUE(caller->Call("com.x.block").error().uri == "wamp.error.no_such_procedure");
}

TEST_F(RouterTest, RouterCloseEndsEverySession) {
  auto a = Trusted(), b = As("p", "plugin");
  auto pending = a->CallAsync("com.none");  // answered at once with an error
  router_.Close();
  EXPECT_TRUE(a->Done().WaitFor(5s));
  EXPECT_TRUE(b->Done().WaitFor(5s));
  EXPECT_FALSE(a->Call("com.x").ok());
  // After Close, new sessions are refused.
  EXPECT_FALSE(testing::JoinTrusted(router_, "tarv").ok());
}

// Several owners may end one session at once (a watch that saw it end, a shutdown):
// every Close returns, whichever finishes the job.
TEST_F(RouterTest, ConcurrentClosesAllReturn) {
  // Many rounds make the racing closes more likely to overlap. The subscription gives each Close
  // realm state to tear down.
  for (int round = 0; round < 200; ++round) {
    auto client = Trusted();
    ASSERT_TRUE(client->Subscribe("com.x.topic", [](List, Dict, Dict) {}).ok());
    std::vector<std::future<void>> closes;
    for (int i = 0; i < 4; ++i)
      closes.push_back(std::async(std::launch::async, [client] { client->Close(); }));
    // A Close that never returned would show up here as a timeout.
    for (auto& c : closes) ASSERT_EQ(c.wait_for(10s), std::future_status::ready) << round;
  }
}

TEST_F(RouterTest, EventsRunInOrderOnOneThreadWhileCallsFlow) {
  auto sub = Trusted(), pub = Trusted();
  kit::Signal release;
  std::vector<int> seen;
  std::mutex mu;
  ASSERT_TRUE(sub->Subscribe("t",
                             [&](List args, Dict, Dict) {
                               // The handler for event 0 blocks until release fires, and every
                               // later event must queue behind it.
                               if (args.at(0) == 0) release.Wait();  // the first handler blocks
                               std::lock_guard lock(mu);
                               seen.push_back(args.at(0).get<int>());
                             })
                  .ok());
  ASSERT_TRUE(sub->Register("com.x.echo", Echo()).ok());
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(pub->Publish("t", {i}).ok());
  // The blocked event handler holds back only events: calls still flow.
  EXPECT_TRUE(pub->Call("com.x.echo", {1}).ok());
  release.Fire();
  // Polls for up to 500 × 5 ms, about 2.5 s, for all 100 events to run.
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(mu);
      if (seen.size() == 100) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 100u);
  // The events ran in publication order despite the blocked first handler.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
}

TEST_F(RouterTest, InvocationsRunConcurrently) {
  auto callee = Trusted(), caller = Trusted();
  std::atomic<int> inside{0};
  kit::Signal allInside;
  constexpr int kCalls = 16;
  ASSERT_TRUE(callee
                  ->Register("com.x.meet",
                             [&](std::stop_token, List, Dict, Dict) {
                               // The 16th handler to enter fires allInside. Each handler waits for
                               // that, so the calls finish quickly only if all 16 run at once.
                               if (++inside == kCalls) allInside.Fire();
                               allInside.WaitFor(
                                   5s);  // only returns early if every call runs at once
                               return InvocationResult{};
                             })
                  .ok());
  std::vector<kit::Future<kit::Result<CallResult>>> calls;
  for (int i = 0; i < kCalls; ++i) calls.push_back(caller->CallAsync("com.x.meet"));
  for (auto& c : calls) EXPECT_TRUE(c.Get().ok());
  EXPECT_TRUE(allInside.Fired());
}

TEST_F(RouterTest, InvocationsBeyondTheBoundWaitTheirTurnInOrder) {
  ClientOptions o;
  o.realm = "tarv";
  o.log = &NullLogger();
  o.maxConcurrentInvocations = 1;  // one at a time: their order shows
  auto callee = *Client::ConnectLocal(router_, o);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> started;
  int inside = 0, mostInside = 0;
  bool open = false;
  ASSERT_TRUE(callee
                  ->Register("com.x.gate",
                             [&](std::stop_token, List args, Dict, Dict) {
                               std::unique_lock lock(mu);
                               started.push_back(args.at(0).get<int>());
                               mostInside = std::max(mostInside, ++inside);
                               cv.notify_all();
                               cv.wait(lock, [&] { return open; });
                               --inside;
                               return InvocationResult{std::move(args), {}, ""};
                             })
                  .ok());

  auto caller = Trusted(), leaver = Trusted();
  std::vector<kit::Future<kit::Result<CallResult>>> calls;
  // Ten calls are queued; with a bound of one, each must wait for the one before it.
  for (int i = 0; i < 10; ++i) calls.push_back(caller->CallAsync("com.x.gate", {i}));
  {
    std::unique_lock lock(mu);
    // Wait until call 0 has started; the other nine now wait their turn.
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return started.size() == 1; }));
  }
  // A waiting call whose caller leaves never runs.
  auto abandoned = leaver->CallAsync("com.x.gate", {99});
  leaver->Close();
  {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  for (int i = 0; i < 10; ++i) {
    auto r = calls[i].Get();
    ASSERT_TRUE(r.ok()) << i << ": " << r.error().text;
    EXPECT_EQ(r->args.at(0), i);
  }
  callee->Close();  // waits for every invocation it took
  std::lock_guard lock(mu);
  // No two handlers ever ran at the same time.
  EXPECT_EQ(mostInside, 1);
  ASSERT_EQ(started.size(), 10u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(started[i], i);
}

TEST_F(RouterTest, InvocationsAnsweredLaterHoldNoTurn) {
  ClientOptions o;
  o.realm = "tarv";
  o.log = &NullLogger();
  o.maxConcurrentInvocations = 2;
  auto callee = *Client::ConnectLocal(router_, o);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<Responder, Value>> parked;
  ASSERT_TRUE(callee
                  ->Register("com.x.later",
                             [&](std::stop_token, List args, Dict, Dict) {
                               // Later lets the handler return at once without answering. The
                               // invocation frees its turn, and the Responder answers it
                               // afterwards.
                               return Later([&, arg = args.at(0)](Responder respond) {
                                 std::lock_guard lock(mu);
                                 parked.emplace_back(std::move(respond), arg);
                                 cv.notify_all();
                               });
                             })
                  .ok());
  ASSERT_TRUE(callee->Register("com.x.echo", Echo()).ok());

  // Far more than the client runs at once wait for their answers, and other calls go on.
  auto caller = Trusted();
  std::vector<kit::Future<kit::Result<CallResult>>> calls;
  // Twenty calls is ten times the bound of two. The echo still being answered shows that parked
  // calls take no turn.
  for (int i = 0; i < 20; ++i) calls.push_back(caller->CallAsync("com.x.later", {i}));
  auto echoed = caller->CallAsync("com.x.echo", {"now"});
  ASSERT_TRUE(echoed.WaitFor(10s));
  EXPECT_EQ(echoed.Get()->args, List{"now"});
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(parked.size(), 20u);
  }
  // None of the parked calls is answered yet.
  for (auto& c : calls) EXPECT_FALSE(c.Ready());

  // Answered from another thread, results and errors alike; a second answer is dropped.
  std::thread([&] {
    std::lock_guard lock(mu);
    for (auto& [respond, arg] : parked) {
      const int i = arg.get<int>();
      // Even arguments get the result i × 10; odd ones get the error "com.x.odd". The second
      // respond on each must change nothing, as the results below show.
      respond(i % 2 == 0 ? InvocationResult{{i * 10}, {}, ""}
                         : InvocationResult{{"odd"}, {}, "com.x.odd"});
      respond(InvocationResult{{"again"}, {}, ""});
    }
  }).join();
  for (int i = 0; i < 20; ++i) {
    auto r = calls[i].Get();
    if (i % 2 == 0) {
      ASSERT_TRUE(r.ok()) << i;
      EXPECT_EQ(r->args, List{i * 10});
    } else {
      ASSERT_FALSE(r.ok()) << i;
      EXPECT_EQ(r.error().uri, "com.x.odd");
    }
  }
  // After the session, an answer goes nowhere and harms nothing.
  auto late = caller->CallAsync("com.x.later", {99});
  {
    std::unique_lock lock(mu);
    // Waits until the late call is parked, so its Responder exists before the callee leaves.
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return parked.size() == 21; }));
  }
  callee->Close();
  std::lock_guard lock(mu);
  // An answer given after the callee has closed; the late call must still fail.
  parked.back().first(InvocationResult{{1}, {}, ""});
  EXPECT_FALSE(late.Get().ok());
}

TEST_F(RouterTest, SubscriberThatMustNotLoseEventsHoldsPublishersBack) {
  // The subscriber lets eight events queue before publishers are held back, per the comment below.
  auto keeper = *testing::JoinHolding(router_, "tarv", 8);
  kit::Signal release, entered;
  std::vector<int> seen;
  std::mutex mu;
  ASSERT_TRUE(keeper
                  ->Subscribe("t",
                              [&](List args, Dict, Dict) {
                                entered.Fire();
                                release.Wait();
                                std::lock_guard lock(mu);
                                seen.push_back(args.at(0).get<int>());
                              })
                  .ok());
  Inbox other;
  auto bystander = Trusted();
  ASSERT_TRUE(bystander->Subscribe("t", other.Handler()).ok());

  auto pub = Trusted();
  std::atomic<int> sent{0};
  std::jthread publisher([&] {
    for (int i = 0; i < 50; ++i) {
      EXPECT_TRUE(pub->Publish("t", {i}).ok());
      ++sent;
    }
  });
  ASSERT_TRUE(entered.WaitFor(5s));
  // One event in the handler and eight queued: the ninth publish waits.
  for (int i = 0; i < 200 && sent.load() < 8; ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(sent.load(), 8);
  // Held back rather than disconnected, unlike the overflow in
  // SlowSubscriberOverflowEndsItsSessionNotOthers.
  EXPECT_TRUE(keeper->Connected());
  release.Fire();
  publisher.join();
  // The bystander still receives all 50 events once the publisher goes on.
  EXPECT_EQ(other.WaitFor(50).size(), 50u);
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(mu);
      if (seen.size() == 50) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 50u);  // none lost, in order, and the session goes on
  for (int i = 0; i < 50; ++i) EXPECT_EQ(seen[i], i);
  EXPECT_TRUE(keeper->Connected());
}

TEST_F(RouterTest, HeldPublishersGoOnWhenTheSubscriberEnds) {
  auto keeper = *testing::JoinHolding(router_, "tarv", 4);
  kit::Signal release;
  ASSERT_TRUE(keeper->Subscribe("t", [&](List, Dict, Dict) { release.Wait(); }).ok());
  auto pub = Trusted();
  kit::Signal done;
  std::jthread publisher([&] {
    for (int i = 0; i < 20; ++i) (void)pub->Publish("t", {i});
    done.Fire();
  });
  // The publisher is held behind the blocked subscriber.
  EXPECT_FALSE(done.WaitFor(100ms));
  std::jthread closer([&] { keeper->Close(); });  // waits for the blocked handler
  // Ending the subscriber lets the held publisher finish.
  EXPECT_TRUE(done.WaitFor(5s));
  // Releases the blocked handler so that Close, and with it the jthreads at scope end, can finish.
  release.Fire();
}

// A peer that asks for JSON bytes of what it is sent, as a connection does, and
// keeps every message.
class KeepingPeer final : public Peer {
 public:
  void Send(OutgoingPtr m) override {
    // For a deferred message, asks for JSON with no size limit and counts each time the bytes are
    // ready. Other messages are only kept.
    if (m->Deferred()) m->WhenEncoded(Serialization::kJson, SIZE_MAX, [this] { ++encoded; });
    std::lock_guard lock(mu);
    kept.push_back(std::move(m));
  }
  void Close() override {}
  std::string Describe() const override { return "keeping"; }

  std::mutex mu;
  std::vector<OutgoingPtr> kept;
  std::atomic<int> encoded{0};
};

TEST_F(RouterTest, LargeEventsWaitAsBytesOnly) {
  auto peer = std::make_shared<KeepingPeer>();
  // Attached by hand as an in-process session, so the test sees every message the router hands to
  // this peer.
  auto session = router_.Attach(peer, Router::Origin::kLocal);
  // HELLO joins the session, then SUBSCRIBE with request id 1 subscribes it to "t".
  session->Receive(msg::Hello{.realm = "tarv", .details = {}});
  session->Receive(msg::Subscribe{.request = 1, .options = {}, .topic = "t"});
  auto pub = Trusted();
  // An event of 200000 entries is large enough to be deferred; the "small" one below is not.
  ASSERT_TRUE(pub->Publish("t", {List(200000, Value(7))}, {}, {{"acknowledge", true}}).ok());
  ASSERT_TRUE(pub->Publish("t", {"small"}, {}, {{"acknowledge", true}}).ok());
  // Waits up to about 5 s for the one encoding to finish.
  for (int i = 0; i < 500 && peer->encoded.load() < 1; ++i) std::this_thread::sleep_for(10ms);
  // Exactly one encoding, so only the large event was deferred.
  ASSERT_EQ(peer->encoded.load(), 1);

  std::lock_guard lock(peer->mu);
  ASSERT_EQ(peer->kept.size(), 4u);  // WELCOME, SUBSCRIBED and the two events
  const OutgoingPtr& large = peer->kept[2];
  EXPECT_TRUE(large->Deferred());
  // The decoded tree is gone once encoded: a queue holds only the bytes.
  EXPECT_FALSE(std::holds_alternative<msg::Event>(large->message()));
  auto decoded = Decode(Serialization::kJson, large->Encoded(Serialization::kJson, SIZE_MAX).bytes);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(std::get<msg::Event>(*decoded).args.at(0).size(), 200000u);
  const OutgoingPtr& small = peer->kept[3];
  EXPECT_FALSE(small->Deferred());
  EXPECT_EQ(std::get<msg::Event>(small->message()).args, List{"small"});
  // Detach comes last, as RouterSession requires.
  session->Detach();
}

TEST_F(RouterTest, SlowSubscriberOverflowEndsItsSessionNotOthers) {
  ClientOptions o;
  o.realm = "tarv";
  o.log = &NullLogger();
  // Only eight events may queue for this client, while fifty are published.
  o.maxQueuedEvents = 8;
  auto slow = *Client::ConnectLocal(router_, o);
  auto fast = Trusted(), pub = Trusted();
  kit::Signal release;
  ASSERT_TRUE(slow->Subscribe("t", [&](List, Dict, Dict) { release.Wait(); }).ok());
  Inbox in;
  ASSERT_TRUE(fast->Subscribe("t", in.Handler()).ok());
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(pub->Publish("t", {i}).ok());
  EXPECT_TRUE(slow->Done().WaitFor(5s));  // never silently dropped: disconnected
  // Lets the slow handler return once its session has ended.
  release.Fire();
  EXPECT_EQ(in.WaitFor(50).size(), 50u);
  // The overflow ended only the slow subscriber; the fast one stays connected and got every event.
  EXPECT_TRUE(fast->Connected());
}

}  // namespace
}  // namespace wamp
