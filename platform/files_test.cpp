/*
 * Checks ReadFile's size limit against ReadFileHead, that atomic writes replace whole files with
 * the requested mode and leave no temporary behind, that a symbolic link at the target is itself
 * replaced, and that PendingFile shows nothing until Commit. Error texts are compared whole, so
 * they pin the "<verb> <path>: <reason>" format.
 */
#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/testing.h"

namespace platform {
namespace {

using namespace platform::testing;

TEST(ReadFile, ReadsUpToTheLimitAndRefusesMore) {
  TempDir dir;
  WriteText(dir / "f", "12345");
  EXPECT_EQ(ReadFile(dir / "f", 5).value(), "12345");
  auto tooLong = ReadFile(dir / "f", 4);
  ASSERT_FALSE(tooLong.ok());
  // A 5-byte file with limit 4: ReadFile reads limit plus one bytes and refuses; ReadFileHead with
  // 3 cuts, with 9 returns the whole shorter file.
  EXPECT_EQ(tooLong.error().text, "read " + (dir / "f") + ": file larger than 4 bytes");
  EXPECT_EQ(ReadFileHead(dir / "f", 3).value(), "123");
  EXPECT_EQ(ReadFileHead(dir / "f", 9).value(), "12345");

  auto missing = ReadFile(dir / "none", 10);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text, "open " + (dir / "none") + ": No such file or directory");
}

TEST(WriteFileAtomic, ReplacesWholeWithTheModeAndLeavesNoTemporaryFile) {
  TempDir dir;
  WriteText(dir / "f", std::string(1000, 'x'));
  ::chmod((dir / "f").c_str(), 0600);
  ASSERT_TRUE(WriteFileAtomic(dir / "f", "short", 0644).ok());
  EXPECT_EQ(ReadText(dir / "f"), "short");
  struct stat st;
  ASSERT_EQ(::stat((dir / "f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(List(dir.path()), std::vector<std::string>{"f"});
}

TEST(WriteFileAtomic, ReplacesASymbolicLinkInsteadOfWritingThroughIt) {
  TempDir dir;
  WriteText(dir / "target", "keep");
  ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
  ASSERT_TRUE(WriteFileAtomic(dir / "link", "new", 0644).ok());
  // The link's target keeps "keep": rename replaced the link itself, which lstat shows to be a
  // regular file.
  EXPECT_EQ(ReadText(dir / "target"), "keep");
  struct stat st;
  ASSERT_EQ(::lstat((dir / "link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(ReadText(dir / "link"), "new");
}

TEST(WriteFileAtomic, FailsInAMissingFolder) {
  TempDir dir;
  auto st = WriteFileAtomic(dir / "no/f", "x", 0644);
  ASSERT_FALSE(st.ok());
  // The error arises from mkostemp in the missing folder, yet names the target, not the temporary.
  EXPECT_EQ(st.error().text, "open " + (dir / "no/f") + ": No such file or directory");
}

TEST(PendingFile, OnlyCommitShowsTheFile) {
  TempDir dir;
  WriteText(dir / "f", "old");
  {
    // Dropped without Commit at the end of this scope: the old content stays and the destructor
    // removes the hidden temporary.
    auto dropped = PendingFile::Write(dir / "f", "new", 0644);
    ASSERT_TRUE(dropped.ok());
    EXPECT_EQ(ReadText(dir / "f"), "old");
  }
  EXPECT_EQ(List(dir.path()), std::vector<std::string>{"f"});

  auto kept = PendingFile::Write(dir / "f", "new", 0644);
  ASSERT_TRUE(kept.ok());
  PendingFile moved = std::move(*kept);
  EXPECT_EQ(ReadText(dir / "f"), "old");
  ASSERT_TRUE(moved.Commit().ok());
  EXPECT_EQ(ReadText(dir / "f"), "new");
  EXPECT_FALSE(moved.Commit().ok());  // once only
  EXPECT_EQ(List(dir.path()), std::vector<std::string>{"f"});
}

TEST(PendingFile, AFailedCommitLeavesNoTemporaryFile) {
  TempDir dir;
  // A file cannot replace a non-empty folder, so Commit fails; the listing shows its temporary was
  // still removed.
  ASSERT_EQ(::mkdir((dir / "f").c_str(), 0755), 0);
  WriteText(dir / "f/inside", "");  // a non-empty folder cannot be replaced by a file
  auto file = PendingFile::Write(dir / "f", "x", 0644);
  ASSERT_TRUE(file.ok());
  EXPECT_FALSE(file->Commit().ok());
  EXPECT_EQ(List(dir.path()), std::vector<std::string>{"f"});
}

TEST(MakeDirs, CreatesParentsAndAcceptsAnExistingFolder) {
  TempDir dir;
  ASSERT_TRUE(MakeDirs(dir / "a/b/c").ok());
  EXPECT_TRUE(Exists(dir / "a/b/c"));
  EXPECT_TRUE(MakeDirs(dir / "a/b/c").ok());
  WriteText(dir / "file", "");
  // A regular file inside the path makes create_directories fail.
  EXPECT_FALSE(MakeDirs(dir / "file/sub").ok());
}

}  // namespace
}  // namespace platform
