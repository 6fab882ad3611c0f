// Tests of the WAMP serializations: every message through all three, the JSON
// text form, refusal of malformed input of each kind, the limits, and a
// deterministic mutation run over valid encodings.
#include "wamp/codec.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

// Messages below are written with designated initializers that leave out the
// members they do not need (empty payloads, empty Options).
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace wamp {
namespace {

using ::testing::HasSubstr;

// The three serializations in enum order; the parameterized suites below run once for each, and
// the loops that pass a decoded message on to every peer walk this array.
constexpr Serialization kAll[] = {Serialization::kJson, Serialization::kMsgpack,
                                  Serialization::kCbor};
// The unsigned and signed extremes: 2^64-1 fits only an unsigned integer and -2^63 only a signed
// one, so a payload that keeps both shows that each integer kind comes back unchanged.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

// Lowercase labels that name the test instances and prefix trace lines; the final "unknown" is
// reached only by a value outside the enum.
std::string shortName(Serialization s) {
  switch (s) {
    case Serialization::kJson:
      return "json";
    case Serialization::kMsgpack:
      return "msgpack";
    case Serialization::kCbor:
      return "cbor";
  }
  return "unknown";
}

// `v` as nlohmann writes it: the reference for our own framing and the way to
// put hand-made (malformed) messages on the wire.
std::string wire(Serialization s, const Value& v) {
  // JSON comes straight from dump() with its default compact form, which Encode's JSON must match
  // byte for byte wherever no byte string is involved; the binary writers append to `out`.
  std::string out;
  switch (s) {
    case Serialization::kJson:
      return v.dump();
    case Serialization::kMsgpack:
      Value::to_msgpack(v, out);
      break;
    case Serialization::kCbor:
      Value::to_cbor(v, out);
      break;
  }
  return out;
}

// `bytes` read by nlohmann alone, without our decoder's rules.
Value unwire(Serialization s, const std::string& bytes) {
  // nlohmann's readers throw on malformed input, so this is called only on bytes that Encode has
  // just written.
  switch (s) {
    case Serialization::kJson:
      return Value::parse(bytes);
    case Serialization::kMsgpack:
      return Value::from_msgpack(bytes);
    case Serialization::kCbor:
      return Value::from_cbor(bytes);
  }
  return {};
}

// Each int is cast to char, so the values 0 to 255 become the bytes of those values.
std::string raw(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out += static_cast<char>(b);
  return out;
}

template <class... A>
Value L(A&&... a) {
  // Each argument is wrapped in a Value and the whole in a List, so L() is an empty list and L(1,
  // L()) a list that nests one.
  return Value(List{Value(std::forward<A>(a))...});
}

Value bytesValue(std::vector<std::uint8_t> b) {
  // The byte string is made without a subtype, which is the only form the header allows to round
  // trip.
  return Value::binary(std::move(b));
}

std::vector<std::uint8_t> everyByte(std::size_t n = 256) {
  // iota on uint8_t counts 0, 1, 2 and so on, so the default n of 256 holds each byte value once
  // and n = 16 holds 0 to 15.
  std::vector<std::uint8_t> b(n);
  std::iota(b.begin(), b.end(), 0);
  return b;
}

// One value of every kind, some nested; the byte string holds the first
// `byteCount` byte values.
List everyKind(std::size_t byteCount = 256) {
  // The short byte strings of lengths 0, 1 and 2 cover each Base64 tail in JSON: 0 bytes give an
  // empty text, 1 byte gives two characters and "==", 2 bytes give three characters and "=". The
  // value 1.0 must stay a float and not become the integer 1. The long text mixes non-ASCII,
  // quotes, a backslash and control characters that JSON has to escape.
  return List{
      Value(nullptr),
      Value(true),
      Value(false),
      Value(std::int64_t{-42}),
      Value(kI64Min),
      Value(std::uint64_t{0}),
      Value(kU64Max),
      Value(0.5),
      Value(-1.25e300),
      Value(1.0),
      Value(""),
      Value("com.tarv.plain"),
      Value("Grüße, 世界 😀 \"quoted\" back\\slash\nline\ttab \x01 control"),
      bytesValue(everyByte(byteCount)),
      bytesValue({}),
      bytesValue({0x61}),
      bytesValue({0x61, 0x62}),
      L(1, L(2, L()), Dict{}),
      Value(Dict{{"a", Value(Dict{{"b", L(nullptr, -1)}})}}),
      Value(Dict{}),
      Value(List{}),
  };
}

Dict everyKindByKey(std::size_t byteCount = 256) {
  // One key per kind ("k0" to "k20" for the 21 kinds), then an empty key, a non-ASCII key and a
  // key that starts with NUL. JSON Decode turns only values into byte strings, so that key has to
  // come back as text.
  Dict d;
  List kinds = everyKind(byteCount);
  for (std::size_t i = 0; i < kinds.size(); ++i) d["k" + std::to_string(i)] = kinds[i];
  d[""] = 1;
  d["ключ"] = "значение";
  d[std::string("\0key", 4)] = "a key may start with NUL and stays text";
  return d;
}

std::vector<Message> sampleMessages(std::size_t byteCount = 256) {
  // Nested Details of the kind a HELLO carries, so that objects three levels deep go through every
  // serialization.
  const Dict hello{
      {"roles", Value(Dict{{"caller", Value(Dict{{"features", Value(Dict{{"x", true}})}})}})},
      {"authid", "anna"},
      {"authmethods", L("tarv-authid", "status")}};
  // One message of each type, which SamplesCoverEveryMessageType checks. Ids sit at 0 and at
  // kMaxID, the payload-heavy messages carry every kind as both args and kwargs, a Yield has only
  // kwargs so an empty Arguments must be written, and a second Call and Error carry no payload at
  // all. byteCount shortens the one long byte string for the mutation run.
  return {
      msg::Hello{.realm = "tarv", .details = hello},
      msg::Welcome{.session = kMaxID, .details = Dict{{"authrole", "plugin"}}},
      msg::Abort{.details = Dict{{"message", "no"}}, .reason = "wamp.error.no_such_realm"},
      msg::Goodbye{.details = {}, .reason = "wamp.close.close_realm"},
      msg::Error{.requestType = MessageType::kCall,
                 .request = 7,
                 .details = Dict{{"x", 1}},
                 .error = "wamp.error.invalid_argument",
                 .args = everyKind(byteCount),
                 .kwargs = everyKindByKey(byteCount)},
      msg::Error{.requestType = MessageType::kSubscribe,
                 .request = 0,
                 .error = "wamp.error.not_authorized"},
      msg::Publish{.request = 1,
                   .options = Dict{{"acknowledge", true}, {"exclude", L(1, 2)}},
                   .topic = "com.tarv.t",
                   .args = everyKind(byteCount)},
      msg::Published{.request = 1, .publication = kMaxID},
      msg::Subscribe{.request = 2, .options = {}, .topic = "com.tarv.t"},
      msg::Subscribed{.request = 2, .subscription = 3},
      msg::Unsubscribe{.request = 4, .subscription = 3},
      msg::Unsubscribed{.request = 4},
      msg::Event{.subscription = 3,
                 .publication = 5,
                 .details = Dict{{"publisher", 9}},
                 .kwargs = everyKindByKey(byteCount)},
      msg::Call{.request = 6,
                .options = Dict{{"disclose_me", true}},
                .procedure = "com.tarv.p",
                .args = everyKind(byteCount),
                .kwargs = everyKindByKey(byteCount)},
      msg::Call{.request = 7, .procedure = "com.tarv.p"},
      msg::Cancel{.request = 6, .options = Dict{{"mode", "kill"}}},
      msg::Result{.request = 6, .details = {}, .args = List{Value(1)}},
      msg::Register{.request = 8, .options = Dict{{"disclose_caller", true}}, .procedure = "p"},
      msg::Registered{.request = 8, .registration = 10},
      msg::Unregister{.request = 9, .registration = 10},
      msg::Unregistered{.request = 9},
      msg::Invocation{.request = 11,
                      .registration = 10,
                      .details = Dict{{"caller", 12}},
                      .args = everyKind(byteCount),
                      .kwargs = everyKindByKey(byteCount)},
      msg::Interrupt{.request = 11, .options = {}},
      msg::Yield{.request = 11, .options = {}, .kwargs = Dict{{"only", "kwargs"}}},
  };
}

// Equality that also tells apart what nlohmann's == takes as equal (-1 and
// 2^64-1, 1 and 1.0). A non-negative signed integer may come back unsigned:
// no serialization keeps that apart.
bool sameValue(const Value& a, const Value& b) {
  // Each side is first classed as negative (signed and below zero) or not. Negatives are compared
  // as int64 and the rest as uint64. Example: signed -1 against unsigned 2^64-1 gives aNeg true
  // and bNeg false, so they differ; signed 5 against unsigned 5 reads 5 and 5 as uint64, so they
  // match.
  if (a.is_number_integer() && b.is_number_integer()) {
    bool aNeg = !a.is_number_unsigned() && a.get<std::int64_t>() < 0;
    bool bNeg = !b.is_number_unsigned() && b.get<std::int64_t>() < 0;
    if (aNeg != bNeg) return false;
    return aNeg ? a.get<std::int64_t>() == b.get<std::int64_t>()
                : a.get<std::uint64_t>() == b.get<std::uint64_t>();
  }
  // After integers the kinds must agree exactly. An integer against a float skips the branch above
  // and fails here, so 1 and 1.0 differ.
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!sameValue(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // Both objects are walked in their iteration order, key by key. Equal sizes keep `ib` within
    // range while `ia` runs.
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
      if (ia.key() != ib.key() || !sameValue(ia.value(), ib.value())) return false;
    return true;
  }
  // Texts, booleans, null, floats and byte strings are left to nlohmann's ==. A NaN would compare
  // unequal even to itself, so no sample given to this helper holds one.
  return a == b;
}

// True when the JSON form of `v` would use Encode's own NUL + Base64 writing rather than dump(): a
// byte string, or a text that starts with NUL, at any depth. Range-for over an object yields only
// its values, so a key that starts with NUL does not count; such keys stay text and dump() escapes
// them the same way.
bool hasBytes(const Value& v) {
  if (v.is_binary()) return true;
  if (v.is_string()) return v.get_ref<const std::string&>().starts_with('\0');
  if (v.is_structured())
    for (const auto& e : v)
      if (hasBytes(e)) return true;
  return false;
}

// An empty fixture. TEST_P bodies get their serialization from GetParam().
class CodecTest : public ::testing::TestWithParam<Serialization> {};

// The name generator gives each instance a suffix such as "json" or "cbor" in place of an index.
INSTANTIATE_TEST_SUITE_P(All, CodecTest, ::testing::ValuesIn(kAll),
                         [](const auto& info) { return shortName(info.param); });

// Names map both ways, the binary flag holds only for MessagePack and CBOR, and anything that is
// not an exact match is refused, including case changes, spaces and the batched variants.
TEST(Codec, SubprotocolNames) {
  for (Serialization s : kAll) {
    EXPECT_EQ(SerializationFromSubprotocol(SubprotocolName(s)), s);
    EXPECT_EQ(IsBinary(s), s != Serialization::kJson);
  }
  EXPECT_EQ(SubprotocolName(Serialization::kJson), "wamp.2.json");
  EXPECT_EQ(SubprotocolName(Serialization::kMsgpack), "wamp.2.msgpack");
  EXPECT_EQ(SubprotocolName(Serialization::kCbor), "wamp.2.cbor");
  for (std::string_view other :
       {"", "wamp.2.JSON", "wamp.2.json ", " wamp.2.json", "wamp.2.json.batched",
        "wamp.2.msgpack.batched", "wamp.2.ubjson", "wamp.1.json", "json", "wamp.2."}) {
    EXPECT_EQ(SerializationFromSubprotocol(other), std::nullopt) << other;
  }
  // A length of 12 keeps the trailing NUL in the view, so a lookup that compared C strings would
  // wrongly match "wamp.2.cbor".
  EXPECT_EQ(SerializationFromSubprotocol(std::string_view("wamp.2.cbor\0", 12)), std::nullopt);
}

// As many distinct types as the Message variant has alternatives, provided that TypeOf gives each
// alternative its own type.
TEST(Codec, SamplesCoverEveryMessageType) {
  std::set<MessageType> types;
  for (const Message& m : sampleMessages()) types.insert(TypeOf(m));
  EXPECT_EQ(types.size(), std::variant_size_v<Message>);
}

// Both checks are needed. Message == can rest on nlohmann's ==, which takes signed and unsigned
// integers alike, while sameValue on the positional lists tells those kinds apart.
TEST_P(CodecTest, EveryMessageRoundTrips) {
  const Serialization s = GetParam();
  for (const Message& m : sampleMessages()) {
    SCOPED_TRACE(MessageTypeName(TypeOf(m)));
    const std::string bytes = *Encode(s, m);
    auto back = Decode(s, bytes);
    ASSERT_TRUE(back.ok()) << back.error().text;
    EXPECT_TRUE(*back == m);
    EXPECT_TRUE(sameValue(ToValue(*back), ToValue(m))) << ToValue(*back).dump();
  }
}

// The Value form starts with the numeric type code and must read back through FromValue without
// changing any value kind.
TEST(Codec, ValueFormRoundTrips) {
  for (const Message& m : sampleMessages()) {
    SCOPED_TRACE(MessageTypeName(TypeOf(m)));
    Value v = ToValue(m);
    ASSERT_TRUE(v.is_array());
    EXPECT_EQ(v[0], static_cast<int>(TypeOf(m)));
    auto back = FromValue(v);
    ASSERT_TRUE(back.ok()) << back.error().text;
    EXPECT_TRUE(*back == m);
    EXPECT_TRUE(sameValue(ToValue(*back), v));
  }
}

// Empty trailing Arguments/ArgumentsKw are left out; Arguments stays (empty)
// when ArgumentsKw follows. Read back by nlohmann alone, not by our decoder.
TEST_P(CodecTest, TrailingPayloadIsLeftOutWhenEmpty) {
  // Each case is a CALL with request 5 and procedure "p", so the list starts 48, 5, {}, "p". With
  // no args and no kwargs it stops at four elements, args [1] adds a fifth, and kwargs alone make
  // an empty [] appear before the object.
  const Serialization s = GetParam();
  struct Case {
    List args;
    Dict kwargs;
    Value expected;
  };
  const Case cases[] = {
      {{}, {}, L(48, 5, Dict{}, "p")},
      {{Value(1)}, {}, L(48, 5, Dict{}, "p", L(1))},
      {{}, {{"k", 1}}, L(48, 5, Dict{}, "p", L(), Dict{{"k", 1}})},
      {{Value(1)}, {{"k", 1}}, L(48, 5, Dict{}, "p", L(1), Dict{{"k", 1}})},
  };
  for (const Case& c : cases) {
    Message m = msg::Call{.request = 5, .procedure = "p", .args = c.args, .kwargs = c.kwargs};
    // unwire reads with nlohmann alone, so this checks the bytes Encode writes, not what our
    // decoder would tolerate.
    EXPECT_EQ(unwire(s, *Encode(s, m)), c.expected);
    // ToValue follows the same rule of leaving out the payload.
    EXPECT_EQ(ToValue(m), c.expected);
  }
}

// Messages whose lengths and counts sit on the boundaries of the binary heads.
std::vector<Message> boundaryMessages() {
  // Each n of a pair sits on one side of a point where MessagePack or CBOR moves to a longer head.
  // The same n sets the procedure's length, the number of args, the number of Options members and
  // the request id.
  std::vector<Message> out;
  for (std::size_t n : {0, 1, 15, 16, 23, 24, 31, 32, 255, 256, 65535, 65536}) {
    // n is at most 65536, well inside the id range that ends at 2^53.
    msg::Call c{.request = n, .procedure = std::string(n, 'p')};
    for (std::size_t i = 0; i < n; ++i) {
      c.args.emplace_back(i);
      // Options keys "k0", "k1" and so on, so the object's member count crosses the same
      // boundaries as the list length.
      c.options["k" + std::to_string(i)] = i;
    }
    out.push_back(std::move(c));
  }
  // Ids that cross the width steps of integer heads up to the largest id, written twice per
  // message so both fields are checked.
  for (ID id : {ID{23}, ID{24}, ID{127}, ID{128}, ID{255}, ID{256}, ID{65535}, ID{65536},
                ID{0xffffffff}, ID{0x100000000}, kMaxID})
    out.push_back(msg::Published{.request = id, .publication = id});
  return out;
}

// Our own framing of the message list, objects and keys must be exactly what
// nlohmann writes for the same value (and, for JSON, what dump() writes).
TEST_P(CodecTest, FramingMatchesTheLibraryWriters) {
  // The sample and boundary messages together. The boundary set holds messages of 65536 args and
  // members, so this test is the heaviest of the framing checks.
  const Serialization s = GetParam();
  std::vector<Message> messages = sampleMessages();
  for (Message& m : boundaryMessages()) messages.push_back(std::move(m));
  for (const Message& m : messages) {
    SCOPED_TRACE(MessageTypeName(TypeOf(m)));
    Value v = ToValue(m);
    // In JSON the NUL + Base64 form of byte strings exists only in Encode, so those messages have
    // no dump() to compare against.
    if (s == Serialization::kJson && hasBytes(v)) continue;  // the byte-string form is ours
    EXPECT_EQ(*Encode(s, m), wire(s, v));
  }
}

TEST(CodecJson, TextForm) {
  // 0xff never appears in UTF-8. Each bad byte goes out as U+FFFD, written in UTF-8 as the three
  // bytes EF BF BD of the expected text, in keys, values and the reason alike.
  const std::string bad = "bad\xff";
  struct Case {
    Message message;
    std::string text;
  };
  // The expected texts are compact. kU64Max is printed in full, -1 stays signed and 1.0 keeps its
  // ".0". Byte strings become NUL + Base64: five bytes make two groups of three, so eight
  // characters ending in one "=".
  const Case cases[] = {
      {msg::Hello{.realm = "tarv", .details = Dict{{"authid", "a"}, {"authmethods", L("status")}}},
       R"([1,"tarv",{"authid":"a","authmethods":["status"]}])"},
      {msg::Call{.request = 7, .procedure = "com.tarv.x"}, R"([48,7,{},"com.tarv.x"])"},
      {msg::Call{.request = 7, .procedure = "p", .kwargs = Dict{{"k", 1}}},
       R"([48,7,{},"p",[],{"k":1}])"},
      {msg::Error{.requestType = MessageType::kInvocation,
                  .request = 3,
                  .error = "wamp.error.canceled",
                  .args = List{Value("why")}},
       R"([8,68,3,{},"wamp.error.canceled",["why"]])"},
      {msg::Yield{.request = 1, .args = List{Value(kU64Max), Value(-1), Value(0.5), Value(1.0)}},
       R"([70,1,{},[18446744073709551615,-1,0.5,1.0]])"},
      {msg::Event{.subscription = 1,
                  .publication = 2,
                  .args = List{bytesValue({0, 1, 2, 0xfe, 0xff}), bytesValue({}),
                               bytesValue({0x61}), bytesValue({0x61, 0x62})}},
       R"([36,1,2,{},["\u0000AAEC/v8=","\u0000","\u0000YQ==","\u0000YWI="]])"},
      // A text JSON would read as a byte string goes as the byte string of its bytes.
      {msg::Yield{.request = 1, .args = List{Value(std::string("\0ab", 3))}},
       R"([70,1,{},["\u0000AGFi"]])"},
      {msg::Publish{.request = 1,
                    .options = Dict{{std::string("\0k", 2), "v"}},
                    .topic = "t",
                    .args = List{Value("a\"b\\c\n\x01"), Value("Grüße 😀")}},
       R"([16,1,{"\u0000k":"v"},"t",["a\"b\\c\n\u0001","Grüße 😀"]])"},
      // Text that is not UTF-8 is mended, not thrown on.
      {msg::Abort{.details = Dict{{bad, bad}}, .reason = bad},
       "[3,{\"bad\xef\xbf\xbd\":\"bad\xef\xbf\xbd\"},\"bad\xef\xbf\xbd\"]"},
  };
  // Every expected text must also decode again, so the JSON writer and reader agree on each form
  // listed here.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string text;
    ASSERT_NO_THROW(text = *Encode(Serialization::kJson, c.message));
    EXPECT_EQ(text, c.text);
    EXPECT_TRUE(Decode(Serialization::kJson, text).ok());
  }
}

