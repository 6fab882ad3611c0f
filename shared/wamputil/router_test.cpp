// The toolkit through a real in-process router: typed handlers behind role gates,
// registration order and failures, and role-targeted publishing.
#include "wamp/router.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shared/wamputil/handler.h"
#include "shared/wamputil/registration.h"
#include "wamp/client.h"
#include "wamp/testing.h"

using namespace std::chrono_literals;

namespace wamputil {
namespace {

using wamp::Value;

constexpr char kRealm[] = "tarv";

using wamp::testing::Inbox;

class ToolkitRouterTest : public testing::Test {
 protected:
  // Each test gets a fresh router with one realm authenticated by the testing RoleAuthenticator,
  // and a trusted owner session made before the test body runs.
  void SetUp() override {
    wamp::RealmConfig realm;
    realm.name = kRealm;
    realm.authenticators = {std::make_shared<wamp::testing::RoleAuthenticator>()};
    ASSERT_TRUE(router_.AddRealm(std::move(realm)).ok());
    owner_ = Join("trusted");
  }

  void TearDown() override {
    // Sessions are closed before the router, in the order they joined.
    for (auto& c : clients_) c->Close();
    router_.Close();
  }

  // A session of `role` ("trusted": in-process; "anonymous": without authentication).
  std::shared_ptr<wamp::Client> Join(const std::string& role) {
    // Trusted sessions use JoinTrusted. Every other role joins through JoinAs with an authid of
    // the role plus "-id", which WhoCalls later reports, for example "status-id".
    auto c = role == "trusted" ? wamp::testing::JoinTrusted(router_, kRealm)
                               : wamp::testing::JoinAs(router_, kRealm, role + "-id", role);
    EXPECT_TRUE(c.ok()) << role << ": " << (c.ok() ? "" : c.error().text);
    // A failed join is reported through EXPECT_TRUE and returns null, so callers must check the
    // pointer, as each test does with ASSERT_TRUE.
    if (!c.ok()) return nullptr;
    // Kept in clients_ so that TearDown closes it.
    clients_.push_back(*c);
    return *c;
  }

