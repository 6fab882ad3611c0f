/*
 * Tests the positional and keyed argument decoders through their public reads and checks: what
 * each read returns, whether the success flag stays set, and the exact text of the failure
 * message. Table-driven suites feed one case at a time into a fresh decoder; each case's lambda
 * performs its reads and packs the results into one value for a single comparison. The conversion
 * suite covers each read kind's accepted and refused inputs. Other suites cover optional reads,
 * the ordering of several reads, keyed reads, and how success flags are shared between nested
 * decoders.
 */
#include "shared/wamputil/decoder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "shared/wamputil/handler.h"

namespace wamputil {
namespace {

using wamp::Value;

// Builds a byte-string value from the characters of `s`, so the tests can check that String, URI
// and keyed reads take byte strings as text and that List reads take them as byte values.
Value Bytes(std::string_view s) {
  return Value::binary(wamp::Bytes::container_type(s.begin(), s.end()));
}

// The check's text, or "" when it passes; every failure must carry the argument URI.
std::string CheckText(const kit::Status& s) {
  // A passing check yields "", which lets the tables use an empty message to mean success. Every
  // failing check is also asserted to carry the invalid-argument URI, so each table row tests that
  // as well.
  if (s.ok()) return "";
  EXPECT_EQ(s.error().uri, "wamp.error.invalid_argument");
  return s.error().text;
}

// Boundary inputs for the integer and ID conversions: the extremes of both 64-bit integer ranges,
// plus the non-finite floating numbers that every numeric read except Float64 must refuse.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::int64_t kMaxInt = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMinInt = std::numeric_limits<std::int64_t>::min();
constexpr std::uint64_t kMaxUint = std::numeric_limits<std::uint64_t>::max();

// One required positional read of each kind, its result as a value.
using Read = std::function<Value(ListDecoder&)>;
// Each reader wraps its typed result in a `Value`, so one table can hold reads of every kind and
// compare results with a single `EXPECT_EQ`.
const Read kAny = [](ListDecoder& d) { return d.Any(); };
const Read kString = [](ListDecoder& d) { return Value(d.String()); };
const Read kURI = [](ListDecoder& d) { return Value(d.URI()); };
const Read kInt64 = [](ListDecoder& d) { return Value(d.Int64()); };
const Read kID = [](ListDecoder& d) { return Value(d.ID()); };
const Read kFloat64 = [](ListDecoder& d) { return Value(d.Float64()); };
const Read kBool = [](ListDecoder& d) { return Value(d.Bool()); };
const Read kDict = [](ListDecoder& d) { return Value(d.Dict()); };
const Read kList = [](ListDecoder& d) { return Value(d.List()); };

// One single-argument conversion case: `typeName` must match the name the decoder records, since
// it is spliced into the expected failure text.
struct ConversionCase {
  const char* name;
  Read read;
  const char* typeName;
  Value arg;
  Value want;  // the value read: the converted argument, or the empty value on refusal
  bool accepted;
};

// gtest prints a failing parameter through this overload; only the name is printed, because a
// `std::function` member cannot be printed.
void PrintTo(const ConversionCase& c, std::ostream* os) {
  *os << c.name;
}

class ConversionTest : public testing::TestWithParam<ConversionCase> {};

TEST_P(ConversionTest, ConvertsOrRefusesAndNamesTheType) {
  const auto& c = GetParam();
  // The list holds exactly one argument and the case makes exactly one required read, so a refusal
  // must produce the "Expected 1 argument(s)" form of the message.
  auto d = NewListDecoder({c.arg});
  Value got = c.read(d);
  EXPECT_EQ(got, c.want);
  EXPECT_EQ(d.Ok(), c.accepted);
  EXPECT_EQ(CheckText(d.CheckRequired()),
            c.accepted ? "" : std::string("Expected 1 argument(s) of type: ") + c.typeName);
}

// Worked boundaries: -2^63 is exactly representable as a double and equals kMinInt, so it is
// accepted. 2^63 as a double is one past kMaxInt, so it is refused, while an ID read accepts it.
// An ID read of -1 goes through Int64 and is then taken as unsigned, giving kMaxUint. 2^64 is
// above the unsigned range and is refused. On refusal, integer reads yield 0, Dict yields an empty
// object and List an empty array.
INSTANTIATE_TEST_SUITE_P(
    Reads, ConversionTest,
    testing::Values(
        ConversionCase{"AnyNull", kAny, "any", nullptr, nullptr, true},
        ConversionCase{"AnyObject", kAny, "any", {{"a", 1}}, {{"a", 1}}, true},
        ConversionCase{"AnyBytes", kAny, "any", Bytes("ab"), Bytes("ab"), true},
        ConversionCase{"StringText", kString, "string", "abc", "abc", true},
        ConversionCase{"StringBytes", kString, "string", Bytes("hi"), "hi", true},
        ConversionCase{"StringNumber", kString, "string", 5, "", false},
        ConversionCase{"StringBool", kString, "string", true, "", false},
        ConversionCase{"StringNull", kString, "string", nullptr, "", false},
        ConversionCase{"URIText", kURI, "URI", "com.tarv.x", "com.tarv.x", true},
        ConversionCase{"URIBytes", kURI, "URI", Bytes("a.b"), "a.b", true},
        ConversionCase{"URINumber", kURI, "URI", 1, "", false},
        ConversionCase{"Int64Signed", kInt64, "integer", -5, -5, true},
        ConversionCase{"Int64Unsigned", kInt64, "integer", std::uint64_t{7}, 7, true},
        ConversionCase{"Int64Max", kInt64, "integer", kMaxInt, kMaxInt, true},
        ConversionCase{"Int64Min", kInt64, "integer", kMinInt, kMinInt, true},
        ConversionCase{"Int64TruncatesUp", kInt64, "integer", 2.9, 2, true},
        ConversionCase{"Int64TruncatesDown", kInt64, "integer", -2.9, -2, true},
        ConversionCase{"Int64LowestFloat", kInt64, "integer", -9223372036854775808.0, kMinInt,
                       true},
        ConversionCase{"Int64FloatAtTwoTo63", kInt64, "integer", 9223372036854775808.0, 0, false},
        ConversionCase{"Int64FloatBelowRange", kInt64, "integer", -1e19, 0, false},
        ConversionCase{"Int64NaN", kInt64, "integer", kNaN, 0, false},
        ConversionCase{"Int64Infinity", kInt64, "integer", kInf, 0, false},
        ConversionCase{"Int64MinusInfinity", kInt64, "integer", -kInf, 0, false},
        ConversionCase{"Int64UnsignedAboveRange", kInt64, "integer", std::uint64_t{kMaxInt} + 1, 0,
                       false},
        ConversionCase{"Int64UnsignedMax", kInt64, "integer", kMaxUint, 0, false},
        ConversionCase{"Int64Text", kInt64, "integer", "5", 0, false},
        ConversionCase{"Int64Bool", kInt64, "integer", true, 0, false},
        ConversionCase{"Int64Null", kInt64, "integer", nullptr, 0, false},
        ConversionCase{"IDInteger", kID, "ID", 42, std::uint64_t{42}, true},
        ConversionCase{"IDFloat", kID, "ID", 2.9, std::uint64_t{2}, true},
        ConversionCase{"IDNegativeTakenAsID", kID, "ID", -1, kMaxUint, true},
        ConversionCase{"IDUnsignedMax", kID, "ID", kMaxUint, kMaxUint, true},
        ConversionCase{"IDUnsignedAtTwoTo63", kID, "ID", std::uint64_t{kMaxInt} + 1,
                       std::uint64_t{kMaxInt} + 1, true},
        ConversionCase{"IDFloatAtTwoTo63", kID, "ID", 9223372036854775808.0, std::uint64_t{1} << 63,
                       true},
        ConversionCase{"IDFloatAtTwoTo64", kID, "ID", 18446744073709551616.0, 0, false},
        ConversionCase{"IDNaN", kID, "ID", kNaN, 0, false},
        ConversionCase{"IDText", kID, "ID", "1", 0, false},
        ConversionCase{"Float64Float", kFloat64, "number", 2.5, 2.5, true},
        ConversionCase{"Float64Integer", kFloat64, "number", -3, -3.0, true},
        ConversionCase{"Float64UnsignedMax", kFloat64, "number", kMaxUint,
                       static_cast<double>(kMaxUint), true},
        ConversionCase{"Float64Text", kFloat64, "number", "1.5", 0.0, false},
        ConversionCase{"Float64Bool", kFloat64, "number", false, 0.0, false},
        ConversionCase{"BoolTrue", kBool, "boolean", true, true, true},
        ConversionCase{"BoolFalse", kBool, "boolean", false, false, true},
        ConversionCase{"BoolNumber", kBool, "boolean", 1, false, false},
        ConversionCase{"BoolText", kBool, "boolean", "true", false, false},
        ConversionCase{"BoolNull", kBool, "boolean", nullptr, false, false},
        ConversionCase{
            "DictObject", kDict, "object", {{"a", {{"b", 1}}}}, {{"a", {{"b", 1}}}}, true},
        ConversionCase{"DictList", kDict, "object", Value::array({1}), Value::object(), false},
        ConversionCase{"DictNull", kDict, "object", nullptr, Value::object(), false},
        ConversionCase{"ListList", kList, "array", Value::array({1, "a"}), Value::array({1, "a"}),
                       true},
        ConversionCase{"ListBytes", kList, "array", Bytes("\x01\x02\xff"),
                       Value::array({1, 2, 255}), true},
        ConversionCase{"ListText", kList, "array", "ab", Value::array(), false},
        ConversionCase{"ListObject", kList, "array", Value::object(), Value::array(), false},
        ConversionCase{"ListNull", kList, "array", nullptr, Value::array(), false}),
    [](const auto& info) { return std::string(info.param.name); });

// Optional reads: a missing argument yields the default and passes; a present one of
// the wrong kind, null included, yields the empty value and fails.
struct OptionalCase {
  // `args` may be empty, which tests the missing-argument path; `ok` is both the expected flag and
  // the expected outcome of the check.
  const char* name;
  Read read;
  wamp::List args;
  Value want;
  bool ok;
};

void PrintTo(const OptionalCase& c, std::ostream* os) {
  *os << c.name;
}

class OptionalReadTest : public testing::TestWithParam<OptionalCase> {};

// Only the flag and the pass/fail outcome are checked here; the message forms for optional reads
// are covered by the sequence suite.
TEST_P(OptionalReadTest, YieldsDefaultOnlyWhenMissing) {
  const auto& c = GetParam();
  auto d = NewListDecoder(c.args);
  EXPECT_EQ(c.read(d), c.want);
  EXPECT_EQ(d.Ok(), c.ok);
  EXPECT_EQ(d.CheckRequired().ok(), c.ok);
}

// Each default differs from its kind's empty value (7, "def", 9, true, a one-element list), so a
// result tells whether the default or the empty value was returned.
const Read kAnyOr = [](ListDecoder& d) { return d.AnyOr(7); };
const Read kStringOr = [](ListDecoder& d) { return Value(d.StringOr("def")); };
const Read kURIOr = [](ListDecoder& d) { return Value(d.URIOr("a.b")); };
const Read kInt64Or = [](ListDecoder& d) { return Value(d.Int64Or(9)); };
const Read kIDOr = [](ListDecoder& d) { return Value(d.IDOr(9)); };
const Read kFloat64Or = [](ListDecoder& d) { return Value(d.Float64Or(1.5)); };
const Read kBoolOr = [](ListDecoder& d) { return Value(d.BoolOr(true)); };
const Read kDictOr = [](ListDecoder& d) { return Value(d.DictOr(wamp::Dict{{"k", 1}})); };
const Read kListOr = [](ListDecoder& d) { return Value(d.ListOr(wamp::List{1})); };

// AnyNull shows that Any accepts a present null and returns it instead of the default, while
// StringNull, Int64Null and BoolNull show that the other reads refuse null and yield the empty
// value. IDWrong refuses NaN in the ID conversion.
INSTANTIATE_TEST_SUITE_P(
    Reads, OptionalReadTest,
    testing::Values(OptionalCase{"AnyMissing", kAnyOr, {}, 7, true},
                    OptionalCase{"AnyNull", kAnyOr, {nullptr}, nullptr, true},
                    OptionalCase{"StringMissing", kStringOr, {}, "def", true},
                    OptionalCase{"StringPresent", kStringOr, {"x"}, "x", true},
                    OptionalCase{"StringWrong", kStringOr, {5}, "", false},
                    OptionalCase{"StringNull", kStringOr, {nullptr}, "", false},
                    OptionalCase{"URIMissing", kURIOr, {}, "a.b", true},
                    OptionalCase{"URIWrong", kURIOr, {false}, "", false},
                    OptionalCase{"Int64Missing", kInt64Or, {}, 9, true},
                    OptionalCase{"Int64Wrong", kInt64Or, {"9"}, 0, false},
                    OptionalCase{"Int64Null", kInt64Or, {nullptr}, 0, false},
                    OptionalCase{"IDMissing", kIDOr, {}, 9, true},
                    OptionalCase{"IDWrong", kIDOr, {kNaN}, 0, false},
                    OptionalCase{"Float64Missing", kFloat64Or, {}, 1.5, true},
                    OptionalCase{"Float64Wrong", kFloat64Or, {"x"}, 0.0, false},
                    OptionalCase{"BoolMissing", kBoolOr, {}, true, true},
                    OptionalCase{"BoolWrong", kBoolOr, {1}, false, false},
                    OptionalCase{"BoolNull", kBoolOr, {nullptr}, false, false},
                    OptionalCase{"DictMissing", kDictOr, {}, {{"k", 1}}, true},
                    OptionalCase{"DictWrong", kDictOr, {"x"}, Value::object(), false},
                    OptionalCase{"ListMissing", kListOr, {}, Value::array({1}), true},
                    OptionalCase{"ListWrong", kListOr, {Value::object()}, Value::array(), false}),
    [](const auto& info) { return std::string(info.param.name); });

// Several reads on one decoder: what each yields, and the check's message.
struct SequenceCase {
  // `reads` performs its reads left to right inside a braced list, which fixes their order, and
  // `message` is the full expected check text.
  const char* name;
  std::function<Value(ListDecoder&)> reads;  // returns the values read, as a list
  wamp::List args;
  Value want;
  std::string message;  // "" when the check passes
};

void PrintTo(const SequenceCase& c, std::ostream* os) {
  *os << c.name;
}

class ListSequenceTest : public testing::TestWithParam<SequenceCase> {};

// Unlike the earlier suites, this one compares the whole summary built from several recorded reads
// against one exact string.
TEST_P(ListSequenceTest, ReadsAndChecks) {
  const auto& c = GetParam();
  auto d = NewListDecoder(c.args);
  EXPECT_EQ(c.reads(d), c.want);
  EXPECT_EQ(CheckText(d.CheckRequired()), c.message);
}

// NoReadsPass and SurplusIgnored show that arguments past the last read never cause a failure, not
// even when no read is made at all.
INSTANTIATE_TEST_SUITE_P(
    Reads, ListSequenceTest,
    testing::Values(
        SequenceCase{"NoReadsPass",
                     [](ListDecoder&) { return Value::array(); },
                     {1, "surplus"},
                     Value::array(),
                     ""},
        SequenceCase{"SurplusIgnored",
                     [](ListDecoder& d) { return Value::array({d.String()}); },
                     {"a", 2, 3},
                     Value::array({"a"}),
                     ""},
        SequenceCase{"FailedReadDoesNotShift",
                     [](ListDecoder& d) {
                       // The first read refuses 1 and yields "", but the second still reads
                       // position 1 and gets "b". A failed read consumes its position rather than
                       // shifting the later reads back.
                       return Value::array({d.String(), d.String()});
                     },
                     {1, "b"},
                     Value::array({"", "b"}),
                     "Expected 2 argument(s) of type: string, string"},
        SequenceCase{"MissingRequired",
                     [](ListDecoder& d) {
                       // Only one argument is present, so the second required read finds nothing.
                       // The count in the message is the number of required reads (2), not the
                       // number of arguments supplied.
                       return Value::array({d.Int64(), d.String()});
                     },
                     {3},
                     Value::array({3, ""}),
                     "Expected 2 argument(s) of type: integer, string"},
        SequenceCase{"TrailingOptionalsMissing",
                     [](ListDecoder& d) {
                       // A missing optional argument never fails, so reads past the end of the
                       // list yield their defaults "p" and 4 and the check passes.
                       return Value::array({d.String(), d.StringOr("p"), d.Int64Or(4)});
                     },
                     {"k"},
                     Value::array({"k", "p", 4}),
                     ""},
        SequenceCase{"RequiredAndOptional",
                     [](ListDecoder& d) {
                       // The argument 5 is present but not an object, so DictOr yields an empty
                       // object and fails. Mixing required and optional reads switches the message
                       // to "at least 2", and the nullopt default is shown as null inside the
                       // optional's bracket.
                       return Value::array({d.Int64(), d.String(), d.DictOr(std::nullopt)});
                     },
                     {1, "m", 5},
                     Value::array({1, "m", Value::object()}),
                     "Expected at least 2 argument(s) of type: integer, string[, object = null]"},
        SequenceCase{"OptionalsNestBrackets",
                     [](ListDecoder& d) {
                       // The URI read refuses null, and both optional reads find no argument and
                       // yield their defaults. Each later optional nests inside the bracket of the
                       // one before it, so the brackets close together at the end.
                       return Value::array({d.URI(), d.BoolOr(false), d.Float64Or(0.5)});
                     },
                     {nullptr},
                     Value::array({"", false, 0.5}),
                     "Expected at least 1 argument(s) of type: URI[, boolean = false[, number "
                     "= 0.5]]"},
        SequenceCase{"OptionalOnly",
                     [](ListDecoder& d) { return Value::array({d.StringOr("")}); },
                     {5},
                     Value::array({""}),
                     "Optional argument(s) supplied with invalid type(s). Expected: [[string = "
                     "\"\"]]"},
        SequenceCase{"OptionalOnlyDefaults",
                     [](ListDecoder& d) {
                       // With no required read, the message takes the optional-only form, and the
                       // summary appears in an extra pair of brackets. AnyOr accepts 1, ListOr
                       // refuses 2 and yields an empty list, and IDOr and StringOr find nothing
                       // and yield 3 and the quoted default. Defaults are printed as JSON, so a
                       // list default shows as [1,"a"] and a quote inside text is escaped.
                       return Value::array({d.AnyOr(nullptr), d.ListOr(wamp::List{1, "a"}),
                                            d.IDOr(3), d.StringOr("q\"")});
                     },
                     {1, 2},
                     Value::array({1, Value::array(), 3, "q\""}),
                     "Optional argument(s) supplied with invalid type(s). Expected: [[any = "
                     "null[, array = [1,\"a\"][, ID = 3[, string = \"q\\\"\"]]]]]"},
        SequenceCase{"FloatDefaultsAreStandardJson",
                     [](ListDecoder& d) {
                       // "x" refuses the first read, which yields 0.0, and the four remaining
                       // reads find no argument and yield their defaults. The summary shows how
                       // each default is printed: the whole 2.0 as "2", 1e-7 and 1e21 in exponent
                       // form, and -0.25 and 123456.5 as plain decimals.
                       return Value::array({d.Float64Or(2), d.Float64Or(1e-7), d.Float64Or(-0.25),
                                            d.Float64Or(1e21), d.Float64Or(123456.5)});
                     },
                     {"x"},
                     Value::array({0.0, 1e-7, -0.25, 1e21, 123456.5}),
                     "Optional argument(s) supplied with invalid type(s). Expected: [[number = "
                     "2[, number = 1e-7[, number = -0.25[, number = 1e21[, number = "
                     "123456.5]]]]]]"},
        SequenceCase{"NestedKeyedSummary",
                     [](ListDecoder& d) {
                       // The keyed decoder takes position 1 as a required read. That argument is
                       // not an object, so the decoder runs over null and its key read fails. The
                       // parent's message shows the keyed summary in braces at that position and
                       // still counts 2 required arguments.
                       Value n = d.Int64();
                       auto k = d.DictDecoder();
                       return Value::array({n, k.String("code")});
                     },
                     {1, "not an object"},
                     Value::array({1, ""}),
                     "Expected 2 argument(s) of type: integer, { code: string }"},
        SequenceCase{"NestedKeyedReadFailsParent",
                     [](ListDecoder& d) {
                       // An empty object is accepted as the argument, but the required "code" key
                       // is missing, so the shared flag fails the parent check. The optional "n"
                       // is missing too and yields its default 2; it appears as "n?" in the
                       // summary.
                       auto k = d.DictDecoder();
                       return Value::array({k.String("code"), k.Int64Or("n", 2)});
                     },
                     {Value::object()},
                     Value::array({"", 2}),
                     "Expected 1 argument(s) of type: { code: string, n?: integer }"},
        SequenceCase{"NestedKeyedMissing",
                     [](ListDecoder& d) {
                       // With no argument at all, the keyed decoder runs over null. Its flag
                       // starts cleared, so even though the only key read is optional and yields
                       // its default "z", the parent check fails.
                       auto k = d.DictDecoder();
                       return Value::array({k.StringOr("a", "z")});
                     },
                     {},
                     Value::array({"z"}),
                     "Expected 1 argument(s) of type: { a?: string }"},
        SequenceCase{"NestedKeyedPasses",
                     [](ListDecoder& d) {
                       // The keyed decoder consumed position 0, so StringOr reads position 1.
                       // There is no argument there, so it yields "x", and every read succeeded,
                       // so the check passes.
                       auto k = d.DictDecoder();
                       return Value::array({k.String("code"), d.StringOr("x")});
                     },
                     {{{"code", "C"}}},
                     Value::array({"C", "x"}),
                     ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Keyed reads over one object: values and the check's message.
struct KeyedCase {
  // `object` may be any value; a non-object turns into a decoder over null. An empty `message`
  // means both the flag and the check are expected to pass.
  const char* name;
  Value object;
  std::function<Value(DictDecoder&)> reads;
  Value want;
  std::string message;
};

void PrintTo(const KeyedCase& c, std::ostream* os) {
  *os << c.name;
}

class DictDecoderTest : public testing::TestWithParam<KeyedCase> {};

// Asserting both Ok and the check text confirms that the flag and the message agree for each case.
TEST_P(DictDecoderTest, ReadsAndChecks) {
  const auto& c = GetParam();
  auto d = NewDictDecoder(c.object);
  EXPECT_EQ(c.reads(d), c.want);
  EXPECT_EQ(d.Ok(), c.message.empty());
  EXPECT_EQ(CheckText(d.CheckRequired()), c.message);
}

// The label plugin's printer record reads these three optional keys.
Value ReadPrinter(DictDecoder& d) {
  return Value::array({d.StringOr("name", ""), d.StringOr("address", ""), d.Int64Or("port", 0)});
}
const char* const kPrinterMessage =
    "Expected elements: { name?: string, address?: string, port?: integer }";

// PrinterComplete takes the byte-string address as text and truncates the float port 9100.7 to
// 9100. In PrinterMissingKeys, the unread "extra" key is ignored and the missing keys get their
// defaults. With null or 5 as the object, the same all-optional reads fail because a decoder over
// null starts with its flag cleared.
INSTANTIATE_TEST_SUITE_P(
    Reads, DictDecoderTest,
    testing::Values(
        KeyedCase{"PrinterComplete",
                  {{"name", "P"}, {"address", Bytes("10.0.0.9")}, {"port", 9100.7}},
                  ReadPrinter,
                  Value::array({"P", "10.0.0.9", 9100}),
                  ""},
        KeyedCase{"PrinterMissingKeys",
                  {{"name", "P"}, {"extra", 1}},
                  ReadPrinter,
                  Value::array({"P", "", 0}),
                  ""},
        KeyedCase{"NullObjectAllOptional", nullptr, ReadPrinter, Value::array({"", "", 0}),
                  kPrinterMessage},
        KeyedCase{"NonObjectIsNull", 5, ReadPrinter, Value::array({"", "", 0}), kPrinterMessage},
        KeyedCase{"WrongOptionalYieldsEmpty",
                  {{"port", "9100"}, {"name", "P"}},
                  [](DictDecoder& d) {
                    // The object lists "port" first, but the summary follows the order of the
                    // reads. The port value "9100" is text, so Int64Or yields 0, not its default
                    // 7.
                    return Value::array({d.Int64Or("port", 7), d.StringOr("name", "")});
                  },
                  Value::array({0, "P"}),
                  "Expected elements: { port?: integer, name?: string }"},
        KeyedCase{"PresentNullRefused",
                  {{"code", nullptr}},
                  [](DictDecoder& d) { return Value::array({d.StringOr("code", "c")}); },
                  Value::array({""}),
                  "Expected elements: { code?: string }"},
        KeyedCase{"RequiredMissing", Value::object(),
                  [](DictDecoder& d) { return Value::array({d.String("code")}); },
                  Value::array({""}), "Expected elements: { code: string }"},
        KeyedCase{"RequiredWrong",
                  {{"code", 5}, {"n", -2.9}},
                  [](DictDecoder& d) {
                    // "code" holds 5 and is refused, while "n" holds -2.9 and is accepted,
                    // truncated toward zero to -2. The check fails only because of "code", yet the
                    // summary lists both keys.
                    return Value::array({d.String("code"), d.Int64("n")});
                  },
                  Value::array({"", -2}),
                  "Expected elements: { code: string, n: integer }"},
        KeyedCase{"IntegerMend",
                  {{"n", kMaxUint}},
                  [](DictDecoder& d) { return Value::array({d.Int64("n")}); },
                  Value::array({0}),
                  "Expected elements: { n: integer }"},
        KeyedCase{"NoReadsOverNull", nullptr, [](DictDecoder&) { return Value::array(); },
                  Value::array(), "Expected elements: {  }"},
        KeyedCase{"NestedMissingFailsParent",
                  {{"a", 1}},
                  [](DictDecoder& d) {
                    // A missing "printer" key records a required object read in the parent and
                    // fails it. The child runs over null, so its own check lists only the key read
                    // through it.
                    auto child = d.Decoder("printer");
                    Value name = child.String("name");
                    EXPECT_EQ(CheckText(child.CheckRequired()),
                              "Expected elements: { name: string }");
                    return Value::array({name});
                  },
                  Value::array({""}),
                  "Expected elements: { printer: object }"},
        KeyedCase{"NestedWrongFailsParent",
                  {{"printer", "x"}},
                  [](DictDecoder& d) {
                    // The child's flag is already cleared when it is made, because "printer" holds
                    // text. A read from a decoder over null still yields the optional default "n",
                    // not the empty value.
                    auto child = d.Decoder("printer");
                    EXPECT_FALSE(child.Ok());
                    return Value::array({child.StringOr("name", "n")});
                  },
                  Value::array({"n"}),
                  "Expected elements: { printer: object }"},
        KeyedCase{"NestedOwnFlag",
                  {{"printer", {{"name", 5}}}, {"code", "C"}},
                  [](DictDecoder& d) {
                    // The child refuses 5 for "name" and fails its own check, but the parent still
                    // passes: a decoder made by key has a flag of its own, so the parent's check
                    // stays empty.
                    auto child = d.Decoder("printer");
                    Value name = child.String("name");
                    EXPECT_EQ(CheckText(child.CheckRequired()),
                              "Expected elements: { name: string }");
                    return Value::array({name, d.String("code")});
                  },
                  Value::array({"", "C"}),
                  ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A keyed decoder made by the positional one shares its flag in both directions;
// one made from that by key has its own.
TEST(NestedDecoders, PositionalShareKeyedOwn) {
  // The list holds one argument, an object whose "printer" value holds a text port. `outer` shares
  // the list's flag; `inner`, made by key, has its own.
  auto list = NewListDecoder({{{"printer", {{"port", "x"}}}}});
  auto outer = list.DictDecoder();
  auto inner = outer.Decoder("printer");
  // Text for an optional integer key yields 0 and clears only the inner flag, so the outer decoder
  // and the list both still pass.
  EXPECT_EQ(inner.Int64Or("port", 1), 0);
  EXPECT_FALSE(inner.Ok());
  EXPECT_TRUE(outer.Ok());
  EXPECT_TRUE(list.CheckRequired().ok());

  // A failed read on `outer` clears the flag it shares with the list. The list's message then
  // embeds the outer summary, including the "printer" read recorded when `inner` was made.
  outer.String("missing");
  EXPECT_FALSE(list.Ok());
  EXPECT_EQ(CheckText(list.CheckRequired()),
            "Expected 1 argument(s) of type: { printer: object, missing: string }");
  EXPECT_EQ(CheckText(outer.CheckRequired()),
            "Expected elements: { printer: object, missing: string }");
}

}  // namespace
}  // namespace wamputil
