/*
 * Tests the pairing exchange and its text and message helpers through their public functions. The
 * exchange tests feed Start from repeatable random sources, pass each side's message to the other
 * side's Finish, and then compare the outcomes of Verify and Ke. Shared constants supply identity
 * strings, cheap 64-byte secrets and curve points with special properties. The remaining tests are
 * mostly tables of inputs and expected results for codes, fingerprints, names and the JSON form of
 * messages.
 */
#include "internal/pairing/pairing.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <set>

#include "internal/base/encoding.h"

namespace kr::pairing {
namespace {

using base::Status;

std::string Hex(std::string_view hex) { return base::HexDecode(hex).value(); }

// A random source that yields the same bytes for the same seed.
RandomSource Fixed(uint8_t seed) {
  // The cast wraps modulo 256, so seed 1 gives 1, 38, 75 and so on, with 260 becoming 4 at index
  // 7. Each call begins again at index 0, so a second draw from the same source repeats the first.
  return [seed](std::span<uint8_t> out) {
    for (size_t i = 0; i < out.size(); i++) out[i] = static_cast<uint8_t>(seed + 37 * i);
    return Status::OK();
  };
}

// The length check also pins how many bytes the code under test asks for: a request of another
// size fails rather than being padded or cut.
RandomSource Bytes(std::string bytes) {
  return [bytes](std::span<uint8_t> out) {
    if (out.size() != bytes.size()) return Status::Error("test: wrong length");
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return Status::OK();
  };
}

// Leaves the output untouched, so a caller has to stop on the error instead of using the buffer.
Status Failing(std::span<uint8_t>) { return Status::Error("random: source unavailable"); }

// The keys need only the length of a real key text, because the identity strings join them without
// decoding. They stand before kIdA and kIdB, which read them while being initialised; within one
// file initialisation follows the order of definition.
const std::string kKeyA(43, 'A');
const std::string kKeyB(43, 'B');
const std::string kIdA = IdentityA(kKeyA, "laptop");
const std::string kIdB = IdentityB(kKeyB, "bureau");
// Secrets of the right length without the cost of scrypt.
const std::string kSecret(64, '\x5a');
// Differs from kSecret in the lowest bit of every byte and has the same valid length, so a changed
// result comes from the value alone.
const std::string kOtherSecret(64, '\x5b');

// The identity point, and points of order 2, 4 and 8.
const std::string kIdentity =
    Hex("0100000000000000000000000000000000000000000000000000000000000000");
// Encodings are little-endian. The field prime p = 2^255 - 19 starts with byte ed, so ec here is p
// - 1, that is y = -1.
const std::string kOrder2 = Hex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
const std::string kOrder4 = Hex("0000000000000000000000000000000000000000000000000000000000000000");
const std::string kOrder8 = Hex("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a");
// The point with y = 3 (not in the prime-order subgroup) and its encoding with y + p.
const std::string kY3 = Hex("0300000000000000000000000000000000000000000000000000000000000000");
// The low byte is ed + 03 = f0, with no carry into the next byte. The value still fits in 255
// bits, so only a check for canonical form can tell it from kY3.
const std::string kY3NonCanonical =
    Hex("f0ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");

// Adds two encoded curve points. The check is an EXPECT because gtest's ASSERT macros return
// without a value and so cannot be used in a function that returns a string.
std::string AddPoints(const std::string& p, const std::string& q) {
  std::string out(32, '\0');
  EXPECT_EQ(crypto_core_ed25519_add(reinterpret_cast<uint8_t*>(out.data()),
                                    reinterpret_cast<const uint8_t*>(p.data()),
                                    reinterpret_cast<const uint8_t*>(q.data())),
            0);
  return out;
}

// Carries the results out of RunExchange, which must return void to be able to use the ASSERT
// macros.
struct Outcome {
  std::string confirm_a, confirm_b;
  Status a_verifies_b, b_verifies_a;
  std::string ke_a, ke_b;
};

// Runs a whole exchange in which each side has its own secret and its own idea of side A's
// identity string.
void RunExchange(const std::string& secret_a, const std::string& secret_b,
                 const std::string& id_a_at_a, const std::string& id_a_at_b, Outcome* out) {
  // The seeds differ so that the two sides draw different scalars. Side B's identity string is the
  // same for both, which leaves the secrets and side A's string as the only possible causes of
  // disagreement.
  auto a = Start(Side::kA, secret_a, id_a_at_a, Fixed(1), kIdB);
  auto b = Start(Side::kB, secret_b, id_a_at_b, Fixed(2), kIdB);
  ASSERT_TRUE(a.ok()) << a.status().text();
  ASSERT_TRUE(b.ok()) << b.status().text();
  ASSERT_EQ(a->msg.size(), 32u);
  ASSERT_EQ(b->msg.size(), 32u);
  // Both messages exist before either Finish runs, so the two calls do not depend on each other's
  // order. Finish has to succeed even when the secrets differ; a mismatch shows only in Verify.
  auto confirm_b = b->state.Finish(a->msg);
  auto confirm_a = a->state.Finish(b->msg);
  ASSERT_TRUE(confirm_b.ok()) << confirm_b.status().text();
  ASSERT_TRUE(confirm_a.ok()) << confirm_a.status().text();
  *out = {*confirm_a,    *confirm_b,   a->state.Verify(*confirm_b), b->state.Verify(*confirm_a),
          a->state.Ke(), b->state.Ke()};
}

// The two cases differ in purpose and device ID as well as in the secret, so both variable parts
// of the salt are exercised. Each expected value has 128 hex digits for 64 bytes.
TEST(DeriveSecretTest, MatchesScryptReference) {
  // Expected values from Python's hashlib.scrypt with the same password, salt and parameters.
  struct Case {
    std::string purpose, device_id, secret, want_hex;
  } cases[] = {
      {"code", "123456789", "ABCD2345",
       "bf486d775d4cc27b8efb8a25bed543d3c019989369841b67ad33bac950f1aa14"
       "7f7d86a2a19590dfa1e06b6b5e4ad68472969bfd386cd1617e0aff8d93548433"},
      {"password", "987654321", "correct horse battery",
       "080399555bf7019f475c410a66539d1bfad563c598c3cc80312e025960a74e6f"
       "5131d902a61fc3b091d37168c24ce631c70173a62b6eaa185142b35cd957243b"},
  };
  for (const Case& c : cases) {
    auto secret = DeriveSecret(c.purpose, c.device_id, c.secret);
    ASSERT_TRUE(secret.ok()) << secret.status().text();
    EXPECT_EQ(base::HexEncode(*secret), c.want_hex) << c.purpose;
  }
}

TEST(ExchangeTest, SidesWithTheSameCodeAgree) {
  auto secret = DeriveSecret("code", "123456789", "ABCD2345");
  ASSERT_TRUE(secret.ok());
  Outcome o;
  // A fatal failure inside RunExchange ends only that function. This wrapper ends the test as
  // well, so that an unfilled Outcome is not examined.
  ASSERT_NO_FATAL_FAILURE(RunExchange(*secret, *secret, kIdA, kIdA, &o));
  EXPECT_TRUE(o.a_verifies_b.ok()) << o.a_verifies_b.text();
  EXPECT_TRUE(o.b_verifies_a.ok()) << o.b_verifies_a.text();
  EXPECT_EQ(o.confirm_a.size(), 32u);
  // Each side confirms with a key of its own. Equal values would let a side accept its own
  // confirmation sent back to it, while the shared key Ke must be equal.
  EXPECT_NE(o.confirm_a, o.confirm_b);
  EXPECT_EQ(o.ke_a.size(), 16u);
  EXPECT_EQ(o.ke_a, o.ke_b);
}

// The codes differ only in their last character. Neither side gets an error from Finish; both
// learn of the difference from Verify, and their shared keys differ too.
TEST(ExchangeTest, DifferentCodesFailBothConfirmations) {
  auto secret_a = DeriveSecret("code", "123456789", "ABCD2345");
  auto secret_b = DeriveSecret("code", "123456789", "ABCD2346");
  ASSERT_TRUE(secret_a.ok() && secret_b.ok());
  Outcome o;
  ASSERT_NO_FATAL_FAILURE(RunExchange(*secret_a, *secret_b, kIdA, kIdA, &o));
  EXPECT_EQ(o.a_verifies_b.text(), "pairing: key confirmation failed");
  EXPECT_EQ(o.b_verifies_a.text(), "pairing: key confirmation failed");
  EXPECT_NE(o.ke_a, o.ke_b);
}

// In the fourth case one cleaning trims the leading space, stops at the control character and then
// drops it, leaving " laptop". A second cleaning removes the uncovered space and gives "laptop",
// so the last case must disagree. The 70-letter name disagrees because the host keeps 64 letters.
TEST(ExchangeTest, NameCleanedDifferentlyFailsConfirmation) {
  // The host cleans the master's name once; a master that puts it into its identity string as it
  // is, or cleaned twice, agrees only when that gives the same text.
  struct Case {
    std::string name, at_master;
    bool agree;
  } cases[] = {
      {"laptop", "laptop", true},
      {"laptop\t", "laptop\t", false},
      {std::string(70, 'n'), std::string(70, 'n'), false},
      {" \x01 laptop", CleanName(" \x01 laptop"), true},
      {" \x01 laptop", CleanName(CleanName(" \x01 laptop")), false},
  };
  for (const Case& c : cases) {
    // Only side A's own view of its identity changes from case to case. Since each side binds its
    // view into its transcript, one differing character makes both verifications fail, not just
    // one.
    const std::string at_master = IdentityA(kKeyA, c.at_master);
    Outcome o;
    ASSERT_NO_FATAL_FAILURE(
        RunExchange(kSecret, kSecret, at_master, IdentityA(kKeyA, CleanName(c.name)), &o));
    EXPECT_EQ(o.a_verifies_b.ok(), c.agree) << c.name;
    EXPECT_EQ(o.b_verifies_a.ok(), c.agree) << c.name;
  }
}

// Compares against one base message and changes a single input each time: side, secret or seed.
// The repeat with equal inputs shows that the random source is the only source of variation
// between runs.
TEST(StartTest, MessageDependsOnSideSecretAndRandomBytes) {
  auto message = [](Side side, const std::string& secret, uint8_t seed) {
    auto s = Start(side, secret, kIdA, Fixed(seed), kIdB);
    EXPECT_TRUE(s.ok());
    return s.ok() ? s->msg : "";
  };
  const std::string base = message(Side::kA, kSecret, 1);
  EXPECT_EQ(message(Side::kA, kSecret, 1), base);
  EXPECT_NE(message(Side::kB, kSecret, 1), base);
  EXPECT_NE(message(Side::kA, kOtherSecret, 1), base);
  EXPECT_NE(message(Side::kA, kSecret, 2), base);
}

// Lengths 63 and 65 sit directly on either side of the valid 64, and 32 is the size of a scalar,
// which must not be taken for a secret.
TEST(StartTest, RefusesSecretsOfAnotherLength) {
  for (size_t n : {0, 32, 63, 65}) {
    auto s = Start(Side::kA, std::string(n, 'x'), kIdA, Fixed(1), kIdB);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.status().text(), "pairing: secret must be 64 bytes") << n;
  }
}

TEST(StartTest, ReturnsTheRandomSourceError) {
  // The secret is valid here, so Start gets past its length check and the error can come only from
  // the source. Its text must arrive unchanged.
  auto s = Start(Side::kB, kSecret, kIdA, Failing, kIdB);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.status().text(), "random: source unavailable");
}

