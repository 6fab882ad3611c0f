/*
 * Tests for the settings module: where the settings file is found, which defaults apply when the
 * file or a value is missing, and the exact error text for values that are refused. They also
 * check that a file name is put in front of load errors and which wrapping-key texts are kept.
 * EnsureStatusWrappingKey is tested for writing a key only when none is present, for keeping the
 * other settings in their order, and for never touching a file it refuses.
 */
#include "shared/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "platform/base64.h"
#include "platform/testing.h"

namespace shared {
namespace {

using namespace platform::testing;

TEST(SettingsFile, IsFixedUnlessTheEnvironmentNamesOne) {
  // Both an unset variable and an empty one fall back to the fixed path, so an empty value counts
  // as unset.
  for (std::optional<std::string> value :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv env("BREVANE_SETTINGS", value);
    EXPECT_EQ(SettingsFile(), "/etc/brevane/settings.json");
  }
  ScopedEnv env("BREVANE_SETTINGS", "/tmp/x.json");
  EXPECT_EQ(SettingsFile(), "/tmp/x.json");
}

// A missing file is not an error: the result is ok and holds every default.
TEST(LoadSettings, AMissingFileGivesTheDefaults) {
  TempDir dir;
  auto s = LoadSettings(dir / "none.json");
  ASSERT_TRUE(s.ok()) << s.error().text;
  EXPECT_EQ(s->pluginHost, "localhost");
  EXPECT_EQ(s->webDomain, "tarv.example");
  // No wrapping key is set by default, so the status key cannot be made until one is written.
  EXPECT_FALSE(s->statusWrappingKey);
  EXPECT_EQ(s->certificate.organisation, "Tarv");
  EXPECT_EQ(s->certificate.locality, "Oslo");
  EXPECT_EQ(s->certificate.province, "Oslo");
  EXPECT_EQ(s->certificate.country, "NO");
  EXPECT_EQ(s->rootStore.folder, "/usr/local/share/ca-certificates");
  EXPECT_EQ(s->rootStore.updateCommand,
            std::vector<std::string>{"/usr/sbin/update-ca-certificates"});
  // The default list has three folders, and the comparison also checks their order.
  EXPECT_EQ(s->firefoxDirs,
            (std::vector<std::string>{"/usr/lib/firefox-esr", "/usr/lib/firefox", "/opt/firefox"}));
  EXPECT_EQ(s->firefoxPolicyFile, "/etc/firefox/policies/policies.json");
  EXPECT_EQ(s->service.unitFolder, "/etc/systemd/system");
  EXPECT_EQ(s->service.systemctl, "/usr/bin/systemctl");
}

// Nested objects merge field by field. A given certificate.organisation and country replace their
// defaults, while certificate.locality keeps its default.
TEST(LoadSettings, ReadsEveryValueAndKeepsDefaultsForMissingOnes) {
  TempDir dir;
  WriteText(dir / "s.json", R"({
    "pluginHost": "bridge.local",
    "statusWrappingKey": "AAECAwQFBgcICQoLDA0ODw",
    "certificate": {"organisation": "Tårv AS", "country": "SE"},
    "rootStore": {"folder": "/tmp/ca", "updateCommand": ["/bin/true", "-x"]},
    "firefoxDirs": [],
    "firefoxPolicyFile": "/tmp/policies.json",
    "service": {"systemctl": "/tmp/fake"}
  })");
  auto s = LoadSettings(dir / "s.json");
  ASSERT_TRUE(s.ok()) << s.error().text;
  EXPECT_EQ(s->pluginHost, "bridge.local");
  EXPECT_EQ(s->webDomain, "tarv.example");
  ASSERT_TRUE(s->statusWrappingKey);
  // Checks each of the 16 key bytes against its index.
  for (int i = 0; i < 16; ++i) EXPECT_EQ((*s->statusWrappingKey)[i], i);
  EXPECT_EQ(s->certificate.organisation, "Tårv AS");
  EXPECT_EQ(s->certificate.locality, "Oslo");
  EXPECT_EQ(s->certificate.country, "SE");
  EXPECT_EQ(s->rootStore.folder, "/tmp/ca");
  EXPECT_EQ(s->rootStore.updateCommand, (std::vector<std::string>{"/bin/true", "-x"}));
  EXPECT_TRUE(s->firefoxDirs.empty());
  EXPECT_EQ(s->firefoxPolicyFile, "/tmp/policies.json");
  EXPECT_EQ(s->service.unitFolder, "/etc/systemd/system");
  EXPECT_EQ(s->service.systemctl, "/tmp/fake");
}

// Each case pairs a JSON text with its exact error. A nested key is named with dots
// (certificate.city), and the root is named "(top level)". Key names are case-sensitive, so
// "pluginhost" is unknown. Length limits differ per field: 64 for names, 2 for the country, 4096
// for paths.
TEST(ParseSettings, RefusesWhatNobodyCouldHaveMeant) {
  const struct {
    std::string json, error;
  } cases[] = {
      {"{", "settings: not valid JSON"},
      {"[]", "settings: \"(top level)\" must be an object"},
      {R"({"pluginhost": "x"})", "settings: \"pluginhost\" is not a known setting"},
      {R"({"certificate": {"city": "x"}})",
       "settings: \"certificate.city\" is not a known setting"},
      {R"({"certificate": "Tarv"})", "settings: \"certificate\" must be an object"},
      {R"({"pluginHost": 7})", "settings: \"pluginHost\" must be a text"},
      {R"({"pluginHost": ""})",
       "settings: \"pluginHost\" must be 1 to 64 characters without control characters"},
      {R"({"pluginHost": "local host"})",
       "settings: \"pluginHost\" must be a host name (letters, digits, \"-\" and \".\")"},
      {R"({"pluginHost": "a..b"})",
       "settings: \"pluginHost\" must be a host name (letters, digits, \"-\" and \".\")"},
      {R"({"pluginHost": "-a"})",
       "settings: \"pluginHost\" must be a host name (letters, digits, \"-\" and \".\")"},
      {R"({"pluginHost": "a-.b"})",
       "settings: \"pluginHost\" must be a host name (letters, digits, \"-\" and \".\")"},
      {R"({"pluginHost": ")" + std::string(65, 'a') + R"("})",
       "settings: \"pluginHost\" must be 1 to 64 characters without control characters"},
      {R"({"webDomain": "Tarv.app"})", "settings: \"webDomain\" must be a lower-case domain name"},
      {R"({"webDomain": ".tarv.app"})", "settings: \"webDomain\" must be a lower-case domain name"},
      {R"({"statusWrappingKey": 16})", "settings: \"statusWrappingKey\" must be a text"},
      {R"({"certificate": {"country": "nor"}})",
       "settings: \"certificate.country\" must be 1 to 2 characters without control characters"},
      {R"({"certificate": {"country": "no"}})",
       "settings: \"certificate.country\" must be two capital letters"},
      {R"({"certificate": {"organisation": "a\u0001b"}})",
       "settings: \"certificate.organisation\" must be 1 to 64 characters without control "
       "characters"},
      {R"({"rootStore": {"updateCommand": []}})",
       "settings: \"rootStore.updateCommand\" must be a list of 1 to 64 texts"},
      {R"({"rootStore": {"updateCommand": "update-ca-certificates"}})",
       "settings: \"rootStore.updateCommand\" must be a list of 1 to 64 texts"},
      {R"({"firefoxPolicyFile": "policies.json"})",
       "settings: \"firefoxPolicyFile\" must be an absolute path"},
      {R"({"firefoxDirs": [""]})",
       "settings: \"firefoxDirs\" must hold non-empty texts without control characters"},
      {R"({"service": {"systemctl": ""}})",
       "settings: \"service.systemctl\" must be 1 to 4096 characters without control characters"},
  };
  // Only ParseSettings is called, so these messages carry no file name.
  for (const auto& c : cases) {
    auto s = ParseSettings(c.json);
    ASSERT_FALSE(s.ok()) << c.json;
    EXPECT_EQ(s.error().text, c.error) << c.json;
  }
}

// Load errors are the parse error with the file path and ": " in front.
TEST(LoadSettings, NamesTheFileInItsErrors) {
  TempDir dir;
  WriteText(dir / "s.json", R"({"webDomain": 1})");
  auto s = LoadSettings(dir / "s.json");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text, (dir / "s.json") + ": settings: \"webDomain\" must be a text");
  // A directory at the file's path also fails to load; it is not taken for a missing file.
  std::filesystem::create_directory(dir / "folder.json");
  EXPECT_FALSE(LoadSettings(dir / "folder.json").ok());
}

