/*
 * Runs LoadOrCreate on real files and checks when it creates a key, when it loads one and when it
 * must refuse. The fixture gives each test its own machine ID file and a key path whose
 * directories do not exist yet. Most tests plant something at that path, call LoadOrCreate and
 * then check both the result and that the planted thing is still there unchanged. The second half
 * matters as much as the first, because a replaced key file would mean a lost device ID.
 */
#include "internal/identity/identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/testing/test_dir.h"
#include "internal/identity/pem.h"
#include "internal/identity/seal.h"

namespace kr::identity {
namespace {

namespace fs = std::filesystem;

class KeyFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = kr::base::testing::FreshTestDir("identity");
    fs::create_directories(dir_);
    machine_ = (dir_ / "machine-id").string();
    // A machine ID of the test's own makes sealing independent of the system's /etc/machine-id.
    ASSERT_TRUE(base::WriteFile(machine_, "0123456789abcdef0123456789abcdef\n").ok());
    // Two directories deep and not created here, so creating a key has to make both.
    key_ = (dir_ / "conf" / "KestavineRemote" / "host.key").string();
  }
  void TearDown() override {
    fs::permissions(dir_, fs::perms::owner_all);
    fs::remove_all(dir_);
  }
  // The mask drops the file type bits, leaving permissions that compare directly with 0600.
  static mode_t Mode(const std::string& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 0777;
  }
  fs::path dir_;
  std::string machine_, key_;
};

TEST_F(KeyFileTest, CreatesSealedPrivateKeyOnceAndLoadsItAgain) {
  auto first = LoadOrCreate(key_, machine_);
  ASSERT_TRUE(first.ok()) << first.status().text();
  EXPECT_EQ(Mode(key_), 0600u);
  EXPECT_EQ(Mode(base::DirName(key_)), 0700u);
  const std::string text = *base::ReadFile(key_);
  EXPECT_EQ(text.rfind("-----BEGIN KESTAVINE REMOTE ED25519 PRIVATE KEY DPAPI-----\n", 0), 0u);
  // The seed is not in the file in the clear.
  EXPECT_EQ(text.find(base::Base64Encode(first->private_key.substr(0, 32))), std::string::npos);

  auto second = LoadOrCreate(key_, machine_);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->DeviceID(), first->DeviceID());
  EXPECT_EQ(*base::ReadFile(key_), text);  // never rewritten
  EXPECT_EQ(fs::directory_iterator(base::DirName(key_))->path().filename(), "host.key");

  // With the file gone a new random seed is drawn, so the device gets another key.
  fs::remove(key_);
  auto third = LoadOrCreate(key_, machine_);
  ASSERT_TRUE(third.ok());
  EXPECT_NE(third->public_key, first->public_key);
}

TEST_F(KeyFileTest, PlainKeyFileLoadsAndStaysPlain) {
  const std::string seed(32, '\x07');
  // The line after the block shows that only the first PEM block counts. It also makes any
  // rewriting of the file visible.
  const std::string text = EncodePem({"KESTAVINE REMOTE ED25519 PRIVATE KEY", seed}) + "trailer\n";
  fs::create_directories(base::DirName(key_));
  ASSERT_TRUE(base::WriteFile(key_, text).ok());
  auto id = LoadOrCreate(key_, machine_);
  ASSERT_TRUE(id.ok()) << id.status().text();
  // FromSeed gives the same pair for the same seed, so the expected key can be computed here.
  EXPECT_EQ(id->public_key, FromSeed(seed)->public_key);
  EXPECT_EQ(*base::ReadFile(key_), text);
}

