// The records, the whitelist test, request URLs and document titles, without a router.
#include "plugins/tandrel/printer.h"

#include <gtest/gtest.h>

#include <set>

#include "platform/openssl.h"
#include "plugins/tandrel/component.h"
#include "plugins/tandrel/rendezvous.h"
#include "plugins/tandrel/whitelist.h"

namespace tandrel {
namespace {

using wamp::Value;

struct WhitelistCase {
  const char* whitelist;
  std::vector<std::int64_t> allowed;
  std::vector<std::int64_t> refused;
};

TEST(WhitelistTest, Table) {
  // Pins the length of the default list, so any change to it shows up here as well as in the first
  // row.
  const std::string def(kDefaultPortWhitelist);
  EXPECT_EQ(def.size(), 102u);
  // The rows show that blanks and tabs around parts and dashes are allowed, that an open or
  // reversed range matches nothing, and that a leading plus is taken. Trailing text or an
  // overflowing number refuses the part, and no upper port bound is applied.
  const WhitelistCase cases[] = {
      {def.c_str(), {9100, 9101, 9102, 6101, 10016, 35, 2001, 3002}, {9103, 80, 0, -1, 9099}},
      {"9100 - 9102", {9100, 9101, 9102}, {9099, 9103}},
      {" 9100\t-\t9102 ,  7000 ", {9100, 9102, 7000}, {7001}},
      {"2000-", {}, {2000, 0}},
      {"abc", {}, {0}},
      {"3000-3003-9999", {3000, 3003}, {3004, 9999}},
      {"9102-9100", {}, {9100, 9101, 9102}},
      {"abc, -5, 2000-, , x-y", {}, {0, 5, -5, 2000}},
      {"", {}, {0}},
      {"+9100", {9100}, {}},
      {"9100x", {}, {9100}},
      {"99999999999999999999", {}, {0}},
      {"70000", {70000}, {}},
  };
  // Each failure names the whitelist and the port, since one loop covers every row.
  for (const auto& c : cases) {
    for (auto p : c.allowed)
      EXPECT_TRUE(PortWhitelisted(c.whitelist, p)) << c.whitelist << " " << p;
    for (auto p : c.refused)
      EXPECT_FALSE(PortWhitelisted(c.whitelist, p)) << c.whitelist << " " << p;
  }
}

struct PrinterCase {
  const char* json;
  bool ok;
  Printer want;
};

// 9100.9 becomes 9100 and unknown keys are ignored. Null or a value of the wrong kind counts as an
// error, and every failure carries the same message.
TEST(PrinterTest, Unmarshal) {
  const PrinterCase cases[] = {
      {R"({"name":"Zebra"})", true, {"Zebra", "", 0}},
      {R"({"address":"10.0.0.5","port":9100})", true, {"", "10.0.0.5", 9100}},
      {R"({"port":9100.9})", true, {"", "", 9100}},
      {R"({})", true, {"", "", 0}},
      {R"({"name":"Z","other":[1]})", true, {"Z", "", 0}},
      {R"("Zebra")", false, {}},
      {R"(["Zebra"])", false, {}},
      {R"(null)", false, {}},
      {R"({"port":"9100"})", false, {}},
      {R"({"name":null})", false, {}},
      {R"({"name":5})", false, {}},
  };
  for (const auto& c : cases) {
    Printer p;
    auto s = p.UnmarshalWAMP(Value::parse(c.json));
    // Stops at a wrong verdict, since the field checks below would then compare nothing useful.
    ASSERT_EQ(s.ok(), c.ok) << c.json;
    if (!c.ok) {
      EXPECT_EQ(s.error().text,
                "Expected elements: { name?: string, address?: string, port?: integer }");
      continue;
    }
    EXPECT_EQ(p.Name, c.want.Name) << c.json;
    EXPECT_EQ(p.Address, c.want.Address) << c.json;
    EXPECT_EQ(p.Port, c.want.Port) << c.json;
  }
}

TEST(LabelCodeTest, Unmarshal) {
  LabelCode l;
  ASSERT_TRUE(l.UnmarshalWAMP(Value::parse(R"({"code":"^XA^XZ"})")).ok());
  EXPECT_EQ(l.Code, "^XA^XZ");
  // A byte string is taken as its bytes.
  LabelCode b;
  // A temporary, so this goes through the moving overload and its fallback for values that are not
  // strings.
  ASSERT_TRUE(b.UnmarshalWAMP(Value{{"code", Value::binary({0x00, 0xff, 0x80})}}).ok());
  EXPECT_EQ(b.Code, std::string("\x00\xff\x80", 3));
  // A missing code, null, a number and values that are not objects all fail with one message.
  for (const char* bad : {R"({})", R"({"code":null})", R"({"code":1})", R"("x")", R"([])"}) {
    LabelCode x;
    auto s = x.UnmarshalWAMP(Value::parse(bad));
    ASSERT_FALSE(s.ok()) << bad;
    EXPECT_EQ(s.error().text, "Expected elements: { code: string }");
  }
}

// A name wins over the address for the display. With every field empty the printer object has no
// keys and the display is ":0".
TEST(PrinterChoiceTest, DisplayNameAndWireForm) {
  EXPECT_EQ(PrinterChoice::For({"Zebra", "10.0.0.5", 9100}).ToValue(),
            Value::parse(R"({"displayName":"Zebra",
                             "printer":{"name":"Zebra","address":"10.0.0.5","port":9100}})"));
  EXPECT_EQ(PrinterChoice::For({"", "10.0.0.5", 9100}).ToValue(),
            Value::parse(R"({"displayName":"10.0.0.5:9100",
                             "printer":{"address":"10.0.0.5","port":9100}})"));
  EXPECT_EQ(PrinterChoice::For({}).ToValue(), Value::parse(R"({"displayName":":0","printer":{}})"));
}

TEST(RequestURLTest, FormAndUniqueness) {
  auto random = [](std::span<std::uint8_t> out) { return platform::ossl::RandomBytes(out); };
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto url = NewRequestURL(random);
    ASSERT_TRUE(url.ok());
    // 38 prefix characters plus 22 for 16 bytes in unpadded Base64 give 60.
    ASSERT_EQ(url->size(), 60u);
    ASSERT_TRUE(url->starts_with("tarv:tandrel/userDefaultPrinter?reqId="));
    for (char c : url->substr(kRequestURLPrefix.size())) {
      ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << *url;
    }
    // 200 draws with no repeat, which a repeating source would not pass.
    EXPECT_TRUE(seen.insert(*url).second);
  }
}

TEST(RequestURLTest, FailingRandomSourceIsAnError) {
  auto broken = [](std::span<std::uint8_t>) -> kit::Status {
    return kit::Error("entropy exhausted");
  };
  auto url = NewRequestURL(broken);
  ASSERT_FALSE(url.ok());
  // The source's text is kept behind a fixed prefix.
  EXPECT_EQ(url.error().text, "Could not make a request id: entropy exhausted");
}

// An absent, empty, null or non-string title falls back to "Tarv Document".
TEST(DocNameTest, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({})", "Tarv Document"},
      {R"({"documentTitle":""})", "Tarv Document"},
      {R"({"documentTitle":5})", "Tarv Document"},
      {R"({"documentTitle":null})", "Tarv Document"},
      {R"({"documentTitle":"Shipping 42"})", "Shipping 42"},
  };
  for (const auto& [options, want] : cases) {
    EXPECT_EQ(Component::getDocName(Value::parse(options).get<wamp::Dict>()), want) << options;
  }
}

}  // namespace
}  // namespace tandrel