// ParseSettings accepts these texts but drops the key, and the result is still ok.
// EnsureStatusWrappingKey refuses the padded form instead (see LeavesAFileItCannotTrustAlone).
TEST(ParseSettings, IgnoresAWrappingKeyTextThatIsNotSixteenBytes) {
  for (std::string text : {"AAECAwQFBgcICQoLDA0ODw==",  // padded
                           "AAECAwQFBgcICQoLDA0OD",     // 21 characters
                           "AAECAwQFBgcICQoLDA0O",      // 15 bytes
                           "AAECAwQFBgcICQoLDA0ODwAA",  // 18 bytes
                           "AAECAwQFBgcICQoLDA0OD_",    // URL-safe alphabet
                           ""}) {
    auto s = ParseSettings(R"({"statusWrappingKey": ")" + text + R"("})");
    ASSERT_TRUE(s.ok()) << text;
    EXPECT_FALSE(s->statusWrappingKey) << text;
  }
}

// The file sits under folders that do not exist yet, so the call must create them.
TEST(EnsureStatusWrappingKey, WritesAFreshKeyOnceIntoANewFile) {
  TempDir dir;
  const std::string file = dir / "etc/brevane/settings.json";
  ASSERT_TRUE(EnsureStatusWrappingKey(file).ok());
  auto first = LoadSettings(file);
  ASSERT_TRUE(first.ok() && first->statusWrappingKey);
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Mode 0644 lets processes other than the writer read the settings.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // A second call finds a valid key and must leave the file byte-for-byte unchanged.
  const std::string written = ReadText(file);
  ASSERT_TRUE(EnsureStatusWrappingKey(file).ok());
  EXPECT_EQ(ReadText(file), written);

  // Another file gets another key.
  ASSERT_TRUE(EnsureStatusWrappingKey(dir / "other.json").ok());
  // Compares the optional keys, so two fresh files must not end up with equal keys.
  EXPECT_NE(LoadSettings(dir / "other.json")->statusWrappingKey, first->statusWrappingKey);
}

