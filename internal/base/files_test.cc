/*
 * Exercises the file helpers on a real directory, which the fixture removes after each test. The
 * tests look at the results from outside: content, permission bits, the names left in the
 * directory, and error texts with their paths. The last test checks the path functions alone and
 * touches no files.
 */
#include "internal/base/files.h"
#include "internal/base/testing/test_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

namespace kr::base {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = kr::base::testing::FreshTestDir("files");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // The mask drops the file type bits, leaving the permissions to compare with 0600 or 0700.
  static mode_t Mode(const std::string& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 0777;
  }
  std::filesystem::path dir_;
};

TEST_F(FilesTest, ReplaceFileCreatesPrivateDirectoriesAndLeavesNoTemporary) {
  const std::string path = (dir_ / "a" / "b" / "host.json").string();
  ASSERT_TRUE(ReplaceFile(path, "one").ok());
  // The second call finds the directories and the file in place, so replacing is covered as well
  // as creating.
  ASSERT_TRUE(ReplaceFile(path, "two").ok());
  EXPECT_EQ(*ReadFile(path), "two");
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(Mode((dir_ / "a" / "b").string()), 0700u);
  EXPECT_EQ(Mode((dir_ / "a").string()), 0700u);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

TEST_F(FilesTest, MissingFileIsNotExistWithPathInText) {
  const std::string path = (dir_ / "none").string();
  auto r = ReadFile(path);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.status().IsNotExist());
  EXPECT_EQ(r.status().text(), "open " + path + ": no such file or directory");
  EXPECT_TRUE(FileSize(path).status().IsNotExist());
}

TEST_F(FilesTest, AppendCreatesWithMode0600) {
  ASSERT_TRUE(MkdirAll(dir_.string()).ok());
  const std::string path = (dir_ / "log").string();
  ASSERT_TRUE(AppendFile(path, "a\n").ok());
  ASSERT_TRUE(AppendFile(path, "b\n").ok());
  EXPECT_EQ(*ReadFile(path), "a\nb\n");
  EXPECT_EQ(*FileSize(path), 4);
  EXPECT_EQ(Mode(path), 0600u);
}

// A file written once (the key file): the first writer's content stays, the later ones are told.
TEST_F(FilesTest, WriteNewFileCreatesOnceAndNeverReplaces) {
  ASSERT_TRUE(MkdirAll(dir_.string()).ok());
  const std::string path = (dir_ / "host.key").string();
  auto first = WriteNewFile(path, "first");
  ASSERT_TRUE(first.ok()) << first.status().text();
  EXPECT_TRUE(*first);
  // An existing file is not an error: the call succeeds and its value is false.
  auto second = WriteNewFile(path, "second");
  ASSERT_TRUE(second.ok()) << second.status().text();
  EXPECT_FALSE(*second);
  EXPECT_EQ(*ReadFile(path), "first");
  EXPECT_EQ(Mode(path), 0600u);
  // Nothing of either writer is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1);

  // Without the directory the temporary file cannot be opened, and that error comes back as
  // not-exist.
  auto nowhere = WriteNewFile((dir_ / "none" / "host.key").string(), "x");
  ASSERT_FALSE(nowhere.ok());
  EXPECT_TRUE(nowhere.status().IsNotExist()) << nowhere.status().text();
}

TEST_F(FilesTest, StoredFilesMustBePlainFilesOfBoundedSize) {
  ASSERT_TRUE(MkdirAll(dir_.string()).ok());
  const auto at = [this](const char* name) { return (dir_ / name).string(); };
  ASSERT_TRUE(WriteFile(at("plain"), "12345").ok());
  // A link to a good file and a dangling one must be refused alike, which shows that links are not
  // followed.
  std::filesystem::create_symlink(at("plain"), at("link"));
  std::filesystem::create_symlink(at("none"), at("dangling"));
  std::filesystem::create_symlink("/dev/zero", at("zero"));
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  ASSERT_TRUE(MkdirAll(at("dir")).ok());
  // The 5-byte file passes a limit of 5 and fails one of 4, so the limit is inclusive.
  struct Case {
    const char* name;
    size_t limit;
    std::string want;  // the content, or the error after the path
  } cases[] = {
      {"plain", 5, "12345"},
      {"plain", 4, ": larger than 4 bytes"},
      {"link", 5, ": is a symbolic link"},
      {"dangling", 5, ": is a symbolic link"},
      {"zero", 5, ": is a symbolic link"},
      {"fifo", 5, ": not a regular file"},  // and no wait for a writer
      {"dir", 5, ": is a directory"},
  };
  for (const Case& c : cases) {
    auto r = ReadStoredFile(at(c.name), c.limit);
    if (r.ok()) {
      EXPECT_EQ(*r, c.want) << c.name;
    } else {
      const std::string text = r.status().text();
      // Cuts the text after the path: "read PATH: larger than 4 bytes" leaves ": larger than 4
      // bytes", whatever verb came before.
      EXPECT_EQ(text.substr(text.find(at(c.name)) + at(c.name).size()), c.want) << text;
    }
  }
  // An absent name gives not-exist, unlike the dangling link, whose own name exists.
  EXPECT_TRUE(ReadStoredFile(at("none"), 5).status().IsNotExist());
}

TEST(Paths, JoinAndDir) {
  EXPECT_EQ(JoinPath("/a", "b"), "/a/b");
  EXPECT_EQ(JoinPath("/a/", "b"), "/a/b");
  EXPECT_EQ(DirName("/a/b/c.json"), "/a/b");
  EXPECT_EQ(DirName("c.json"), ".");
  EXPECT_EQ(DirName("/c"), "/");
}

}  // namespace
}  // namespace kr::base