// Decode wraps each case as the only argument of a CALL. Padding may be left out, but a NUL that
// is not the first character leaves the value a text, and a key that starts with NUL stays a key
// while its value becomes bytes.
TEST(CodecJson, ByteStringsAreReadFromNulTexts) {
  struct Case {
    std::string arg;  // the JSON text of one argument
    Value expected;
  };
  const Case cases[] = {
      {R"("\u0000AAEC/v8=")", bytesValue({0, 1, 2, 0xfe, 0xff})},
      {R"("\u0000YQ==")", bytesValue({0x61})},
      {R"("\u0000YQ")", bytesValue({0x61})},  // padding may be left out
      {R"("\u0000YWI")", bytesValue({0x61, 0x62})},
      {R"("\u0000")", bytesValue({})},
      {R"(["\u0000YQ=="])", L(bytesValue({0x61}))},
      {R"({"\u0000k":"\u0000YQ=="})", Value(Dict{{std::string("\0k", 2), bytesValue({0x61})}})},
      {R"("a\u0000")", Value(std::string("a\0", 2))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    auto m = Decode(Serialization::kJson, "[48, 1, {}, \"p\", [" + c.arg + "]]");
    ASSERT_TRUE(m.ok()) << m.error().text;
    const List& args = std::get<msg::Call>(*m).args;
    ASSERT_EQ(args.size(), 1u);
    EXPECT_TRUE(sameValue(args[0], c.expected)) << args[0].dump();
  }
  // Every byte value survives the text form.
  Message all = msg::Result{.request = 1, .args = List{bytesValue(everyByte())}};
  auto back = Decode(Serialization::kJson, *Encode(Serialization::kJson, all));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(std::get<msg::Result>(*back).args[0].get_binary(), everyByte());
}

// A payload text that starts with NUL, read from a binary serialization, still
// reaches a JSON peer (as the byte string of its bytes).
TEST(CodecJson, NulTextFromBinarySerializationsReachesJsonPeers) {
  // A RESULT (type 50) read from MessagePack or CBOR with the text "\0x". JSON Encode writes it as
  // a byte string, so the JSON peer gets the bytes 0 and 'x': the kind changes from text to bytes,
  // as the header rule says.
  for (Serialization s : {Serialization::kMsgpack, Serialization::kCbor}) {
    SCOPED_TRACE(shortName(s));
    auto in = Decode(s, wire(s, L(50, 1, Dict{}, L(std::string("\0x", 2)))));
    ASSERT_TRUE(in.ok()) << in.error().text;
    auto out = Decode(Serialization::kJson, *Encode(Serialization::kJson, *in));
    ASSERT_TRUE(out.ok()) << out.error().text;
    EXPECT_TRUE(sameValue(std::get<msg::Result>(*out).args[0], bytesValue({0, 'x'})));
  }
}

// `message` is a raw Value rather than a Message, so it can take shapes that no Message holds;
// `name` labels the trace.
struct Refusal {
  std::string name;
  Value message;
  std::string error;  // a part of the expected error text
};

// Well-formed values that are no valid message.
std::vector<Refusal> malformedMessages() {
  // Each case carries one defect. The ids "over 2^53" are kMaxID + 1, which the text gives as
  // 9007199254740993, one past 2^53. A Reason that starts with NUL is refused in every
  // serialization because JSON would read it as a byte string.
  return {
      {"empty list", L(), "must not be an empty list"},
      {"object", Value(Dict{{"a", 1}}), "must be a list, not object"},
      {"text", Value("[1]"), "must be a list, not string"},
      {"number", Value(48), "must be a list, not number"},
      {"null", Value(nullptr), "must be a list, not null"},
      {"type as text", L("1", "tarv", Dict{}), "message type must be an integer, not string"},
      {"type as float", L(1.0, "tarv", Dict{}), "message type must be an integer, not 1.0"},
      {"type as list", L(L(1), "tarv", Dict{}), "message type must be an integer, not array"},
      {"negative type", L(-1, "tarv", Dict{}), "unknown message type -1"},
      {"unknown type", L(999, "tarv", Dict{}), "unknown message type 999"},
      {"huge type", L(kU64Max, "tarv", Dict{}), "unknown message type 18446744073709551615"},
      {"type not handled", L(4, "ticket", Dict{}), "unknown message type 4"},
      {"too few", L(1, "tarv"), "HELLO takes 3 elements, not 2"},
      {"only the type", L(48), "CALL takes 4 to 6 elements, not 1"},
      {"too many", L(1, "tarv", Dict{}, L()), "HELLO takes 3 elements, not 4"},
      {"too many with payload", L(48, 1, Dict{}, "p", L(), Dict{}, 5),
       "CALL takes 4 to 6 elements, not 7"},
      {"payload where none is taken", L(32, 1, Dict{}, "t", L()),
       "SUBSCRIBE takes 4 elements, not 5"},
      {"realm number", L(1, 5, Dict{}), "HELLO: Realm must be text, not 5"},
      {"realm null", L(1, nullptr, Dict{}), "HELLO: Realm must be text, not null"},
      {"details list", L(1, "tarv", L()), "HELLO: Details must be an object, not array"},
      {"details null", L(2, 1, nullptr), "WELCOME: Details must be an object, not null"},
      {"reason boolean", L(6, Dict{}, true), "GOODBYE: Reason must be text, not boolean"},
      {"reason starting with NUL", L(3, Dict{}, std::string("\0AA==", 5)),
       "ABORT: Reason must be text"},
      {"options text", L(16, 1, "x", "t"), "PUBLISH: Options must be an object, not string"},
      {"topic number", L(32, 1, Dict{}, 7), "SUBSCRIBE: Topic must be text, not 7"},
      {"topic bytes", L(32, 1, Dict{}, bytesValue({1, 2})), "SUBSCRIBE: Topic must be text"},
      {"procedure list", L(64, 1, Dict{}, L("p")), "REGISTER: Procedure must be text, not array"},
      {"error URI number", L(8, 48, 1, Dict{}, 3), "ERROR: Error must be text, not 3"},
      {"arguments object", L(48, 1, Dict{}, "p", Dict{}),
       "CALL: Arguments must be a list, not object"},
      {"arguments null", L(70, 1, Dict{}, nullptr), "YIELD: Arguments must be a list, not null"},
      {"arguments text", L(50, 1, Dict{}, "x"), "RESULT: Arguments must be a list, not string"},
      {"kwargs list", L(48, 1, Dict{}, "p", L(), L()),
       "CALL: ArgumentsKw must be an object, not array"},
      {"kwargs null", L(36, 1, 2, Dict{}, L(), nullptr),
       "EVENT: ArgumentsKw must be an object, not null"},
      {"request type unknown", L(8, 7, 1, Dict{}, "wamp.error.x"),
       "ERROR: REQUEST.Type must be the code of a known message type, not 7"},
      {"request type text", L(8, "CALL", 1, Dict{}, "wamp.error.x"),
       "ERROR: REQUEST.Type must be the code of a known message type, not string"},
      {"request type negative", L(8, -48, 1, Dict{}, "wamp.error.x"), "REQUEST.Type must be"},
      {"negative request", L(32, -1, Dict{}, "t"),
       "SUBSCRIBE: Request must be an integer from 0 to 2^53, not -1"},
      {"request over 2^53", L(48, kMaxID + 1, Dict{}, "p"),
       "CALL: Request must be an integer from 0 to 2^53, not 9007199254740993"},
      {"request 2^64-1", L(48, kU64Max, Dict{}, "p"), "not 18446744073709551615"},
      {"request most negative", L(48, kI64Min, Dict{}, "p"), "not -9223372036854775808"},
      {"request as float", L(48, 1.0, Dict{}, "p"),
       "CALL: Request must be an integer from 0 to 2^53, not 1.0"},
      {"request as text", L(34, "1", 2), "UNSUBSCRIBE: Request must be an integer"},
      {"request as boolean", L(67, true),
       "UNREGISTERED: Request must be an integer from 0 to 2^53, not boolean"},
      {"session negative", L(2, -5, Dict{}), "WELCOME: Session must be an integer"},
      {"publication over 2^53", L(17, 1, kMaxID + 1), "PUBLISHED: Publication must be an integer"},
      {"subscription float", L(36, 1.5, 2, Dict{}), "EVENT: Subscription must be an integer"},
      {"registration negative", L(68, 1, -2, Dict{}),
       "INVOCATION: Registration must be an integer"},
      {"cancel options list", L(49, 1, L()), "CANCEL: Options must be an object, not array"},
      {"interrupt options number", L(69, 1, 0), "INTERRUPT: Options must be an object, not 0"},
  };
}

// nlohmann's writers put each malformed shape on the wire unchanged, so Decode meets exactly that
// defect in each serialization and must name it with the protocol-violation uri.
TEST_P(CodecTest, RefusesMalformedMessages) {
  const Serialization s = GetParam();
  for (const Refusal& c : malformedMessages()) {
    SCOPED_TRACE(c.name);
    auto r = Decode(s, wire(s, c.message));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().uri, "wamp.error.protocol_violation");
    EXPECT_THAT(r.error().text, HasSubstr(c.error));
  }
}