  wamp::Router router_{wamp::NullLogger()};
  std::vector<std::shared_ptr<wamp::Client>> clients_;
  std::shared_ptr<wamp::Client> owner_;  // registers and publishes
};

// What a caller receives: the error URI ("" for a result) and the positional arguments.
struct Outcome {
  std::string error;
  Value args;
};

// Folds a call's two outcomes into one comparable shape. A result gives an empty error and its
// arguments. A failure gives its URI and a one-element array holding its text, so a refusal reads
// as ["Not Authorized"].
Outcome CallAs(wamp::Client& caller, const std::string& procedure, wamp::List args) {
  auto r = caller.Call(procedure, std::move(args));
  if (r.ok()) return {"", Value(r->args)};
  return {r.error().uri, Value::array({r.error().text})};
}

struct GatedCallCase {
  const char* name;
  const char* role;
  wamp::List args;
  Outcome want;
};

void PrintTo(const GatedCallCase& c, std::ostream* os) {
  *os << c.name;
}

class GatedTypedHandlerTest : public ToolkitRouterTest,
                              public testing::WithParamInterface<GatedCallCase> {};

// A typed handler behind a role gate, called by callers of allowed and refused roles.
TEST_P(GatedTypedHandlerTest, AnswersAllowedRolesOnly) {
  RoleRegistrations byRole{
      {"plugin,status",
       {{"com.tarv.test.restart",
         MakeHandler([](std::string name, bool force) -> kit::Result<std::string> {
           // A kit::Error from the handler reaches the caller as com.tarv.generic_error with this
           // text, as the AllowedOwnError case expects.
           if (name == "missing") return kit::Error("Plugin not found");
           return name + (force ? " forced" : " asked");
         })}}}};
  // Registered before the caller joins, so every case finds the procedure in place.
  ASSERT_TRUE(RegisterByRole(*owner_, byRole).ok());

  const auto& c = GetParam();
  auto caller = Join(c.role);
  ASSERT_TRUE(caller);
  Outcome got = CallAs(*caller, "com.tarv.test.restart", c.args);
  EXPECT_EQ(got.error, c.want.error);
  EXPECT_EQ(got.args, c.want.args);
}

// Refusals look the same whatever the arguments, because the gate answers before MakeHandler's
// argument checks run.
const Outcome kRefused{"wamp.error.not_authorized", Value::array({"Not Authorized"})};

// Plugin passes three arguments to a two-parameter handler and still succeeds, so extra trailing
// arguments are ignored. RefusedBadArgument passes none but gets the refusal, not
// invalid_argument, because the gate runs first. Trusted is refused too, since its role is not in
// the list.
INSTANTIATE_TEST_SUITE_P(
    Roles, GatedTypedHandlerTest,
    testing::Values(
        GatedCallCase{
            "Status", "status", {"tandrel", true}, {"", Value::array({"tandrel forced"})}},
        GatedCallCase{"Plugin",
                      "plugin",
                      {"morvath", false, "surplus"},
                      {"", Value::array({"morvath asked"})}},
        GatedCallCase{"AllowedBadArgument",
                      "status",
                      {"tandrel", "yes"},
                      {"wamp.error.invalid_argument", Value::array({"argument 1: not a boolean"})}},
        GatedCallCase{"AllowedTooFew",
                      "plugin",
                      {},
                      {"wamp.error.invalid_argument",
                       Value::array({"not enough arguments; expected: string, bool"})}},
        GatedCallCase{"AllowedOwnError",
                      "status",
                      {"missing", true},
                      {"com.tarv.generic_error", Value::array({"Plugin not found"})}},
        GatedCallCase{"Anonymous", "anonymous", {"tandrel", true}, kRefused},
        GatedCallCase{"Trusted", "trusted", {"tandrel", true}, kRefused},
        GatedCallCase{"LetterCase", "Status", {"tandrel", true}, kRefused},
        GatedCallCase{"WholeRoleList", "plugin,status", {"tandrel", true}, kRefused},
        GatedCallCase{"RefusedBadArgument", "anonymous", {}, kRefused}),
    [](const auto& info) { return std::string(info.param.name); });

// Raw handler that answers with the caller's disclosed identity.
wamp::InvocationHandler WhoCalls() {
  return [](std::stop_token, wamp::List, wamp::Dict, wamp::Dict details) {
    // Missing or non-text fields read as empty strings through TextOr.
    return Result(
        {wamp::TextOr(details, "caller_authid"), wamp::TextOr(details, "caller_authrole")});
  };
}

TEST_F(ToolkitRouterTest, RegisterByRoleDisclosesCallerAndKeepsOptions) {
  RoleRegistrations byRole{
      {"status", {{"com.tarv.test.who", WhoCalls(), wamp::Dict{{"invoke", "single"}}}}},
      {"plugin", {{"com.tarv.test.who_plugin", WhoCalls()}}}};
  ASSERT_TRUE(RegisterByRole(*owner_, byRole).ok());

  // The caller's own options object now carries the disclosure; null options stay null.
  EXPECT_EQ(Value(*byRole["status"][0].Opts),
            Value({{"invoke", "single"}, {"disclose_caller", true}}));
  EXPECT_FALSE(byRole["plugin"][0].Opts.has_value());

  auto status = Join("status");
  auto plugin = Join("plugin");
  ASSERT_TRUE(status && plugin);
  EXPECT_EQ(CallAs(*status, "com.tarv.test.who", {}).args, Value::array({"status-id", "status"}));
  EXPECT_EQ(CallAs(*plugin, "com.tarv.test.who_plugin", {}).args,
            Value::array({"plugin-id", "plugin"}));
  // The plugin session reaches the status-only procedure, but its role is not in the list, so the
  // gate answers not_authorized.
  EXPECT_EQ(CallAs(*plugin, "com.tarv.test.who", {}).error, "wamp.error.not_authorized");
}

TEST_F(ToolkitRouterTest, RegisterByRoleStopsAtFirstFailure) {
  // The router refuses pattern registrations, which shows that the entry's own
  // options reach it.
  RoleRegistrations byRole{{"status",
                            {{"com.tarv.test.first", WhoCalls()},
                             {"com.tarv.test.", WhoCalls(), wamp::Dict{{"match", "prefix"}}},
                             {"com.tarv.test.third", WhoCalls()}}}};
  // The second entry fails, so the first stays registered and the third is never tried, as the
  // calls below confirm.
  kit::Status err = RegisterByRole(*owner_, byRole);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().uri, "wamp.error.invalid_argument");

