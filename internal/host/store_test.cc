/*
 * Checks the store through real files: what it writes byte for byte, what it makes of files it did
 * not write, and that memory and file stay in step. The fixture supplies a path and a fake clock,
 * which stands still until a test advances it, so stored times can be compared exactly. A test
 * either lets a store write and reads the raw text back, or plants text first and then opens it.
 * Opening the path a second time gives an independent store, which knows only what was really
 * saved.
 */
#include "internal/host/store.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/files.h"
#include "internal/base/testing/test_dir.h"

namespace kr::host {
namespace {

namespace fs = std::filesystem;
using std::chrono::minutes;

const std::string kKeyA = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
const std::string kKeyB = "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8";

class StoreTest : public ::testing::Test {
 protected:
  // The directory that will hold host.json is not made here, so the first save of a test also
  // shows that the store creates it.
  void SetUp() override {
    dir_ = kr::base::testing::FreshTestDir("store");
    path_ = (dir_ / "KestavineRemote" / "host.json").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // For files that are expected to open; a test of a refused file calls Store::Open itself to look
  // at the error.
  std::unique_ptr<Store> Open() {
    auto s = Store::Open(path_, clock_);
    EXPECT_TRUE(s.ok()) << s.status().text();
    return s.ok() ? std::move(*s) : nullptr;
  }
  // Needs an existing file; absence is tested with fs::exists.
  std::string File() { return *base::ReadFile(path_); }
  // ASSERT_TRUE returns from the function it stands in and so needs a void one. A failure here
  // ends this helper but not the test that called it.
  void Write(const std::string& text) {
    ASSERT_TRUE(base::MkdirAll(base::DirName(path_)).ok());
    ASSERT_TRUE(base::WriteFile(path_, text).ok());
  }

  base::FakeClock clock_;  // 2025-03-01T10:20:30Z
  fs::path dir_;
  std::string path_;
};

TEST_F(StoreTest, MissingFileIsEmptyAndFirstChangeWritesTheExactFormat) {
  auto s = Open();
  EXPECT_EQ(s->Name(), "");
  EXPECT_TRUE(s->Masters().empty());
  EXPECT_EQ(s->IdleTimeout(), minutes(60));
  EXPECT_FALSE(s->PairingSecret());
  EXPECT_FALSE(fs::exists(path_));

  clock_.Advance(std::chrono::milliseconds(700));  // stored times drop the fraction
  ASSERT_TRUE(s->Pair("987654321", kKeyB, "Laptop <b>").ok());
  ASSERT_TRUE(s->Pair("123456789", kKeyA, "Phone & tablet").ok());
  clock_.Advance(std::chrono::hours(1));
  // The clock now reads 11:20:30.7, stored as 11:20:30Z. Only this master gets "last" and only the
  // other gets "rights": an absent optional leaves no member in the file.
  ASSERT_TRUE(s->Touch("123456789").ok());
  ASSERT_TRUE(s->SetRights("987654321", Rights{true, false, true, false, false}).status.ok());
  // Zero must appear in the file, because a missing member means 60 minutes rather than no
  // time-out.
  ASSERT_TRUE(s->SetIdleMinutes(0).ok());
  ASSERT_TRUE(s->SetName("Bureau").ok());
  ASSERT_TRUE(s->SetPairingSecret(std::string(64, '\xab')).ok());

  std::string secret_hex;
  for (int i = 0; i < 64; i++) secret_hex += "ab";
  // Comparing the whole text also fixes the order of members, the indentation and the final
  // newline.
  EXPECT_EQ(File(),
            "{\n"
            "  \"name\": \"Bureau\",\n"
            "  \"idle_minutes\": 0,\n"
            "  \"masters\": {\n"
            "    \"123456789\": {\n"
            "      \"id\": \"123456789\",\n"
            "      \"key\": \"" +
                kKeyA +
                "\",\n"
                "      \"name\": \"Phone \\u0026 tablet\",\n"
                "      \"added\": \"2025-03-01T10:20:30Z\",\n"
                "      \"last\": \"2025-03-01T11:20:30Z\"\n"
                "    },\n"
                "    \"987654321\": {\n"
                "      \"id\": \"987654321\",\n"
                "      \"key\": \"" +
                kKeyB +
                "\",\n"
                "      \"name\": \"Laptop \\u003cb\\u003e\",\n"
                "      \"added\": \"2025-03-01T10:20:30Z\",\n"
                "      \"rights\": {\n"
                "        \"control\": true,\n"
                "        \"clipboard\": false,\n"
                "        \"files\": true,\n"
                "        \"power\": false,\n"
                "        \"unattended\": false\n"
                "      }\n"
                "    }\n"
                "  },\n"
                "  \"pairing_secret\": \"" +
                secret_hex +
                "\"\n"
                "}\n");
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));

