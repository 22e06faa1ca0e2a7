// The kestavine-remote-broker program itself: started as a child process on loopback.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/brokerclient/client.h"

// Handed to posix_spawn below, so that the broker runs with the environment of the test.
extern "C" char** environ;

namespace kr::broker {
namespace {

// The program with its standard error on a pipe.
class Child {
 public:
  // The child gets the write end of a pipe as descriptor 2, and the parent keeps the read end in
  // fd_ for ReadUntil.
  explicit Child(std::vector<std::string> args) {
    args.insert(args.begin(), KR_BROKER_BINARY);
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 2);
    posix_spawn_file_actions_addclose(&fa, p[0]);
    // The pointers lead into the strings of args, so args must stay unchanged until posix_spawn
    // returns. The null pointer marks the end of the list.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    // While the parent held a write end too, read would not report the end of the pipe after the
    // child's exit, and ReadUntil would block.
    close(p[1]);
    fd_ = p[0];
  }
  // A child that Wait has already reaped is left alone. One that still runs, as after a failed
  // ASSERT, is killed and reaped here.
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
    close(fd_);
  }

  // Standard error up to the end of the first line that contains `fragment`, or to its end.
  std::string ReadUntil(std::string_view fragment) {
    // Only the current line is searched, and only once its newline arrives, while out_ gathers the
    // text of all calls. A second call therefore returns the earlier output again with the new.
    std::string line;
    char c;
    while (read(fd_, &c, 1) == 1) {
      out_ += c;
      if (c != '\n') {
        line += c;
      } else if (line.find(fragment) != std::string::npos) {
        break;
      } else {
        line.clear();
      }
    }
    return out_;
  }

  // Waits for the exit status; -1 when killed by a signal.
  int Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    // The system may give a reaped process ID to another process, so it is forgotten here and the
    // destructor sends no signal.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Call it before Wait: afterwards pid_ is -1, which kill takes to mean every process the caller
  // may signal.
  void Stop() { kill(pid_, SIGTERM); }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string out_;
};

// Takes one broker from its start through a login to a stop by SIGTERM. The secret must be missing
// from the whole log, and so must the credential derived from it.
TEST(BinaryTest, ServesUntilTerminatedAndNeverLogsTheTURNSecret) {
  const std::string secret_file =
      ::testing::TempDir() + "/broker-secret-" + std::to_string(getpid());
  ASSERT_TRUE(base::WriteFile(secret_file, "correct-horse-battery\n").ok());
  Child broker({"-listen", "127.0.0.1:0", "-stun", "stun:127.0.0.1:3478", "-turn",
                "turn:127.0.0.1:3478", "-turn-secret-file", secret_file});
  const std::string head = broker.ReadUntil("msg=listening");
  const size_t at = head.find(" addr=");
  ASSERT_NE(at, std::string::npos) << head;
  // The value starts after the six characters of " addr=" and ends before the next space or
  // newline. With port 0 on the command line, this is how the test learns the real port.
  const std::string addr = head.substr(at + 6, head.find_first_of(" \n", at + 6) - at - 6);

  const identity::Identity id = *identity::Generate();
  auto client = brokerclient::Client::Dial(base::Context::Background(), "ws://" + addr + "/ws", id,
                                           "host", "Bureau");
  ASSERT_TRUE(client.ok()) << client.status().text();
  const auto ice = (*client)->ICEServers();
  ASSERT_EQ(ice.size(), 2u);
  EXPECT_TRUE(ice[1].username.ends_with(":" + id.DeviceID()));
  EXPECT_FALSE(ice[1].credential.empty());
  (*client)->Close();

  broker.Stop();
  // No line is expected to match, so this reads until the broker has exited and the log is
  // complete.
  const std::string log = broker.ReadUntil("never matches");
  EXPECT_EQ(broker.Wait(), 0) << log;
  EXPECT_NE(log.find("msg=login id=\"" + identity::FormatID(id.DeviceID()) + "\""),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("msg=stopping signal=SIGTERM"), std::string::npos) << log;
  EXPECT_EQ(log.find("correct-horse"), std::string::npos) << log;
  EXPECT_EQ(log.find(ice[1].credential), std::string::npos) << log;
}

// These runs end by themselves, so reading to the end of the pipe needs no signal. The address
// "nowhere" gets through ParseCommandLine, which does not look into it, and fails only when the
// server starts: hence 1 and not 2.
TEST(BinaryTest, ExitStatusTellsHelpFromMistakes) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string want;
  };
  const Case cases[] = {
      {{"-h"}, 0, "-turn-secret-file"},
      {{"-turn", "turn:x"}, 2, "-turn needs -turn-secret-file"},
      {{"-listen", "nowhere"}, 1, "msg=\"start failed\""},
  };
  for (const Case& c : cases) {
    Child child(c.args);
    const std::string out = child.ReadUntil("never matches");
    EXPECT_EQ(child.Wait(), c.code) << c.args[0];
    EXPECT_NE(out.find(c.want), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace kr::broker