TEST_F(KeyFileTest, CorruptOrForeignKeyFilesAreRefusedAndKept) {
  auto sealed = Seal(std::string(32, 'x'), machine_);
  const std::string other_machine = (dir_ / "other-id").string();
  ASSERT_TRUE(base::WriteFile(other_machine, "ffffffffffffffffffffffffffffffff\n").ok());
  // The cases stop at different points: no PEM block at all (the first two), a plain seed one byte
  // short, an empty sealed body, a body that does not open, an unknown type around 32 bytes, and a
  // blob that opens correctly but holds 31 bytes.
  const std::string cases[] = {
      "",
      "not a key\n",
      EncodePem({"KESTAVINE REMOTE ED25519 PRIVATE KEY", std::string(31, 'a')}),
      EncodePem({"KESTAVINE REMOTE ED25519 PRIVATE KEY DPAPI", ""}),
      EncodePem({"KESTAVINE REMOTE ED25519 PRIVATE KEY DPAPI", "garbage that does not open"}),
      EncodePem({"OPENSSH PRIVATE KEY", std::string(32, 'a')}),
      EncodePem(
          {"KESTAVINE REMOTE ED25519 PRIVATE KEY DPAPI", *Seal(std::string(31, 'x'), machine_)}),
  };
  fs::create_directories(base::DirName(key_));
  for (const std::string& text : cases) {
    ASSERT_TRUE(base::WriteFile(key_, text).ok());
    auto id = LoadOrCreate(key_, machine_);
    ASSERT_FALSE(id.ok());
    EXPECT_EQ(id.status().text(), "identity: invalid key file");
    EXPECT_EQ(*base::ReadFile(key_), text);
  }
  // A key sealed on another machine does not open here.
  ASSERT_TRUE(base::WriteFile(key_, EncodePem({"KESTAVINE REMOTE ED25519 PRIVATE KEY DPAPI",
                                               *Seal(std::string(32, 'x'), other_machine)}))
                  .ok());
  // Type and seed length are right and only the machine ID differs, so the refusal comes from
  // unsealing.
  EXPECT_EQ(LoadOrCreate(key_, machine_).status().text(), "identity: invalid key file");
}

// The reader's own message comes through, not "invalid key file", since there was no content to
// decode.
TEST_F(KeyFileTest, UnreadableKeyFileIsAnErrorNotANewKey) {
  // A directory where the key file should be: present, but reading it fails.
  fs::create_directories(key_);
  auto id = LoadOrCreate(key_, machine_);
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.status().text(), "read " + key_ + ": is a directory");
  EXPECT_TRUE(fs::is_directory(key_));
}

TEST_F(KeyFileTest, AKeyFileThatIsNotAPlainFileIsRefusedAndLeftAsItIs) {
  // Each used to end badly: a dangling link made key creation call itself until the stack ran
  // out, /dev/zero was read until memory ran out, and a FIFO waited for a writer forever.
  struct Case {
    // All cases use the same path, so each is made by a function that runs only after the loop has
    // cleared the one before. The huge file has 1 << 20 = 1048576 bytes, well over the limit of
    // 65536.
    const char* what;
    std::function<void()> make;
    std::string error;
  } cases[] = {
      {"dangling link", [&] { fs::create_symlink(dir_ / "elsewhere", key_); },
       "open " + key_ + ": is a symbolic link"},
      {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", key_); },
       "open " + key_ + ": is a symbolic link"},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(key_.c_str(), 0600), 0); },
       "read " + key_ + ": not a regular file"},
      {"huge file", [&] { ASSERT_TRUE(base::WriteFile(key_, std::string(1 << 20, 'x')).ok()); },
       "read " + key_ + ": larger than 65536 bytes"},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir_ / "conf");
    fs::create_directories(fs::path(key_).parent_path());
    c.make();
    // symlink_status looks at the link itself; following a dangling link would find nothing to
    // compare.
    const fs::file_status before = fs::symlink_status(key_);
    auto id = LoadOrCreate(key_, machine_);
    ASSERT_FALSE(id.ok()) << c.what;
    EXPECT_EQ(id.status().text(), c.error) << c.what;
    EXPECT_EQ(fs::symlink_status(key_).type(), before.type()) << c.what;
  }
}

// The path leads through a regular file, which stops even root, whom permission bits would not.
TEST_F(KeyFileTest, UnwritableDirectoryFailsWithoutIdentity) {
  const std::string blocked = (dir_ / "file").string();
  ASSERT_TRUE(base::WriteFile(blocked, "x").ok());
  auto id = LoadOrCreate(blocked + "/sub/host.key", machine_);
  ASSERT_FALSE(id.ok());
  EXPECT_NE(id.status().text().find("not a directory"), std::string::npos) << id.status().text();
}

}  // namespace
}  // namespace kr::identity
