/*
 * Tests the role gate directly against a table of caller roles. Tests RegisterChain against a
 * registrar that records every attempt and fails on one chosen procedure. Each parameterized case
 * is known by its name field, which both PrintTo and the suite's name generator use.
 */
#include "shared/wamputil/registration.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/wamputil/handler.h"

namespace wamputil {
namespace {

using wamp::Value;

// -- Role gate ------------------------------------------------------------------

struct GateCase {
  const char* name;
  const char* roles;     // the role list of the registration
  Value callerAuthrole;  // null: no "caller_authrole" in the details
  bool admitted;
};

// Lets gtest show a failing case by its name instead of its raw bytes.
void PrintTo(const GateCase& c, std::ostream* os) {
  *os << c.name;
}

class RoleGateTest : public testing::TestWithParam<GateCase> {};

TEST_P(RoleGateTest, AdmitsOnlyListedRoles) {
  const auto& c = GetParam();
  int calls = 0;
  wamp::Dict seen;
  // The handler records how often it runs and what it received, so the admitted cases can check
  // that the gate passed everything through unchanged.
  auto gate = detail::roleGate(
      c.roles, [&](std::stop_token, wamp::List args, wamp::Dict kwargs, wamp::Dict details) {
        ++calls;
        seen = {{"args", args}, {"kwargs", kwargs}, {"details", details}};
        return wamp::InvocationResult{{"answer"}, {{"k", 1}}, ""};
      });
  wamp::Dict details{{"caller_authid", "id"}};
  // Set only when given, so the null case covers a details map with no caller_authrole at all.
  if (!c.callerAuthrole.is_null()) details["caller_authrole"] = c.callerAuthrole;

  // Arguments that no handler would accept: the gate decides before they are looked at.
  auto r = gate(std::stop_token{}, {nullptr}, {{"x", 2}}, details);
  if (c.admitted) {
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(Value(r.args), Value::array({"answer"}));
    EXPECT_EQ(Value(r.kwargs), Value({{"k", 1}}));
    EXPECT_EQ(Value(seen),
              Value({{"args", {nullptr}}, {"kwargs", {{"x", 2}}}, {"details", details}}));
  } else {
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(r.error, "wamp.error.not_authorized");
    EXPECT_EQ(Value(r.args), Value::array({"Not Authorized"}));
    EXPECT_TRUE(r.kwargs.empty());
  }
}

// Builds a binary value from text; the RoleAsBytes case shows that the gate reads a binary role as
// its text.
Value Bytes(std::string_view s) {
  return Value::binary(wamp::Bytes::container_type(s.begin(), s.end()));
}

// The empty-role cases show that an empty name, whether from a trailing comma or an empty list,
// admits no one. BlankNameKept shows that a blank after a comma stays part of the next name.
INSTANTIATE_TEST_SUITE_P(
    Roles, RoleGateTest,
    testing::Values(GateCase{"FirstOfTwo", "plugin,status", "plugin", true},
                    GateCase{"SecondOfTwo", "plugin,status", "status", true},
                    GateCase{"OnlyRole", "status", "status", true},
                    GateCase{"RoleAsBytes", "status", Bytes("status"), true},
                    GateCase{"LetterCase", "plugin,status", "Status", false},
                    GateCase{"LeadingBlank", "plugin,status", " plugin", false},
                    GateCase{"WholeList", "plugin,status", "plugin,status", false},
                    GateCase{"OtherRole", "status", "trusted", false},
                    GateCase{"NoRole", "plugin,status", nullptr, false},
                    GateCase{"NumberRole", "status", 5, false},
                    GateCase{"EmptyRoleTrailingComma", "status,", "", false},
                    GateCase{"EmptyRoleEmptyList", "", "", false},
                    GateCase{"BlankNameKept", "status, plugin", " plugin", true}),
    [](const auto& info) { return std::string(info.param.name); });

// -- Registration chain -----------------------------------------------------------

class RecordingRegistrar : public Registrar {
 public:
  // With the default empty name, only a procedure named "" would fail, and these tests register
  // none.
  explicit RecordingRegistrar(std::string failing = "") : failing_(std::move(failing)) {}

  kit::Status Register(std::string procedure, wamp::InvocationHandler handler,
                       wamp::Dict options) override {
    // Records the attempt before deciding, so tried shows that the failing registration was
    // reached and the later ones were not.
    tried.push_back(procedure);
    if (procedure == failing_) return kit::Error("wamp.error.procedure_already_exists", "taken");
    registered.push_back({procedure, std::move(handler), std::move(options)});
    return kit::Ok();
  }

  std::vector<std::string> tried;
  std::vector<RegistrationArgs> registered;

 private:
  std::string failing_;
};

wamp::InvocationHandler Answering(std::string answer) {
  // Wraps a lambda with no parameters through MakeHandler; its string result comes back as the
  // single positional argument, as the first test checks.
  return MakeHandler([answer] { return answer; });
}

TEST(RegisterChain, RegistersInOrderWithOptions) {
  RecordingRegistrar r;
  auto chain = NewRegisterChain(r);
  chain.Then("a", Answering("A")).Then("b", Answering("B"), {{"invoke", "single"}});
  ASSERT_TRUE(chain.Err().ok());
  ASSERT_EQ(r.registered.size(), 2u);
  EXPECT_EQ(r.registered[0].Procedure, "a");
  // Then's default options arrive as an empty dictionary, not as nullopt.
  EXPECT_EQ(Value(*r.registered[0].Opts), Value::object());
  EXPECT_EQ(r.registered[1].Procedure, "b");
  EXPECT_EQ(Value(*r.registered[1].Opts), Value({{"invoke", "single"}}));
  auto answer = r.registered[1].Handler(std::stop_token{}, {}, {}, {});
  EXPECT_EQ(Value(answer.args), Value::array({"B"}));
}

struct ChainCase {
  const char* name;
  const char* failing;
  std::vector<std::string> tried;
  std::vector<std::string> registered;
};

void PrintTo(const ChainCase& c, std::ostream* os) {
  *os << c.name;
}

class RegisterChainFailureTest : public testing::TestWithParam<ChainCase> {};

TEST_P(RegisterChainFailureTest, StopsAtFirstFailure) {
  const auto& c = GetParam();
  RecordingRegistrar r(c.failing);
  kit::Status err = NewRegisterChain(r)
                        .Then("a", Answering("A"))
                        .Then("b", Answering("B"))
                        .Then("c", Answering("C"))
                        .Then("d", Answering("D"))
                        .Err();
  EXPECT_EQ(r.tried, c.tried);
  std::vector<std::string> registered;
  for (const auto& e : r.registered) registered.push_back(e.Procedure);
  EXPECT_EQ(registered, c.registered);
  ASSERT_FALSE(err.ok());
  // The chain hands back the registrar's own error unchanged.
  EXPECT_EQ(err.error(), kit::Error("wamp.error.procedure_already_exists", "taken"));
}

// Example Middle: a succeeds and b fails, so tried is a,b and only a stays registered; c and d are
// never attempted.
INSTANTIATE_TEST_SUITE_P(
    Chains, RegisterChainFailureTest,
    testing::Values(ChainCase{"First", "a", {"a"}, {}}, ChainCase{"Middle", "b", {"a", "b"}, {"a"}},
                    ChainCase{"Last", "d", {"a", "b", "c", "d"}, {"a", "b", "c"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace wamputil
