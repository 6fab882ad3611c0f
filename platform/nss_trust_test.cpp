// The user's NSS database kept trusting the current root, checked with NSS's own certutil.
#include "platform/nss_trust.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "platform/testing.h"

namespace platform {
namespace {

using testing::CommandOutput;
using ::testing::HasSubstr;
using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

constexpr char kNick[] = "Tarv Brevane Root CA";

// A self-signed CA certificate with `subject`, as PEM in `path`.
void makeRoot(const std::string& path, const std::string& subject) {
  CommandOutput("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + path + ".key -out " + path +
                " -days 2 -subj '" + subject + "' -addext basicConstraints=critical,CA:TRUE");
  ASSERT_THAT(ReadText(path), HasSubstr("BEGIN CERTIFICATE"));
}

class NssTrustTest : public ::testing::Test {
 protected:
  std::string list() { return CommandOutput("certutil -L -d sql:" + db_); }
  std::string pemOf(const std::string& nick) {
    std::string pem = CommandOutput("certutil -L -a -n '" + nick + "' -d sql:" + db_);
    std::erase(pem, '\r');
    return pem;
  }
  bool trusted(const std::string& nick, const std::string& flags) {
    return std::regex_search(list(), std::regex(nick + R"(\s+)" + flags + R"(\s*\n)"));
  }

  TempDir dir_;
  std::string db_ = dir_ / "home/.pki/nssdb";
  std::string root_ = dir_ / "root.pem";
};

TEST_F(NssTrustTest, CreatesTheDatabaseAndTrustsTheRootOnce) {
  makeRoot(root_, "/O=Tarv/CN=Tarv Brevane Root CA");
  auto first = EnsureNssTrust(db_, root_, kNick);
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_TRUE(first->added);
  EXPECT_EQ(first->removed, 0);
  struct stat st {};
  ASSERT_EQ(::stat(db_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(trusted(kNick, "C,,")) << list();
  EXPECT_EQ(pemOf(kNick), ReadText(root_));
  // An empty password, as certutil's --empty-password: certutil opens it without asking.
  EXPECT_THAT(CommandOutput("certutil -K -d sql:" + db_ + " -f /dev/null"),
              ::testing::Not(HasSubstr("Incorrect password")));

  auto again = EnsureNssTrust(db_, root_, kNick);
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_FALSE(again->added || again->removed || again->trustSet);
}

TEST_F(NssTrustTest, ReplacesAnOlderRootAndTouchesNothingElse) {
  makeRoot(dir_ / "old.pem", "/O=Tarv/CN=Tarv Brevane Root CA");
  makeRoot(dir_ / "other.pem", "/O=Elsewhere/CN=Someone Else");
  ASSERT_TRUE(EnsureNssTrust(db_, dir_ / "old.pem", kNick));
  CommandOutput("certutil -A -d sql:" + db_ + " -n other -t 'CT,C,C' -i " + (dir_ / "other.pem"));
  ASSERT_TRUE(trusted("other", "CT,C,C")) << list();

  makeRoot(root_, "/O=Tarv/CN=Tarv Brevane Root CA");
  auto change = EnsureNssTrust(db_, root_, kNick);
  ASSERT_TRUE(change) << change.error().text;
  EXPECT_TRUE(change->added);
  EXPECT_EQ(change->removed, 1);
  EXPECT_EQ(pemOf(kNick), ReadText(root_));
  EXPECT_TRUE(trusted(kNick, "C,,")) << list();
  EXPECT_TRUE(trusted("other", "CT,C,C")) << list();
  EXPECT_EQ(pemOf("other"), ReadText(dir_ / "other.pem"));
}

TEST_F(NssTrustTest, RestoresTheTrustOfOurRoot) {
  makeRoot(root_, "/O=Tarv/CN=Tarv Brevane Root CA");
  ASSERT_TRUE(EnsureNssTrust(db_, root_, kNick));
  CommandOutput("certutil -M -d sql:" + db_ + " -n '" + std::string(kNick) + "' -t ',,'");
  ASSERT_TRUE(trusted(kNick, ",,")) << list();
  auto change = EnsureNssTrust(db_, root_, kNick);
  ASSERT_TRUE(change);
  EXPECT_TRUE(change->trustSet);
  EXPECT_FALSE(change->added);
  EXPECT_TRUE(trusted(kNick, "C,,")) << list();
}

// The user keeps a copy of the current root under a name of their own, trusted for web sites:
// it stays as it is, and nothing is reported as changed, start after start.
TEST_F(NssTrustTest, ACopyUnderAnotherNicknameThatTrustsWebSitesIsLeftAlone) {
  makeRoot(root_, "/O=Tarv/CN=Tarv Brevane Root CA");
  for (const char* flags : {"C,,", "CT,C,C"}) {
    SCOPED_TRACE(flags);
    std::filesystem::remove_all(db_);
    std::filesystem::create_directories(db_);
    CommandOutput("certutil -N --empty-password -d sql:" + db_);
    CommandOutput("certutil -A -d sql:" + db_ + " -n mine -t '" + flags + "' -i " + root_);
    for (int start = 0; start < 2; ++start) {
      auto change = EnsureNssTrust(db_, root_, kNick);
      ASSERT_TRUE(change) << change.error().text;
      EXPECT_FALSE(change->added || change->removed || change->trustSet);
    }
    EXPECT_TRUE(trusted("mine", flags)) << list();
    EXPECT_THAT(list(), ::testing::Not(HasSubstr(kNick)));
  }
}

TEST_F(NssTrustTest, FailuresAreReportedAndChangeNothing) {
  EXPECT_THAT(EnsureNssTrust(db_, dir_ / "missing.pem", kNick).error().text,
              HasSubstr("missing.pem"));
  WriteText(dir_ / "key.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  EXPECT_THAT(EnsureNssTrust(db_, dir_ / "key.pem", kNick).error().text,
              HasSubstr("no certificate"));

  // A database that the user protected with a password is left alone.
  makeRoot(root_, "/O=Tarv/CN=Tarv Brevane Root CA");
  std::filesystem::create_directories(db_);
  WriteText(dir_ / "pw", "secret\n");
  CommandOutput("certutil -N -d sql:" + db_ + " -f " + (dir_ / "pw"));
  auto locked = EnsureNssTrust(db_, root_, kNick);
  ASSERT_FALSE(locked);
  EXPECT_THAT(locked.error().text, HasSubstr(db_));
  EXPECT_THAT(list(), ::testing::Not(HasSubstr(kNick)));
}

}  // namespace
}  // namespace platform
