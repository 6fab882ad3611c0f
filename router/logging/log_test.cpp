/*
 * Tests of the levelled logger: each test builds a `Root` whose console is a temporary file and
 * whose clock is fixed, with the zone set to UTC so local time renders with "Z". The tests write
 * records and then read back the console text, or the copies a `RecordingHook` kept. They cover
 * the line format, UTF-8 repair, level filtering, field inheritance, hook failures, the WAMP
 * adapter and the fatal exit.
 */
#include "router/logging/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "router/logging/test_support.h"

namespace logging {
namespace {

using namespace testing;

// Keeps a copy of every record it is handed; fails each one when told to.
class RecordingHook final : public Hook {
 public:
  // Copies of the record's parts, because an `Entry`'s message view and fields reference are valid
  // only during `Fire`.
  struct Seen {
    Level level;
    std::string message;
    Fields fields;
  };
  explicit RecordingHook(std::string failure = {}) : failure_(std::move(failure)) {}
  // The record is stored before the failure check, so a failing hook still shows what it was
  // handed; the lock is needed because a root may fire hooks concurrently.
  kit::Status Fire(const Entry& entry) override {
    std::lock_guard lock(mu_);
    seen_.push_back({entry.level, std::string(entry.message), entry.fields});
    // A non-empty failure text fails every call with that text, which the root then reports as a
    // line of its own on the console.
    if (!failure_.empty()) return kit::Error(failure_);
    return kit::Ok();
  }
  // Returns a copy taken under the lock, so a test can inspect it while other threads keep firing.
  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  const std::string failure_;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
};

class LogTest : public ::testing::Test {
 protected:
  // With the zone at "UTC0", the fixed clock instant renders as the same "...T14:03:07Z" stamp
  // that every expected line below begins with.
  LogTest() : zone_("UTC0"), clock_(Utc(2024, 3, 5, 14, 3, 7)) {}

  // Uses the fixture's shared `console_`; tests that need one clean console per case create their
  // own `Console` instead.
  Root::Options Options(Level level = Level::kInfo) {
    return Root::Options{.console = console_.get(), .clock = clock_.AsClock(), .level = level};
  }