// FromValue keeps the field checks of Decode, so the same error texts apply; only the text is
// compared here.
TEST(Codec, FromValueRefusesMalformedMessages) {
  for (const Refusal& c : malformedMessages()) {
    SCOPED_TRACE(c.name);
    auto r = FromValue(c.message);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().text, HasSubstr(c.error));
  }
}

// Each id is tried as unsigned and as int64, which covers both integer kinds a peer may send.
// kMaxID fits in int64, so the signed form is a value in range and not a wrapped one.
TEST_P(CodecTest, AcceptsIdsAtTheirBounds) {
  const Serialization s = GetParam();
  for (ID id : {ID{0}, ID{1}, kMaxID}) {
    for (const Value& v :
         {L(48, id, Dict{}, "p"), L(48, static_cast<std::int64_t>(id), Dict{}, "p")}) {
      auto r = Decode(s, wire(s, v));
      ASSERT_TRUE(r.ok()) << r.error().text;
      EXPECT_EQ(std::get<msg::Call>(*r).request, id);
    }
  }
}

// `bytes` go to Decode as they stand, and `error` is a part of the expected text.
struct RawCase {
  Serialization s;
  std::string name;
  std::string bytes;
  std::string error;
};

// A small valid HELLO, used as the base that the per-serialization cases below cut short or
// extend.
std::string validHello(Serialization s) {
  return *Encode(s, msg::Hello{.realm = "r", .details = Dict{{"a", 1}}});
}

