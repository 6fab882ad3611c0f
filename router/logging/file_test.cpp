/*
 * Checks file logging from end to end. JsonLine's encoding is compared with exact expected lines,
 * and FileName and local time are checked across zones. DailyFile is tested for opening,
 * appending, the daily switch, clean-up by age and by size, and failure handling. InitLogging is
 * tested with a Root whose records reach the file through FileHook. The fixture starts in zone
 * UTC0 with a scratch folder, Touch plants files with chosen modification times, and Reports
 * collects what a DailyFile passes to its reporter.
 */
#include "router/logging/file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <limits>
#include <set>
#include <thread>
#include <vector>

#include "router/logging/test_support.h"

namespace logging {
namespace {

using namespace testing;
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kR = "\xEF\xBF\xBD";  // U+FFFD

// Writes the content, then sets both the access and modification times through utimensat,
// splitting nanoseconds since the epoch into seconds and remainder: 1.5 s gives {1, 500000000}.
void Touch(const fs::path& path, TimePoint modified, std::string_view content = "x\n") {
  std::ofstream(path, std::ios::binary) << content;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(modified.time_since_epoch());
  const timespec times[2] = {{ns.count() / 1000000000, ns.count() % 1000000000},
                             {ns.count() / 1000000000, ns.count() % 1000000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

std::set<std::string> Names(const fs::path& folder) {
  std::set<std::string> names;
  // A set, so comparisons ignore directory order.
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Each line is returned without its end: "a\nb\n" gives {"a", "b"}, while "a\nb" also fails the
  // check below for the unterminated b.
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  EXPECT_EQ(start, text.size()) << "text after the last line end";
  return lines;
}

// Collects what a DailyFile reports.
struct Reports {
  std::mutex mu;
  std::vector<std::string> lines;
  // Reports are appended under mu, so one Reports can serve reporters called from several threads.
  DailyFile::Reporter Reporter() {
    return [this](std::string_view text) {
      std::lock_guard lock(mu);
      lines.emplace_back(text);
    };
  }
};

class FileTest : public ::testing::Test {
 protected:
  // UTC0 is a POSIX TZ string for zero offset, so local and universal dates agree unless a test
  // sets another zone.
  FileTest() : zone_("UTC0") {}

  // A failed Open is recorded as a test failure and yields null, which callers check with
  // ASSERT_TRUE.
  std::unique_ptr<DailyFile> OpenAt(TimePoint now) {
    auto file = DailyFile::Open(folder_.str(), now, reports_.Reporter());
    EXPECT_TRUE(file.ok()) << file.error().text;
    return file.ok() ? std::move(*file) : nullptr;
  }

  ZoneGuard zone_;
  ScratchFolder folder_;
  Reports reports_;
};

TEST_F(FileTest, JsonLine) {
  const TimePoint t = Utc(2024, 3, 5, 14, 3, 7);
  const std::string time = R"("time":"2024-03-05T14:03:07Z")";
  // Keys are sorted by bytes: Z (0x5A) comes before _ (0x5F), which comes before lowercase, and a
  // prefix comes before its extensions (level before level0, tim before time); nested objects are
  // sorted while arrays keep their order.
  const std::vector<LineCase> cases = {
      {"no fields", Level::kInfo, "hello", {}, R"({"level":"info","msg":"hello",)" + time + "}\n"},
      {"component record",
       Level::kInfo,
       "Reading settings",
       {{"source", "ConfigComponent"}},
       R"({"level":"info","msg":"Reading settings","source":"ConfigComponent",)" + time + "}\n"},
      {"keys in byte order",
       Level::kDebug,
       "m",
       {{"zeta", 1}, {"Zeta", 2}, {"_u", 3}, {"a.b", 4}, {"level0", 5}, {"tim", 6}},
       R"({"Zeta":2,"_u":3,"a.b":4,"level":"debug","level0":5,"msg":"m","tim":6,)" + time +
           R"(,"zeta":1})" + "\n"},
      {"nested keys sorted, lists kept",
       Level::kError,
       "m",
       {{"data", {{"b", 1}, {"a", {3, {{"d", 1}, {"c", 2}}}}}}},
       R"({"data":{"a":[3,{"c":2,"d":1}],"b":1},"level":"error","msg":"m",)" + time + "}\n"},
      {"reserved field names moved",
       Level::kInfo,
       "the message",
       {{"msg", "a field"}, {"time", "noon"}, {"level", 7}, {"source", "stdout"}},
       R"({"fields.level":7,"fields.msg":"a field","fields.time":"noon","level":"info",)"
       R"("msg":"the message","source":"stdout",)" +
           time + "}\n"},
      {"html characters escaped everywhere",
       Level::kInfo,
       "<b> & </b>",
       {{"a<b", "x>y&z"}, {"list", {"<", {{"&", ">"}}}}},
       R"({"a\u003cb":"x\u003ey\u0026z","level":"info","list":["\u003c",{"\u0026":"\u003e"}],)"
       R"("msg":"\u003cb\u003e \u0026 \u003c/b\u003e",)" +
           time + "}\n"},
      {"json escapes",
       Level::kInfo,
       "say \"hi\"\n\t\\\x01/",
       {},
       R"({"level":"info","msg":"say \"hi\"\n\t\\\u0001/",)" + time + "}\n"},
      {"invalid UTF-8 replaced",
       Level::kError,
       "bad\xff",
       {{"k\xc3", "v\xed\xa0\x80"}, {"ok", "\xc3\xa9"}},
       "{\"k" + kR + "\":\"v" + kR + kR + kR + "\",\"level\":\"error\",\"msg\":\"bad" + kR +
           "\",\"ok\":\"\xc3\xa9\"," + time + "}\n"},
      {"byte strings as Base64",
       Level::kInfo,
       "m",
       {{"raw", wamp::Value::binary({0, 1, 2, 0xff})},
        {"in", wamp::Value::array({wamp::Value::binary({})})}},
       R"({"in":[""],"level":"info","msg":"m","raw":"AAEC/w==",)" + time + "}\n"},
      {"scalar kinds",
       Level::kFatal,
       "m",
       {{"b", true},
        {"f", 1.5},
        {"i", -3},
        {"n", nullptr},
        {"u", std::uint64_t{18446744073709551615u}}},
       R"({"b":true,"f":1.5,"i":-3,"level":"fatal","msg":"m","n":null,)" + time +
           R"(,"u":18446744073709551615})" + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // In UTC0 the local time text of t is 2024-03-05T14:03:07Z, the value in every expected line.
    auto line = JsonLine(Entry{t, detail::LocalTimeText(t), c.level, c.message, c.fields});
    ASSERT_TRUE(line.ok()) << line.error().text;
    EXPECT_EQ(*line, c.line);
    // Checks that the escaped output still parses as JSON.
    EXPECT_TRUE(nlohmann::json::accept(*line));
  }
}

TEST_F(FileTest, JsonLineRefusesNumbersThatAreNotFinite) {
  const double inf = std::numeric_limits<double>::infinity();
  // Every bad value sits under the top-level key x, even when nested: {"x": {"deep": [1, inf]}}
  // fails with field "x" named.
  const std::vector<Fields> cases = {
      {{"x", std::nan("")}},
      {{"a", 1}, {"x", -inf}},
      {{"x", {{"deep", {1, inf}}}}},
  };
  for (const auto& fields : cases) {
    SCOPED_TRACE(wamp::Value(fields).dump());
    auto line = JsonLine(Entry{TimePoint{}, "", Level::kInfo, "m", fields});
    ASSERT_FALSE(line.ok());
    EXPECT_THAT(line.error().text, HasSubstr("field \"x\""));
  }
}

TEST_F(FileTest, LocalTimeAndFileNameInTheZone) {
  struct Case {
    const char* zone;
    TimePoint time;
    std::string text;
    std::string name;
  };
  // POSIX TZ offsets are west-positive: EST5 is five hours behind universal time and XXX-10 ten
  // hours ahead. 13:59:59 UTC in XXX-10 is 23:59:59 on 5 March; one second later the local date is
  // 6 March and the name is log-20240306.
  const std::vector<Case> cases = {
      {"UTC0", Utc(2024, 3, 5, 14, 3, 7), "2024-03-05T14:03:07Z", "log-20240305"},
      {"UTC0", Utc(2024, 3, 5, 0, 0, 0), "2024-03-05T00:00:00Z", "log-20240305"},
      // Fractions of a second are cut, not rounded.
      {"UTC0", Utc(2024, 3, 5, 23, 59, 59) + 999ms, "2024-03-05T23:59:59Z", "log-20240305"},
      {"UTC0", Utc(2024, 2, 29, 12), "2024-02-29T12:00:00Z", "log-20240229"},
      {"EST5", Utc(2024, 3, 5, 14, 3, 7), "2024-03-05T09:03:07-05:00", "log-20240305"},
      {"XXX-5:30", Utc(2024, 3, 5, 14, 3, 7), "2024-03-05T19:33:07+05:30", "log-20240305"},
      // The local date differs from the universal one.
      {"XXX-10", Utc(2024, 3, 5, 13, 59, 59), "2024-03-05T23:59:59+10:00", "log-20240305"},
      {"XXX-10", Utc(2024, 3, 5, 14, 0, 0), "2024-03-06T00:00:00+10:00", "log-20240306"},
      {"EST5", Utc(2024, 1, 1, 4, 59, 59), "2023-12-31T23:59:59-05:00", "log-20231231"},
      {"XXX3", Utc(2024, 1, 1, 1, 0, 0), "2023-12-31T22:00:00-03:00", "log-20231231"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ZoneGuard::Set(c.zone);
    EXPECT_EQ(detail::LocalTimeText(c.time), c.text);
    EXPECT_EQ(FileName(c.time), c.name);
  }
}

TEST_F(FileTest, RestartOnTheSameDayAppends) {
  const TimePoint morning = Utc(2024, 3, 5, 8);
  auto first = OpenAt(morning);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->Write("one\n", morning).ok());
  first.reset();
  // Ten hours later is still 5 March in UTC0, so the second writer opens the same name and appends
  // to it.
  auto second = OpenAt(morning + 10h);
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->Write("two\n", morning + 10h).ok());
  second.reset();
  EXPECT_EQ(Names(folder_.path()), std::set<std::string>{"log-20240305"});
  EXPECT_EQ(ReadFile(folder_.path() / "log-20240305"), "one\ntwo\n");
  struct stat st {};
  ASSERT_EQ(::stat((folder_.path() / "log-20240305").c_str(), &st), 0);
  // umask can only be read by setting it, so it is set to 0 and restored at once; with a mask of
  // 022 the file must be 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
  EXPECT_TRUE(reports_.lines.empty());
}

TEST_F(FileTest, SwitchesAtLocalMidnightAndCleansUpThen) {
  ZoneGuard::Set("XXX-2");  // local midnight is 22:00 universal time
  const TimePoint lastSecond = Utc(2024, 3, 5, 21, 59, 59);
  const TimePoint midnight = Utc(2024, 3, 5, 22, 0, 0);
  // 30 days minus a second old at the start, exactly 30 days old at the switch.
  Touch(folder_.path() / "log-20240204", midnight - kMaxAge);
  auto file = OpenAt(lastSecond);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->Write("late\n", lastSecond).ok());
  // The clean-up ran only when the file opened, so the old file is still there after the first
  // line.
  EXPECT_TRUE(fs::exists(folder_.path() / "log-20240204"));
  // This line's local date is 6 March, which switches files and runs the clean-up again.
  ASSERT_TRUE(file->Write("early\n", midnight).ok());
  ASSERT_TRUE(file->Write("later\n", midnight + 1h).ok());
  file.reset();  // waits for the removal
  EXPECT_EQ(Names(folder_.path()), (std::set<std::string>{"log-20240305", "log-20240306"}));
  EXPECT_EQ(ReadFile(folder_.path() / "log-20240305"), "late\n");
  EXPECT_EQ(ReadFile(folder_.path() / "log-20240306"), "early\nlater\n");
}

TEST_F(FileTest, CleanUpRemovesOnlyOldFilesOfThePattern) {
  const TimePoint now = Utc(2024, 3, 5, 12);
  struct Case {
    std::string name;
    std::chrono::seconds age;
    bool removed;
  };
  // log-anything is removed because only the prefix is matched; the notifier, uppercase and other
  // names lack that prefix, and the _lock and _symlink suffixes are skipped even with it.
  const std::vector<Case> cases = {
      {"log-20240101", kMaxAge + 24h, true},
      {"log-20240205", kMaxAge, true},  // not later than the cut-off
      {"log-20240206", kMaxAge - 1s, false},
      {"log-20240304", 24h, false},
      {"log-anything", kMaxAge + 10 * 24h, true},
      {"notifier-log-20240101", kMaxAge * 3, false},
      {"log-20240101_lock", kMaxAge * 3, false},
      {"log-20240101_symlink", kMaxAge * 3, false},
      {"LOG-20240101", kMaxAge * 3, false},
      {"other", kMaxAge * 3, false},
  };
  for (const auto& c : cases) Touch(folder_.path() / c.name, now - c.age);
  auto file = OpenAt(now);
  ASSERT_TRUE(file);
  // Open alone has run the clean-up; the reset waits for the queued removals.
  file.reset();
  for (const auto& c : cases) {
    EXPECT_EQ(fs::exists(folder_.path() / c.name), !c.removed) << c.name;
  }
  EXPECT_TRUE(fs::exists(folder_.path() / "log-20240305"));
  // The marker is deleted once the clean-up is done.
  EXPECT_FALSE(fs::exists(folder_.path() / "log-20240305_lock"));
  EXPECT_TRUE(reports_.lines.empty());
}

// Another prefix and age, as the notifier's files use: only that pattern is cleaned.
TEST_F(FileTest, OtherNamingKeepsToItsOwnFiles) {
  const TimePoint now = Utc(2024, 3, 5, 12);
  // With seven days, the cutoff for now 5 March 12:00 is 27 February 12:00, so the 20240227 file
  // planted exactly there is removed.
  const FileNaming naming{.prefix = "notifier-log-", .maxAge = 7 * 24h};
  struct Case {
    std::string name;
    std::chrono::seconds age;
    bool removed;
  };
  const std::vector<Case> cases = {
      {"notifier-log-20240220", naming.maxAge + 24h, true},
      {"notifier-log-20240227", naming.maxAge, true},
      {"notifier-log-20240228", naming.maxAge - 1s, false},
      {"log-20240101", kMaxAge * 3, false},
  };
  for (const auto& c : cases) Touch(folder_.path() / c.name, now - c.age);
  auto file = DailyFile::Open(folder_.str(), now, reports_.Reporter(), naming);
  ASSERT_TRUE(file.ok()) << file.error().text;
  ASSERT_TRUE((*file)->Write("line\n", now).ok());
  file->reset();  // waits for the clean-up
  for (const auto& c : cases) {
    EXPECT_EQ(fs::exists(folder_.path() / c.name), !c.removed) << c.name;
  }
  EXPECT_EQ(ReadFile(folder_.path() / "notifier-log-20240305"), "line\n");
  // Only the notifier prefix is used: no default-prefix file is created, and none is removed.
  EXPECT_FALSE(fs::exists(folder_.path() / "log-20240305"));
}

// The folder's files of the pattern are kept under a total size: the oldest go first,
// whatever their names say; once only the day's file is left, it takes no more lines
// that day (reported once), and the next day starts afresh.
TEST_F(FileTest, FolderIsKeptUnderItsSizeBoundOldestFilesFirst) {
  const TimePoint now = Utc(2024, 3, 5, 12);
  // The bound is 1000 bytes, and each line below is 100 bytes with its end.
  const FileNaming naming{.maxTotalBytes = 1000};
  const std::string old(300, 'o');
  Touch(folder_.path() / "log-20240303", now - 48h, old);  // oldest
  Touch(folder_.path() / "log-20240301", now - 24h, old);  // renamed, or clock set back
  Touch(folder_.path() / "log-20240304", now - 1h, old);   // newest
  Touch(folder_.path() / "notifier-log-20240101", now - kMaxAge / 2, std::string(5000, 'n'));
  // Open surveys 900 bytes: the three 300-byte files plus 0 for the new day's file; the notifier
  // file's 5000 bytes are ignored because its name lacks the prefix.
  auto file = DailyFile::Open(folder_.str(), now, reports_.Reporter(), naming);
  ASSERT_TRUE(file.ok()) << file.error().text;
  const std::string line = std::string(99, 'l') + "\n";
  auto write = [&](int n, TimePoint at) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE((*file)->Write(line, at).ok()) << i;
  };
  write(1, now);  // 1000 bytes in all: at the bound, not over
  EXPECT_TRUE(fs::exists(folder_.path() / "log-20240303"));
  write(9, now);  // each line past the bound removes the oldest file left
  EXPECT_TRUE(reports_.lines.empty());
  // The first of these three sets the file full and is reported; the other two return at the full
  // flag with no report.
  write(3, now);  // the day's file alone holds 1000 bytes: no more room today
  EXPECT_EQ(ReadFile(folder_.path() / "log-20240305"), [&] {
    std::string ten;
    for (int i = 0; i < 10; ++i) ten += line;
    return ten;
  }());
  // The switch counts the full 1000-byte file as older; the first new line brings the total to
  // 1100 and removes it, leaving 100, then 200.
  write(2, now + 24h);  // the next day: yesterday's full file gives way
  file->reset();        // waits for the removals
  EXPECT_EQ(Names(folder_.path()),
            (std::set<std::string>{"log-20240306", "notifier-log-20240101"}));
  EXPECT_EQ(ReadFile(folder_.path() / "log-20240306"), line + line);
  ASSERT_EQ(reports_.lines.size(), 1u) << ::testing::PrintToString(reports_.lines);
  EXPECT_THAT(reports_.lines[0], HasSubstr("log-20240305"));
  EXPECT_THAT(reports_.lines[0], HasSubstr("1000 bytes"));
}

TEST_F(FileTest, MarkerLeftBehindSkipsCleanUpButNotTheLine) {
  const TimePoint now = Utc(2024, 3, 5, 12);
  Touch(folder_.path() / "log-20240101", now - kMaxAge * 2);
  // A marker for today already exists, so O_EXCL fails and the age clean-up is skipped; because
  // this run did not create the marker, it does not delete it either.
  Touch(folder_.path() / "log-20240305_lock", now - 1h, "");
  auto file = OpenAt(now);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->Write("kept\n", now).ok());
  file.reset();
  EXPECT_TRUE(fs::exists(folder_.path() / "log-20240101"));
  EXPECT_TRUE(fs::exists(folder_.path() / "log-20240305_lock"));
  EXPECT_EQ(ReadFile(folder_.path() / "log-20240305"), "kept\n");
  ASSERT_EQ(reports_.lines.size(), 1u);
  EXPECT_THAT(reports_.lines[0], StartsWith("log clean-up skipped: create "));
  // The reason is the text for EEXIST on the marker's create.
  EXPECT_THAT(reports_.lines[0], HasSubstr("log-20240305_lock: File exists"));
}

TEST_F(FileTest, FolderThatCannotHoldFilesFailsAtOpen) {
  Touch(folder_.path() / "plain-file", Utc(2024, 1, 1));
  const std::vector<std::pair<fs::path, std::string>> cases = {
      {folder_.path() / "missing", "No such file or directory"},
      {folder_.path() / "plain-file", "Not a directory"},
  };
  for (const auto& [folder, reason] : cases) {
    SCOPED_TRACE(folder);
    auto file = DailyFile::Open(folder, Utc(2024, 3, 5), reports_.Reporter());
    ASSERT_FALSE(file.ok());
    EXPECT_EQ(file.error().text, "open " + (folder / "log-20240305").string() + ": " + reason);
  }
}

TEST_F(FileTest, FailedWriteLosesTheLineAndTheNextOneTriesAgain) {
  auto file = OpenAt(Utc(2024, 3, 5, 12));
  ASSERT_TRUE(file);
  // The next line is dated 6 March, so Write switches instead of using the open 5 March
  // descriptor, and the open fails with ENOENT.
  fs::remove_all(folder_.path());
  auto lost = file->Write("lost\n", Utc(2024, 3, 6, 1));
  ASSERT_FALSE(lost.ok());
  EXPECT_THAT(lost.error().text, HasSubstr("log-20240306: No such file or directory"));
  fs::create_directory(folder_.path());
  // current_ still holds 5 March, so this line switches again and, with the folder back, opens
  // log-20240306.
  ASSERT_TRUE(file->Write("kept\n", Utc(2024, 3, 6, 2)).ok());
  file.reset();
  EXPECT_EQ(ReadFile(folder_.path() / "log-20240306"), "kept\n");
}

class InitLoggingTest : public FileTest {
 protected:
  // Records are stamped 2024-03-05T14:03:07Z until a test sets the clock, so they land in
  // log-20240305.
  InitLoggingTest() : clock_(Utc(2024, 3, 5, 14, 3, 7)) {}