  ZoneGuard zone_;
  TestClock clock_;
  Console console_;
};

TEST_F(LogTest, ConsoleLine) {
  // Each expected line shows one formatting rule: fields sorted by key, quotes added only around
  // values that need them, and control bytes written as JSON escapes. Reserved names are moved
  // under "fields.", and nested objects become JSON text with sorted keys. Binary bytes {1,2}
  // become the Base64 text "AQI=".
  const std::vector<LineCase> cases = {
      {"plain",
       Level::kInfo,
       "Starting",
       {},
       "time=2024-03-05T14:03:07Z level=info msg=Starting\n"},
      {"fields in key order",
       Level::kError,
       "lost it",
       {{"source", "stdout"}, {"plugin", "tandrel"}},
       "time=2024-03-05T14:03:07Z level=error msg=\"lost it\" plugin=tandrel source=stdout\n"},
      {"line end and quotes stay on one line",
       Level::kInfo,
       "[error] say \"x\"\n",
       {},
       "time=2024-03-05T14:03:07Z level=info msg=\"[error] say \\\"x\\\"\\n\"\n"},
      {"control bytes and backslashes escaped",
       Level::kInfo,
       "a\x01\\b",
       {{"path", "C:\\x"}},
       "time=2024-03-05T14:03:07Z level=info msg=\"a\\u0001\\\\b\" path=\"C:\\\\x\"\n"},
      {"reserved field names moved",
       Level::kInfo,
       "m",
       {{"msg", "f"}, {"time", 1}},
       "time=2024-03-05T14:03:07Z level=info msg=m fields.msg=f fields.time=1\n"},
      {"empty message", Level::kDebug, "", {}, "time=2024-03-05T14:03:07Z level=debug msg=\"\"\n"},
      {"values that are not text",
       Level::kFatal,
       "m",
       {{"n", 3},
        {"ok", true},
        {"obj", {{"b", 1}, {"a", "x y"}}},
        {"raw", wamp::Value::binary({1, 2})}},
       "time=2024-03-05T14:03:07Z level=fatal msg=m n=3 obj=\"{\\\"a\\\":\\\"x "
       "y\\\",\\\"b\\\":1}\" "
       "ok=true raw=\"AQI=\"\n"},
      {"invalid UTF-8 replaced",
       Level::kInfo,
       "a\xff",
       {{"k\xc3", "v\xe2\x82"}},
       "time=2024-03-05T14:03:07Z level=info msg=a\xEF\xBF\xBD k\xEF\xBF\xBD=v\xEF\xBF\xBD\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh console and root per case, at level debug, so that no case is dropped and `Text`
    // returns exactly that case's one line.
    Console console;
    Root root(
        Root::Options{.console = console.get(), .clock = clock_.AsClock(), .level = Level::kDebug});
    root.Write(c.level, c.message, c.fields);
    EXPECT_EQ(console.Text(), c.line);
  }
}

// Each case checks where one U+FFFD goes. A sequence that starts validly but is cut short counts
// as one replacement, as in "truncated at the end". Each byte that cannot belong to any valid
// sequence gets its own replacement, so the four-byte "above U+10FFFF" case yields four.
TEST(FixUtf8, ReplacesEachMaximalInvalidSubpart) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"ascii", "plain text", "plain text"},
      {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E"},
      {"lone continuation", "a\x80z", "a" + r + "z"},
      {"byte never valid", "\xFF\xFE", r + r},
      {"truncated at the end", "ab\xE2\x82", "ab" + r},
      {"truncated before ascii", "\xF0\x9D\x84z", r + "z"},
      {"overlong two bytes", "\xC0\x80", r + r},
      {"overlong three bytes", "\xE0\x80\x80", r + r + r},
      {"surrogate", "\xED\xA0\x80", r + r + r},
      {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"largest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"nul kept", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::FixUtf8(c.in), c.out);
  }
}

TEST_F(LogTest, RecordsBelowTheLevelAreDroppedEverywhere) {
  const Level levels[] = {Level::kDebug, Level::kInfo, Level::kError, Level::kFatal};
  // Every minimum except fatal, crossed with every level: for example, an error root given an info
  // record must leave both the hook and the console empty.
  for (Level minimum : {Level::kDebug, Level::kInfo, Level::kError}) {
    for (Level level : levels) {
      SCOPED_TRACE(std::string(LevelName(minimum)) + " root, " + std::string(LevelName(level)));
      Console console;
      Root root(
          Root::Options{.console = console.get(), .clock = clock_.AsClock(), .level = minimum});
      auto hook = std::make_shared<RecordingHook>();
      root.AddHook(hook);
      root.Write(level, "m", {});
      const bool kept = level >= minimum;
      EXPECT_EQ(hook->seen().size(), kept ? 1u : 0u);
      EXPECT_EQ(console.Text().empty(), !kept);
    }
  }
}

TEST_F(LogTest, LevelCanBeRaisedAndLowered) {
  Root root(Options());
  auto hook = std::make_shared<RecordingHook>();
  root.AddHook(hook);
  // The root starts at info, so this debug record is dropped; the level is read on each write, so
  // after `SetLevel` the next debug record passes.
  root.Write(Level::kDebug, "dropped", {});
  root.SetLevel(Level::kDebug);
  root.Write(Level::kDebug, "kept", {});
  ASSERT_EQ(hook->seen().size(), 1u);
  EXPECT_EQ(hook->seen()[0].message, "kept");
}

TEST_F(LogTest, DerivedLoggersCarryTheirFields) {
  Root root(Options());
  auto hook = std::make_shared<RecordingHook>();
  root.AddHook(hook);
  // The loggers form a chain: a later `WithFields` replaces "source", an empty `WithFields` keeps
  // the parent's fields unchanged, and a fresh `Logger` carries none.
  const Logger core = Logger(root).WithField("source", "com.tarv.core");
  const Logger plugin = core.WithFields({{"plugin", "morvath"}});
  const Logger renamed = plugin.WithFields({{"source", "stderr"}});
  const Logger same = core.WithFields({});

  core.Info("a");
  plugin.Error("b");
  renamed.Debug("dropped at info");
  renamed.Info("c");
  same.Info("d");
  Logger(root).Info("e");

  const auto seen = hook->seen();
  // Five, not six, because the root is at info and `renamed.Debug` is dropped.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].fields, (Fields{{"source", "com.tarv.core"}}));
  EXPECT_EQ(seen[1].level, Level::kError);
  EXPECT_EQ(seen[1].fields, (Fields{{"plugin", "morvath"}, {"source", "com.tarv.core"}}));
  EXPECT_EQ(seen[2].fields, (Fields{{"plugin", "morvath"}, {"source", "stderr"}}));
  EXPECT_EQ(seen[3].fields, core.fields());
  EXPECT_TRUE(seen[4].fields.empty());
}

TEST_F(LogTest, FailingHookIsReportedAndOthersStillRun) {
  Root root(Options());
  auto failing = std::make_shared<RecordingHook>("log file: disk full");
  auto other = std::make_shared<RecordingHook>();
  // The failing hook is added first, so this checks that its failure does not stop `other`. The
  // console shows the record line first, then the failure text.
  root.AddHook(failing);
  root.AddHook(other);
  root.Write(Level::kInfo, "m", {});
  EXPECT_EQ(other->seen().size(), 1u);
  EXPECT_EQ(console_.Text(), "time=2024-03-05T14:03:07Z level=info msg=m\nlog file: disk full\n");
}

TEST_F(LogTest, WampCoreLinesAreWrittenAtInfoWithTheLoggersFields) {
  Root root(Options(Level::kInfo));
  auto hook = std::make_shared<RecordingHook>();
  root.AddHook(hook);
  WampLogger adapter(Logger(root).WithField("source", "com.tarv.core"));
  wamp::Logger& core = adapter;
  // Every core level, debug included, arrives at info, so the debug line passes a root at info.
  core.Debug("session 1 joined");
  core.Info("listening");
  core.Error("connection lost");
  const auto seen = hook->seen();
  ASSERT_EQ(seen.size(), 3u);
  const char* messages[] = {"session 1 joined", "listening", "connection lost"};
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].level, Level::kInfo);
    EXPECT_EQ(seen[i].message, messages[i]);
    EXPECT_EQ(seen[i].fields, (Fields{{"source", "com.tarv.core"}}));
  }
}

TEST_F(LogTest, FatalWritesThenExitsWithStatusOne) {
  // Runs in a death-test child process; the root's console is stderr, so the matcher finds the
  // record line among the child's stderr output, and the exit code must be 1.
  EXPECT_EXIT(
      {
        Root root(Root::Options{.console = stderr, .clock = clock_.AsClock()});
        Logger(root).WithField("source", "com.tarv.core").Fatal("listen: address in use");
      },
      ::testing::ExitedWithCode(1),
      "level=fatal msg=\"listen: address in use\" source=com.tarv.core");
}

}  // namespace
}  // namespace logging
