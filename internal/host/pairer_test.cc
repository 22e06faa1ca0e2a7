// The pairing service inside a running host: masters speak to it through the real broker, the
// code sessions are opened on the pairer directly (the control socket's tests open them over
// the socket), and its limits run on the fake clock.
#include "internal/host/pairer.h"

#include <gtest/gtest.h>

#include "internal/base/encoding.h"
#include "internal/host/pairing_fixture.h"

namespace kr::host {
namespace {

using namespace std::chrono_literals;
using identity::FormatID;
using pairing::Message;

// Builds the events the tests expect. Members not named keep their defaults, so comparing whole
// events also shows that nothing else was set.
class PairerTest : public PairingFixture {
 protected:
  // A code that differs from `code`.
  static std::string WrongCode(const std::string& code) {
    // A generated code could itself be all Z, hence the second value.
    return code == "ZZZZZZZZ" ? "YYYYYYYY" : "ZZZZZZZZ";
  }
  PairEvent Attempt(const TestMaster& m, int n) {
    return {.event = "attempt", .name = m.name(), .id = m.ID(), .attempts = n};
  }
  PairEvent Request(const TestMaster& m) {
    return {.event = "request",
            .name = m.name(),
            .id = m.ID(),
            .fingerprint = pairing::Fingerprint(m.identity().public_key)};
  }
};

// Follows one pairing from the opened code to the stored master, checking the messages the master
// gets and the events the opener reads at each step.
TEST_F(PairerTest, CodeAllowedByTheOwnerPairsTheMasterAndIsUsedUp) {
  StartHost();
  // The fake clock moves only when advanced, so the expiry can be compared exactly: this time plus
  // 10 minutes.
  const base::Time opened = clock_.Now();
  auto code = OpenCode();
  EXPECT_EQ(NextEvent(*code),
            (PairEvent{.event = "code", .code = code->code(), .expires = opened + 10min}));
  ASSERT_EQ(code->code().size(), 8u);

  TestMaster& m = NewMaster("Portable d'Anna");
  // Typed as shown on the PC, with the hyphen.
  auto ex = m.Begin(HostID(), "code", pairing::FormatCode(code->code()));
  auto reply = m.Start(ex);
  EXPECT_EQ(reply.from, HostID());
  EXPECT_EQ(reply.m.kind, "pair_reply");
  EXPECT_EQ(reply.m.session, ex.session());
  EXPECT_EQ(reply.m.name, "Bureau");
  EXPECT_EQ(NextEvent(*code), Attempt(m, 1));

  m.Confirm(ex, reply);
  EXPECT_EQ(NextEvent(*code), Request(m));
  // Answered after the request was read. Until then Confirm waits in AskOwner, and the master has
  // no "pair_done" yet.
  code->Answer(true);
  auto done = m.Next();
  EXPECT_EQ(done.m, (Message{.kind = "pair_done", .session = ex.session(), .ok = true}));
  // The master's own end checks the final message and yields the host's key and name, so both
  // sides are seen to agree on who was paired.
  auto host = ex.OnDone(done.m, clock_.Now());
  ASSERT_TRUE(host.ok()) << host.status().text();
  EXPECT_EQ(host->key, host_key_.PublicKeyString());
  EXPECT_EQ(host->name, "Bureau");
  EXPECT_EQ(NextEvent(*code),
            (PairEvent{.event = "done", .name = m.name(), .id = m.ID(), .ok = true}));

  auto stored = store_->FindMaster(m.ID());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->key, m.identity().PublicKeyString());
  EXPECT_EQ(stored->name, "Portable d'Anna");
  // The store keeps the time of pairing in whole seconds.
  EXPECT_EQ(stored->added, base::TruncateToSeconds(clock_.Now()));
  EXPECT_TRUE(log_->WaitFor({"level=INFO", "msg=\"master paired\"",
                             "master=\"" + FormatID(m.ID()) + "\"", "method=code"}));