TEST(FinishTest, RefusesInvalidPeerMessagesAndStaysUsable) {
  auto b = Start(Side::kB, kSecret, kIdA, Fixed(2), kIdB);
  ASSERT_TRUE(b.ok());
  // A reference into b, which therefore has to outlive the loop. This message is both the raw
  // material for the wrong lengths and the proof of recovery after each refusal.
  const std::string& good = b->msg;
  // The 33-byte case starts with 32 valid bytes, so only its length is wrong. The identity has x =
  // 0, for which a set sign bit is not a canonical encoding.
  struct Case {
    const char* what;
    std::string msg;
  } cases[] = {
      {"empty", ""},
      {"31 bytes", good.substr(0, 31)},
      {"33 bytes", good + '\0'},
      {"identity", kIdentity},
      {"identity with the sign bit set", Hex("01000000000000000000000000000000"
                                             "00000000000000000000000000000080")},
      {"order 2", kOrder2},
      {"order 4", kOrder4},
      {"order 8", kOrder8},
      {"y + p instead of y", kY3NonCanonical},
      {"not on the curve", Hex("0200000000000000000000000000000000000000000000000000000000000000")},
  };
  for (const Case& c : cases) {
    // A new side A for each case keeps the cases independent, since the successful Finish at the
    // end of the loop uses the state up.
    auto a = Start(Side::kA, kSecret, kIdA, Fixed(1), kIdB);
    ASSERT_TRUE(a.ok());
    auto confirm = a->state.Finish(c.msg);
    EXPECT_EQ(confirm.status().text(), "pairing: invalid peer message") << c.what;
    // If the message was wrongly accepted, the state is finished and the checks below would only
    // add misleading failures.
    if (confirm.ok()) continue;
    // A failed Finish leaves the state waiting for a good message.
    EXPECT_EQ(a->state.Verify(std::string(32, '\0')).text(), "pairing: bad state") << c.what;
    EXPECT_TRUE(a->state.Finish(good).ok()) << c.what;
  }
}

