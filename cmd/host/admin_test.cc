// The administrative commands, run in-process through the dispatcher: on the files when no
// host runs, through the control socket of a host running in this process (against the real
// broker on loopback), and `password` as the real program on a pseudo-terminal.
#include "cmd/host/admin.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <istream>
#include <ostream>
#include <sstream>
#include <thread>

#include "cmd/host/commands.h"
#include "cmd/host/host_fixture.h"
#include "cmd/host/paths.h"
#include "cmd/host/run.h"
#include "internal/base/clock.h"
#include "internal/base/files.h"
#include "internal/host/host.h"
#include "internal/host/instance_lock.h"
#include "internal/host/journal.h"
#include "internal/host/localtime.h"
#include "tests/support/log_waiter.h"
#include "tools/master/testing.h"

namespace kr::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using identity::FormatID;
using master::testing::kGuard;

// An output stream that the test reads while a command writes to it on another thread.
class SharedOutput final : public std::streambuf {
 public:
  // Returns a copy made under the lock, so the caller can search it while the command's thread
  // goes on appending.
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  // Waits until the text contains fragment; false after the guard time.
  bool WaitFor(std::string_view fragment) {
    // The text is searched once before any waiting, so a fragment written earlier counts too. The
    // limit runs on real time and is not affected by the test clock.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kGuard, [&] { return text_.find(fragment) != std::string::npos; });
  }

 protected:
  // No put area is ever set, so characters written one at a time arrive here. The lock is left to
  // xsputn: taking mu_ here as well would deadlock, as the mutex is not recursive.
  int overflow(int c) override {
    if (c != traits_type::eof()) xsputn(reinterpret_cast<const char*>(&c), 1);
    return c;
  }
  // Wakes the waiter after each write; WaitFor then searches the whole text again, so a fragment
  // split over several writes is still found.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard lock(mu_);
    text_.append(s, static_cast<size_t>(n));
    cv_.notify_all();
    return n;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

// An input stream whose text the test hands in while a command waits for it; Close ends it.
class FedInput final : public std::streambuf {
 public:
  void Feed(std::string text) { chunks_.TrySend(std::move(text)); }
  void Close() { chunks_.Close(); }

 protected:
  // Blocks the reading command until the test feeds text. An empty chunk leaves gptr equal to
  // egptr, so the loop waits for the next one. A failed receive, after Close or the guard time,
  // reads as end of input. The wait uses the real clock, so advancing the test clock cannot end
  // it.
  int underflow() override {
    while (gptr() == egptr()) {
      auto [ctx, cancel] =
          base::WithTimeout(base::Context::Background(), base::RealClock(), kGuard);
      auto chunk = chunks_.Recv(ctx);
      cancel();
      if (!chunk.ok()) return traits_type::eof();
      // The get area points into current_, so the chunk has to be kept there; it is replaced only
      // once all its characters have been read.
      current_ = std::move(*chunk);
      setg(current_.data(), current_.data(), current_.data() + current_.size());
    }
    return traits_type::to_int_type(*gptr());
  }

 private:
  base::Chan<std::string> chunks_{16};
  std::string current_;
};

// Run suits commands that finish by themselves. `pair` shows a code and then waits for a master,
// so it runs on a thread of its own while the test reads its output and plays the master.
class AdminTest : public HostFixture {
 protected:
  struct Outcome {
    int status;
    std::string out, err;
  };
  // The input is a string stream, not std::cin, so IsTerminal is false for commands started here;
  // this is why `password` without a flag answers that it needs a terminal.
  Outcome Run(std::vector<std::string> args, const std::string& input = "") {
    std::ostringstream out, err;
    std::istringstream in(input);
    const int status = Main(args, {out, err, in});
    return {status, out.str(), err.str()};
  }

