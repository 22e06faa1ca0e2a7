// Pairing and a first session as a person does them, with the real programs: the broker,
// `kestavine-remote-host run` (on the test engine), `kestavine-remote-host pair` answered with y,
// `kestavine-remote-master pair <ID> -code <CODE>`, `kestavine-remote-host list`, then
// `kestavine-remote-master connect` until `kestavine-remote-host disconnect`. Runs inside a
// private network namespace (see CMakeLists.txt): everything listens and connects on loopback.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A guard against a hung test, in real time; every wait below is for some output.
constexpr auto kGuard = std::chrono::seconds(60);

// A program with a pipe to its standard input and one from its standard output and error,
// which a thread of the test keeps reading so the program never blocks on it.
class Program {
 public:
  // Starts args[0] as a child process. It is run by execv, which does not search PATH, so args[0]
  // has to be a path.
  explicit Program(std::vector<std::string> args) {
    int in[2], out[2];
    // Close-on-exec keeps these descriptors out of programs started later. A later child holding a
    // copy of a write end would keep the pipe open, and its reader would not see the end. The dup2
    // copies in the child do not carry the flag.
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    // Built before the fork, because the readers of earlier programs may be running and a child
    // forked from a threaded process should not allocate memory before exec. The pointers refer to
    // args, which lives until the constructor returns.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // The parent has just closed its copy of out[1]; while it held one, the reader's read would
    // never return 0.
    in_ = in[1];
    reader_ = std::jthread([this, fd = out[0]] {
      char buf[4096];
      ssize_t n;
      // Reads until every writer has closed the pipe, which is normally when the program exits. A
      // fragment may arrive split over two reads, so waiters search the collected text and not
      // single chunks.
      while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        std::lock_guard lock(mu_);
        shown_.append(buf, static_cast<size_t>(n));
        changed_.notify_all();
      }
      ::close(fd);
      std::lock_guard lock(mu_);
      // Set after the last append and under the same lock, so whoever sees ended_ also sees the
      // complete output.
      ended_ = true;
      changed_.notify_all();
    });
  }
  ~Program() {
    // After Wait has reaped the child its pid may belong to another process, so it must not be
    // signalled or waited for again. A test that stops early at an ASSERT leaves its programs to
    // be killed here.
    if (!exited_) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    ::close(in_);
  }

  void Type(const std::string& text) {
    EXPECT_EQ(::write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // Waits until the output shows `fragment` (true) or ends first (false).
  bool WaitFor(const std::string& fragment) {
    std::unique_lock lock(mu_);
    // Searches everything shown since the start, not just new output, so a fragment that came
    // before the call returns at once.
    changed_.wait_for(lock, kGuard,
                      [&] { return ended_ || shown_.find(fragment) != std::string::npos; });
    // Searched again because the wait also ends on the time limit or at the end of output, and the
    // fragment may be in the last piece.
    return shown_.find(fragment) != std::string::npos;
  }
  // Waits for the end of the output and returns the exit status.
  int Wait() {
    bool ended;
    {
      std::unique_lock lock(mu_);
      ended = changed_.wait_for(lock, kGuard, [&] { return ended_; });
      EXPECT_TRUE(ended) << "still running; so far: " << shown_;
    }
    // Killed only when the guard ran out, since waitpid would otherwise block on a program that is
    // still running.
    if (!ended) ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    exited_ = true;
    // A program ended by a signal gives -1, which no regular exit status equals, so a check for 0
    // also catches a crash.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void Signal(int sig) { ::kill(pid_, sig); }
  std::string shown() {
    // Returns a copy made under the lock, as the reader may be appending meanwhile.
    std::lock_guard lock(mu_);
    return shown_;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  bool exited_ = false;
  std::mutex mu_;
  std::condition_variable changed_;
  std::string shown_;
  bool ended_ = false;
  // Declared last so that it is destroyed first: its destructor joins the thread, which still uses
  // the mutex, condition and text above.
  std::jthread reader_;
};

std::string Match(const std::string& text, const std::string& pattern) {
  std::smatch m;
  EXPECT_TRUE(std::regex_search(text, m, std::regex(pattern))) << pattern << " in " << text;
  // Gives the first group, not the whole match. After a failed search m is empty, so the result is
  // "" and the test goes on with the failure recorded.
  return m.size() > 1 ? m[1].str() : "";
}

TEST(PairingEndToEnd, OwnerAllowsAMasterThatTypedTheCodeAndItsSessionShowsThePicture) {
  // The process ID keeps parallel runs apart; the removal below clears what an aborted run with
  // the same ID left behind.
  const fs::path dir = fs::temp_directory_path() / ("kr-e2e-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "run");
  // A runtime directory is meant to be open to its owner only, mode 0700.
  fs::permissions(dir / "run", fs::perms::owner_all);
  ::setenv("ProgramData", (dir / "data").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
  ::setenv("KR_ICE_LOOPBACK", "1", 1);

  // Children inherit the environment as it is at the fork, so the variables above must be set
  // before the first program starts. Port 0 lets the system choose a free port, which is then read
  // from the log.
  Program broker({KR_BROKER_BINARY, "-listen", "127.0.0.1:0"});
  ASSERT_TRUE(broker.WaitFor("msg=listening"));
  const std::string url =
      "ws://" + Match(broker.shown(), R"(msg=listening addr=(127\.0\.0\.1:\d+))") + "/ws";

  Program host({KR_HOST_BINARY, "run", "-broker", url, "-name", "Bureau", "-engine", "test"});
  ASSERT_TRUE(host.WaitFor("msg=online")) << host.shown();
  // The ID keeps its spaces, as in "123 456 789", and is passed on in that form as one argument.
  const std::string id = Match(host.shown(), R"(msg=online id="(\d{3} \d{3} \d{3})\")");
  const fs::path socket = dir / "run" / "kestavine-remote-host.sock";
  EXPECT_TRUE(fs::is_socket(socket));

  Program pair({KR_HOST_BINARY, "pair"});
  ASSERT_TRUE(pair.WaitFor("Ctrl+C cancels."));
  // The pattern ends with the newline, so only a code line shown in full can match.
  const std::string code = Match(pair.shown(), R"(Pairing code:  ([2-9A-Z]{4}-[2-9A-Z]{4})\n)");
  EXPECT_NE(pair.shown().find("ID " + id + " and this code"), std::string::npos);

  Program master({KR_MASTER_BINARY, "pair", id, "-code", code, "-broker", url, "-dir",
                  (dir / "master").string(), "-name", "Laptop"});
  // Waits for one whole line, so the fingerprint below is not read from a half-written one.
  ASSERT_TRUE(master.WaitFor("\n"));
  const std::string fingerprint =
      Match(master.shown(), R"(this master's fingerprint: ([0-9A-F]{4} [0-9A-F]{4} [0-9A-F]{4}))");

  // The prompt appears only once the master's request has reached the host, so the comparison of
  // fingerprints must come after this wait.
  ASSERT_TRUE(pair.WaitFor("[y/N] ")) << pair.shown();
  EXPECT_NE(pair.shown().find("Fingerprint: " + fingerprint + "  — the master shows the same one."),
            std::string::npos)
      << pair.shown();
  pair.Type("y\n");
  EXPECT_EQ(pair.Wait(), 0) << pair.shown();
  // Output is compared at its end only after Wait, when nothing more can be added to it.
  EXPECT_TRUE(pair.shown().ends_with("Paired with \"Laptop\".\n")) << pair.shown();
  EXPECT_EQ(master.Wait(), 0) << master.shown();
  EXPECT_TRUE(master.shown().ends_with("Paired with \"Bureau\" (" + id + ").\n")) << master.shown();

  Program list({KR_HOST_BINARY, "list"});
  EXPECT_EQ(list.Wait(), 0);
  // The leading ID is matched by shape alone, because it is the master's own and the test has not
  // read it anywhere.
  EXPECT_TRUE(std::regex_search(
      list.shown(),
      std::regex(R"(^\d{3} \d{3} \d{3}  Laptop +fingerprint )" + fingerprint + "  paired ")))
      << list.shown();
  Program hosts({KR_MASTER_BINARY, "list", "-dir", (dir / "master").string()});
  EXPECT_EQ(hosts.Wait(), 0);
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(hosts.shown().rfind(id + "  Bureau  fingerprint ", 0), 0u) << hosts.shown();

  const std::string png = (dir / "screen.png").string();
  Program session({KR_MASTER_BINARY, "connect", id, "-broker", url, "-dir",
                   (dir / "master").string(), "-loopback", "-png", png});
  // The host's output is added to the message because a failed connection may be explained on
  // either side.
  ASSERT_TRUE(session.WaitFor(R"({"t":"info",)")) << session.shown() << host.shown();
  ASSERT_TRUE(session.WaitFor("picture written to")) << session.shown();
  // Opened only after the session has reported the picture as written.
  std::ifstream picture(png, std::ios::binary);
  char signature[8] = {};
  picture.read(signature, sizeof signature);
  // These are the eight bytes that begin every PNG file; the picture's content is not compared.
  EXPECT_EQ(std::string(signature, 8), "\x89PNG\r\n\x1a\n");
  Program disconnect({KR_HOST_BINARY, "disconnect"});
  EXPECT_EQ(disconnect.Wait(), 0) << disconnect.shown();
  // The host's owner ends the session, and the master must both show that reason and exit with 0.
  ASSERT_TRUE(session.WaitFor(R"({"t":"bye","reason":"local"})")) << session.shown();
  EXPECT_EQ(session.Wait(), 0) << session.shown();
  ASSERT_TRUE(host.WaitFor("msg=\"session ended\"")) << host.shown();

  host.Signal(SIGTERM);
  // An exit status of 0 shows that the host handles SIGTERM, since a process killed by it would
  // give -1.
  EXPECT_EQ(host.Wait(), 0) << host.shown();
  EXPECT_FALSE(fs::exists(socket)) << "the socket is removed at stop";
  // Run after the host has stopped, so the journal has to come from what was stored and not from a
  // running host.
  Program journal({KR_HOST_BINARY, "journal"});
  EXPECT_EQ(journal.Wait(), 0);
  EXPECT_NE(journal.shown().find("Laptop"), std::string::npos) << journal.shown();
  EXPECT_NE(journal.shown().find("local"), std::string::npos) << journal.shown();
  broker.Signal(SIGTERM);
  broker.Wait();
  ::unsetenv("ProgramData");
  ::unsetenv("XDG_RUNTIME_DIR");
  ::unsetenv("KR_ICE_LOOPBACK");
  fs::remove_all(dir);
}

}  // namespace