// Such points are refused only when they lie wholly in the small-order subgroup. Adding a point of
// order 2 or 8 to a regular message leaves a large-order part, so Finish must take the sum.
// Acceptance alone is checked, not agreement with side B.
TEST(FinishTest, AcceptsPointsOutsideThePrimeOrderSubgroup) {
  auto b = Start(Side::kB, kSecret, kIdA, Fixed(2), kIdB);
  ASSERT_TRUE(b.ok());
  for (const std::string& msg : {kY3, AddPoints(b->msg, kOrder2), AddPoints(b->msg, kOrder8)}) {
    auto a = Start(Side::kA, kSecret, kIdA, Fixed(1), kIdB);
    ASSERT_TRUE(a.ok());
    auto confirm = a->state.Finish(msg);
    EXPECT_TRUE(confirm.ok()) << base::HexEncode(msg) << ": " << confirm.status().text();
  }
}

TEST(StateTest, CallsOutOfOrderAreBadState) {
  State fresh;
  // kY3 is a message that a started state accepts, so this failure is due to the state and not to
  // the message.
  EXPECT_EQ(fresh.Finish(kY3).status().text(), "pairing: bad state");
  EXPECT_EQ(fresh.Verify(std::string(32, '\0')).text(), "pairing: bad state");
  EXPECT_EQ(fresh.Ke(), "");

  auto a = Start(Side::kA, kSecret, kIdA, Fixed(1), kIdB);
  auto b = Start(Side::kB, kSecret, kIdA, Fixed(2), kIdB);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->state.Verify(std::string(32, '\0')).text(), "pairing: bad state");
  EXPECT_EQ(a->state.Ke(), "");
  ASSERT_TRUE(a->state.Finish(b->msg).ok());
  // A repeated Finish is refused even with the same good message, so a finished state cannot be
  // given a second peer message.
  EXPECT_EQ(a->state.Finish(b->msg).status().text(), "pairing: bad state");
}