  // Runs `pair` on its own thread; `input` is its standard input.
  struct PairRun {
    // The buffers are declared before the streams that write to them, and so outlive them.
    // `status` is written by the thread and may be read only after the join.
    SharedOutput out_buf, err_buf;
    std::ostream out{&out_buf}, err{&err_buf};
    int status = -1;
    std::thread thread;
    ~PairRun() {
      // A fatal assertion leaves the test early with the thread still running. Without this join,
      // destroying a joinable std::thread would terminate the whole test program.
      if (thread.joinable()) thread.join();
    }
  };
  // The thread keeps references to both arguments. Callers declare the input before the PairRun,
  // so the PairRun is destroyed first and its join ends the use of the input.
  void StartPair(PairRun& run, std::istream& input) {
    run.thread = std::thread([&run, &input] {
      run.status = Main({"pair"}, {run.out, run.err, input});
    });
  }
  // The code that `pair` shows, once it shows one.
  static std::string ShownCode(PairRun& run) {
    // Waits for the last words of the notice rather than for the code, so the code in front of
    // them is sure to be complete.
    EXPECT_TRUE(run.out_buf.WaitFor(". Ctrl+C cancels.")) << run.err_buf.Text();
    const std::string text = run.out_buf.Text();
    const size_t at = text.find("Pairing code:  ");
    // "Pairing code:  " is 15 characters long with its two spaces, and the code takes the 9 after
    // it: four, a dash and four.
    return at == std::string::npos ? "" : text.substr(at + 15, 9);
  }
};

TEST_F(AdminTest, WithoutAHostChangesGoToTheFiles) {
  {
    // The block ends this store before the commands open the file, so they find Anna by reading
    // what Pair saved.
    auto store = OpenStore();
    ASSERT_TRUE(store->Pair("123456789", "key-a", "Anna").ok());
  }
  const std::string ctl = (root_ / "KestavineRemote" / "host.sock").string();
  const std::string usage = std::string(kUsage) + "\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  // The cases run in order on the same store file, so later ones build on earlier ones: idle is
  // set to 0 and then to 10 minutes, and 10 is what remains at the end. Repeated rights are
  // applied from left to right: power=0, power=1, Power=no ends as off. Right names and values are
  // accepted in either case, and an ID may be split over several arguments.
  const std::vector<Case> cases = {
      {{"status"}, 0, "The host service is not running.\n", ""},
      {{"disconnect"}, 1, "", "error: connect " + ctl + ": no such file or directory\n"},
      {{"pair"},
       1,
       "",
       "error: the host service is not running (kestavine-remote-host run, or systemctl --user "
       "start kestavine-remote-host)\n"},
      {{"password"}, 1, "", "error: run this command in a terminal\n"},
      {{"password", "-x"}, 2, "", ""},
      {{"journal"}, 0, "No session yet.\n", ""},
      {{"journal", "-n", "-1"}, 1, "", "error: -n: give a number of entries (0 or more)\n"},
      {{"name"}, 2, "", usage},
      {{"name", " ", "\t"}, 2, "", usage},
      {{"name", "Poste", "d'Anna"},
       0,
       "Name: Poste d'Anna (masters paired from now on see it; reconnect for the broker)\n",
       ""},
      {{"idle"}, 2, "", usage},
      {{"idle", "1", "2"}, 2, "", usage},
      {{"idle", "-1"}, 1, "", "error: give a number of minutes (0 = never)\n"},
      {{"idle", "abc"}, 1, "", "error: give a number of minutes (0 = never)\n"},
      {{"idle", "0"}, 0, "Sessions no longer end on inactivity.\n", ""},
      {{"idle", " +10min"}, 0, "Sessions end after 10 minutes without input.\n", ""},
      {{"revoke"}, 2, "", usage},
      {{"revoke", "12345"}, 1, "", "error: identity: a device ID has 9 digits\n"},
      {{"revoke", "987", "654", "321"}, 1, "", "error: 987 654 321 is not paired\n"},
      {{"rights"}, 2, "", usage},
      {{"rights", "987654321"}, 1, "", "error: 987 654 321 is not paired\n"},
      {{"rights", "123456789"},
       0,
       "123 456 789 \"Anna\": control=on clipboard=on files=on power=on unattended=on\n",
       ""},
      {{"rights", "123456789", "files=maybe"}, 1, "", "error: files=maybe: use on or off\n"},
      {{"rights", "123456789", "files=off", "sound=on"},
       1,
       "",
       "error: unknown right \"sound\" (control, clipboard, files, power, unattended)\n"},
      {{"rights", "123", "456", "789", "FILES=Off", "power=0", "power=1", "Power=no"},
       0,
       "123 456 789 \"Anna\": control=on clipboard=on files=off power=off unattended=on (from its "
       "next session)\n",
       ""},
      {{"password", "-off"}, 0, "Remote pairing by password disabled.\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    Outcome r = Run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    // A case with status 2 and no expected error text is the unknown flag; there only the message
    // about the flag is looked for, not the exact text around it.
    if (c.status == 2 && c.err.empty()) {
      EXPECT_NE(r.err.find("flag provided but not defined: -x"), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
  }
  // Opened afresh to see what the commands left on disk. The five rights are control, clipboard,
  // files, power and unattended, so files and power are the two switched off above.
  auto store = OpenStore();
  EXPECT_EQ(store->Name(), "Poste d'Anna");
  EXPECT_EQ(store->IdleTimeout(), 10min);
  EXPECT_EQ(store->FindMaster("123456789")->rights, (host::Rights{true, true, false, false, true}));
  EXPECT_FALSE(store->PairingSecret());

  // Here the ID is one argument with spaces in it, while the table passed its groups as separate
  // arguments; both forms are accepted.
  EXPECT_EQ(Run({"revoke", "123 456 789"}).out, "Revoked 123 456 789.\n");
  EXPECT_FALSE(OpenStore()->FindMaster("123456789"));
  // No socket has appeared, so none of the commands started a host to do its work.
  EXPECT_FALSE(fs::exists(ctl));
}

TEST_F(AdminTest, ListAndJournalFormats) {
  EXPECT_EQ(Run({"list"}).out, "No paired master (kestavine-remote-host pair).\n");
  const auto anna = *identity::Generate(), zoe = *identity::Generate();
  {
    auto store = OpenStore();  // the clock reads 2025-03-01 10:20:30 UTC
    ASSERT_TRUE(store->Pair("123456789", anna.PublicKeyString(), "Anna").ok());
    ASSERT_TRUE(store->Pair("987654321", zoe.PublicKeyString(), "Zoé").ok());
    // Touch comes one hour after the pairing, at 11:20:30 UTC. The list shows this as 12:20, so
    // the expected times are local ones, an hour ahead of UTC.
    clock_.Advance(1h);
    ASSERT_TRUE(store->Touch("987654321").ok());
    ASSERT_TRUE(store->SetRights("987654321", {true, false, true, false, false}).found);
  }
  // Names are padded to 30 characters, not bytes: "Anna" gets 26 spaces and "Zoé" gets 27,
  // although its é takes two bytes in UTF-8.
  EXPECT_EQ(Run({"list"}).out,
            "123 456 789  Anna" + std::string(26, ' ') + " fingerprint " +
                pairing::Fingerprint(anna.public_key) +
                "  paired 2025-03-01  last session never\n"
                "    rights: control=on clipboard=on files=on power=on unattended=on\n"
                "987 654 321  Zoé" +
                std::string(27, ' ') + " fingerprint " + pairing::Fingerprint(zoe.public_key) +
                "  paired 2025-03-01  last session 2025-03-01 12:20\n"
                "    rights: control=on clipboard=off files=on power=off unattended=off\n");

  host::Journal journal(JournalPath());
  const base::Time start = clock_.Now();
  ASSERT_TRUE(journal
                  .Add({.master = "123456789",
                        .name = "Anna",
                        .start = start,
                        .end = start + 30min,
                        .route = "host 192.168.1.20:53012 ↔ srflx 203.0.113.7:61544",
                        .reason = "local"})
                  .ok());
  // This entry has no end and no route. The journal shows "…" in place of the end time and leaves
  // the route column empty, which is why the expected line ends in a space.
  ASSERT_TRUE(
      journal
          .Add(
              {.master = "987654321", .name = "Zoé \"Z\"", .start = start + 1h, .reason = "update"})
          .ok());
  // The quoted name fills 28 columns: "Anna" with its quotes takes 6 and gets 22 spaces. In the
  // second line the backslashes of the escaped quotes count too, giving 11 characters and 17
  // spaces. The reason fills 14, so "local" gets 9 and "update" 8.
  const std::string first = "2025-03-01 12:20:30 → 12:50:30  123 456 789  \"Anna\"" +
                            std::string(22, ' ') + " local" + std::string(9, ' ') +
                            " host 192.168.1.20:53012 ↔ srflx 203.0.113.7:61544\n";
  const std::string second = "2025-03-01 13:20:30 → …  987 654 321  \"Zoé \\\"Z\\\"\"" +
                             std::string(17, ' ') + " update" + std::string(8, ' ') + " \n";
  EXPECT_EQ(Run({"journal"}).out, first + second);
  // Entries are printed oldest first and -n keeps the newest ones, so a limit of 1 leaves the
  // second entry. A limit of 0 gives the same message as an empty journal.
  EXPECT_EQ(Run({"journal", "-n=1"}).out, second);
  EXPECT_EQ(Run({"journal", "-n", "0"}).out, "No session yet.\n");
}

TEST_F(AdminTest, WithAHostRunningChangesGoThroughIt) {
  StartHost();
  // The host's own store changes, so the change went through the host and not to the file.
  ASSERT_TRUE(HostStore().Pair("123456789", "key-a", "Anna").ok());
  const std::string id = FormatID(HostID());
  EXPECT_EQ(Run({"status"}).out, id + "  Bureau  online\n");
  EXPECT_EQ(Run({"name", "Poste", "1"}).status, 0);
  EXPECT_EQ(HostStore().Name(), "Poste 1");
  EXPECT_EQ(Run({"idle", "25"}).status, 0);
  EXPECT_EQ(HostStore().IdleTimeout(), 25min);
  EXPECT_EQ(Run({"rights", "123456789", "control=off"}).status, 0);
  EXPECT_EQ(HostStore().FindMaster("123456789")->rights,
            (host::Rights{false, true, true, true, true}));
  // A secret is put in place first, so that `password -off` has something to remove and the check
  // after it proves a change.
  ASSERT_TRUE(HostStore().SetPairingSecret(std::string(64, 'k')).ok());
  EXPECT_EQ(Run({"password", "-off"}).status, 0);
  EXPECT_FALSE(HostStore().PairingSecret());
  EXPECT_EQ(Run({"revoke", "123456789"}).out, "Revoked 123 456 789.\n");
  EXPECT_FALSE(HostStore().FindMaster("123456789"));
  // The host no longer knows the ID, and its answer gives the same error text as the store file
  // does when no host runs.
  Outcome again = Run({"revoke", "123456789"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "error: 123 456 789 is not paired\n");
  Outcome none = Run({"disconnect"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "error: no session in progress\n");

  // A master holds the PC and another waits for it.
  auto& anna = NewMaster("Anna");
  auto& bob = NewMaster("Bob");
  // Read before the session begins; the expected status text relies on the test clock standing
  // still until the session has started.
  const base::Time since = clock_.Now();
  HoldAndWait(anna, bob);

  EXPECT_EQ(Run({"status"}).out,
            id + "  Bureau  online\nSession with \"Anna\" (" + FormatID(anna.ID()) + ") since " +
                host::FormatLocal(since, "%H:%M:%S") + "\n1 master(s) waiting for this PC\n");
  Outcome ended = Run({"disconnect"});
  EXPECT_EQ(ended.status, 0) << ended.err;
  EXPECT_EQ(ended.out, "Session ended.\n");
}

// Commands that cannot reach the running host (here: another XDG_RUNTIME_DIR, so another socket
// path) never write host.json behind its back, and a second host on the same directory is
// refused, whatever socket it would take.
TEST_F(AdminTest, ARunningHostIsNeverWrittenBehindItsBack) {
  StartHost();
  ASSERT_TRUE(HostStore().Pair("123456789", "key-a", "Anna").ok());
  // The whole file is compared at the end, so any rewrite that alters its bytes would show, not
  // just a change to the fields these commands set.
  const std::string before = *base::ReadFile(StorePath());
  const fs::path elsewhere = root_ / "other-runtime";
  fs::create_directories(elsewhere);
  ::setenv("XDG_RUNTIME_DIR", elsewhere.c_str(), 1);
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"revoke", "123456789"}, {"name", "Poste"}, {"idle", "5"}, {"password", "-off"}}) {
    // Connecting fails here just as it does with no host, the case in which changes are normally
    // made on the file. The error shows that the two situations are told apart before anything is
    // written.
    Outcome r = Run(args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.err, "error: the host is running but does not answer on " + CtlPath() +
                         ": run this command in the host's session\n")
        << args[0];
  }
  EXPECT_EQ(*base::ReadFile(StorePath()), before);
  EXPECT_TRUE(HostStore().FindMaster("123456789"));

  RunOptions opts;
  std::string output;
  ASSERT_EQ(ParseRunFlags({"-broker", broker_.URL()}, opts, &output), base::FlagSet::Result::kOk);
  // Building the configuration succeeds even though a host is running; the refusal comes from Run.
  // The context given to Run never ends, so this test can finish only if Run refuses by itself.
  auto cfg = NewHostConfig(opts, base::Logger(log_));
  ASSERT_TRUE(cfg.ok()) << cfg.status().text();
  host::Host second(std::move(*cfg));
  EXPECT_EQ(second.Run(base::Context::Background()).text(), host::kAlreadyRunning);
  ::unsetenv("XDG_RUNTIME_DIR");
}

TEST_F(AdminTest, PairAnswersFromStandardInput) {
  StartHost();
  struct Case {
    std::string input;
    bool allowed;
  };
  // Case and surrounding spaces do not matter, and the answer needs no line feed. An empty line
  // and the end of input both refuse, so access is given only on an explicit yes.
  const Case cases[] = {{"O\n", true},  {"  Oui \n", true}, {"y", true},
                        {"n\n", false}, {"\n", false},      {"", false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("answer " + base::EncodeJSON(c.input));
    // Each case gets a new master, since the accepted ones stay paired in the host's store and
    // would spoil the check for a refused one.
    auto& m = NewMaster("Laptop " + std::to_string(++n));
    std::istringstream in(c.input);
    PairRun run;
    StartPair(run, in);
    const std::string code = ShownCode(run);
    // The answer already waits in the input stream, so this call can complete on the test's own
    // thread. The join after it is needed before the status is read.
    auto paired = PairMaster(m, code);
    run.thread.join();
    EXPECT_EQ(paired.ok(), c.allowed) << paired.status().text();
    EXPECT_EQ(HostStore().FindMaster(m.ID()).has_value(), c.allowed);
    EXPECT_EQ(run.status, c.allowed ? 0 : 1);
    EXPECT_EQ(run.err_buf.Text(), c.allowed ? "" : "error: pairing not completed (refused)\n");
    if (c.allowed) {
      EXPECT_EQ(paired->name, "Bureau");
    } else {
      EXPECT_EQ(paired.status().text(), "master: pairing not completed (refused)");
    }
  }
}

TEST_F(AdminTest, PairShowsTheCodeAndTheMaster) {
  StartHost();
  // The quotes in the name check that it is escaped wherever it is shown.
  auto& m = NewMaster("Portable \"A\"");
  std::istringstream in("y\n");
  PairRun run;
  StartPair(run, in);
  const std::string code = ShownCode(run);
  ASSERT_TRUE(PairMaster(m, code).ok());
  run.thread.join();
  EXPECT_EQ(run.status, 0);
  const std::string mid = FormatID(m.ID());
  // The code differs from run to run and is therefore taken from the output itself. "Paired with"
  // follows the question on the same line because the answer comes from a stream and no terminal
  // echoes its line feed.
  EXPECT_EQ(
      run.out_buf.Text(),
      "\nPairing code:  " + code + "\n\n" + "On the master: \"Ajouter un PC\", ID " +
          FormatID(HostID()) + " and this code.\nValid until " +
          host::FormatLocal(clock_.Now() + 10min, "%H:%M") + ", single use. Ctrl+C cancels.\n\n" +
          "Pairing attempt 1/5 from \"Portable \\\"A\\\"\" (" + mid +
          ")…\n\nMaster \"Portable \\\"A\\\"\" (ID " + mid +
          ")\nFingerprint: " + pairing::Fingerprint(m.identity().public_key) +
          "  — the master shows the same one.\n"
          "Allow this master to control this PC? [y/N] Paired with \"Portable \\\"A\\\"\".\n");
  EXPECT_EQ(code.size(), 9u);
  EXPECT_EQ(code[4], '-');
}

TEST_F(AdminTest, PairRefusesWhenTheOwnerDoesNotAnswerInTime) {
  StartHost();
  auto& m = NewMaster("Laptop");
  // A string stream would not do here: once empty it reports the end of input, which counts as an
  // immediate refusal. This input stays open with nothing to read, like an owner who is away.
  FedInput input_buf;
  std::istream in(&input_buf);
  PairRun run;
  StartPair(run, in);
  const std::string code = ShownCode(run);
  base::Result<master::PairedHost> paired = base::Status::Error("not run");
  // Pairing blocks until the host decides, so it runs on a thread while the test moves the clock;
  // `paired` may be read only after the join.
  std::thread side_a([&] { paired = PairMaster(m, code); });
  // The question has to be on screen before the clock moves; otherwise the two minutes could pass
  // before the time to answer has begun.
  ASSERT_TRUE(run.out_buf.WaitFor("[y/N] "));
  clock_.Advance(2min);
  // Joined before any answer is fed, so the refusal the master receives can only come from the
  // time running out.
  side_a.join();
  EXPECT_EQ(paired.status().text(), "master: pairing not completed (refused)");
  // The owner answers too late.
  input_buf.Feed("y\n");
  // The command's read of its input ends with a fed line, so the join comes after Feed. The late
  // "y" changes neither the exit status nor the store.
  run.thread.join();
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err_buf.Text(), "error: pairing not completed (refused)\n");
  EXPECT_FALSE(HostStore().FindMaster(m.ID()));
}

// Runs the program on a pseudo-terminal, typing each line once its prompt is shown; returns
// the exit status and everything the terminal showed.
std::pair<int, std::string> RunOnTerminal(
    const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::string>>& prompts_and_lines) {
  // Owns the characters that argv points to, so it must not change once the pointers have been
  // taken.
  std::vector<std::string> argv_text = {KR_HOST_BINARY};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fd = -1;
  // The child gets the new terminal as its standard input, output and error, so IsTerminal holds
  // in the program and both of its outputs arrive on fd. If execv fails, the child leaves by _exit
  // with 127 and does not run on as a second copy of the test.
  const pid_t pid = ::forkpty(&fd, nullptr, nullptr, nullptr);
  if (pid == 0) {
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  std::string shown, since_prompt;  // each prompt is looked for after the previous one
  size_t next = 0;
  const auto deadline = std::chrono::steady_clock::now() + kGuard;
  for (;;) {
    // A line is typed only after its prompt has appeared. ReadHidden turns echo off before it
    // prompts, so text typed earlier could be echoed and fail the checks for the password.
    if (next < prompts_and_lines.size() &&
        since_prompt.find(prompts_and_lines[next].first) != std::string::npos) {
      const std::string& line = prompts_and_lines[next++].second;
      EXPECT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
      since_prompt.clear();
    }
    pollfd p{fd, POLLIN, 0};
    // The time left is worked out anew on each round, so a program that keeps printing cannot push
    // the deadline back.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      ADD_FAILURE() << "the program hung; it showed: " << shown;
      ::kill(pid, SIGKILL);
      break;
    }
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;  // the program ended and the terminal closed
    shown.append(buf, static_cast<size_t>(n));
    since_prompt.append(buf, static_cast<size_t>(n));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(fd);
  // A program ended by a signal, such as the SIGKILL above, gives -1, which no regular exit status
  // can equal.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, shown};
}

TEST_F(AdminTest, PasswordTypedOnATerminalLetsAMasterPair) {
  StartHost();
  const std::string password = "correct horse battery";
  const std::string prompt = "Remote pairing password (12 characters or more): ";
  struct Case {
    std::vector<std::pair<std::string, std::string>> typed;
    int status;
    std::string shown;  // at the end of what the terminal showed
  };
  // "short one" has 9 characters and is refused before the second prompt, so just one line is
  // typed. The other case passes the length check and differs at the repeat by its final "!".
  const Case refused[] = {
      {{{prompt, "short one\n"}}, 1, "error: too short: 12 characters or more\r\n"},
      {{{prompt, password + "\n"}, {"Again: ", password + "!\n"}},
       1,
       "error: the two entries differ\r\n"},
  };
  for (const Case& c : refused) {
    auto [status, shown] = RunOnTerminal({"password"}, c.typed);
    EXPECT_EQ(status, c.status);
    // The terminal turns each line feed written by the program into "\r\n", hence the line ends in
    // the expected texts.
    EXPECT_TRUE(shown.ends_with(c.shown)) << shown;
    EXPECT_EQ(shown.find(password), std::string::npos) << "echoed: " << shown;
  }
  EXPECT_FALSE(HostStore().PairingSecret());

  auto [status, shown] =
      RunOnTerminal({"password"}, {{prompt, password + "\n"}, {"Again: ", password + "\n"}});
  EXPECT_EQ(status, 0) << shown;
  EXPECT_TRUE(shown.ends_with(
      "\r\nRemote pairing password set. It only serves to pair, never to open sessions.\r\n"))
      << shown;
  EXPECT_EQ(shown.find(password), std::string::npos) << "echoed: " << shown;
  // The program is a separate process, yet the store of the host in this process holds the new
  // secret, so the change went through the host. What is stored is the value derived from the
  // host's ID and the password, not the password itself.
  EXPECT_EQ(HostStore().PairingSecret(), *pairing::DeriveSecret("password", HostID(), password));

  auto& m = NewMaster("Laptop");
  auto ex = m.Begin(HostID(), "password", password);
  // Uses the real clock: the test clock stands still here, so a limit set on it would not end a
  // hanging exchange.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::RealClock(), kGuard);
  auto paired = master::Pair(ctx, m.client(), ex);
  cancel();
  ASSERT_TRUE(paired.ok()) << paired.status().text();
  EXPECT_TRUE(HostStore().FindMaster(m.ID()));
  // Counts log entries with the password after both setting it and pairing with it, so a leak in
  // either step fails the test.
  EXPECT_EQ(log_->Count({password}), 0u);
}

}  // namespace
}  // namespace kr::cmd