  std::unique_ptr<Root> MakeRoot(Level level = Level::kInfo) {
    return std::make_unique<Root>(
        Root::Options{.console = console_.get(), .clock = clock_.AsClock(), .level = level});
  }

  TestClock clock_;
  Console console_;
};

TEST_F(InitLoggingTest, WritesRecordsToTheDaysFile) {
  struct Case {
    const char* name;
    Level level;
    bool debugInFile;
  };
  // Interactive runs log at debug, the service at info.
  for (const Case c :
       {Case{"interactive", Level::kDebug, true}, Case{"service", Level::kInfo, false}}) {
    // The root's level filters both outputs: at info the debug record reaches neither the file nor
    // the console.
    SCOPED_TRACE(c.name);
    ScratchFolder folder;
    Console console;
    auto root = std::make_unique<Root>(
        Root::Options{.console = console.get(), .clock = clock_.AsClock(), .level = c.level});
    ASSERT_TRUE(InitLogging(*root, folder.str()).ok());
    const Logger core = Logger(*root).WithField("source", "com.tarv.core");
    core.Debug("probing");
    core.Info("Starting router service, version 1.1.0");
    root->Write(Level::kError, "Log level not in valid range", {});
    // The file is read only after the root is gone, and by then every expected record must be in
    // it.
    root.reset();

    std::vector<std::string> expected;
    if (c.debugInFile) {
      expected.push_back(
          R"({"level":"debug","msg":"probing","source":"com.tarv.core","time":"2024-03-05T14:03:07Z"})");
    }
    expected.push_back(
        R"({"level":"info","msg":"Starting router service, version 1.1.0","source":"com.tarv.core",)"
        R"("time":"2024-03-05T14:03:07Z"})");
    expected.push_back(
        R"({"level":"error","msg":"Log level not in valid range","time":"2024-03-05T14:03:07Z"})");
    EXPECT_EQ(Lines(ReadFile(folder.path() / "log-20240305")), expected);

    // "Persisting logs" reaches the console only, before every other record.
    const auto consoleLines = Lines(console.Text());
    // The console holds one line more than the file: the Persisting logs record, written before
    // the hook was added.
    ASSERT_EQ(consoleLines.size(), expected.size() + 1);
    EXPECT_EQ(consoleLines[0],
              "time=2024-03-05T14:03:07Z level=info msg=\"Persisting logs\" "
              "maxAge=720h path=" +
                  folder.str() + " rotationTime=24h");
  }
}

TEST_F(InitLoggingTest, WithoutAUsableFolderTheConsoleAloneLogs) {
  Touch(folder_.path() / "plain-file", Utc(2024, 1, 1));
  struct Case {
    const char* name;
    kit::Result<std::string> folder;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"folder not found", kit::Error("No logging path available"), "No logging path available"},
      {"no local application-data folder", kit::Error("%LocalAppData% is not defined"),
       "%LocalAppData% is not defined"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Console console;
    Root root(Root::Options{.console = console.get(), .clock = clock_.AsClock()});
    // An error Result comes back unchanged, and the root keeps logging to the console alone.
    auto status = InitLogging(root, c.folder);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().text, c.error);
    Logger(root).WithField("source", "com.tarv.core").Error(status.error().text);
    Logger(root).Info("still running");
    EXPECT_EQ(console.Text(), "time=2024-03-05T14:03:07Z level=error msg=\"" + c.error +
                                  "\" source=com.tarv.core\n"
                                  "time=2024-03-05T14:03:07Z level=info msg=\"still running\"\n");
  }
  // No day's file was created in the fixture's folder.
  EXPECT_EQ(Names(folder_.path()), std::set<std::string>{"plain-file"});
}

