/*
 * Tests the key store against a Fixture that supplies a temporary file, a host name and a wrapping
 * key the test can change. The file is also opened with OpenSSL directly to check its 44-byte
 * format. Cases cover making the key, a missing file, replacing damaged or foreign files, cache
 * hits keyed on the file's stamp, spotting a replaced file, concurrent Inits, failures while
 * making, the text form and the process-wide functions.
 */
#include "shared/statuskey.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "platform/testing.h"
#include "shared/folders.h"

namespace shared {
namespace {

using namespace platform::testing;

constexpr WrappingKey kWrapping{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// A store over a file in a temporary folder, with a host name and wrapping key the test changes,
// and a count of how often the wrapping key was asked for (which happens only when the file is
// opened or made, never when the cache answers).
struct Fixture {
  TempDir dir;
  // The "data" folder does not exist yet, so Init must create it.
  std::string file = dir / "data/status";
  std::string host = "machine-one";
  WrappingKey wrapping = kWrapping;
  // Atomic because the concurrency test asks for the wrapping key from several threads.
  std::atomic<int> opened = 0;

  // Each call gives a new store with an empty cache. The lambdas capture this, so later changes to
  // host or wrapping are seen, and the Fixture must outlive every store.
  detail::StatusKeyStore store() {
    return detail::StatusKeyStore({[this] { return file; },
                                   [this]() -> kit::Result<std::string> { return host; },
                                   [this]() -> kit::Result<WrappingKey> {
                                     ++opened;
                                     return wrapping;
                                   }});
  }
};

// Opens the file the way the format says, with OpenSSL directly.
std::optional<StatusKey> openIndependently(const std::string& content, std::string_view host,
                                           const WrappingKey& wrapping) {
  // Layout: nonce in bytes 0–11, sealed key in 12–27, tag in 28–43; anything but 44 bytes is
  // refused.
  if (content.size() != 44) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(content.data());
  StatusKey key;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  // The chain stops at the first failed step, and ctx is freed on both paths below.
  const bool ok =
      EVP_DecryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, wrapping.data(), p) == 1 &&
      EVP_DecryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(host.data()),
                        host.size()) == 1 &&
      EVP_DecryptUpdate(ctx, key.data(), &len, p + 12, 16) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<unsigned char*>(p + 28)) == 1 &&
      EVP_DecryptFinal_ex(ctx, key.data() + len, &len) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return key;
}