// Covers both ways of moving a State: construction for side B and assignment for side A. Only the
// state member is moved out of each Started, so a->msg and b->msg remain readable afterwards.
TEST(StateTest, AssignedStateCarriesOn) {
  auto a = Start(Side::kA, kSecret, kIdA, Fixed(1), kIdB);
  auto b = Start(Side::kB, kSecret, kIdA, Fixed(2), kIdB);
  ASSERT_TRUE(a.ok() && b.ok());
  auto confirm_b = b->state.Finish(a->msg);
  ASSERT_TRUE(confirm_b.ok());
  State finished = std::move(b->state);
  State state;
  state = std::move(a->state);
  ASSERT_TRUE(state.Finish(b->msg).ok());
  EXPECT_TRUE(state.Verify(*confirm_b).ok());
  // The target already holds side A's finished exchange, which must be replaced completely. The
  // side becomes B, and the refused Finish shows that B's finished condition came along.
  state = std::move(finished);  // over a finished state
  EXPECT_EQ(state.side(), Side::kB);
  EXPECT_EQ(state.Finish(a->msg).status().text(), "pairing: bad state");
}

// Wrong length, a single flipped bit and the value of the wrong side all give the same error.
// Verify does not use up the state, so the correct value still passes after five refusals.
TEST(VerifyTest, RefusesWrongValuesAndKeepsTheState) {
  auto a = Start(Side::kA, kSecret, kIdA, Fixed(1), kIdB);
  auto b = Start(Side::kB, kSecret, kIdA, Fixed(2), kIdB);
  ASSERT_TRUE(a.ok() && b.ok());
  auto confirm_b = b->state.Finish(a->msg);
  auto confirm_a = a->state.Finish(b->msg);
  ASSERT_TRUE(confirm_a.ok() && confirm_b.ok());
  std::string flipped = *confirm_b;
  flipped[17] ^= 0x01;
  for (const std::string& wrong : {std::string(), confirm_b->substr(0, 31), *confirm_b + 'x',
                                   flipped, *confirm_a /* A's own value reflected back */}) {
    EXPECT_EQ(a->state.Verify(wrong).text(), "pairing: key confirmation failed")
        << base::HexEncode(wrong);
  }
  EXPECT_TRUE(a->state.Verify(*confirm_b).ok());
}

