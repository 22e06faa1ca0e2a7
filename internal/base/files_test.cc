#include "internal/base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

namespace kr::base {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("kr-files-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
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

TEST(Paths, JoinAndDir) {
  EXPECT_EQ(JoinPath("/a", "b"), "/a/b");
  EXPECT_EQ(JoinPath("/a/", "b"), "/a/b");
  EXPECT_EQ(DirName("/a/b/c.json"), "/a/b");
  EXPECT_EQ(DirName("c.json"), ".");
  EXPECT_EQ(DirName("/c"), "/");
}

}  // namespace
}  // namespace kr::base
