// The master's side of pairing without a network (the host's side played with the pairing
// package directly), its profile files and its command line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "internal/base/files.h"
#include "internal/base/testing/test_dir.h"
#include "tools/master/cli.h"
#include "tools/master/pair.h"
#include "tools/master/profile.h"

namespace kr::master {
namespace {

namespace fs = std::filesystem;

// Plays both ends of a pairing in one process. The master's end is the real PairExchange; the
// host's is HostReply, which leaves its state in host_state_ so that a test can check the master's
// confirmation afterwards.
class PairExchangeTest : public ::testing::Test {
 protected:
  // The host's answer to the exchange's "pair_start", computed with `code` as any host does: the
  // identity strings hold the master's name from "pair_start" and the host's own name
  // `host_name`, each cleaned once.
  pairing::Message HostReply(PairExchange& ex, const std::string& code,
                             const std::string& host_name = "Bureau") {
    // The secret depends on the host's device ID as well as the code. The method is fixed to
    // "code", so this helper answers only exchanges begun with that method.
    const std::string secret = *pairing::DeriveSecret("code", host_.DeviceID(), code);
    const pairing::Message start = ex.StartMessage();
    const std::string cleaned = pairing::CleanName(host_name);
    // The host is side B. Its peer's identity string goes before its own, and both must match the
    // master's byte for byte or the confirmations fail.
    auto b = pairing::Start(
        pairing::Side::kB, secret,
        "kestavine-remote master|" + me_.PublicKeyString() + "|" + pairing::CleanName(start.name),
        pairing::SystemRandom, "kestavine-remote host|" + host_.PublicKeyString() + "|" + cleaned);
    EXPECT_TRUE(b.ok());
    auto confirm = b->state.Finish(start.msg);
    EXPECT_TRUE(confirm.ok());
    // Overwritten by each call, so Verify speaks for the latest reply only.
    host_state_ = std::move(b->state);
    return {.kind = "pair_reply",
            .session = ex.session(),
            .name = cleaned,
            .msg = b->msg,
            .confirm = *confirm};
  }

  // Fresh keys for each test, so the device IDs differ from run to run and no expectation can hold
  // a literal one.
  identity::Identity me_ = *identity::Generate();
  identity::Identity host_ = *identity::Generate();
  pairing::State host_state_;
};

// Follows one exchange to its end: start, reply, confirmation, done. Both sides check each other,
// the master in OnReply and the host through Verify.
TEST_F(PairExchangeTest, PairsWithTheHostThatProvesTheCode) {
  auto ex = PairExchange::Begin(me_, " Laptop\t", host_.DeviceID(), "code", "abcd-efgh");
  ASSERT_TRUE(ex.ok()) << ex.status().text();
  const pairing::Message start = ex->StartMessage();
  EXPECT_EQ(start.kind, "pair_start");
  EXPECT_EQ(start.method, "code");
  EXPECT_EQ(start.name, "Laptop");
  EXPECT_EQ(start.msg.size(), 32u);
  EXPECT_EQ(start.session.size(), 32u);

  // The code is typed in another letter case and with its hyphen.
  const pairing::Message reply = HostReply(*ex, "ABCDEFGH");
  auto confirm = ex->OnReply(host_.PublicKeyString(), reply);
  ASSERT_TRUE(confirm.ok()) << confirm.status().text();
  EXPECT_EQ(confirm->kind, "pair_confirm");
  EXPECT_EQ(confirm->session, start.session);
  EXPECT_TRUE(host_state_.Verify(confirm->confirm).ok());

  // The 7 ms are there to be lost: the paired time is expected in whole seconds.
  const base::Time now =
      base::Time(std::chrono::seconds(1740824430) + std::chrono::milliseconds(7));
  auto host = ex->OnDone({.kind = "pair_done", .session = start.session, .ok = true}, now);
  ASSERT_TRUE(host.ok()) << host.status().text();
  EXPECT_EQ(*host, (PairedHost{.id = host_.DeviceID(),
                               .key = host_.PublicKeyString(),
                               .name = "Bureau",
                               .paired = base::TruncateToSeconds(now)}));
  // Here ok keeps its default, so the host's reason becomes the error even though this exchange
  // has already proved the key.
  EXPECT_EQ(ex->OnDone({.kind = "pair_done", .reason = "busy"}, now).status().text(),
            "master: pairing not completed (busy)");
}

TEST_F(PairExchangeTest, RefusesAHostThatCannotProveItself) {
  auto ex = PairExchange::Begin(me_, "Laptop", host_.DeviceID(), "code", "ABCDEFGH");
  ASSERT_TRUE(ex.ok());
  const pairing::Message reply = HostReply(*ex, "ABCDEFGH");
  // A reply signed by the broker with another device's key.
  const auto other = *identity::Generate();
  // The reply itself is good; only the sender's key is wrong, so OnReply has to compare that key
  // with the host's device ID.
  EXPECT_EQ(ex->OnReply(other.PublicKeyString(), reply).status().text(),
            "master: the reply does not come from the host's key");
  // A host that does not know the code: the confirmation still goes out, and even a claimed
  // success is not accepted.
  auto wrong = PairExchange::Begin(me_, "Laptop", host_.DeviceID(), "code", "ABCDEFGH");
  const pairing::Message bad = HostReply(*wrong, "ZZZZZZZZ");
  auto confirm = wrong->OnReply(host_.PublicKeyString(), bad);
  ASSERT_TRUE(confirm.ok());
  // The wrong code gives the two sides different secrets, so neither confirmation passes. OnReply
  // still succeeds, and the master's own failed check surfaces only in OnDone.
  EXPECT_FALSE(host_state_.Verify(confirm->confirm).ok());
  EXPECT_EQ(wrong->OnDone({.kind = "pair_done", .ok = true}, base::Time{}).status().text(),
            "master: the host's key confirmation failed");
  // A method that is not known is refused by Begin, before any message exists.
  EXPECT_FALSE(PairExchange::Begin(me_, "Laptop", host_.DeviceID(), "sms", "x").ok());
}

TEST_F(PairExchangeTest, AgreesWithTheHostOnNamesThatCleanFurther) {
  // Cleaning " \x01 x" once uncovers a space that a second cleaning removes; each side must
  // clean each name exactly as often as the other.
  auto ex = PairExchange::Begin(me_, " \x01 Laptop", host_.DeviceID(), "code", "ABCDEFGH");
  ASSERT_TRUE(ex.ok()) << ex.status().text();
  const pairing::Message reply = HostReply(*ex, "ABCDEFGH", "\x01 Bureau");
  // One cleaning drops the control character but leaves the space behind it. The host's identity
  // string holds this exact text, so the master must use the name as received and not clean it
  // again there.
  EXPECT_EQ(reply.name, " Bureau");
  auto confirm = ex->OnReply(host_.PublicKeyString(), reply);
  ASSERT_TRUE(confirm.ok()) << confirm.status().text();
  EXPECT_TRUE(host_state_.Verify(confirm->confirm).ok());
  auto host = ex->OnDone({.kind = "pair_done", .ok = true}, base::Time{});
  ASSERT_TRUE(host.ok()) << host.status().text();
  // The stored name is cleaned once more than the one in the reply, which removes the leading
  // space.
  EXPECT_EQ(host->name, "Bureau");
}

// Gives each test its own directory for the profile files and removes it afterwards.
class MasterFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = kr::base::testing::FreshTestDir("master");
  }
  void TearDown() override { fs::remove_all(dir_); }

