#include "router/logging/limits.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "router/logging/file.h"

namespace logging {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

constexpr std::size_t kBound = 1024;
const std::string kMarker = "\u2026 [log record cut to 1024 bytes]";

// The record's line in the file, without the time.
std::size_t LineBytes(const std::string& message, const Fields& fields) {
  const Entry entry{{}, "", Level::kInfo, message, fields};
  auto line = JsonLine(entry);
  EXPECT_TRUE(line.ok());
  return line.ok() ? line->size() : 0;
}

// Whatever a record holds, its line keeps to the bound (give or take the line's own
// keys) and the marker says when it was cut; the small fields stay whole.
TEST(CutRecord, KeepsEveryRecordToTheBound) {
  Fields many;
  for (int i = 0; i < 10000; ++i) many["k" + std::to_string(i)] = i;
  struct Case {
    const char* name;
    std::string message;
    Fields fields;
    bool cut;
    Fields kept;  // fields that must come through unchanged
  };
  const std::vector<Case> cases = {
      {"small", "printed", {{"source", "stdout"}, {"plugin", "tandrel"}}, false, {}},
      {"long message",
       std::string(100000, 'm'),
       {{"plugin", "tandrel"}},
       true,
       {{"plugin", "tandrel"}}},
      {"escapes count as written", std::string(5000, '\x01'), {}, true, {}},
      {"<>& count as written", std::string(600, '<'), {}, true, {}},
      {"a long text field",
       "printed",
       {{"blob", std::string(100000, 'b')}, {"job", 7}, {"source", "stdout"}},
       true,
       {{"job", 7}, {"source", "stdout"}}},
      {"a large list field",
       "printed",
       {{"list", std::vector<int>(100000, 1)}, {"zz", "small, after it"}},
       true,
       {{"zz", "small, after it"}}},
      {"very many fields", "printed", many, true, {{"k0", 0}}},
      {"both long", std::string(5000, 'm'), {{"a", std::string(5000, 'a')}}, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string message = c.message;
    Fields fields = c.fields;
    EXPECT_EQ(CutRecord(message, fields, kBound), c.cut);
    if (!c.cut) {
      EXPECT_EQ(message, c.message);
      EXPECT_EQ(fields, c.fields);
      continue;
    }
    EXPECT_LE(RecordBytes(message, fields), kBound);
    EXPECT_LE(LineBytes(message, fields), kBound + 40);
    EXPECT_THAT(message, EndsWith(kMarker));
    const std::string kept = message.substr(0, message.size() - kMarker.size());
    EXPECT_TRUE(c.message.starts_with(kept));
    EXPECT_GE(kept.size(), std::min<std::size_t>(c.message.size(), 100));
    for (const auto& [key, value] : c.kept) EXPECT_EQ(fields[key], value) << key;
  }
}

TEST(CutRecord, CutsTextsAtACharacterBoundary) {
  std::string message;
  for (int i = 0; i < 1000; ++i) message += "\u00e6\u20ac\U0001F600";  // 2, 3 and 4 bytes
  Fields fields{{"text", message}};
  ASSERT_TRUE(CutRecord(message, fields, kBound));
  EXPECT_TRUE(detail::IsValidUtf8(message));
  ASSERT_TRUE(fields["text"].is_string());
  const std::string text = fields["text"].get<std::string>();
  EXPECT_TRUE(detail::IsValidUtf8(text));
  EXPECT_THAT(text, EndsWith("\u2026"));
  EXPECT_THAT(text, StartsWith("\u00e6\u20ac\U0001F600"));
}

TEST(CutRecord, OnTheArgumentsOfAnEvent) {
  wamp::List args{1, std::string(5000, 'm'), wamp::Dict{{"n", 1}}, "tail"};
  ASSERT_TRUE(CutRecord(args, kBound));
  EXPECT_THAT(args[1].get<std::string>(), EndsWith(kMarker));
  EXPECT_EQ(args[2], wamp::Value::object({{"n", 1}}));
  EXPECT_EQ(args[3], "tail");
  // Not a record's form: the parts that are not text or object are left alone.
  wamp::List odd{1, 2, wamp::Dict{{"blob", std::string(5000, 'b')}}};
  ASSERT_TRUE(CutRecord(odd, kBound));
  EXPECT_EQ(odd[1], 2);
  EXPECT_LE(JsonBytes(odd[2]), kBound);
  wamp::List none{};
  EXPECT_FALSE(CutRecord(none, kBound));
}

TEST(JsonBytes, CountsAsWrittenAndStopsEarly) {
  EXPECT_EQ(JsonBytes("ab"), 4u);
  EXPECT_EQ(JsonBytes("a\"<"), 11u);
  EXPECT_EQ(JsonBytes(wamp::Value::object({{"k", "v"}})), 2u + 4 + 3 + 1);
  const wamp::Value big(std::vector<int>(100000, 1));
  EXPECT_GT(JsonBytes(big, 100), 100u);
  EXPECT_LT(JsonBytes(big, 100), 200u);  // counting stopped there
}

// A token bucket per origin: a burst, then the rate; what is refused is counted once.
TEST(RecordLimiter, BurstThenRateAndTheDroppedCountedOnce) {
  RecordLimiter limiter({.recordsPerSecond = 10,
                         .bytesPerSecond = 1000,
                         .burstRecords = 5,
                         .burstBytes = 3000,
                         .summaryInterval = 1s});
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  int admitted = 0;
  for (int i = 0; i < 8; ++i) admitted += limiter.Admit("session 1", 10, t0);
  EXPECT_EQ(admitted, 5);
  EXPECT_TRUE(limiter.Admit("session 2", 10, t0));          // its own allowance
  EXPECT_FALSE(limiter.Admit("session 1", 10, t0 + 50ms));  // half a record refilled
  EXPECT_TRUE(limiter.Admit("session 1", 10, t0 + 100ms));
  // Bytes run out before records do; a record larger than the burst never passes.
  EXPECT_TRUE(limiter.Admit("plugin demo", 2500, t0));
  EXPECT_FALSE(limiter.Admit("plugin demo", 600, t0));
  EXPECT_TRUE(limiter.Admit("plugin demo", 600, t0 + 100ms));
  EXPECT_FALSE(limiter.Admit("plugin big", 3001, t0 + 1h));

  auto dropped = limiter.TakeDropped(t0 + 200ms);
  std::sort(dropped.begin(), dropped.end(),
            [](const auto& a, const auto& b) { return a.origin < b.origin; });
  ASSERT_EQ(dropped.size(), 3u);
  EXPECT_EQ(DroppedMessage(dropped[0]), "1 record from plugin big dropped");
  EXPECT_EQ(DroppedMessage(dropped[1]), "1 record from plugin demo dropped");
  EXPECT_EQ(DroppedMessage(dropped[2]), "4 records from session 1 dropped");
  EXPECT_TRUE(limiter.TakeDropped(t0 + 300ms).empty());
}

}  // namespace
}  // namespace logging
