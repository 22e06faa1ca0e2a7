// The key file on Windows, under Wine: the seed sealed with the system's data protection for the
// machine, the plain form still read, damaged files refused and kept.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/testing/test_dir.h"
#include "internal/identity/identity.h"
#include "internal/identity/pem.h"
#include "internal/identity/seal.h"

namespace kr::identity {
namespace {

namespace fs = std::filesystem;

constexpr char kSealedType[] = "KESTAVINE REMOTE ED25519 PRIVATE KEY DPAPI";

class KeyFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = kr::base::testing::FreshTestDir("identity");
    key_ = (dir_ / "KestavineRemote" / "host.key").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  std::string key_;
};

TEST_F(KeyFileTest, CreatesASealedKeyOnceAndLoadsItAgain) {
  auto first = LoadOrCreate(key_);
  ASSERT_TRUE(first.ok()) << first.status().text();
  const std::string text = *base::ReadFile(key_);
  EXPECT_EQ(text.rfind("-----BEGIN KESTAVINE REMOTE ED25519 PRIVATE KEY DPAPI-----\n", 0), 0u);
  // The body is the data protection's blob, which opens to the seed; the seed is not in it.
  auto block = DecodeFirstPem(text);
  ASSERT_TRUE(block.has_value());
  const std::string seed = first->private_key.substr(0, 32);
  EXPECT_EQ(block->bytes.find(seed), std::string::npos);
  EXPECT_EQ(*Unseal(block->bytes, ""), seed);

  auto second = LoadOrCreate(key_);
  ASSERT_TRUE(second.ok()) << second.status().text();
  EXPECT_EQ(second->DeviceID(), first->DeviceID());
  EXPECT_EQ(*base::ReadFile(key_), text);  // never rewritten
  EXPECT_EQ(std::distance(fs::directory_iterator(base::DirName(key_)), {}), 1);
}

TEST_F(KeyFileTest, PlainKeyFileLoadsAndStaysPlain) {
  const std::string seed(32, '\x07');
  const std::string text = EncodePem({"KESTAVINE REMOTE ED25519 PRIVATE KEY", seed});
  ASSERT_TRUE(base::MkdirAll(base::DirName(key_)).ok());
  ASSERT_TRUE(base::WriteFile(key_, text).ok());
  auto id = LoadOrCreate(key_);
  ASSERT_TRUE(id.ok()) << id.status().text();
  EXPECT_EQ(id->public_key, FromSeed(seed)->public_key);
  EXPECT_EQ(*base::ReadFile(key_), text);
}

TEST_F(KeyFileTest, DamagedKeyFilesAreRefusedAndKept) {
  // The blob ends in its integrity check, which no longer matches.
  std::string tampered = *Seal(std::string(32, 'x'), "");
  tampered.back() ^= 1;
  const std::string cases[] = {
      "not a key\n",
      EncodePem({kSealedType, ""}),
      EncodePem({kSealedType, "garbage that does not open"}),
      EncodePem({kSealedType, tampered}),
      EncodePem({kSealedType, *Seal(std::string(31, 'x'), "")}),
  };
  ASSERT_TRUE(base::MkdirAll(base::DirName(key_)).ok());
  for (const std::string& text : cases) {
    ASSERT_TRUE(base::WriteFile(key_, text).ok());
    auto id = LoadOrCreate(key_);
    ASSERT_FALSE(id.ok()) << text;
    EXPECT_EQ(id.status().text(), "identity: invalid key file");
    EXPECT_EQ(*base::ReadFile(key_), text);
  }
}

}  // namespace
}  // namespace kr::identity