// Uses the system's random source through the default argument. The inner check rejects characters
// outside the alphabet, and the set shows that none of the 32 is out of reach.
TEST(NewCodeTest, DrawsFromTheWholeAlphabetOnly) {
  const std::string alphabet = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ";
  std::set<char> seen;
  for (int i = 0; i < 1000; i++) {
    auto code = NewCode();
    ASSERT_TRUE(code.ok());
    ASSERT_EQ(code->size(), 8u);
    for (char c : *code) {
      ASSERT_NE(alphabet.find(c), std::string::npos) << *code;
      seen.insert(c);
    }
  }
  // 8000 symbols: missing one of the 32 has a probability near e^-250.
  EXPECT_EQ(seen.size(), alphabet.size());
}

TEST(NewCodeTest, MapsTheLowFiveBitsOfEachByte) {
  // Masked with 1f, the bytes give the indices 0, 1, 31, 0, 31, 7, 8 and 31. Pairs such as 00 and
  // 20, or 1f and ff, show that the upper three bits have no influence.
  auto code = NewCode(Bytes(Hex("00011f203fe708ff")));
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(*code, "23Z2Z9AZ");
}

TEST(NewCodeTest, ReturnsTheRandomSourceError) {
  EXPECT_EQ(NewCode(Failing).status().text(), "random: source unavailable");
}