  // A proven code is used up.
  auto again = m.Begin(HostID(), "code", code->code());
  EXPECT_EQ(m.Start(again).m.reason, "no_code");
  ExpectCleanLog({code->code(), pairing::FormatCode(code->code())});
}

// Goes through the ways AskOwner returns false while the host runs: a "no", the time limit and a
// closed session. To the master all three look the same, "refused".
TEST_F(PairerTest, OwnerRefusesDoesNotAnswerOrGoesAway) {
  StartHost();
  TestMaster& m = NewMaster("Laptop");
  struct Case {
    std::string name;
    std::function<void(CodeSession&)> act;
    bool done_event;  // a closed session gets no more events
  };
  // The first case is decided by the answer itself. In the other two no answer comes, and the wait
  // ends by the timer or by the closed session.
  const std::vector<Case> cases = {
      {"no", [](CodeSession& c) { c.Answer(false); }, true},
      {"no answer in 2 minutes", [this](CodeSession&) { clock_.Advance(2min); }, true},
      {"the opener went away", [](CodeSession& c) { c.Close(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto code = OpenCode();
    EXPECT_EQ(NextEvent(*code).event, "code");
    auto ex = m.Begin(HostID(), "code", code->code());
    auto reply = m.Start(ex);
    EXPECT_EQ(NextEvent(*code), Attempt(m, 1));
    m.Confirm(ex, reply);
    // The 2 minutes for the owner start before the question is shown.
    EXPECT_EQ(NextEvent(*code), Request(m));
    // Must come after the request was read: by then the owner's timer is armed, so advancing the
    // clock by 2 minutes reaches it. Advanced earlier, the clock would have moved before the timer
    // existed.
    c.act(*code);
    EXPECT_EQ(m.Next().m,
              (Message{.kind = "pair_done", .session = ex.session(), .reason = "refused"}));
    if (c.done_event) {
      EXPECT_EQ(NextEvent(*code), (PairEvent{.event = "done", .reason = "refused"}));
    }
    // The code was proven in each case, yet without the owner's yes nothing is stored.
    EXPECT_FALSE(store_->FindMaster(m.ID()));
    // Refused or not, the code cannot be tried again.
    auto again = m.Begin(HostID(), "code", code->code());
    EXPECT_EQ(m.Start(again).m.reason, "no_code");
  }
  // The log line is written in all three cases, also where the closed session dropped the event.
  EXPECT_EQ(log_->Count({"msg=\"pairing refused on the host\""}), cases.size());
  ExpectCleanLog({});
}

// Spends the five tries on a wrong code and shows that the sixth start is refused before any
// exchange.
TEST_F(PairerTest, WrongCodesUseAttemptsAndTheSixthAttemptIsLocked) {
  StartHost();
  auto code = OpenCode();
  EXPECT_EQ(NextEvent(*code).event, "code");
  TestMaster& m = NewMaster("Laptop");
  const std::string wrong = WrongCode(code->code());
  for (int i = 1; i <= 5; i++) {
    SCOPED_TRACE(i);
    auto ex = m.Begin(HostID(), "code", wrong);
    // A wrong code still gets a "pair_reply", because the host cannot tell until the confirm. The
    // failed confirm removes the pending entry, so the next round is free to start.
    auto reply = m.Start(ex);
    EXPECT_EQ(NextEvent(*code), Attempt(m, i));
    m.Confirm(ex, reply);
    EXPECT_EQ(m.Next().m,
              (Message{.kind = "pair_done", .session = ex.session(), .reason = "bad_code"}));
  }
  // Even the right code: the five attempts are spent.
  auto right = m.Begin(HostID(), "code", code->code());
  EXPECT_EQ(m.Start(right).m,
            (Message{.kind = "pair_done", .session = right.session(), .reason = "locked"}));
  // A locked start emits no "attempt" event, as it never took a try.
  EXPECT_EQ(code->Events().Size(), 0u);
  // Five and not six: the locked start did not reach the check that logs this warning.
  EXPECT_EQ(log_->Count({"level=WARN", "msg=\"pairing failed: wrong code or password\"",
                         "master=\"" + FormatID(m.ID()) + "\"", "method=code"}),
            5u);
  EXPECT_FALSE(store_->FindMaster(m.ID()));
  ExpectCleanLog({code->code(), wrong});
}

// Checks that one pairing at a time holds the place, who may replace it, and when it lapses.
TEST_F(PairerTest, AnotherMasterIsBusyWhileAPairingIsPending) {
  StartHost();
  auto code = OpenCode();
  EXPECT_EQ(NextEvent(*code).event, "code");
  TestMaster& a = NewMaster("Anna");
  TestMaster& b = NewMaster("Bob");

  auto first = a.Begin(HostID(), "code", code->code());
  EXPECT_EQ(a.Start(first).m.kind, "pair_reply");
  EXPECT_EQ(NextEvent(*code), Attempt(a, 1));

  // Bob knows the right code and is still turned away: "busy" is decided before the code is looked
  // at, so this costs no attempt.
  auto by_b = b.Begin(HostID(), "code", code->code());
  EXPECT_EQ(b.Start(by_b).m,
            (Message{.kind = "pair_done", .session = by_b.session(), .reason = "busy"}));
  // The same master starting again replaces its own pending pairing.
  auto second = a.Begin(HostID(), "code", code->code());
  auto reply = a.Start(second);
  EXPECT_EQ(reply.m.kind, "pair_reply");
  // Number 2 and not 3, which shows that Bob's refused start was not counted.
  EXPECT_EQ(NextEvent(*code), Attempt(a, 2));
  EXPECT_EQ(b.Start(by_b).m.reason, "busy");

  // Two minutes later the pending pairing no longer counts.
  clock_.Advance(2min);
  // The same exchange can be sent again, since the host kept nothing of the refused ones.
  auto late = b.Start(by_b);
  EXPECT_EQ(late.m.kind, "pair_reply");
  // Two starts by Anna and this one make three; both "busy" answers left the count alone.
  EXPECT_EQ(NextEvent(*code), Attempt(b, 3));
  b.Confirm(by_b, late);
  EXPECT_EQ(NextEvent(*code), Request(b));
  code->Answer(true);
  EXPECT_TRUE(b.Next().m.ok);
  EXPECT_TRUE(store_->FindMaster(b.ID()));
  // Anna got replies but never confirmed, so she was not stored.
  EXPECT_FALSE(store_->FindMaster(a.ID()));
}

// Walks the password counter through failure, success and lockout, with the clock set to either
// side of the moment the lock ends.
TEST_F(PairerTest, PasswordPairingWithLockOut) {
  StartHost();
  TestMaster& m = NewMaster("Laptop");
  const std::string password = "correct horse battery";
  // Runs one whole pairing and returns how it ended: "ok", the reason the start was refused, or
  // the reason given after the confirm.
  auto pair = [&](const std::string& typed) {
    auto ex = m.Begin(HostID(), "password", typed);
    auto reply = m.Start(ex);
    if (reply.m.kind != "pair_reply") return reply.m.reason;
    m.Confirm(ex, reply);
    Message done = m.Next().m;
    EXPECT_EQ(done.session, ex.session());
    return done.ok ? std::string("ok") : done.reason;
  };
  EXPECT_EQ(pair(password), "no_password");

  // The store holds the secret derived from the password and the host's ID, not the password as
  // typed.
  ASSERT_TRUE(
      store_->SetPairingSecret(*pairing::DeriveSecret("password", HostID(), password)).ok());
  // An open code sees nothing of pairing by password.
  auto code = OpenCode();
  EXPECT_EQ(NextEvent(*code).event, "code");

  EXPECT_EQ(pair("wrong password 1"), "bad_code");
  EXPECT_EQ(pair("wrong password 2"), "bad_code");
  // The count goes 1, 2 for the wrong ones and 3 for this start; its success then sets it back to
  // 0.
  EXPECT_EQ(pair(password), "ok");
  auto stored = store_->FindMaster(m.ID());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->key, m.identity().PublicKeyString());
  EXPECT_TRUE(log_->WaitFor({"msg=\"master paired\"", "method=password"}));

  // The success reset the count: five more attempts go on, the sixth in a row is locked out.
  for (int i = 1; i <= 5; i++) EXPECT_EQ(pair("wrong again " + std::to_string(i)), "bad_code");
  // The fifth wrong start set the lock but was itself still answered "bad_code". From here even
  // the right password is refused at the start.
  EXPECT_EQ(pair(password), "locked");
  EXPECT_EQ(code->Events().Size(), 0u);
  code->Close();
  // The lock holds while now is before its end, so one nanosecond short of 15 minutes is still
  // locked and exactly 15 minutes is not.
  clock_.Advance(15min - 1ns);
  EXPECT_EQ(pair(password), "locked");
  clock_.Advance(1ns);
  EXPECT_EQ(pair(password), "ok");
  ExpectCleanLog({password, base::HexEncode(*store_->PairingSecret())});
}

TEST_F(PairerTest, IdentityStringsHoldEachNameCleanedOnce) {
  // Cleaning "\x01 x" once leaves " x", which a second cleaning changes again: the host puts
  // each name into the transcript cleaned exactly once, as every master computes it.
  Config cfg = HostConfig();
  cfg.name = "\x01 Bureau";
  StartHost(std::move(cfg));
  const std::string password = "correct horse battery";
  ASSERT_TRUE(
      store_->SetPairingSecret(*pairing::DeriveSecret("password", HostID(), password)).ok());

  // A master written from the rules alone, which sends its name as it is and spells out the
  // identity strings itself.
  TestMaster& m = NewMaster("raw");
  const std::string name = " \x01 Laptop";
  const std::string secret = *pairing::DeriveSecret("password", HostID(), password);
  const std::string random(64, '\x07');
  // Gives the same bytes on each call, so the two Start calls below make the same first message.
  // The buffer passed in must have room for all 64 bytes.
  auto fixed = [&random](std::span<uint8_t> out) {
    std::copy(random.begin(), random.end(), out.begin());
    return base::Status::OK();
  };
  const std::string id_a =
      "kestavine-remote master|" + m.identity().PublicKeyString() + "|" + pairing::CleanName(name);
  // The host's identity is still unknown here and left empty; this run serves to get the message
  // to send.
  auto a = pairing::Start(pairing::Side::kA, secret, id_a, fixed, "");
  ASSERT_TRUE(a.ok());
  m.Send(HostID(), Message{.kind = "pair_start",
                           .session = "s1",
                           .method = "password",
                           .name = name,
                           .msg = a->msg});
  auto reply = m.Next();
  ASSERT_EQ(reply.m.kind, "pair_reply") << reply.m.reason;
  EXPECT_EQ(reply.m.name, " Bureau");
  // Started again now that the reply has told the host's key and name. With the same random bytes
  // the message already sent still fits this state. The name is used as received, not cleaned
  // again.
  a = pairing::Start(pairing::Side::kA, secret, id_a, fixed,
                     "kestavine-remote host|" + reply.from_key + "|" + reply.m.name);
  auto confirm = a->state.Finish(reply.m.msg);
  ASSERT_TRUE(confirm.ok()) << confirm.status().text();
  // Passes only if both sides computed over the same identity strings, which a second cleaning on
  // the host would have broken.
  EXPECT_TRUE(a->state.Verify(reply.m.confirm).ok());
  m.Send(HostID(), Message{.kind = "pair_confirm", .session = "s1", .confirm = *confirm});
  EXPECT_EQ(m.Next().m, (Message{.kind = "pair_done", .session = "s1", .ok = true}));
  auto stored = store_->FindMaster(m.ID());
  ASSERT_TRUE(stored);
  // The stored name still has its leading space, as one cleaning leaves it.
  EXPECT_EQ(stored->name, " Laptop");

  // The project's own master, under such a name.
  TestMaster& own = NewMaster(" \x01 Portable");
  auto ex = own.Begin(HostID(), "password", password);
  auto own_reply = own.Start(ex);
  own.Confirm(ex, own_reply);
  auto paired = ex.OnDone(own.Next().m, clock_.Now());
  ASSERT_TRUE(paired.ok()) << paired.status().text();
  // The reply carried " Bureau", but the finished pairing gives the name without the space. The
  // exchange succeeded all the same, so the proofs were computed over the name as sent.
  EXPECT_EQ(paired->name, "Bureau");
}

// Sends starts that fail at different points and then checks that the single place for a pending
// pairing is free.
TEST_F(PairerTest, RefusedStartsLeaveNothingPending) {
  StartHost();
  TestMaster& m = NewMaster("Laptop");
  // Sends one start, after opening a fresh code if asked, and returns the reason of the refusal.
  // With a new code each time, attempts from earlier calls do not add up.
  auto start = [&](const std::string& method, const std::string& msg, bool open_code) {
    std::shared_ptr<CodeSession> code = open_code ? OpenCode() : nullptr;
    Message s{
        .kind = "pair_start", .session = "s-" + method, .method = method, .name = "x", .msg = msg};
    m.Send(HostID(), s);
    return m.Next().m.reason;
  };
  // A well-formed first message; the made-up code does not matter, as these starts fail for other
  // reasons.
  auto valid = m.Begin(HostID(), "code", "ABCDEFGH").StartMessage().msg;
  EXPECT_EQ(start("code", valid, false), "no_code");
  EXPECT_EQ(start("sms", valid, true), "error");
  // This and the next one are admitted and take the place; they fail in the computation, so
  // DropPending has to remove their entries. The other starts are refused before an entry is made.
  EXPECT_EQ(start("code", valid.substr(0, 31), true), "error");
  EXPECT_EQ(start("code", std::string(32, '\0'), true), "error");
  EXPECT_EQ(start("password", valid, false), "no_password");

  // Nothing stayed pending: another master is not busy.
  TestMaster& other = NewMaster("Other");
  auto code = OpenCode();
  auto ex = other.Begin(HostID(), "code", code->code());
  // The clock has not moved, so an entry left by the first master would still count and make this
  // "busy".
  EXPECT_EQ(other.Start(ex).m.kind, "pair_reply");
  ExpectCleanLog({});
}

// Disturbs a pairing in progress with a second master's confirm and with broken messages, then
// finishes it normally.
TEST_F(PairerTest, MalformedAndForeignMessagesGetNoReplyAndChangeNothing) {
  StartHost();
  auto code = OpenCode();
  EXPECT_EQ(NextEvent(*code).event, "code");
  TestMaster& a = NewMaster("Anna");
  TestMaster& b = NewMaster("Bob");
  auto ex = a.Begin(HostID(), "code", code->code());
  auto reply = a.Start(ex);
  ASSERT_EQ(reply.m.kind, "pair_reply");
  EXPECT_EQ(NextEvent(*code), Attempt(a, 1));

  // Bob confirms Anna's pairing with a value of his own, and sends broken messages.
  b.Send(HostID(),
         Message{.kind = "pair_confirm", .session = ex.session(), .confirm = std::string(32, 'x')});
  // Sent as raw JSON, because a Message could not hold members of the wrong type. Some name no
  // session, some do not parse, one confirms an unknown session, and others have a kind the host
  // does not handle.
  const char* broken[] = {
      R"({"kind":"pair_start"})",
      R"({"kind":"pair_start","session":""})",
      R"({"kind":"pair_start","session":7,"method":"code"})",
      R"({"kind":"pair_start","session":"s","method":"code","msg":"not base64!"})",
      R"({"kind":"pair_confirm","session":"unknown","confirm":"AAAA"})",
      R"({"kind":"pair_reply","session":"s"})",
      R"({"kind":"pair_hello","session":"s"})",
      R"({"kind":"pair_start","session":"s","ok":"yes"})",
  };
  for (const char* text : broken) b.Send(HostID(), base::OrderedJson::parse(text));
  // A message that is answered: the first reply Bob gets is this one's.
  b.Send(HostID(), Message{.kind = "pair_start", .session = "probe", .method = "code"});
  // "busy" also shows that Anna's pairing is still pending after all of these.
  EXPECT_EQ(b.Next().m, (Message{.kind = "pair_done", .session = "probe", .reason = "busy"}));

  // Anna's pairing was not disturbed, and no attempt was counted for the broken messages.
  a.Confirm(ex, reply);
  // The next event is the request, with no "attempt" in between.
  EXPECT_EQ(NextEvent(*code), Request(a));
  code->Answer(true);
  EXPECT_TRUE(a.Next().m.ok);
  EXPECT_EQ(NextEvent(*code).event, "done");
  EXPECT_EQ(b.Unread(), 0u);
  EXPECT_FALSE(store_->FindMaster(b.ID()));
  ExpectCleanLog({code->code()});
}

TEST_F(PairerTest, ANewCodeReplacesTheOpenOne) {
  StartHost();
  auto old_code = OpenCode();
  EXPECT_EQ(NextEvent(*old_code).event, "code");
  auto new_code = OpenCode();
  EXPECT_EQ(NextEvent(*new_code).event, "code");

  TestMaster& m = NewMaster("Laptop");
  auto ex = m.Begin(HostID(), "code", old_code->code());
  // A start does not say which code was typed. The host works with the code now open, so the old
  // one gets a reply and fails at the confirm.
  auto reply = m.Start(ex);
  EXPECT_EQ(NextEvent(*new_code), Attempt(m, 1));  // counted against the new code
  m.Confirm(ex, reply);
  EXPECT_EQ(m.Next().m.reason, "bad_code");
  // The replaced session was closed, so its watcher stopped without an "expired" event, and the
  // attempt went to the new session.
  EXPECT_EQ(old_code->Events().Size(), 0u);
}

TEST_F(PairerTest, CodeExpiresAfterTenMinutes) {
  StartHost();
  auto code = OpenCode();
  EXPECT_EQ(NextEvent(*code).event, "code");
  TestMaster& m = NewMaster("Laptop");
  // The last moment of validity: a start is refused once now >= expires, so one nanosecond earlier
  // is still accepted.
  clock_.Advance(10min - 1ns);
  auto ex = m.Begin(HostID(), "code", code->code());
  EXPECT_EQ(m.Start(ex).m.kind, "pair_reply");
  EXPECT_EQ(NextEvent(*code), Attempt(m, 1));
  clock_.Advance(1ns);
  // The attempt did not use the code up, as it was never proven, so the watcher still finds it
  // open and reports the expiry.
  EXPECT_EQ(NextEvent(*code), (PairEvent{.event = "expired"}));
  auto late = m.Begin(HostID(), "code", code->code());
  // The reason is not "busy", although the earlier exchange was never confirmed: a new start by
  // the same master drops its own entry first.
  EXPECT_EQ(m.Start(late).m.reason, "no_code");
}

TEST(PairEventTest, JSONLeavesEmptyMembersOutAndReadsBack) {
  const PairEvent code{.event = "code",
                       .code = "ABCDEFGH",
                       .expires = base::Time(std::chrono::seconds(1740824430) + 500ms)};
  const PairEvent cases[] = {
      code,
      {.event = "attempt", .name = "A", .id = "123 456 789", .attempts = 3},
      {.event = "done", .name = "A", .id = "123456789", .ok = true},
      {.event = "done", .reason = "refused"},
      {.event = "expired"},
  };
  for (const PairEvent& e : cases) {
    // Goes through encoded text, not just the JSON object, as a client reading the events would.
    auto back = PairEvent::FromJSON(base::Json::parse(base::EncodeJSON(e.ToJSON())));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, e);
  }
  EXPECT_EQ(base::EncodeJSON(PairEvent{.event = "expired"}.ToJSON()), R"({"event":"expired"})");
  EXPECT_EQ(base::EncodeJSON(cases[3].ToJSON()), R"({"event":"done","reason":"refused"})");
  // Local time with its offset and the fraction as far as needed.
  const std::string expires = code.ToJSON()["expires"];
  // Compared as a moment in time and not as text, because the offset depends on the time zone of
  // the machine running the test.
  EXPECT_EQ(*base::ParseRFC3339(expires), code.expires);
  EXPECT_NE(expires.find(".5"), std::string::npos) << expires;
}

}  // namespace
}  // namespace kr::host
