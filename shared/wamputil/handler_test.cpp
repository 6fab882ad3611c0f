/*
 * Tests MakeHandler, WrapError and Result by calling the built handlers directly. Each answer's
 * error URI and positional arguments are compared, and its keyword arguments must stay empty.
 * Parameterized cases cover three areas: decoding arguments into records, objects and the basic
 * kinds; encoding each return shape; and mapping errors with and without a URI. Most handlers echo
 * their decoded values back as a tuple, so one expected list checks both what the function saw and
 * how its results were encoded.
 */
#include "shared/wamputil/handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "shared/wamputil/decoder.h"

namespace wamputil {
namespace {

using wamp::Value;

// Makes a binary value from text. The string decoder accepts such bytes as text, as the
// BytesAsText and AnyBytes cases expect, while an any parameter receives them unchanged.
Value Bytes(std::string_view s) {
  return Value::binary(wamp::Bytes::container_type(s.begin(), s.end()));
}

// Calls a handler the way the WAMP client does, with a default stop token. Keyword arguments and
// details default to empty, so tests can pass some to show they are ignored.
wamp::InvocationResult Invoke(const wamp::InvocationHandler& h, wamp::List args,
                              wamp::Dict kwargs = {}, wamp::Dict details = {}) {
  return h(std::stop_token{}, std::move(args), std::move(kwargs), std::move(details));
}

// Records shaped like the label plugin's: they read themselves with a keyed decoder.
struct LabelCode {
  static constexpr std::string_view kTypeName = "LabelCode";
  std::string code;
  // Fails through CheckRequired when "code" is missing, which gives the "Expected elements: {
  // code: string }" text that the RecordRefused case expects.
  kit::Status UnmarshalWAMP(const Value& v) {
    auto d = NewDictDecoder(v);
    code = d.String("code");
    return d.CheckRequired();
  }
};

struct Printer {
  static constexpr std::string_view kTypeName = "Printer";
  std::string name;
  // Starts at -1, but UnmarshalWAMP always overwrites it, with 0 when the key is absent, as the
  // BytesAsText case expects.
  std::int64_t port = -1;
  kit::Status UnmarshalWAMP(const Value& v) {
    auto d = NewDictDecoder(v);
    name = d.StringOr("name", "");
    // The value is thrown away, but reading the key still lists "address?" in the refusal text of
    // the SecondRecordRefused case.
    d.StringOr("address", "");
    port = d.Int64Or("port", 0);
    return d.CheckRequired();
  }
};

// A record whose refusal carries a URI of its own, which must not reach the caller.
struct OwnURI {
  static constexpr std::string_view kTypeName = "OwnURI";
  kit::Status UnmarshalWAMP(const Value& v) {
    if (v == "good") return kit::Ok();
    // decodeAt drops this URI and keeps only "own text", which goes out under the invalid-argument
    // URI.
    return URIError("com.example.own_error", "own text");
  }
};

// Checks at compile time that a record with UnmarshalWAMP and kTypeName qualifies, and that a
// plain string, which lacks both, does not.
static_assert(Unmarshaler<LabelCode>);
static_assert(!Unmarshaler<std::string>);

struct Answer {
  std::string error;  // "" for success
  wamp::List args;
};

// Wraps both argument lists in Value so they compare by value equality. Keyword arguments are
// checked empty because handlers never set them.
void ExpectAnswer(const wamp::InvocationResult& got, const Answer& want) {
  EXPECT_EQ(got.error, want.error);
  EXPECT_EQ(Value(got.args), Value(want.args));
  EXPECT_TRUE(got.kwargs.empty());
}

// The expected answer for a decoding failure: the invalid-argument URI, with the text as the only
// positional argument.
Answer Invalid(std::string text) {
  return {"wamp.error.invalid_argument", {std::move(text)}};
}

// -- Argument decoding ----------------------------------------------------------------

struct ArgsCase {
  const char* name;
  wamp::List args;
  Answer want;  // on success: what the function saw, echoed as its results
};

// Lets gtest print the case name when a parameter fails.
void PrintTo(const ArgsCase& c, std::ostream* os) {
  *os << c.name;
}

class PrintLabelArgsTest : public testing::TestWithParam<ArgsCase> {};

TEST_P(PrintLabelArgsTest, DecodesRecordsAndObject) {
  // Counts calls to prove that the function is not run when the arguments are refused.
  std::atomic<int> calls = 0;
  // Mixes a record taken by value, a record taken by const reference, and an object taken by
  // value, so that each way of passing a parameter is decoded.
  auto h = MakeHandler([&](LabelCode label, const Printer& printer, wamp::Dict options) {
    ++calls;
    return std::tuple(label.code, printer.name, printer.port, Value(options));
  });
  const auto& c = GetParam();
  // The keyword argument is passed only to show that it never reaches the function.
  ExpectAnswer(Invoke(h, c.args, {{"kw", 1}}), c.want);
  EXPECT_EQ(calls, c.want.error.empty() ? 1 : 0);
}

// TwoArguments fails the count check before any decoding, so its message lists all three type
// names. FirstFailureOnly stops at argument 0 even though arguments 1 and 2 are also wrong.
// BytesAsText shows that a surplus fourth argument is ignored, and that Printer's missing keys
// leave name "" and port 0.
INSTANTIATE_TEST_SUITE_P(
    Calls, PrintLabelArgsTest,
    testing::Values(
        ArgsCase{"Decoded",
                 {{{"code", "^XA"}}, {{"name", "Zebra"}, {"port", 9100}}, {{"copies", 2}}},
                 {"", {"^XA", "Zebra", 9100, {{"copies", 2}}}}},
        ArgsCase{"BytesAsText",
                 {{{"code", Bytes("^XZ")}}, Value::object(), Value::object(), "surplus"},
                 {"", {"^XZ", "", 0, Value::object()}}},
        ArgsCase{"NoArguments",
                 {},
                 Invalid("not enough arguments; expected: LabelCode, Printer, object")},
        ArgsCase{"TwoArguments",
                 {{{"code", "c"}}, Value::object()},
                 Invalid("not enough arguments; expected: LabelCode, Printer, object")},
        ArgsCase{"RecordRefused",
                 {Value::object(), Value::object(), Value::object()},
                 Invalid("argument 0: Expected elements: { code: string }")},
        ArgsCase{"SecondRecordRefused",
                 {{{"code", "c"}}, "Zebra", Value::object()},
                 Invalid("argument 1: Expected elements: { name?: string, address?: string, "
                         "port?: integer }")},
        ArgsCase{"ObjectRefused",
                 {{{"code", "c"}}, Value::object(), Value::array()},
                 Invalid("argument 2: not an object")},
        ArgsCase{"FirstFailureOnly",
                 {nullptr, 5, nullptr},
                 Invalid("argument 0: Expected elements: { code: string }")}),
    [](const auto& info) { return std::string(info.param.name); });

class KindArgsTest : public testing::TestWithParam<ArgsCase> {};

TEST_P(KindArgsTest, DecodesBoolStringAnyObject) {
  // Covers the four built-in decoders, with the object parameter taken by const reference.
  auto h = MakeHandler([](bool b, std::string s, Value any, const wamp::Dict& d) {
    return std::tuple(b, s, any, d);
  });
  const auto& c = GetParam();
  ExpectAnswer(Invoke(h, c.args), c.want);
}

// BoolNumber and BoolText show that neither 1 nor "true" becomes a bool, and StringNumber shows
// that 5 is not turned into text. AnyNull shows null passing through an any parameter. AllWrong
// reports only argument 0.
INSTANTIATE_TEST_SUITE_P(
    Calls, KindArgsTest,
    testing::Values(
        ArgsCase{
            "AnyNull", {true, "s", nullptr, {{"k", 1}}}, {"", {true, "s", nullptr, {{"k", 1}}}}},
        ArgsCase{"AnyBytes",
                 {false, Bytes("b"), Bytes("x"), Value::object()},
                 {"", {false, "b", Bytes("x"), Value::object()}}},
        ArgsCase{
            "BoolNull", {nullptr, "s", 1, Value::object()}, Invalid("argument 0: not a boolean")},
        ArgsCase{"BoolNumber", {1, "s", 1, Value::object()}, Invalid("argument 0: not a boolean")},
        ArgsCase{
            "BoolText", {"true", "s", 1, Value::object()}, Invalid("argument 0: not a boolean")},
        ArgsCase{
            "StringNull", {true, nullptr, 1, Value::object()}, Invalid("argument 1: not a string")},
        ArgsCase{
            "StringNumber", {true, 5, 1, Value::object()}, Invalid("argument 1: not a string")},
        ArgsCase{"ObjectNull", {true, "s", 1, nullptr}, Invalid("argument 3: not an object")},
        ArgsCase{"MissingAnyAndObject",
                 {true, "s"},
                 Invalid("not enough arguments; expected: bool, string, any, object")},
        ArgsCase{"AllWrong", {1, 2, 3, 4}, Invalid("argument 0: not a boolean")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MakeHandler, RecordErrorURINeverReachesCaller) {
  // The record refuses with its own URI, yet the expected answer carries only its text under the
  // invalid-argument URI.
  auto h = MakeHandler([](OwnURI) {});
  ExpectAnswer(Invoke(h, {"good"}), {"", {}});
  ExpectAnswer(Invoke(h, {"bad"}), Invalid("argument 0: own text"));
}

TEST(MakeHandler, NoParametersAcceptEveryCall) {
  int calls = 0;
  // With no parameters the count check always passes. The second answer of 2 shows that the
  // captured counter is shared between calls.
  auto h = MakeHandler([&calls] { return ++calls; });
  ExpectAnswer(Invoke(h, {}), {"", {1}});
  // Surplus positional arguments, keyword arguments and details are all ignored.
  ExpectAnswer(Invoke(h, {1, "x", nullptr}, {{"k", "v"}}, {{"caller_authrole", "x"}}), {"", {2}});
}

// A record that can take its value over is given it: a large label is never copied.
struct Taker {
  static constexpr std::string_view kTypeName = "Taker";
  std::string how;
  kit::Status UnmarshalWAMP(const Value&) {
    how = "copied";
    return kit::Ok();
  }
  // unmarshalerDecoder moves the argument in, so this overload is picked over the const one.
  // Clearing v shows that the entry left in the argument list may be emptied afterwards.
  kit::Status UnmarshalWAMP(Value&& v) {
    how = "taken " + v.get<std::string>();
    v = nullptr;
    return kit::Ok();
  }
};

// The "taken x" result proves the record received its value through the rvalue overload. The
// string and object are only compared by value here.
TEST(MakeHandler, ArgumentsAreTakenOverNotCopied) {
  auto h = MakeHandler([](Taker t, std::string s, wamp::Dict d) {
    return std::tuple{t.how, s, Value(d)};
  });
  ExpectAnswer(Invoke(h, {"x", "text", Value{{"k", 1}}}),
               {"", {"taken x", "text", Value{{"k", 1}}}});
}

// Function pointers, std::function and mutable lambdas are functions as well.
std::string Echo(const std::string& s) {
  return s;
}

TEST(MakeHandler, CallableKinds) {
  // A function pointer whose parameter is a const reference: callWith passes the decoded string as
  // the declared parameter type.
  ExpectAnswer(Invoke(MakeHandler(&Echo), {"a"}), {"", {"a"}});
  ExpectAnswer(Invoke(MakeHandler(std::function<bool(bool)>([](bool b) { return !b; })), {true}),
               {"", {false}});
  // A mutable lambda has a non-const call operator, which memberSignature accepts; its captured n
  // lives inside the handler.
  auto counter = MakeHandler([n = 0]() mutable { return ++n; });
  ExpectAnswer(Invoke(counter, {}), {"", {1}});
}

// -- Results ------------------------------------------------------------------

struct ResultCase {
  const char* name;
  wamp::InvocationHandler handler;
  Answer want;
};

void PrintTo(const ResultCase& c, std::ostream* os) {
  *os << c.name;
}

class ResultTest : public testing::TestWithParam<ResultCase> {};

TEST_P(ResultTest, EncodesResults) {
  // Every result case is called with no arguments, so only the encoding of the return value is
  // tested.
  ExpectAnswer(Invoke(GetParam().handler, {}), GetParam().want);
}

// StatusPlainError and ValueAndError show that a URI-less error falls back to the generic URI.
// ListValue shows that a vector becomes one array argument, while the tuple in Values spreads into
// three. NullValue gives one null argument rather than none.
INSTANTIATE_TEST_SUITE_P(
    Results, ResultTest,
    testing::Values(
        ResultCase{"Void", MakeHandler([] {}), {"", {}}},
        ResultCase{"StatusOk", MakeHandler([] { return kit::Ok(); }), {"", {}}},
        ResultCase{"StatusPlainError",
                   MakeHandler([]() -> kit::Status { return kit::Error("Plugin not found"); }),
                   {"com.tarv.generic_error", {"Plugin not found"}}},
        ResultCase{"StatusURIError",
                   MakeHandler([]() -> kit::Status {
                     return URIError("wamp.error.not_authorized", "Not Authorized");
                   }),
                   {"wamp.error.not_authorized", {"Not Authorized"}}},
        ResultCase{"OneValue", MakeHandler([] { return std::string("dir"); }), {"", {"dir"}}},
        ResultCase{"NullValue", MakeHandler([] { return Value(); }), {"", {nullptr}}},
        ResultCase{"ListValue",
                   MakeHandler([] {
                     return std::vector<std::string>{"a", "b"};
                   }),
                   {"", {Value::array({"a", "b"})}}},
        ResultCase{"Values",
                   MakeHandler([] { return std::tuple(1, std::string("a"), true); }),
                   {"", {1, "a", true}}},
        ResultCase{"ValueAndNoError",
                   MakeHandler([]() -> kit::Result<std::string> { return std::string("v"); }),
                   {"", {"v"}}},
        ResultCase{"ValueAndError",
                   MakeHandler([]() -> kit::Result<std::string> {
                     return kit::Error("No logging path available");
                   }),
                   {"com.tarv.generic_error", {"No logging path available"}}},
        ResultCase{"ValuesAndNoError",
                   MakeHandler([]() -> kit::Result<std::tuple<int, bool>> {
                     return std::tuple(7, false);
                   }),
                   {"", {7, false}}},
        ResultCase{"ValuesAndURIError",
                   MakeHandler([]() -> kit::Result<std::tuple<int, bool>> {
                     // The outer URI is combined with the cause's text only; ValuesAndURIError
                     // expects "x failed" under that URI.
                     return URIError("com.tarv.x", kit::Error("x failed"));
                   }),
                   {"com.tarv.x", {"x failed"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// -- Error mapping ------------------------------------------------------------

struct WrapCase {
  const char* name;
  kit::Error error;
  Answer want;
};

void PrintTo(const WrapCase& c, std::ostream* os) {
  *os << c.name;
}

class WrapErrorTest : public testing::TestWithParam<WrapCase> {};

TEST_P(WrapErrorTest, MapsError) {
  ExpectAnswer(WrapError(GetParam().error), GetParam().want);
}

const kit::Error kNotAuthorizedError = URIError("wamp.error.not_authorized", "Not Authorized");

// BuiltFromURIErrorText shows that copying only the text drops the URI, so the generic URI
// applies. URIErrorOverCauseWithURI shows that the outer URI replaces the cause's. EmptyText still
// sends one empty-string argument.
INSTANTIATE_TEST_SUITE_P(
    Errors, WrapErrorTest,
    testing::Values(WrapCase{"URIError",
                             kNotAuthorizedError,
                             {"wamp.error.not_authorized", {"Not Authorized"}}},
                    WrapCase{"PlainError",
                             kit::Error("Plugin not found"),
                             {"com.tarv.generic_error", {"Plugin not found"}}},
                    WrapCase{"BuiltFromURIErrorText",
                             kit::Error("argument 0: " + kNotAuthorizedError.text),
                             {"com.tarv.generic_error", {"argument 0: Not Authorized"}}},
                    WrapCase{"URIErrorOverCauseWithURI",
                             URIError("wamp.error.invalid_argument", kNotAuthorizedError),
                             {"wamp.error.invalid_argument", {"Not Authorized"}}},
                    WrapCase{"EmptyText", kit::Error(""), {"com.tarv.generic_error", {""}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Result, CarriesArgumentsOnly) {
  // Result leaves the error empty, so the answer counts as a success.
  auto r = Result({1, "a", Value::object()});
  ExpectAnswer(r, {"", {1, "a", Value::object()}});
}

}  // namespace
}  // namespace wamputil