// Input that is malformed on the wire, per serialization.
std::vector<RawCase> malformedBytes() {
  using S = Serialization;
  // The JSON Base64 cases cover a character outside the standard alphabet, the URL alphabet,
  // spaces, padding inside the text and a single character, which carries only 6 bits and so no
  // whole byte. The two 4 GiB claims expect different errors: the text runs out of input, while
  // the list is refused at its head by the decoded-size budget.
  std::vector<RawCase> cases = {
      {S::kJson, "truncated", R"([1,"tarv",{})", "unexpected end of input"},
      {S::kJson, "truncated text", R"([1,"ta)", "missing closing quote"},
      {S::kJson, "trailing garbage", R"([6,{},"x"] x)", "expected end of input"},
      {S::kJson, "two messages", R"([6,{},"x"][6,{},"x"])", "expected end of input"},
      {S::kJson, "not UTF-8", "[6,{},\"x\xff\"]", "invalid string"},
      {S::kJson, "raw control character", "[6,{},\"x\x01\"]", "invalid string"},
      {S::kJson, "comment", R"([6,{},"x"/* c */])", "syntax error"},
      {S::kJson, "single quotes", R"([6,{},'x'])", "syntax error"},
      {S::kJson, "missing value", R"([6,{},"x",])", "syntax error"},
      {S::kJson, "key not text", R"([6,{1:2},"x"])", "syntax error"},
      {S::kJson, "number overflow", R"([48,1e999,{},"p"])", "number overflow"},
      {S::kJson, "bad Base64 character", R"([48,1,{},"p",["\u0000A$=="]])", "Base64"},
      {S::kJson, "Base64 of one character", R"([48,1,{},"p",["\u0000A"]])", "Base64"},
      {S::kJson, "Base64 padding inside", R"([48,1,{},"p",["\u0000YQ==YQ=="]])", "Base64"},
      {S::kJson, "Base64 with spaces", R"([48,1,{},"p",["\u0000YQ =="]])", "Base64"},
      {S::kJson, "Base64 URL alphabet", R"([48,1,{},"p",["\u0000-_8="]])", "Base64"},
      {S::kJson, "Base64 in Details", R"([1,"r",{"x":"\u0000**"}])", "Base64"},

      {S::kMsgpack, "truncated list", raw({0x93, 0x01, 0xa1, 'r'}), "unexpected end of input"},
      {S::kMsgpack, "truncated text", raw({0x93, 0x01, 0xa5, 'r'}), "unexpected end of input"},
      {S::kMsgpack, "integer key", raw({0x93, 0x01, 0xa1, 'r', 0x81, 0x01, 0xc0}),
       "while parsing MessagePack string"},
      {S::kMsgpack, "byte-string key", raw({0x93, 0x01, 0xa1, 'r', 0x81, 0xc4, 0x01, 'k', 0xc0}),
       "while parsing MessagePack string"},
      {S::kMsgpack, "nil key", raw({0x93, 0x01, 0xa1, 'r', 0x81, 0xc0, 0xc0}),
       "while parsing MessagePack string"},
      {S::kMsgpack, "fixext", raw({0x93, 0x01, 0xa1, 'r', 0x81, 0xa1, 'x', 0xd4, 0x05, 0x00}),
       "MessagePack extension type 5 is not supported"},
      {S::kMsgpack, "ext8 timestamp",
       raw({0x93, 0x01, 0xa1, 'r', 0x81, 0xa1, 'x', 0xc7, 0x04, 0xff, 0, 0, 0, 1}),
       "MessagePack extension type 255 is not supported"},
      {S::kMsgpack, "text not UTF-8", raw({0x93, 0x01, 0xa2, 'r', 0xff, 0x80}),
       "a text is not valid UTF-8"},
      {S::kMsgpack, "payload text cut inside a character",
       raw({0x95, 0x30, 0x01, 0x80, 0xa1, 'p', 0x91, 0xa1, 0xc3}), "a text is not valid UTF-8"},
      {S::kMsgpack, "key not UTF-8", raw({0x93, 0x01, 0xa1, 'r', 0x81, 0xa1, 0xff, 0xc0}),
       "a key is not valid UTF-8"},
      {S::kMsgpack, "unused byte 0xc1", raw({0x93, 0x01, 0xa1, 'r', 0xc1}), "invalid byte"},
      {S::kMsgpack, "text claims 4 GiB", raw({0x93, 0x01, 0xdb, 0xff, 0xff, 0xff, 0xff, 'r'}),
       "unexpected end of input"},
      {S::kMsgpack, "list claims 4 Gi elements", raw({0xdd, 0xff, 0xff, 0xff, 0xff, 0x01}),
       "when decoded"},

      {S::kCbor, "truncated list", raw({0x83, 0x01, 0x61, 'r'}), "unexpected end of input"},
      {S::kCbor, "truncated text", raw({0x83, 0x01, 0x65, 'r'}), "unexpected end of input"},
      {S::kCbor, "integer key", raw({0x83, 0x01, 0x61, 'r', 0xa1, 0x01, 0xf6}),
       "while parsing CBOR string"},
      {S::kCbor, "byte-string key", raw({0x83, 0x01, 0x61, 'r', 0xa1, 0x41, 'k', 0xf6}),
       "while parsing CBOR string"},
      {S::kCbor, "overlong NUL", raw({0x83, 0x01, 0x62, 0xc0, 0x80, 0xa0}),
       "a text is not valid UTF-8"},
      {S::kCbor, "surrogate", raw({0x83, 0x01, 0x63, 0xed, 0xa0, 0x80, 0xa0}),
       "a text is not valid UTF-8"},
      {S::kCbor, "past U+10FFFF", raw({0x83, 0x01, 0x64, 0xf4, 0x90, 0x80, 0x80, 0xa0}),
       "a text is not valid UTF-8"},
      {S::kCbor, "key not UTF-8", raw({0x83, 0x01, 0x61, 'r', 0xa1, 0x61, 0x80, 0xf6}),
       "a key is not valid UTF-8"},
      {S::kCbor, "tagged date",
       raw({0x83, 0x01, 0x61, 'r', 0xa1, 0x61, 'x', 0xc1, 0x1a, 0, 0, 0, 1}), "invalid byte"},
      {S::kCbor, "tagged bignum", raw({0x83, 0x01, 0x61, 'r', 0xa1, 0x61, 'x', 0xc2, 0x41, 0x01}),
       "invalid byte"},
      {S::kCbor, "self-describe tag", raw({0xd9, 0xd9, 0xf7, 0x83, 0x01, 0x61, 'r', 0xa0}),
       "invalid byte"},
      {S::kCbor, "stray break", raw({0x83, 0x01, 0x61, 'r', 0xff}), "invalid byte"},
      {S::kCbor, "undefined", raw({0x83, 0x01, 0x61, 'r', 0xf7}), "invalid byte"},
      {S::kCbor, "text chunk not text", raw({0x83, 0x01, 0x7f, 0x61, 'r', 0x41, 'x', 0xff, 0xa0}),
       "while parsing CBOR string"},
      {S::kCbor, "list claims 2^64 elements",
       raw({0x9b, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}),
       "unexpected end of input"},
  };
  // These cases hold for every serialization: empty input, one extra byte after a valid message (a
  // "]" for JSON), and a valid message cut by one byte.
  for (S s : kAll) {
    cases.push_back({s, "empty input", "", "end of input"});
    cases.push_back({s, "trailing byte", validHello(s) + (s == S::kJson ? "]" : "\x01"),
                     "expected end of input"});
    std::string hello = validHello(s);
    cases.push_back(
        {s, "truncated by one byte", hello.substr(0, hello.size() - 1), "unexpected end of input"});
    // Deep enough to overflow the stack of a recursive reader.
    const std::size_t deep = 200000;
    std::string bomb;
    if (s == S::kJson) bomb = std::string(deep, '[') + std::string(deep, ']');
    if (s == S::kMsgpack) bomb = std::string(deep, '\x91') + "\xc0";
    if (s == S::kCbor) bomb = std::string(deep, '\x81') + "\xf6";
    cases.push_back({s, "nesting bomb", bomb, "nest deeper than 64 levels"});
  }
  return cases;
}

