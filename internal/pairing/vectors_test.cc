// The shared test vectors of tests/vectors/pairing.json, which the browser master's tests read
// too: both implementations must give these bytes.
#include <gtest/gtest.h>

#include <cstring>

#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/identity/identity.h"
#include "internal/pairing/pairing.h"

namespace kr::pairing {
namespace {

using base::Json;

// Loads the vector file once for all tests of the suite and gives them short accessors for its
// members. The tests only read the parsed document, so none can disturb another.
class VectorsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto text = base::ReadFile(KR_PAIRING_VECTORS);
    ASSERT_TRUE(text.ok()) << text.status().text();
    auto v = base::ParseJSON(*text);
    ASSERT_TRUE(v.ok()) << v.status().text();
    // Held by pointer so that the parsed document is created and destroyed with the suite rather
    // than with the program.
    vectors_ = new Json(std::move(*v));
  }
  static void TearDownTestSuite() { delete vectors_; }

  static const Json& Get(const char* name) { return vectors_->at(name); }
  static std::string Str(const Json& v, const char* name) { return v.at(name).get<std::string>(); }
  // For members that hold binary values as hex text; other strings are read with Str.
  static std::string Bytes(const Json& v, const char* name) {
    return base::HexDecode(Str(v, name)).value();
  }

  // Side A of an exchange, started with the vector's secret and random bytes.
  static Started StartA(const Json& e) {
    const std::string random = Bytes(e, "random_a");
    // Captures by reference, which is enough because the source is called while Start runs and the
    // State keeps no copy of it. The copy takes as many bytes as Start asks for, so the vector
    // must supply at least 64.
    auto fixed = [&random](std::span<uint8_t> out) {
      std::memcpy(out.data(), random.data(), out.size());
      return base::Status::OK();
    };
    auto a = Start(Side::kA, Bytes(e, "secret_a"), Str(e, "id_a"), fixed, Str(e, "id_b"));
    EXPECT_TRUE(a.ok()) << a.status().text();
    // A State can be moved but not copied, so the Started has to be moved out of the result.
    return std::move(*a);
  }

  static Json* vectors_;
};

Json* VectorsTest::vectors_ = nullptr;

TEST_F(VectorsTest, DeriveSecret) {
  for (const Json& c : Get("derive_secret")) {
    auto secret = DeriveSecret(Str(c, "purpose"), Str(c, "device_id"), Str(c, "secret"));
    ASSERT_TRUE(secret.ok()) << secret.status().text();
    EXPECT_EQ(base::HexEncode(*secret), Str(c, "out")) << Str(c, "secret");
  }
}

// Checks the key text in both directions, then the device ID, its display form and the
// fingerprint, all derived from the same raw key.
TEST_F(VectorsTest, KeysTheirIDsAndFingerprints) {
  for (const Json& c : Get("keys")) {
    const std::string key = Bytes(c, "key");
    EXPECT_EQ(identity::EncodeKey(key), Str(c, "text"));
    EXPECT_EQ(identity::DecodeKey(Str(c, "text")).value(), key);
    EXPECT_EQ(identity::DeviceID(key), Str(c, "device_id"));
    EXPECT_EQ(identity::FormatID(Str(c, "device_id")), Str(c, "display_id"));
    EXPECT_EQ(Fingerprint(key), Str(c, "fingerprint"));
  }
  for (const Json& text : Get("invalid_key_texts")) {
    EXPECT_EQ(identity::DecodeKey(text.get<std::string>()).status().text(),
              "identity: invalid public key")
        << text;
  }
}

TEST_F(VectorsTest, TextRules) {
  for (const Json& c : Get("normalize_id")) {
    auto id = identity::NormalizeID(Str(c, "text"));
    // A vector without an "id" member stands for a text that must be refused.
    if (c.contains("id")) {
      EXPECT_EQ(id.value(), Str(c, "id")) << c;
    } else {
      EXPECT_EQ(id.status().text(), "identity: a device ID has 9 digits") << c;
    }
  }
  for (const Json& c : Get("clean_name"))
    EXPECT_EQ(CleanName(Str(c, "name")), Str(c, "clean")) << c;
  for (const Json& c : Get("format_code")) EXPECT_EQ(FormatCode(Str(c, "code")), Str(c, "shown"));
}

