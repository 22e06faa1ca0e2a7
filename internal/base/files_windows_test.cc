#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/files.h"
#include "internal/base/testing/test_dir.h"

namespace kr::base {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = kr::base::testing::FreshTestDir("files");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string At(const std::string& name) const { return (dir_ / name).string(); }
  std::filesystem::path dir_;
};

// The private access lists cannot be checked here: Wine 8 keeps no access list of a file (it
// reports one of its own making, whatever was given at creation or set later).
TEST_F(FilesTest, ReplaceFileCreatesTheFoldersAndLeavesNoTemporary) {
  const std::string path = At("a\\b\\host.json");
  ASSERT_TRUE(ReplaceFile(path, "one").ok());
  ASSERT_TRUE(ReplaceFile(path, "two\n").ok());
  EXPECT_EQ(*ReadFile(path), "two\n");  // bytes as written: no CR added
  EXPECT_TRUE(std::filesystem::is_directory(At("a\\b")));
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

// A file written once (the key file): the first writer's content stays, the later ones are told.
TEST_F(FilesTest, WriteNewFileCreatesOnceAndNeverReplaces) {
  ASSERT_TRUE(MkdirAll(dir_.string()).ok());
  const std::string path = At("host.key");
  auto first = WriteNewFile(path, "first");
  ASSERT_TRUE(first.ok()) << first.status().text();
  EXPECT_TRUE(*first);
  auto second = WriteNewFile(path, "second");
  ASSERT_TRUE(second.ok()) << second.status().text();
  EXPECT_FALSE(*second);
  EXPECT_EQ(*ReadFile(path), "first");
  // Nothing of either writer is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1);

  auto nowhere = WriteNewFile(At("none\\host.key"), "x");
  ASSERT_FALSE(nowhere.ok());
  EXPECT_TRUE(nowhere.status().IsNotExist()) << nowhere.status().text();
}

TEST_F(FilesTest, MissingFileIsNotExistWithPathInText) {
  const std::string path = At("none");
  auto r = ReadFile(path);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.status().IsNotExist());
  EXPECT_EQ(r.status().text().rfind("open " + path + ": ", 0), 0u) << r.status().text();
  EXPECT_TRUE(FileSize(path).status().IsNotExist());
  EXPECT_TRUE(ReadStoredFile(path, 5).status().IsNotExist());
}

TEST_F(FilesTest, AppendAddsAtTheEnd) {
  ASSERT_TRUE(MkdirAll(dir_.string()).ok());
  const std::string path = At("log");
  ASSERT_TRUE(AppendFile(path, "a\n").ok());
  ASSERT_TRUE(AppendFile(path, "b\n").ok());
  EXPECT_EQ(*ReadFile(path), "a\nb\n");
  EXPECT_EQ(*FileSize(path), 4);
}

TEST_F(FilesTest, StoredFilesMustBePlainFilesOfBoundedSize) {
  ASSERT_TRUE(MkdirAll(At("dir")).ok());
  ASSERT_TRUE(WriteFile(At("plain"), "12345").ok());
  struct Case {
    std::string path;
    size_t limit;
    std::string want;  // the content, or the error after the path
  } cases[] = {
      {At("plain"), 5, "12345"},
      {At("plain"), 4, ": larger than 4 bytes"},
      {At("dir"), 5, ": is a directory"},
      {"NUL", 5, ": not a regular file"},
  };
  for (const Case& c : cases) {
    auto r = ReadStoredFile(c.path, c.limit);
    if (r.ok()) {
      EXPECT_EQ(*r, c.want) << c.path;
    } else {
      const std::string text = r.status().text();
      EXPECT_EQ(text.substr(text.find(c.path) + c.path.size()), c.want) << text;
    }
  }
}

TEST(Paths, JoinAndDirWithEitherSeparator) {
  struct Case {
    const char* path;
    const char* dir;
  } cases[] = {
      {"C:\\a\\b\\c.json", "C:\\a\\b"},
      {"C:/a/c.json", "C:/a"},
      {"C:\\c", "C:\\"},
      {"\\c", "\\"},
      {"c.json", "."},
  };
  for (const Case& c : cases) EXPECT_EQ(DirName(c.path), c.dir) << c.path;
  EXPECT_EQ(JoinPath("C:\\a", "b"), "C:\\a\\b");
  EXPECT_EQ(JoinPath("C:\\a\\", "b"), "C:\\a\\b");
  EXPECT_EQ(JoinPath("C:/a/", "b"), "C:/a/b");
}

}  // namespace
}  // namespace kr::base