  // What was written reads back the same.
  auto again = Open();
  EXPECT_EQ(again->Name(), "Bureau");
  EXPECT_EQ(again->IdleTimeout(), minutes(0));
  EXPECT_EQ(*again->PairingSecret(), std::string(64, '\xab'));
  auto m = again->FindMaster("987654321");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->EffectiveRights(), (Rights{true, false, true, false, false}));
  // The clock still carries its 700 ms, so it has to be truncated to match the stored time.
  EXPECT_EQ(again->FindMaster("123456789")->last, base::TruncateToSeconds(clock_.Now()));
  // Saving the name it already has must leave identical bytes: what was parsed encodes back
  // without loss.
  const std::string before = File();
  ASSERT_TRUE(again->SetName("Bureau").ok());
  EXPECT_EQ(File(), before);
}

// The first record differs from a fresh one in key, name, last session and rights, so anything
// carried over by the second pairing would show.
TEST_F(StoreTest, PairAgainReplacesTheRecordWithDefaults) {
  auto s = Open();
  ASSERT_TRUE(s->Pair("123456789", kKeyA, "old").ok());
  ASSERT_TRUE(s->Touch("123456789").ok());
  ASSERT_TRUE(s->SetRights("123456789", Rights{false, false, false, false, false}).found);
  EXPECT_EQ(s->FindMaster("123456789")->EffectiveRights(),
            (Rights{false, false, false, false, false}));
  clock_.Advance(minutes(5));
  ASSERT_TRUE(s->Pair("123456789", kKeyB, "new").ok());
  auto m = *s->FindMaster("123456789");
  EXPECT_EQ(m.key, kKeyB);
  EXPECT_EQ(m.name, "new");
  // Equal without truncation here, because the clock started on a whole second and moved by whole
  // minutes.
  EXPECT_EQ(m.added, clock_.Now());
  EXPECT_FALSE(m.last);
  // The rights are absent, not stored as defaults; EffectiveRights falls back to DefaultRights.
  EXPECT_FALSE(m.rights);
  EXPECT_EQ(m.EffectiveRights(), DefaultRights());
}

TEST_F(StoreTest, UnknownIDsWriteNothing) {
  auto s = Open();
  auto revoked = s->Revoke("123456789");
  EXPECT_FALSE(revoked.found);
  EXPECT_TRUE(revoked.status.ok());
  EXPECT_FALSE(s->SetRights("123456789", DefaultRights()).found);
  EXPECT_TRUE(s->Touch("123456789").ok());
  // Any save would have created the file, so its absence proves that none of the three calls
  // wrote.
  EXPECT_FALSE(fs::exists(path_));

  ASSERT_TRUE(s->Pair("123456789", kKeyA, "a").ok());
  auto found = s->Revoke("123456789");
  EXPECT_TRUE(found.found);
  EXPECT_TRUE(found.status.ok());
  // "masters" stays as an empty object after the last one is revoked, while unset members are left
  // out.
  EXPECT_EQ(File(), "{\n  \"masters\": {}\n}\n");
}

// By bytes 'S' (0x53) comes before 'Z' (0x5A) and 'a' (0x61), so the order is Same, Zoe, anna;
// ignoring case would put anna first. The two masters named Same are ordered by ID.
TEST_F(StoreTest, MastersSortByNameThenIDBytewise) {
  auto s = Open();
  ASSERT_TRUE(s->Pair("300000000", kKeyA, "anna").ok());
  ASSERT_TRUE(s->Pair("200000000", kKeyA, "Zoe").ok());
  ASSERT_TRUE(s->Pair("100000002", kKeyA, "Same").ok());
  ASSERT_TRUE(s->Pair("100000001", kKeyA, "Same").ok());
  std::vector<std::string> ids;
  for (auto& m : s->Masters()) ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"100000001", "100000002", "200000000", "300000000"}));
}