// Besides the uri and the expected part of the text, each error must name its subprotocol, stay
// within 300 bytes, and fit into an ABORT's Details that MessagePack carries and decodes again.
// Decode refuses texts that are not UTF-8, so this also checks that the error text is valid UTF-8.
TEST(Codec, RefusesMalformedBytes) {
  for (const RawCase& c : malformedBytes()) {
    SCOPED_TRACE(shortName(c.s) + ": " + c.name);
    auto r = Decode(c.s, c.bytes);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().uri, "wamp.error.protocol_violation");
    EXPECT_THAT(r.error().text, HasSubstr(c.error));
    EXPECT_THAT(r.error().text, HasSubstr(SubprotocolName(c.s)));
    // The text is short, and a router can send it to any peer (in an ABORT).
    EXPECT_LE(r.error().text.size(), 300u);
    Message abort = msg::Abort{.details = Dict{{"message", r.error().text}}, .reason = "x"};
    EXPECT_TRUE(Decode(Serialization::kMsgpack, *Encode(Serialization::kMsgpack, abort)).ok());
  }
}

// A HELLO that does not decode may carry a secret (a status key as its authid): the
// error, which goes to the log and back to the peer, says where and what went wrong
// but quotes none of the input.
TEST(Codec, DecodeErrorsNeverQuoteTheInput) {
  using S = Serialization;
  // A made-up value that stands in the authid position of each case; its text is never
  // interpreted.
  const std::string secret = "Zq2jQu1rJa2WfU4wFg6mVa";
  const std::string hello = R"([1,"tarv",{"authmethods":["status"],"authid":")";
  std::string msgpackText = raw({0x93, 0x01, 0xa4, 't', 'a', 'r', 'v', 0x81, 0xa6});
  msgpackText += "authid";
  // The str16 head declares 0x0100 bytes, but only the shorter secret follows, so the input ends
  // inside the text.
  msgpackText += static_cast<char>(0xda);  // str16 of 0x0100 bytes, cut short
  msgpackText += std::string("\x01\x00", 2) + secret;
  std::string cborChunks = raw({0x83, 0x01, 0x64, 't', 'a', 'r', 'v', 0xa1, 0x66});
  cborChunks += "authid";
  cborChunks += static_cast<char>(0x7f);  // an indefinite text whose chunk is bytes
  // The chunk head adds the secret's length to the byte-string head, so the chunk is whole but of
  // the wrong kind for a text.
  cborChunks += static_cast<char>(0x40 + secret.size()) + secret + "\xff";
  const RawCase cases[] = {
      {S::kJson, "cut inside the text", hello + secret, "missing closing quote"},
      {S::kJson, "control character", hello + secret + "\x01\"}]", "control character"},
      {S::kJson, "not UTF-8", hello + secret + "\xff\"}]", "ill-formed UTF-8"},
      {S::kJson, "bad escape", hello + secret + R"(\u12"}])", "invalid string"},
      {S::kJson, "bad literal", R"([1,"tarv",{"authid":t)" + secret + "}]", "invalid literal"},
      {S::kMsgpack, "text cut short", msgpackText, "unexpected end of input"},
      {S::kCbor, "chunk of another type", cborChunks, "while parsing CBOR string"},
  };
  for (const RawCase& c : cases) {
    SCOPED_TRACE(shortName(c.s) + ": " + c.name);
    auto r = Decode(c.s, c.bytes);
    ASSERT_FALSE(r.ok());
    const std::string& text = r.error().text;
    EXPECT_THAT(text, HasSubstr(c.error));
    // The position ("at line" for JSON, "at byte" for the binary forms) must stay in the message
    // even though the input is not quoted.
    EXPECT_THAT(text, ::testing::AnyOf(HasSubstr(" at line "), HasSubstr(" at byte ")));
    bool quotes = false;
    // Any four-character window of the secret found in the error counts as quoting, which catches
    // partial echoes as well as whole ones.
    for (std::size_t i = 0; i + 4 <= secret.size(); ++i)
      quotes = quotes || text.find(secret.substr(i, 4)) != std::string::npos;
    EXPECT_FALSE(quotes) << text;
    // "last read" and "last byte" are the phrases with which nlohmann's parse errors quote the
    // input, so they must be gone from every error.
    EXPECT_EQ(text.find("last read"), std::string::npos) << text;
    EXPECT_EQ(text.find("last byte"), std::string::npos) << text;
  }
}

