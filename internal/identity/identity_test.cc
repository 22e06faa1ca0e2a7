#include "internal/identity/identity.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/identity/pem.h"
#include "internal/identity/seal.h"

namespace kr::identity {
namespace {

namespace fs = std::filesystem;

class KeyFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("kr-identity-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    machine_ = (dir_ / "machine-id").string();
    ASSERT_TRUE(base::WriteFile(machine_, "0123456789abcdef0123456789abcdef\n").ok());
    key_ = (dir_ / "conf" / "KestavineRemote" / "host.key").string();
  }
  void TearDown() override {
    fs::permissions(dir_, fs::perms::owner_all);
    fs::remove_all(dir_);
  }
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

  fs::remove(key_);
  auto third = LoadOrCreate(key_, machine_);
  ASSERT_TRUE(third.ok());
  EXPECT_NE(third->public_key, first->public_key);
}

TEST_F(KeyFileTest, PlainKeyFileLoadsAndStaysPlain) {
  const std::string seed(32, '\x07');
  const std::string text = EncodePem({"KESTAVINE REMOTE ED25519 PRIVATE KEY", seed}) + "trailer\n";
  fs::create_directories(base::DirName(key_));
  ASSERT_TRUE(base::WriteFile(key_, text).ok());
  auto id = LoadOrCreate(key_, machine_);
  ASSERT_TRUE(id.ok()) << id.status().text();
  EXPECT_EQ(id->public_key, FromSeed(seed)->public_key);
  EXPECT_EQ(*base::ReadFile(key_), text);
}

TEST_F(KeyFileTest, CorruptOrForeignKeyFilesAreRefusedAndKept) {
  auto sealed = Seal(std::string(32, 'x'), machine_);
  const std::string other_machine = (dir_ / "other-id").string();
  ASSERT_TRUE(base::WriteFile(other_machine, "ffffffffffffffffffffffffffffffff\n").ok());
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
  EXPECT_EQ(LoadOrCreate(key_, machine_).status().text(), "identity: invalid key file");
}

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
    const fs::file_status before = fs::symlink_status(key_);
    auto id = LoadOrCreate(key_, machine_);
    ASSERT_FALSE(id.ok()) << c.what;
    EXPECT_EQ(id.status().text(), c.error) << c.what;
    EXPECT_EQ(fs::symlink_status(key_).type(), before.type()) << c.what;
  }
}

TEST_F(KeyFileTest, UnwritableDirectoryFailsWithoutIdentity) {
  const std::string blocked = (dir_ / "file").string();
  ASSERT_TRUE(base::WriteFile(blocked, "x").ok());
  auto id = LoadOrCreate(blocked + "/sub/host.key", machine_);
  ASSERT_FALSE(id.ok());
  EXPECT_NE(id.status().text().find("not a directory"), std::string::npos) << id.status().text();
}

TEST(DeviceID, DerivationKeepsLeadingZeros) {
  // Search a few keys for one whose ID starts with a zero, and check the derivation by hand.
  for (int i = 0; i < 100; i++) {
    auto id = FromSeed(std::string(31, '\x01') + static_cast<char>(i));
    unsigned char d[32];
    crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(id->public_key.data()), 32);
    uint64_t v = 0;
    for (int j = 0; j < 8; j++) v = v << 8 | d[j];
    const std::string want = std::to_string(v % 1000000000ULL);
    const std::string got = id->DeviceID();
    ASSERT_EQ(got.size(), 9u);
    EXPECT_EQ(got, std::string(9 - want.size(), '0') + want);
    if (got[0] == '0') {
      EXPECT_EQ(FormatID(got).substr(0, 2), got.substr(0, 2));
      return;
    }
  }
  FAIL() << "no ID with a leading zero among 100 keys";
}

TEST(DeviceID, FormatAndNormalize) {
  EXPECT_EQ(FormatID("123456789"), "123 456 789");
  EXPECT_EQ(FormatID(""), "");
  EXPECT_EQ(FormatID("1234567890"), "1234567890");
  EXPECT_EQ(*NormalizeID("  123 456 789\t"), "123456789");
  EXPECT_EQ(*NormalizeID("012345678"), "012345678");
  for (const char* bad : {"12345678", "1234567890", "123-456-789", "123\t456789", "",
                          "\uff11\uff12\uff13\uff14\uff15\uff16\uff17\uff18\uff19", "12345678a"}) {
    auto r = NormalizeID(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.status().text(), "identity: a device ID has 9 digits");
  }
}

TEST(Keys, EncodeDecodeAndSignatures) {
  auto id = Generate();
  ASSERT_TRUE(id.ok());
  const std::string text = id->PublicKeyString();
  EXPECT_EQ(text.size(), 43u);
  EXPECT_EQ(*DecodeKey(text), id->public_key);
  for (const std::string& bad : {text + "=", text.substr(0, 42), std::string("AAAA"),
                                 base::Base64URLEncode(std::string(33, 'a')), text + "!"}) {
    auto r = DecodeKey(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.status().text(), "identity: invalid public key");
  }
  const std::string sig = id->Sign("kestavine-remote/hello/v1:n\u00e9");
  EXPECT_TRUE(Verify(id->public_key, "kestavine-remote/hello/v1:n\u00e9", sig));
  EXPECT_FALSE(Verify(id->public_key, "kestavine-remote/hello/v1:ne", sig));
  EXPECT_FALSE(Verify(id->public_key.substr(1), "x", sig));
}

}  // namespace
}  // namespace kr::identity