TEST_F(StoreTest, IdleAndPairingSecretValues) {
  auto s = Open();
  ASSERT_TRUE(s->SetIdleMinutes(90).ok());
  EXPECT_EQ(s->IdleTimeout(), minutes(90));
  ASSERT_TRUE(s->SetPairingSecret(std::string(64, '\x01')).ok());
  ASSERT_TRUE(s->SetPairingSecret("").ok());
  EXPECT_FALSE(s->PairingSecret());
  EXPECT_EQ(File(), "{\n  \"idle_minutes\": 90,\n  \"masters\": {}\n}\n");

  // Valid digits but two too few, the right length with a character that is not hexadecimal, and
  // far too short.
  for (const std::string& bad : {std::string(126, 'a'), std::string(128, 'g'), std::string("ab")}) {
    Write("{\"pairing_secret\": \"" + bad + "\"}");
    auto t = Open();
    EXPECT_FALSE(t->PairingSecret()) << bad;
    // SetName replaces the whole file, so the bad value survives only if the store carries its
    // text along.
    ASSERT_TRUE(t->SetName("x").ok());  // not repaired or removed by reading
    EXPECT_NE(File().find(bad), std::string::npos);
  }
  // Upper-case digits count too: 128 times 'A' gives 64 bytes of 0xAA.
  Write("{\"pairing_secret\": \"" + std::string(128, 'A') + "\"}");
  EXPECT_EQ(*Open()->PairingSecret(), std::string(64, '\xaa'));
}

// Member names match in any case and unknown members are skipped, at the top and inside a master.
// The one-letter key loads as well, so opening does not check key texts.
TEST_F(StoreTest, ReadsLeniently) {
  Write(R"({"NAME":"pc","Idle_Minutes":5,"extra":{"x":1},"masters":{
      "123456789":{"id":"123456789","key":"k","name":"m","added":"2025-03-01T11:20:30+01:00",
                   "rights":{"control":true},"future":1}}})");
  auto s = Open();
  EXPECT_EQ(s->Name(), "pc");
  EXPECT_EQ(s->IdleTimeout(), minutes(5));
  auto m = *s->FindMaster("123456789");
  EXPECT_EQ(base::FormatRFC3339(m.added), "2025-03-01T10:20:30Z");
  // A rights record that is present but partial turns the missing rights off; only a missing
  // record means all five.
  EXPECT_EQ(m.EffectiveRights(), (Rights{true, false, false, false, false}));

  // Null counts as no masters, whereas the next test shows that an array is refused.
  Write(R"({"masters":null})");
  EXPECT_TRUE(Open()->Masters().empty());
}

TEST_F(StoreTest, UnparsableFileFailsToOpenAndIsLeftAlone) {
  const std::string cases[] = {
      "{\"masters\": {",
      "[]",
      "{\"idle_minutes\": \"60\"}",
      "{\"masters\": {\"1\": {\"added\": \"yesterday\"}}}",
      "{\"masters\": []}",
  };
  for (const std::string& text : cases) {
    Write(text);
    auto s = Store::Open(path_, clock_);
    ASSERT_FALSE(s.ok()) << text;
    // rfind with position 0 can match only at the start, so this asks whether the text begins with
    // "json".
    EXPECT_EQ(s.status().text().rfind("json", 0), 0u) << s.status().text();
    EXPECT_EQ(File(), text);
  }
}

// What the store holds in memory is what its file holds: a change whose save failed is reported
// and leaves nothing behind (a pairing that answered "error" must not admit its master).
TEST_F(StoreTest, FailedSaveIsReportedAndChangesNothing) {
  auto s = Open();
  ASSERT_TRUE(s->Pair("111111111", kKeyA, "Anna").ok());
  // A directory where the temporary file goes makes every save fail.
  fs::create_directories(path_ + ".tmp");
  const std::vector<Master> before = s->Masters();
  EXPECT_FALSE(s->Pair("222222222", kKeyB, "Bob").ok());
  EXPECT_FALSE(s->SetName("pc").ok());
  EXPECT_FALSE(s->SetIdleMinutes(5).ok());
  EXPECT_FALSE(s->SetPairingSecret(std::string(64, 'x')).ok());
  // Rights{} grants the same as the defaults, but a stored record and an absent one compare
  // unequal in Master, so even this change would show in the comparison with before.
  EXPECT_FALSE(s->SetRights("111111111", Rights{}).status.ok());
  EXPECT_FALSE(s->Revoke("111111111").status.ok());
  clock_.Advance(std::chrono::hours(1));
  EXPECT_FALSE(s->Touch("111111111").ok());
  EXPECT_EQ(s->Masters(), before);
  EXPECT_EQ(s->Name(), "");
  EXPECT_EQ(s->IdleTimeout(), std::chrono::minutes(60));
  EXPECT_FALSE(s->PairingSecret());
}

}  // namespace
}  // namespace kr::host