  struct Outcome {
    int status;
    std::string out, err;
  };
  // Runs the command line in this process with its streams captured. Its input is empty, so a
  // command that reads from it meets the end at once.
  Outcome Run(std::vector<std::string> args) {
    std::ostringstream out, err;
    std::istringstream in;
    const int status = Main(args, out, err, in);
    return {status, out.str(), err.str()};
  }

  fs::path dir_;
};

// A directory without a hosts file gives an empty list, not an error. B is saved before A but
// comes back after it, since the list is ordered by ID, and saving an ID again replaces its entry.
// A file that does not parse is an error, so damage is not mistaken for having no hosts.
TEST_F(MasterFilesTest, HostsAreKeptByID) {
  const std::string dir = dir_.string();
  EXPECT_TRUE(LoadHosts(dir)->empty());
  const PairedHost b{"222222222", "key-b", "B", base::Time(std::chrono::seconds(1740824430))};
  const PairedHost a{"111111111", "key-a", "A", base::Time(std::chrono::seconds(1740824431))};
  ASSERT_TRUE(SaveHost(dir, b).ok());
  ASSERT_TRUE(SaveHost(dir, a).ok());
  PairedHost renamed = b;
  renamed.name = "B2";
  ASSERT_TRUE(SaveHost(dir, renamed).ok());
  EXPECT_EQ(*LoadHosts(dir), (std::vector<PairedHost>{a, renamed}));
  ASSERT_TRUE(base::WriteFile(dir + "/hosts.json", "{not json").ok());
  EXPECT_FALSE(LoadHosts(dir).ok());
}

TEST_F(MasterFilesTest, CommandLine) {
  const std::string dir = dir_.string();
  const std::string usage = std::string(kUsage) + "\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // Status 2 with the usage text means the arguments do not form a command, as with neither or
  // both of -code and -password. Status 1 means a well-formed command failed: "12345" is accepted
  // as an argument but is too short for a device ID.
  const Case cases[] = {
      {{}, 2, usage},
      {{"connect"}, 2, usage},
      {{"pair", "-dir", dir}, 2, usage},
      {{"pair", "123456789", "-dir", dir}, 2, usage},
      {{"pair", "123456789", "-code", "ABCD-EFGH", "-password", "-dir", dir}, 2, usage},
      {{"pair", "12345", "-code", "ABCD-EFGH", "-dir", dir},
       1,
       "error: identity: a device ID has 9 digits\n"},
  };
  for (const Case& c : cases) {
    Outcome r = Run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
  }
  Outcome id = Run({"id", "-dir", dir});
  EXPECT_EQ(id.status, 0);
  // Three characters more than the 9 digits of an ID.
  EXPECT_EQ(id.out.size(), 12u) << id.out;
  // The second run must read the key kept in the directory; a newly generated one would give
  // another ID.
  EXPECT_EQ(Run({"id", "-dir", dir}).out, id.out);
  EXPECT_TRUE(fs::exists(dir_ / "master.key"));
  EXPECT_EQ(Run({"list", "-dir", dir}).out, "No paired host.\n");
}

}  // namespace
}  // namespace kr::master