// A text that is not UTF-8 (from the configuration file, or from an in-process
// component) never goes out as it is: every serialization repairs it (U+FFFD), so the
// message is one that the same codec, and so the peer, accepts.
TEST_P(CodecTest, TextsThatAreNotUtf8GoOutRepaired) {
  // 0xc3 opens a two-byte sequence but the text ends there, so one U+FFFD takes its place. The
  // 0xff inside the byte string is not text and must come back untouched.
  const std::string bad = "caf\xc3", fixed = "caf\xef\xbf\xbd";
  msg::Event e{.subscription = 1,
               .publication = 2,
               .details = Dict{{bad, bad}},
               .args = {bad, List{bad, "ok"}, Value::object({{bad, 1}})},
               .kwargs = Dict{{"k", bad}, {bad, Value::binary({0xff})}}};
  msg::Event want{.subscription = 1,
                  .publication = 2,
                  .details = Dict{{fixed, fixed}},
                  .args = {fixed, List{fixed, "ok"}, Value::object({{fixed, 1}})},
                  .kwargs = Dict{{"k", fixed}, {fixed, Value::binary({0xff})}}};
  auto back = Decode(GetParam(), *Encode(GetParam(), e));
  ASSERT_TRUE(back.ok()) << back.error().text;
  EXPECT_EQ(ToValue(*back), ToValue(want));

  // The message's own text fields are mended too, not only the payload: the topic comes back with
  // U+FFFD in place of its bad byte.
  msg::Publish p{.request = 1, .topic = "t\xff"};
  auto topic = Decode(GetParam(), *Encode(GetParam(), p));
  ASSERT_TRUE(topic.ok()) << topic.error().text;
  EXPECT_EQ(std::get<msg::Publish>(*topic).topic, "t\xef\xbf\xbd");
}

