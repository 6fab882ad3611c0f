/*
 * Tests the folder root store against a real temporary folder, with a fake update command that
 * records its calls and can be made to fail. They cover naming and replacing added files, taking
 * back a failed add, which files count as entries, and Delete staying inside the folder.
 */
#include "platform/ca_folder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/openssl.h"
#include "platform/testing.h"

namespace platform {
namespace {

using namespace platform::testing;

// Arbitrary text is enough here because the store only PEM-wraps and hashes the bytes; it never
// parses them as a certificate.
std::vector<std::uint8_t> der(std::string_view s) {
  return {s.begin(), s.end()};
}

std::string pem(std::string_view type, std::string_view bytes) {
  return ossl::PemEncode(type, der(bytes)).value();
}

// A CA folder in a temporary folder, with a fake update command that records its calls.
struct Fixture {
  TempDir dir;
  std::string folder = dir / "ca";
  FakeCommand update{dir.path(), "update"};
  // updateTimeout keeps its default. The prefix "t-" gives the 46-character names checked below.
  CaFolderStore store{{.folder = folder, .updateCommand = {update.path()}, .namePrefix = "t-"}};
  // The folder must exist first: the last test shows that Entries and Add fail without it.
  Fixture() { std::filesystem::create_directory(folder); }

  std::vector<std::string> ids() {
    std::vector<std::string> out;
    const auto entries = store.Entries().value();
    for (const auto& e : entries) out.push_back(e.id);
    // The ids are sorted because the directory walk gives no fixed order.
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST(CaFolderStore, AddWritesOnePemFilePerCertificateAndUpdates) {
  Fixture f;
  ASSERT_TRUE(f.store.Add(der("first")).ok());
  ASSERT_TRUE(f.store.Add(der("first")).ok());  // the same certificate: its file is replaced
  ASSERT_TRUE(f.store.Add(der("second")).ok());
  const auto files = List(f.folder);
  ASSERT_EQ(files.size(), 2u);
  for (const auto& name : files) {
    EXPECT_EQ(name.substr(0, 2), "t-");
    // 2 + 40 + 4 = 46: the prefix, 20 SHA-1 bytes in hex, and ".crt".
    EXPECT_EQ(name.size(), 2 + 40 + 4);  // prefix, SHA-1 in hex, ".crt"
  }
  // Three adds make three updates, because the repeated add also runs the command.
  EXPECT_EQ(f.update.Calls().size(), 3u);

  std::vector<std::vector<std::uint8_t>> held;
  const auto entries = f.store.Entries().value();
  for (const auto& e : entries) {
    held.push_back(e.der);
    EXPECT_EQ(ReadText(f.folder + "/" + e.id), ossl::PemEncode("CERTIFICATE", e.der).value());
  }
  std::sort(held.begin(), held.end());
  EXPECT_EQ(held, (std::vector<std::vector<std::uint8_t>>{der("first"), der("second")}));
}

TEST(CaFolderStore, AFailedUpdateTakesBackANewFileButNotAReplacedOne) {
  Fixture f;
  ASSERT_TRUE(f.store.Add(der("kept")).ok());
  f.update.FailOn("");
  auto st = f.store.Add(der("new"));
  ASSERT_FALSE(st.ok());
  // The message joins the command line, the exit status and the trimmed output with ": ".
  EXPECT_EQ(st.error().text, f.update.path() + ": exit status 1: update refused");
  EXPECT_EQ(f.ids().size(), 1u);
  // Adding the kept certificate again also fails, but its file existed before, so it stays and
  // there is still one entry.
  EXPECT_FALSE(f.store.Add(der("kept")).ok());
  EXPECT_EQ(f.ids().size(), 1u);
  // An empty certificate is refused before any file is written or any command runs.
  EXPECT_FALSE(f.store.Add({}).ok());
}

TEST(CaFolderStore, EntriesAreTheCrtFilesThatHoldACertificate) {
  Fixture f;
  const std::string cert = pem("CERTIFICATE", "plain");
  std::filesystem::create_directories(f.folder + "/sub/deeper");
  const struct {
    std::string name, content;
  } files[] = {
      {"plain.crt", cert},
      {"sub/deeper/nested.crt", cert},
      {"text-before.crt", "a comment\n" + cert},
      {"other.pem", cert},                             // not ".crt"
      {"key.crt", pem("PRIVATE KEY", "k") + cert},     // first block is not a certificate
      {"junk.crt", "no PEM here"},                     //
      {"big.crt", cert + std::string(1 << 20, '\n')},  // over 1 MiB
  };
  for (const auto& file : files) WriteText(f.folder + "/" + file.name, file.content);
  // link.crt points at a file and is listed. loop.crt points at a folder and is neither entered
  // nor listed, and folder.crt is not a regular file.
  ASSERT_EQ(::symlink((f.folder + "/plain.crt").c_str(), (f.folder + "/link.crt").c_str()), 0);
  ASSERT_EQ(::symlink((f.folder + "/sub").c_str(), (f.folder + "/loop.crt").c_str()), 0);
  std::filesystem::create_directory(f.folder + "/folder.crt");

  // Left out: other.pem for its extension, key.crt for its first block, junk.crt for having no
  // PEM, big.crt for its size, and loop.crt and folder.crt as folders.
  EXPECT_EQ(f.ids(), (std::vector<std::string>{"link.crt", "plain.crt", "sub/deeper/nested.crt",
                                               "text-before.crt"}));
  const auto entries = f.store.Entries().value();
  for (const auto& e : entries) EXPECT_EQ(e.der, der("plain"));
}

TEST(CaFolderStore, DeleteRemovesTheEntryAndUpdates) {
  Fixture f;
  ASSERT_TRUE(f.store.Add(der("a")).ok());
  ASSERT_TRUE(f.store.Add(der("b")).ok());
  // The add calls are cleared so that the count checked below is Delete's alone.
  f.update.ClearCalls();
  const auto entries = f.store.Entries().value();
  ASSERT_TRUE(f.store.Delete(entries[0]).ok());
  EXPECT_EQ(f.ids(), std::vector<std::string>{entries[1].id});
  EXPECT_EQ(f.update.Calls().size(), 1u);
  EXPECT_TRUE(f.store.Delete(entries[0]).ok());  // gone already

  f.update.FailOn("");
  // A failed update is Delete's failure, even though the file is already removed by then.
  EXPECT_FALSE(f.store.Delete(entries[1]).ok());
}

TEST(CaFolderStore, DeleteStaysInsideTheFolder) {
  Fixture f;
  WriteText(f.dir / "outside.crt", pem("CERTIFICATE", "x"));
  for (std::string id : {"../outside.crt", "", ".", "sub/../../outside.crt"}) {
    // Each of these ids is refused before unlink, so the outside file stays and no update runs.
    EXPECT_FALSE(f.store.Delete({id, der("x")}).ok()) << id;
  }
  EXPECT_TRUE(Exists(f.dir / "outside.crt"));
  EXPECT_TRUE(f.update.Calls().empty());
}

TEST(CaFolderStore, AMissingFolderIsAnError) {
  TempDir dir;
  // With the folder missing, Entries fails in the walk and Add fails in the write.
  CaFolderStore store({.folder = dir / "none", .updateCommand = {"true"}});
  EXPECT_FALSE(store.Entries().ok());
  EXPECT_FALSE(store.Add(der("x")).ok());
}

}  // namespace
}  // namespace platform