// The day's file that cannot be opened when logging starts (a folder of that name, a
// passing failure) costs the lines written meanwhile, not file logging for the run.
TEST_F(InitLoggingTest, ADaysFileThatCannotBeOpenedAtStartIsTriedAgainAtTheNextLine) {
  // A directory in the file's place makes the open fail with EISDIR, which the hook reports
  // through the root to the console.
  fs::create_directory(folder_.path() / "log-20240305");
  auto root = MakeRoot();
  ASSERT_TRUE(InitLogging(*root, folder_.str()).ok());
  Logger(*root).Info("lost");
  // Flush returns once the failed line is counted, so the report is already on the console.
  root->Flush();
  EXPECT_THAT(console_.Text(),
              HasSubstr("log record not written to the file: open " +
                        (folder_.path() / "log-20240305").string() + ": Is a directory\n"));
  fs::remove(folder_.path() / "log-20240305");
  // No current file is held, so this line tries the open again and succeeds.
  Logger(*root).Info("kept");
  root->Flush();
  const auto lines = Lines(ReadFile(folder_.path() / "log-20240305"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr(R"("msg":"kept")"));
}

TEST_F(InitLoggingTest, UnencodableRecordIsReportedAndTheNextOneWritten) {
  auto root = MakeRoot();
  ASSERT_TRUE(InitLogging(*root, folder_.str()).ok());
  // NaN has no JSON form, so JsonLine fails inside Fire; the console shows the value as null, and
  // the next console line is the report.
  root->Write(Level::kInfo, "bad", {{"x", std::nan("")}});
  root->Write(Level::kInfo, "good", {});
  root.reset();
  const auto lines = Lines(ReadFile(folder_.path() / "log-20240305"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr(R"("msg":"good")"));
  const auto console = Lines(console_.Text());
  ASSERT_EQ(console.size(), 4u);  // Persisting logs, bad, the report, good
  EXPECT_THAT(console[1], HasSubstr("msg=bad x=null"));
  EXPECT_EQ(console[2],
            "log record not written to the file: field \"x\" holds a number that is not finite");
}

// Lines are written by the file's own task: Flush is the point where they are
// in the file, and a write that fails there is reported on the console.
TEST_F(InitLoggingTest, FlushedLinesAreInTheFileAndAFailedWriteIsReported) {
  auto root = MakeRoot();
  ASSERT_TRUE(InitLogging(*root, folder_.str()).ok());
  Logger(*root).Info("one");
  root->Flush();
  EXPECT_EQ(Lines(ReadFile(folder_.path() / "log-20240305")).size(), 1u);

  fs::remove_all(folder_.path());
  // The new date forces a switch, so the open runs again in the removed folder and fails with
  // ENOENT.
  clock_.Set(Utc(2024, 3, 6, 1));  // a new day: its file cannot be opened
  Logger(*root).Info("lost");
  root->Flush();
  EXPECT_THAT(console_.Text(), HasSubstr("log record not written to the file: open " +
                                         (folder_.path() / "log-20240306").string() +
                                         ": No such file or directory\n"));

  fs::create_directory(folder_.path());
  Logger(*root).Info("kept");
  root->Flush();
  const auto lines = Lines(ReadFile(folder_.path() / "log-20240306"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr(R"("msg":"kept")"));
}

TEST_F(InitLoggingTest, ConcurrentWritersNeitherLoseNorInterleaveLines) {
  std::FILE* devNull = std::fopen("/dev/null", "w");
  ASSERT_NE(devNull, nullptr);
  // The console goes to /dev/null, so the threads mainly exercise the file path.
  auto root = std::make_unique<Root>(Root::Options{.console = devNull, .clock = clock_.AsClock()});
  ASSERT_TRUE(InitLogging(*root, folder_.str()).ok());
  constexpr int kThreads = 8, kEach = 2000;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const Logger log = Logger(*root).WithFields({{"source", "t" + std::to_string(t)}});
        for (int i = 0; i < kEach; ++i)
          log.Info(fmt::format("{} {}", t, i) + std::string(200, '.'));
      });
    }
  }
  // The jthreads were joined when the block ended, so all 16000 records were fired before the root
  // goes.
  root.reset();
  std::fclose(devNull);
  const auto lines = Lines(ReadFile(folder_.path() / "log-20240305"));
  ASSERT_EQ(lines.size(), std::size_t{kThreads * kEach});
  std::vector<int> next(kThreads, 0);
  for (const auto& line : lines) {
    // Each line must parse on its own, so an interleaved write would fail here; the message begins
    // with the thread number and the index.
    const auto json = nlohmann::json::parse(line);
    const std::string msg = json.at("msg");
    const int t = std::stoi(msg);
    const int i = std::stoi(msg.substr(msg.find(' ') + 1));
    ASSERT_EQ(json.at("source"), "t" + std::to_string(t));
    // Per thread, the indexes must run 0, 1, 2 and so on, because the queue keeps each writer's
    // order.
    EXPECT_EQ(i, next[t]++) << "one writer's lines out of order";
  }
}

TEST_F(InitLoggingTest, FatalRecordReachesTheFileBeforeTheExit) {
  const std::string folder = folder_.str();
  // EXPECT_EXIT runs the block in a child: Fatal must end it with status 1 and the fatal record on
  // stderr, while exit code 2 marks a failed InitLogging.
  EXPECT_EXIT(
      {
        Root root(Root::Options{.console = stderr, .clock = clock_.AsClock()});
        if (!InitLogging(root, folder).ok()) std::_Exit(2);
        Logger(root).WithField("source", "com.tarv.core").Fatal("listen: address in use");
      },
      ::testing::ExitedWithCode(1), "level=fatal");
  // The parent reads the file the child wrote, so the fatal line was in the file before the
  // process exited.
  EXPECT_EQ(ReadFile(folder_.path() / "log-20240305"),
            R"({"level":"fatal","msg":"listen: address in use","source":"com.tarv.core",)"
            R"("time":"2024-03-05T14:03:07Z"})"
            "\n");
}

}  // namespace
}  // namespace logging