// Valid encodings other than the ones we write, as other peers' libraries make them.
TEST(Codec, AcceptsOtherValidEncodings) {
  using S = Serialization;
  struct Case {
    S s;
    std::string name;
    std::string bytes;
    Message expected;
  };
  const Message call5 = msg::Call{.request = 5, .procedure = "p"};
  // Forms other peers may write: whitespace, an empty payload written out, long integer and length
  // heads for small values, float32 and half floats, indefinite-length CBOR and text chunks that
  // split one character. 9007199254740992 is 2^53, the largest id, with no exponent. A repeated
  // key keeps its last value.
  const Case cases[] = {
      {S::kJson, "whitespace", " [ 48 ,\n5,\t{ } , \"p\" ]\r\n", call5},
      {S::kJson, "empty payload written", R"([48,5,{},"p",[],{}])", call5},
      {S::kJson, "exponent-free large id", R"([17,9007199254740992,0])",
       msg::Published{.request = kMaxID, .publication = 0}},
      {S::kJson, "repeated key keeps the last", R"([1,"r",{"a":1,"a":2}])",
       msg::Hello{.realm = "r", .details = Dict{{"a", 2}}}},
      {S::kMsgpack, "id as int64", raw({0x94, 0x30, 0xd3, 0, 0, 0, 0, 0, 0, 0, 5, 0x80, 0xa1, 'p'}),
       call5},
      {S::kMsgpack, "id as uint64",
       raw({0x94, 0x30, 0xcf, 0, 0, 0, 0, 0, 0, 0, 5, 0x80, 0xa1, 'p'}), call5},
      {S::kMsgpack, "long forms", raw({0xdc, 0, 4, 0xcc, 0x30, 0xd0, 5, 0xde, 0, 0, 0xd9, 1, 'p'}),
       call5},
      {S::kMsgpack, "float32 payload",
       raw({0x95, 0x30, 0x05, 0x80, 0xa1, 'p', 0x91, 0xca, 0x3f, 0xc0, 0, 0}),
       msg::Call{.request = 5, .procedure = "p", .args = List{Value(1.5)}}},
      {S::kCbor, "indefinite list and map",
       raw({0x9f, 0x18, 0x30, 0x05, 0xbf, 0xff, 0x61, 'p', 0xff}), call5},
      {S::kCbor, "long forms",
       raw({0x98, 4, 0x18, 0x30, 0x1b, 0, 0, 0, 0, 0, 0, 0, 5, 0xb8, 0, 0x78, 1, 'p'}), call5},
      {S::kCbor, "chunked text", raw({0x84, 0x18, 0x30, 0x05, 0xa0, 0x7f, 0x61, 'p', 0x60, 0xff}),
       call5},
      {S::kCbor, "text chunks split a character",
       raw({0x84, 0x18, 0x30, 0x05, 0xa0, 0x7f, 0x61, 0xc3, 0x61, 0xbc, 0xff}),
       msg::Call{.request = 5, .procedure = "ü"}},
      {S::kCbor, "half float payload",
       raw({0x85, 0x18, 0x30, 0x05, 0xa0, 0x61, 'p', 0x81, 0xf9, 0x3e, 0}),
       msg::Call{.request = 5, .procedure = "p", .args = List{Value(1.5)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(shortName(c.s) + ": " + c.name);
    auto r = Decode(c.s, c.bytes);
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_TRUE(*r == c.expected);
    EXPECT_TRUE(sameValue(ToValue(*r), ToValue(c.expected)));
  }
}

// The bound is inclusive: an input of exactly maxBytes is accepted and one byte less is refused.
TEST_P(CodecTest, SizeLimit) {
  const Serialization s = GetParam();
  const std::string bytes =
      *Encode(s, msg::Call{.request = 1, .procedure = "p", .args = everyKind()});
  CodecLimits limits;
  limits.maxBytes = bytes.size();
  EXPECT_TRUE(Decode(s, bytes, limits).ok());
  limits.maxBytes = bytes.size() - 1;
  auto r = Decode(s, bytes, limits);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().text, HasSubstr("over the limit"));
}

// The message's own list is the first level; lists and objects in the payload
// and in Options count alike.
TEST_P(CodecTest, DepthLimit) {
  // Arguments sit at level 2, so args(d) adds d - 2 levels below them. With maxDepth 5, args(5) is
  // three levels of nesting and reaches level 5, which fits, while args(6) reaches 6 and is
  // refused. With maxDepth 2, args(2) is the bare integer 1.
  const Serialization s = GetParam();
  auto nested = [](int levels, bool objects) {
    Value v = 1;
    for (int i = 0; i < levels; ++i)
      v = objects ? Value(Dict{{"k", std::move(v)}}) : L(std::move(v));
    return v;
  };
  for (int maxDepth : {2, 5, 64}) {
    for (bool objects : {false, true}) {
      SCOPED_TRACE(::testing::Message()
                   << "maxDepth " << maxDepth << (objects ? " objects" : " lists"));
      CodecLimits limits;
      limits.maxDepth = maxDepth;
      // Arguments is level 2; its element adds maxDepth - 2 levels.
      auto args = [&](int depth) { return nested(depth - 2, objects); };
      Message fits = msg::Call{.request = 1, .procedure = "p", .args = List{args(maxDepth)}};
      Message over = msg::Call{.request = 1, .procedure = "p", .args = List{args(maxDepth + 1)}};
      auto ok = Decode(s, *Encode(s, fits), limits);
      EXPECT_TRUE(ok.ok()) << ok.error().text;
      auto r = Decode(s, *Encode(s, over), limits);
      ASSERT_FALSE(r.ok());
      EXPECT_THAT(r.error().text, HasSubstr("nest deeper than"));
      // Options are level 2 as well.
      Message deepOptions =
          msg::Call{.request = 1, .options = nested(maxDepth, true).get<Dict>(), .procedure = "p"};
      EXPECT_FALSE(Decode(s, *Encode(s, deepOptions), limits).ok());
    }
  }
}

// A PUBLISH of `n` values of one kind, in the wire form of `s`, written without
// building the message: the attack that this bound is about costs its sender
// nothing but bytes.
enum class Kind { kZeros, kEmptyTexts, kMembers };

// Builds the input without a Message so that huge inputs cost no memory for a tree. For JSON, a
// zero takes two bytes with its comma, so 4'000'000 zeros come to about 8 MB, within the 16 MiB
// bound.
std::string manyValues(Serialization s, Kind kind, std::size_t n) {
  if (s == Serialization::kJson) {
    std::string out = R"([16,1,{},"t",[)";
    out += kind == Kind::kMembers ? '{' : '[';
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) out += ',';
      if (kind == Kind::kZeros) out += '0';
      if (kind == Kind::kEmptyTexts) out += R"("")";
      if (kind == Kind::kMembers) out += fmt::format(R"("k{}":0)", i);
    }
    out += kind == Kind::kMembers ? "}]]" : "]]]";
    return out;
  }
  const bool cbor = s == Serialization::kCbor;
  // [16, 1, {}, "t", [container]]
  std::string out = cbor ? raw({0x85, 0x10, 0x01, 0xa0, 0x61, 't', 0x81})
                         : raw({0x95, 0x10, 0x01, 0x80, 0xa1, 't', 0x91});
  const bool members = kind == Kind::kMembers;
  // The map head when members are written and the list head otherwise, both of the form whose
  // count the next loop writes as four big-endian bytes. n must therefore stay below 2^32.
  out += static_cast<char>(cbor ? (members ? 0xba : 0x9a) : (members ? 0xdf : 0xdd));
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
  for (std::size_t i = 0; i < n; ++i) {
    if (kind == Kind::kZeros) out += '\0';
    if (kind == Kind::kEmptyTexts) out += static_cast<char>(cbor ? 0x60 : 0xa0);
    if (kind == Kind::kMembers) {
      const std::string key = fmt::format("k{}", i);
      // The key's length goes into the low bits of a short text head; the keys "k0" to "k59999"
      // are at most six bytes.
      out += static_cast<char>((cbor ? 0x60 : 0xa0) | key.size());
      out += key;
      out += '\0';
    }
  }
  return out;
}