TEST(StatusKey, InitMakesTheFolderAndASealedFile) {
  Fixture f;
  auto store = f.store();
  auto key = store.Init();
  ASSERT_TRUE(key.ok()) << key.error().text;
  const std::string content = ReadText(f.file);
  ASSERT_EQ(content.size(), 44u);
  EXPECT_EQ(openIndependently(content, "machine-one", kWrapping), *key);
  // The host name is the additional data, so the same file fails to open under another name.
  EXPECT_FALSE(openIndependently(content, "machine-two", kWrapping));
  struct stat st;
  ASSERT_EQ(::stat(f.file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Both a second store (the notifier) and this one read the same key.
  EXPECT_EQ(f.store().Read().value(), *key);
  EXPECT_EQ(store.Read().value(), *key);
  EXPECT_EQ(store.Init().value(), *key);
}

TEST(StatusKey, ReadingAMissingFileFails) {
  Fixture f;
  auto key = f.store().Read();
  ASSERT_FALSE(key.ok());
  // Read alone never creates the file.
  EXPECT_EQ(key.error().text, "open " + f.file + ": No such file or directory");
  EXPECT_FALSE(Exists(f.file));
}

TEST(StatusKey, AnUnreadableFileIsReplacedByInit) {
  const struct {
    std::string what;
    std::function<void(Fixture&)> spoil;
    std::string error;
  } cases[] = {
      {"empty", [](Fixture& f) { WriteText(f.file, ""); }, "status auth key unexpected size"},
      {"43 bytes", [](Fixture& f) { WriteText(f.file, ReadText(f.file).substr(0, 43)); },
       "status auth key unexpected size"},
      {"45 bytes", [](Fixture& f) { WriteText(f.file, ReadText(f.file) + "x"); },
       "status auth key unexpected size"},
      {"large", [](Fixture& f) { WriteText(f.file, std::string(100000, 'x')); },
       "status auth key unexpected size"},
      {"damaged",
       [](Fixture& f) {
         std::string c = ReadText(f.file);
         // Byte 20 lies inside the sealed key, so the tag check fails.
         c[20] ^= 1;
         WriteText(f.file, c);
       },
       "message authentication failed"},
      {"other wrapping key", [](Fixture& f) { f.wrapping[0] ^= 1; },
       "message authentication failed"},
      {"other host, file rewritten",
       [](Fixture& f) {
         f.host = "machine-two";
         const std::string c = ReadText(f.file);
         std::filesystem::remove(f.file);
         WriteText(f.file, c);
       },
       "message authentication failed"},
  };
  for (const auto& c : cases) {
    Fixture f;
    // A fresh Fixture per case, so every case starts from a newly made, valid file.
    const StatusKey old = f.store().Init().value();
    c.spoil(f);
    auto store = f.store();
    auto read = store.Read();
    ASSERT_FALSE(read.ok()) << c.what;
    EXPECT_EQ(read.error().text, c.error) << c.what;

    auto made = store.Init();
    ASSERT_TRUE(made.ok()) << c.what << ": " << made.error().text;
    // Init replaced the file with a new random key rather than restoring the old one.
    EXPECT_NE(*made, old) << c.what;
    EXPECT_EQ(ReadText(f.file).size(), 44u) << c.what;
    EXPECT_EQ(f.store().Read().value(), *made) << c.what;
    EXPECT_EQ(store.Read().value(), *made) << c.what;
  }
}

TEST(StatusKey, AnUnchangedFileIsServedFromTheCache) {
  Fixture f;
  auto router = f.store();
  const StatusKey key = router.Init().value();
  auto notifier = f.store();
  // Resets the count that the router's Init used up, so only the notifier's requests are counted.
  f.opened = 0;
  EXPECT_EQ(notifier.Read().value(), key);
  // The first read opens the file once; the next three are answered from the cache.
  EXPECT_EQ(f.opened, 1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(notifier.Read().value(), key);
  EXPECT_EQ(f.opened, 1);

  // A changed host name does not matter while the file is unchanged.
  f.host = "machine-two";
  EXPECT_EQ(notifier.Read().value(), key);
  // Touching the file makes the next read open it, which now fails and empties the cache.
  const timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, f.file.c_str(), times, 0), 0);
  // Opening under machine-two fails, which also clears the notifier's cached key.
  EXPECT_FALSE(notifier.Read().ok());
  f.host = "machine-one";
  // With the host restored and a new mtime, the file opens again and gives the old key.
  const timespec back[2] = {{0, UTIME_OMIT}, {1'000'000'001, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, f.file.c_str(), back, 0), 0);
  EXPECT_EQ(notifier.Read().value(), key);
}

TEST(StatusKey, AReaderSeesAFileTheRouterReplaced) {
  Fixture f;
  auto router = f.store();
  auto notifier = f.store();
  const StatusKey first = router.Init().value();
  EXPECT_EQ(notifier.Read().value(), first);
  // Replaced at once, quite possibly within the same tick of the file system's clock: the new
  // file is still told apart from the old one.
  std::filesystem::remove(f.file);
  const StatusKey second = router.Init().value();
  ASSERT_NE(second, first);
  // The new file's inode differs from the cached stamp, so the notifier opens it.
  EXPECT_EQ(notifier.Read().value(), second);
}

// Eight threads race through Init on one store; the jthreads join when the block ends.
TEST(StatusKey, ConcurrentInitsMakeOneKey) {
  Fixture f;
  auto store = f.store();
  std::vector<StatusKey> keys(8);
  {
    std::vector<std::jthread> threads;
    for (auto& key : keys) threads.emplace_back([&] { key = store.Init().value(); });
  }
  for (const auto& key : keys) EXPECT_EQ(key, keys[0]);
  EXPECT_EQ(f.store().Read().value(), keys[0]);
}

TEST(StatusKey, MakingFailsWithoutAWrappingKeyOrAWritableFolder) {
  Fixture f;
  // A plain file where the folder should be makes folder creation fail, and the error names the
  // "mkdir" path.
  WriteText(f.dir / "data", "a file where the folder should be");
  auto folderBlocked = f.store().Init();
  ASSERT_FALSE(folderBlocked.ok());
  EXPECT_NE(folderBlocked.error().text.find("mkdir " + (f.dir / "data")), std::string::npos);

  // The wrapping key fails before any file work, so nothing is written.
  detail::StatusKeyStore noKey({[&] { return f.dir / "status"; },
                                []() -> kit::Result<std::string> { return std::string("h"); },
                                []() -> kit::Result<WrappingKey> { return kit::Error("no key"); }});
  auto made = noKey.Init();
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().text, "no key");
  EXPECT_FALSE(Exists(f.dir / "status"));
}

TEST(StatusKeyText, IsTwentyTwoUrlSafeCharacters) {
  // Shows the URL-safe alphabet ("-" and "_") and that no padding is added.
  EXPECT_EQ(StatusKeyText({0xfb, 0xff, 0xbf, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff}),
            "-_-_AAAAAAAAAAAAAAAA_w");
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    Fixture f;
    const std::string text = StatusKeyText(f.store().Init().value());
    ASSERT_EQ(text.size(), 22u);
    for (char c : text) {
      ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << text;
    }
    seen.insert(text);
  }
  // Twenty fresh stores each make a new random key, so all texts differ.
  EXPECT_EQ(seen.size(), 20u);  // fresh random keys
}

TEST(StatusKey, TheProcessFunctionsUseTheDataFolderAndTheSettingsFile) {
  TempDir dir;
  // Both variables are read at call time, so they redirect the process store's file and its
  // settings.
  ScopedEnv data("PROGRAMDATA", dir / "programdata");
  ScopedEnv settings("BREVANE_SETTINGS", dir / "settings.json");
  EXPECT_EQ(StatusKeyFile(), dir / "programdata/Tarv/Brevane/status");

  // The settings file does not exist yet, so there is no wrapping key to seal with.
  auto none = InitStatusAuthKey();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text, "no status key wrapping key (a valid \"statusWrappingKey\") in " +
                                   (dir / "settings.json"));

  // Writes a wrapping key into the settings file named by the environment.
  ASSERT_TRUE(EnsureStatusWrappingKey().ok());
  auto key = InitStatusAuthKey();
  ASSERT_TRUE(key.ok()) << key.error().text;
  EXPECT_EQ(StatusAuthKey().value(), *key);
  EXPECT_EQ(ReadText(StatusKeyFile()).size(), 44u);
}

}  // namespace
}  // namespace shared