// First pass: no key in the file, so the new key is added after the other settings. Second pass:
// an empty key is replaced where it stands and keeps first place.
TEST(EnsureStatusWrappingKey, KeepsTheOtherSettingsInTheirOrder) {
  TempDir dir;
  for (std::string key : {"", R"("statusWrappingKey": "", )"}) {
    WriteText(dir / "s.json",
              "{" + key + R"("webDomain": "tarv.app", "certificate": {"country": "SE"}})");
    ASSERT_TRUE(EnsureStatusWrappingKey(dir / "s.json").ok());
    // ordered_json keeps insertion order, so items() lists the keys in file order.
    const auto doc = nlohmann::ordered_json::parse(ReadText(dir / "s.json"));
    std::vector<std::string> keys;
    for (const auto& [k, v] : doc.items()) keys.push_back(k);
    if (key.empty()) {
      EXPECT_EQ(keys, (std::vector<std::string>{"webDomain", "certificate", "statusWrappingKey"}));
    } else {
      EXPECT_EQ(keys, (std::vector<std::string>{"statusWrappingKey", "webDomain", "certificate"}));
    }
    EXPECT_EQ(doc["webDomain"], "tarv.app");
    EXPECT_EQ(doc["certificate"]["country"], "SE");
    // A written key is 22 characters, the unpadded Base64 length for 16 bytes.
    EXPECT_EQ(doc["statusWrappingKey"].get<std::string>().size(), 22u);
    EXPECT_TRUE(LoadSettings(dir / "s.json")->statusWrappingKey);
  }
}

// Each case must fail with the file path in front of its error and leave the content unchanged. A
// padded key is refused here rather than silently replaced, and the error says to correct it or
// remove it.
TEST(EnsureStatusWrappingKey, LeavesAFileItCannotTrustAlone) {
  TempDir dir;
  const struct {
    std::string content, error;
  } cases[] = {
      {R"({"statusWrappingKey": "AAECAwQFBgcICQoLDA0ODw=="})",
       ": settings: \"statusWrappingKey\" is not 22 characters of unpadded Base64 for 16 bytes; "
       "correct it or remove it to have a new one made"},
      {"{not json", ": settings: not valid JSON"},
      {R"({"pluginHost": "a b"})",
       ": settings: \"pluginHost\" must be a host name (letters, digits, \"-\" and \".\")"},
  };
  for (const auto& c : cases) {
    WriteText(dir / "s.json", c.content);
    const auto st = EnsureStatusWrappingKey(dir / "s.json");
    ASSERT_FALSE(st.ok()) << c.content;
    EXPECT_EQ(st.error().text, (dir / "s.json") + c.error);
    // The file still holds exactly what was written.
    EXPECT_EQ(ReadText(dir / "s.json"), c.content);
  }
}

}  // namespace
}  // namespace shared