// Length is counted in characters, not bytes: the accented code is split after byte 8 of 16. A
// code that already has its hyphen has nine characters and stays as it is, so formatting twice
// does no harm.
TEST(FormatCodeTest, SplitsCodesOfEightCharacters) {
  struct Case {
    std::string code, want;
  } cases[] = {
      {"ABCDEFGH", "ABCD-EFGH"}, {"ÀÉÎÕÜÇÑŸ", "ÀÉÎÕ-ÜÇÑŸ"},  // eight characters in sixteen bytes
      {"ABCDEFG", "ABCDEFG"},    {"ABCDEFGHJ", "ABCDEFGHJ"}, {"ABCD-EFGH", "ABCD-EFGH"}, {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatCode(c.code), c.want) << c.code;
}

TEST(FingerprintTest, FirstSixBytesOfSha256InGroups) {
  // Distinct byte values reveal a wrong order or a cut input, which a key of equal bytes could
  // hide.
  std::string counting(32, '\0');
  for (int i = 0; i < 32; i++) counting[i] = static_cast<char>(i);
  // Expected values from Python's hashlib.sha256.
  EXPECT_EQ(Fingerprint(counting), "630D CD29 66C4");
  EXPECT_EQ(Fingerprint(std::string(32, '\0')), "6668 7AAD F862");
}

TEST(CleanNameTest, TrimsDropsControlsAndLimitsLength) {
  const std::string e_acute = "\u00e9";
  const std::string smile = "\U0001F600";
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; i++) out += s;
    return out;
  };
  // Bytes that form no valid sequence are replaced one at a time, so the overlong pair gives two
  // replacement characters and the three-byte surrogate gives three. The "invalid byte" literal is
  // split because a hex escape would otherwise take in the following "cd". In the control case, 10
  // letters and 10 dropped controls leave room for 54 more letters.
  struct Case {
    const char* what;
    std::string name, want;
  } cases[] = {
      {"clean", "Mon PC", "Mon PC"},
      {"white space at the ends", "  laptop\t\r\n", "laptop"},
      {"Unicode white space", "\u00a0laptop\u3000", "laptop"},
      {"controls inside", std::string("lap\x01top\x7f", 8), "laptop"},
      {"C1 control", "lap\u0085top\u009f", "laptop"},
      {"white space uncovered by dropping a control", "\x01 laptop", " laptop"},
      {"only spaces and controls", std::string(" \t\x01\x02\x7f\u0080\n ", 9), ""},
      {"a space between controls stays", std::string("\x01 \x02", 3), " "},
      {"70 characters", repeat("n", 70), repeat("n", 64)},
      {"two-byte characters", repeat(e_acute, 70), repeat(e_acute, 64)},
      {"four-byte characters", repeat(smile, 70), repeat(smile, 64)},
      {"dropped controls do not count", repeat("a", 10) + repeat("\x01", 10) + repeat("b", 60),
       repeat("a", 10) + repeat("b", 54)},
      {"invalid byte",
       "ab\xff"
       "cd",
       "ab\uFFFDcd"},
      {"cut sequence", "ab\xc3", "ab\uFFFD"},
      {"overlong form", "\xc0\xaf", "\uFFFD\uFFFD"},
      {"surrogate", "\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanName(c.name), c.want) << c.what;
}

TEST(IdentityTest, JoinsPrefixKeyAndNameAsGiven) {
  EXPECT_EQ(IdentityA("KEY", "laptop"), "kestavine-remote master|KEY|laptop");
  EXPECT_EQ(IdentityB("KEY", "bureau"), "kestavine-remote host|KEY|bureau");
  // Names come cleaned already; a cleaned name may clean further, so it is not cleaned again.
  EXPECT_EQ(IdentityA("KEY", " laptop"), "kestavine-remote master|KEY| laptop");
  EXPECT_EQ(IdentityB("KEY", " bureau"), "kestavine-remote host|KEY| bureau");
}

// The bare prefix counts as a pairing kind, and the comparison is case-sensitive and tied to the
// start of the text.
TEST(IsPairingTest, KindsBeginningWithPair) {
  for (const char* kind : {"pair_start", "pair_reply", "pair_confirm", "pair_done", "pair_"}) {
    EXPECT_TRUE(IsPairing(kind)) << kind;
  }
  for (const char* kind : {"", "pair", "Pair_start", "offer", "xpair_start"}) {
    EXPECT_FALSE(IsPairing(kind)) << kind;
  }
}

TEST(MessageTest, WritesMembersInOrderAndLeavesOutEmptyOnes) {
  const std::string bytes32(32, '\x01');
  Message start;
  start.kind = "pair_start";
  start.session = "s1";
  start.method = "code";
  start.name = "<laptop>";
  start.msg = bytes32;
  Message reply;
  reply.kind = "pair_reply";
  reply.session = "s1";
  reply.name = "bureau";
  reply.msg = bytes32;
  reply.confirm = bytes32;
  Message done;
  done.kind = "pair_done";
  done.session = "s1";
  done.ok = true;
  // Copied from done to keep its kind and session; with ok set back to false, that member vanishes
  // from the JSON and the reason appears instead.
  Message refused = done;
  refused.ok = false;
  refused.reason = "bad_code";
  // The 32 bytes become 44 base64 characters including one padding sign, and angle brackets in
  // names are written as escapes. The default Message shows that kind and session are written even
  // when empty, unlike the other members.
  struct Case {
    Message m;
    std::string want;
  } cases[] = {
      {start, R"({"kind":"pair_start","session":"s1","method":"code","name":"\u003claptop\u003e",)"
              R"("msg":"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE="})"},
      {reply, R"({"kind":"pair_reply","session":"s1","name":"bureau",)"
              R"("msg":"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=",)"
              R"("confirm":"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE="})"},
      {done, R"({"kind":"pair_done","session":"s1","ok":true})"},
      {refused, R"({"kind":"pair_done","session":"s1","reason":"bad_code"})"},
      {Message(), R"({"kind":"","session":""})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::EncodeJSON(c.m.ToJSON()), c.want);
    auto parsed = base::ParseJSON(c.want);
    ASSERT_TRUE(parsed.ok());
    // Reading the expected text back must restore the whole message, which shows that a member
    // left out returns as its default value.
    auto back = Message::FromJSON(*parsed);
    ASSERT_TRUE(back.ok()) << back.status().text();
    EXPECT_EQ(*back, c.m) << c.want;
  }
}

// A null counts as absent, so ok keeps its default false. The base64 text "AAEC" decodes to the
// bytes 00 01 02.
TEST(MessageTest, ReadsMembersInAnyCaseAndIgnoresUnknownOnes) {
  auto parsed = base::ParseJSON(
      R"({"KIND":"pair_confirm","Session":"s2","Confirm":"AAEC","extra":[1,2],"ok":null})");
  ASSERT_TRUE(parsed.ok());
  auto m = Message::FromJSON(*parsed);
  ASSERT_TRUE(m.ok()) << m.status().text();
  EXPECT_EQ(m->kind, "pair_confirm");
  EXPECT_EQ(m->session, "s2");
  EXPECT_EQ(m->confirm, Hex("000102"));
  EXPECT_EQ(m->msg, "");
  EXPECT_FALSE(m->ok);
}

TEST(MessageTest, RefusesMalformedMembers) {
  for (const char* text : {R"({"kind":"pair_start","msg":"not base64"})", R"({"ok":"yes"})",
                           R"({"session":7})", R"(["pair_start"])"}) {
    auto parsed = base::ParseJSON(text);
    // Every text is well-formed JSON, so the refusal has to come from FromJSON: bad base64, a
    // member of the wrong type, or an array in place of an object.
    ASSERT_TRUE(parsed.ok());
    EXPECT_FALSE(Message::FromJSON(*parsed).ok()) << text;
  }
}

}  // namespace
}  // namespace kr::pairing