  auto status = Join("status");
  ASSERT_TRUE(status);
  EXPECT_EQ(CallAs(*status, "com.tarv.test.first", {}).error, "");
  EXPECT_EQ(CallAs(*status, "com.tarv.test.third", {}).error, "wamp.error.no_such_procedure");
}

TEST_F(ToolkitRouterTest, TypedHandlersMayAnswerLater) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::function<void(kit::Result<std::string>)>> answers;
  // Registered without a role gate, so the anonymous caller below is admitted.
  ASSERT_TRUE(owner_
                  ->Register("com.tarv.test.later", MakeHandler([&](const std::string&) {
                               // Returning a Later hands the answer callback to this function
                               // instead of answering at once. The test stores the callbacks and
                               // answers after both calls are pending.
                               return Later<kit::Result<std::string>>{
                                   [&](std::function<void(kit::Result<std::string>)> answer) {
                                     std::lock_guard lock(mu);
                                     answers.push_back(std::move(answer));
                                     cv.notify_all();
                                   }};
                             }))
                  .ok());
  auto caller = Join("anonymous");
  ASSERT_TRUE(caller);
  // Arguments are checked before the function runs, as always.
  EXPECT_EQ(CallAs(*caller, "com.tarv.test.later", {}).error, "wamp.error.invalid_argument");
  // The empty call above failed the argument check, so it added no callback; the wait below
  // therefore counts only these two calls.
  auto first = caller->CallAsync("com.tarv.test.later", {"a"});
  auto second = caller->CallAsync("com.tarv.test.later", {"b"});
  std::unique_lock lock(mu);
  // Waits up to ten seconds, under mu, until both calls have reached their handlers; the predicate
  // guards against spurious wakeups.
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return answers.size() == 2; }));
  answers[0](std::string("done"));
  // Answering later with an error gives the same generic error URI as a handler that returns an
  // error at once.
  answers[1](kit::Error("no luck"));
  EXPECT_EQ(first.Get()->args, wamp::List{"done"});
  auto failed = second.Get();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().uri, "com.tarv.generic_error");
  EXPECT_EQ(failed.error().text, "no luck");
}

TEST_F(ToolkitRouterTest, RegisterAllStopsAtFirstFailure) {
  auto other = Join("trusted");
  ASSERT_TRUE(other);
  // Another session takes this name first, so the owner's second registration fails with
  // procedure_already_exists.
  ASSERT_TRUE(other->Register("com.tarv.test.taken", WhoCalls()).ok());

  std::vector<RegistrationArgs> list{
      {"com.tarv.test.first", MakeHandler([] { return 1; }), wamp::Dict{{"invoke", "single"}}},
      {"com.tarv.test.taken", MakeHandler([] { return 2; })},
      {"com.tarv.test.third", MakeHandler([] { return 3; })}};
  kit::Status err = RegisterAll(*owner_, list);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().uri, "wamp.error.procedure_already_exists");
  // Options are passed unchanged: no disclosure is added.
  EXPECT_EQ(Value(*list[0].Opts), Value({{"invoke", "single"}}));

  auto caller = Join("anonymous");
  ASSERT_TRUE(caller);
  EXPECT_EQ(CallAs(*caller, "com.tarv.test.first", {}).args, Value::array({1}));
  EXPECT_EQ(CallAs(*caller, "com.tarv.test.third", {}).error, "wamp.error.no_such_procedure");
  // An empty list registers nothing and succeeds.
  EXPECT_TRUE(RegisterAll(*owner_, {}).ok());
}

TEST_F(ToolkitRouterTest, ToRolesPublishesToThoseRolesOnly) {
  const std::string topic = "com.tarv.test.changed";
  auto status = Join("status");
  auto plugin = Join("plugin");
  ASSERT_TRUE(status && plugin);
  Inbox statusInbox, pluginInbox;
  ASSERT_TRUE(status->Subscribe(topic, statusInbox.Handler()).ok());
  ASSERT_TRUE(plugin->Subscribe(topic, pluginInbox.Handler()).ok());

  TopicPublisher publisher = NewPublisher(topic);
  // ToRoles and then JustArgs gives a function that publishes positional arguments only to status
  // sessions.
  auto toStatus = publisher.ToRoles({"status"}).JustArgs();
  ASSERT_TRUE(toStatus(*owner_, {"first"}).ok());
  ASSERT_TRUE(toStatus(*owner_, {"second"}).ok());

  // Options given: the roles are set inside them, replacing what they held.
  wamp::Dict opts{{"eligible_authrole", {"status"}}, {"exclude_me", true}};
  ASSERT_TRUE(publisher.ToRoles({"plugin"})(*owner_, &opts, {{"k", 1}}, {"third"}).ok());
  EXPECT_EQ(Value(opts), Value({{"eligible_authrole", {"plugin"}}, {"exclude_me", true}}));

  // To everyone, last: events arrive in order, so each inbox holds all it will get.
  ASSERT_TRUE(publisher(*owner_, nullptr, {}, {"all"}).ok());

  // Three events reach the status inbox: both targeted publishes and the final one, but not the
  // plugin-only third.
  auto got = statusInbox.WaitFor(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(Value(got[0].args), Value::array({"first"}));
  EXPECT_EQ(Value(got[1].args), Value::array({"second"}));
  EXPECT_EQ(Value(got[2].args), Value::array({"all"}));

  // The plugin inbox gets the third event with its keyword arguments, then the broadcast.
  got = pluginInbox.WaitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(Value(got[0].args), Value::array({"third"}));
  EXPECT_EQ(Value(got[0].kwargs), Value({{"k", 1}}));
  EXPECT_EQ(Value(got[1].args), Value::array({"all"}));
}

}  // namespace
}  // namespace wamputil