// Replays each exchange from fixed secrets and random bytes and compares every intermediate value,
// so a difference shows at the first step that departs from the vectors.
TEST_F(VectorsTest, Exchanges) {
  for (const Json& e : Get("exchanges")) {
    SCOPED_TRACE(Str(e, "id_a"));
    // Names are joined as the vector gives them, without cleaning here.
    EXPECT_EQ(IdentityA(Str(e, "key_a"), Str(e, "name_a")), Str(e, "id_a"));
    EXPECT_EQ(IdentityB(Str(e, "key_b"), Str(e, "name_b")), Str(e, "id_b"));
    const std::string random_b = Bytes(e, "random_b");
    auto fixed_b = [&random_b](std::span<uint8_t> out) {
      std::memcpy(out.data(), random_b.data(), out.size());
      return base::Status::OK();
    };
    Started a = StartA(e);
    auto b = Start(Side::kB, Bytes(e, "secret_b"), Str(e, "id_a"), fixed_b, Str(e, "id_b"));
    ASSERT_TRUE(b.ok()) << b.status().text();
    EXPECT_EQ(base::HexEncode(a.msg), Str(e, "msg_a"));
    EXPECT_EQ(base::HexEncode(b->msg), Str(e, "msg_b"));
    auto confirm_a = a.state.Finish(b->msg);
    auto confirm_b = b->state.Finish(a.msg);
    ASSERT_TRUE(confirm_a.ok() && confirm_b.ok());
    EXPECT_EQ(base::HexEncode(*confirm_a), Str(e, "confirm_a"));
    EXPECT_EQ(base::HexEncode(*confirm_b), Str(e, "confirm_b"));
    // The two shared keys have separate expected values because they differ in exchanges where the
    // sides do not agree.
    EXPECT_EQ(base::HexEncode(a.state.Ke()), Str(e, "ke_a"));
    EXPECT_EQ(base::HexEncode(b->state.Ke()), Str(e, "ke_b"));
    // Even in a failing exchange the messages and confirmation values must match the vectors; only
    // the outcome of Verify changes, and it changes for both sides together.
    const bool agree = e.at("agree").get<bool>();
    EXPECT_EQ(a.state.Verify(*confirm_b).ok(), agree);
    EXPECT_EQ(b->state.Verify(*confirm_a).ok(), agree);
  }
}

TEST_F(VectorsTest, PeerMessages) {
  // The first exchange supplies side A's inputs for all the messages below, so the expected values
  // depend on it being the first entry.
  const Json& e = Get("exchanges").at(0);
  for (const Json& c : Get("invalid_peer_messages")) {
    Started a = StartA(e);
    EXPECT_EQ(a.state.Finish(Bytes(c, "msg")).status().text(), "pairing: invalid peer message")
        << Str(c, "what");
  }
  for (const Json& c : Get("accepted_peer_messages")) {
    // Each message needs a newly started side A, since a state that has finished answers "pairing:
    // bad state" to any further message.
    Started a = StartA(e);
    auto confirm = a.state.Finish(Bytes(c, "msg"));
    ASSERT_TRUE(confirm.ok()) << Str(c, "what") << ": " << confirm.status().text();
    // Acceptance alone is not enough: the confirmation value and key must match too, which pins
    // how a small-order part of the peer's point is treated.
    EXPECT_EQ(base::HexEncode(*confirm), Str(c, "confirm_a")) << Str(c, "what");
    EXPECT_EQ(base::HexEncode(a.state.Ke()), Str(c, "ke_a")) << Str(c, "what");
  }
}

}  // namespace
}  // namespace kr::pairing