// What one message may take once decoded is bounded by a budget proportional to the
// message bound (four times it, at least 1 MiB), counted while decoding: a few
// megabytes of small values in MessagePack or CBOR would otherwise become hundreds of
// megabytes of trees.
TEST_P(CodecTest, DecodedSizeIsBoundedInProportionToTheMessageBound) {
  const Serialization s = GetParam();
  constexpr std::size_t kMiB = 1024 * 1024;
  struct Case {
    std::size_t maxBytes;
    Kind kind;
    std::size_t n;
    bool accepted;
  };
  // With maxDecodedBytes left at 0, the budget is four times maxBytes and at least 1 MiB, at about
  // 16 bytes a value. 16 MiB gives 64 MiB = 67108864: 4'000'000 zeros take 64000000 and pass,
  // while 4'500'000 take 72000000 and fail. 1 MiB gives 4194304: 200'000 zeros (3.2 M) pass and
  // 300'000 (4.8 M) fail. An empty text costs about 48, so 50'000 pass and 100'000 fail.
  const Case cases[] = {
      {16 * kMiB, Kind::kZeros, 4'000'000, true},  // a list of four million numbers still goes
      {16 * kMiB, Kind::kZeros, 4'500'000, false},
      {kMiB, Kind::kZeros, 200'000, true},
      {kMiB, Kind::kZeros, 300'000, false},
      {kMiB, Kind::kEmptyTexts, 50'000, true},
      {kMiB, Kind::kEmptyTexts, 100'000, false},
      {kMiB, Kind::kMembers, 30'000, true},
      {kMiB, Kind::kMembers, 60'000, false},
      {kMiB / 4, Kind::kZeros, 60'000, true},  // small bounds still get 1 MiB
      {kMiB / 4, Kind::kZeros, 70'000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("bound {} kind {} n {}", c.maxBytes, static_cast<int>(c.kind), c.n));
    const std::string bytes = manyValues(s, c.kind, c.n);
    // Every input stays within maxBytes, so a refusal comes from the decoded-size budget and not
    // from the input bound.
    ASSERT_LE(bytes.size(), c.maxBytes);
    auto r = Decode(s, bytes, CodecLimits{.maxBytes = c.maxBytes});
    if (c.accepted) {
      ASSERT_TRUE(r.ok()) << r.error().text;
      const Value& container = std::get<msg::Publish>(*r).args.at(0);
      EXPECT_EQ(container.size(), c.n);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().uri, "wamp.error.protocol_violation");
      EXPECT_THAT(r.error().text, HasSubstr("when decoded"));
    }
  }
  // A list that declares more elements than the budget allows is refused at its head.
  std::string declared = manyValues(s, Kind::kZeros, 0);
  if (s != Serialization::kJson) {
    declared = manyValues(s, Kind::kZeros, 16 * kMiB).substr(0, declared.size());
    auto r = Decode(s, declared);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().text, HasSubstr("when decoded"));
  }
}

// NaN and the infinities have no JSON form: encoding such a message for a JSON peer
// fails (nothing is turned into null), while MessagePack and CBOR carry them.
TEST(Codec, NonFiniteNumbersHaveNoJsonForm) {
  const double kInf = std::numeric_limits<double>::infinity();
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  // Non-finite values at several depths, in args, in nested lists and in kwargs, so the JSON
  // writer must find them wherever they are.
  const Message messages[] = {
      msg::Call{.request = 1, .procedure = "p", .args = List{Value(kNaN)}},
      msg::Call{.request = 1, .procedure = "p", .args = List{Value(1), L(2, L(kInf))}},
      msg::Event{.subscription = 1, .publication = 2, .kwargs = Dict{{"w", -kInf}}},
      msg::Yield{.request = 1, .args = List{Value(Dict{{"a", Value(kNaN)}})}},
  };
  for (const Message& m : messages) {
    SCOPED_TRACE(ToValue(m).dump());
    auto json = Encode(Serialization::kJson, m);
    ASSERT_FALSE(json.ok());
    EXPECT_EQ(json.error().uri, "wamp.error.invalid_argument");
    EXPECT_THAT(json.error().text, HasSubstr("JSON"));
    for (Serialization s : {Serialization::kMsgpack, Serialization::kCbor}) {
      auto bytes = Encode(s, m);
      ASSERT_TRUE(bytes.ok());
      auto back = Decode(s, *bytes);
      ASSERT_TRUE(back.ok()) << back.error().text;
      // Since NaN compares unequal to itself, the round trip is checked by re-encoding and
      // comparing bytes rather than by comparing values.
      EXPECT_EQ(*Encode(s, *back), *bytes);  // NaN equals nothing, not even itself
    }
  }
}

// An encoding over the given size is refused, naming the bound; JSON stops early
// rather than build the whole text (a text of control characters grows sixfold).
TEST_P(CodecTest, EncodingIsBounded) {
  // An encoding of exactly the bound passes, one byte less fails, and the error text names the
  // bound.
  const Serialization s = GetParam();
  const Message m =
      msg::Event{.subscription = 1, .publication = 2, .args = List{std::string(1000, 'a')}};
  const std::string bytes = *Encode(s, m);
  EXPECT_TRUE(Encode(s, m, bytes.size()).ok());
  auto over = Encode(s, m, bytes.size() - 1);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().uri, "wamp.error.payload_size_exceeded");
  EXPECT_THAT(over.error().text, HasSubstr(std::to_string(bytes.size() - 1)));
  const Message controls =
      msg::Event{.subscription = 1, .publication = 2, .args = List{std::string(1 << 20, '\x01')}};
  auto r = Encode(s, controls, 2 << 20);
  EXPECT_EQ(r.ok(), s != Serialization::kJson);  // six bytes a character in JSON
}

// Mutates valid encodings byte by byte, truncates them at every length and
// splices them at random. Nothing may crash or throw; every proper prefix is
// refused; and whatever is accepted must go out again in every serialization in
// a form that is accepted and stable, as a router passes it on to other peers.
TEST_P(CodecTest, MutatedInputIsRefusedOrPassesOnCleanly) {
  // The corpus holds one valid encoding per sample message, with the long byte string cut to 16
  // bytes.
  const Serialization s = GetParam();
  std::vector<std::string> corpus;
  // Short byte strings: mutating the inside of a long one teaches little.
  for (const Message& m : sampleMessages(16)) corpus.push_back(*Encode(s, m));

  std::size_t inputs = 0, accepted = 0;
  // Counts each input and each acceptance. An ASSERT inside this lambda returns only from the
  // lambda, so a failure is recorded and the run goes on with the next input.
  auto check = [&](std::string_view input) {
    ++inputs;
    auto r = Decode(s, input);
    if (!r.ok()) {
      EXPECT_FALSE(r.error().text.empty());
      return;
    }
    ++accepted;
    // An accepted input is passed on to each serialization. The new encoding must decode, and
    // encoding that result must give the same bytes, so a message reaches a second hop unchanged.
    for (Serialization t : kAll) {
      auto encoded = Encode(t, *r);
      if (!encoded.ok()) {
        // Only NaN and the infinities of a binary input, which JSON cannot carry.
        ASSERT_EQ(t, Serialization::kJson);
        ASSERT_NE(s, Serialization::kJson);
        ASSERT_EQ(encoded.error().uri, "wamp.error.invalid_argument");
        continue;
      }
      const std::string& out = *encoded;
      auto again = Decode(t, out);
      ASSERT_TRUE(again.ok()) << shortName(t) << ": " << again.error().text;
      ASSERT_EQ(*Encode(t, *again), out) << shortName(t);
    }
  };

  // A fixed seed makes the random parts of the run the same on every execution.
  std::mt19937 rng(0x5eed);
  for (const std::string& valid : corpus) {
    // Every proper prefix, the empty one included, must be refused.
    for (std::size_t n = 0; n < valid.size(); ++n) {
      EXPECT_FALSE(Decode(s, std::string_view(valid).substr(0, n)).ok()) << n;
      ++inputs;
    }
    std::string input = valid;
    for (std::size_t i = 0; i < valid.size(); ++i) {
      const char original = input[i];
      // One byte is changed at a time to 0x00, 0xff, itself with the low or high bit flipped, and
      // a random value. `original` is a char that may be negative, but the casts back to char keep
      // only the low eight bits.
      for (int replacement :
           {0x00, 0xff, original ^ 0x01, original ^ 0x80, static_cast<int>(rng() & 0xff)}) {
        input[i] = static_cast<char>(replacement);
        check(input);
      }
      // The byte is put back before the next position, so each input carries exactly one change.
      input[i] = original;
    }
  }
  for (int round = 0; round < 10000; ++round) {
    std::string input = corpus[rng() % corpus.size()];
    // One to four edits per round. An erase removes up to 8 bytes, and std::string::erase stops at
    // the end of the string. The loop also stops early once the input is empty, so `at` never
    // takes the remainder of a division by zero.
    for (int edits = 1 + rng() % 4; edits > 0 && !input.empty(); --edits) {
      std::size_t at = rng() % input.size();
      switch (rng() % 4) {
        case 0:
          input[at] = static_cast<char>(rng());
          break;
        case 1:
          input.erase(at, 1 + rng() % 8);
          break;
        case 2:
          input.insert(at, 1, static_cast<char>(rng()));
          break;
        case 3: {  // splice in a piece of another valid message
          const std::string& other = corpus[rng() % corpus.size()];
          std::size_t from = rng() % other.size();
          // Splices up to 16 bytes from another encoding. insert clamps the count to what is left
          // after `from`, so a piece near the end is simply shorter.
          input.insert(at, other, from, 1 + rng() % 16);
          break;
        }
      }
    }
    check(input);
  }
  // The run must have exercised both outcomes.
  EXPECT_GT(accepted, 100u);
  EXPECT_GT(inputs - accepted, 1000u);
}

}  // namespace
}  // namespace wamp
