// What a connection leaves behind once it is over: nothing. Sessions of every kind in a row,
// complete or failed at any stage, bring the process back to its threads and descriptors; when
// descriptors run short, Accept refuses instead of letting GLib abort the process. Runs inside a
// private network namespace (see CMakeLists.txt), against a master on a second webrtcbin.
#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/peerlink/testing/link_fixture.h"

namespace kr::peerlink {
namespace {

// The names in one of this process's /proc directories.
std::vector<std::string> Entries(const char* path) {
  std::vector<std::string> names;
  DIR* dir = opendir(path);
  if (dir == nullptr) return names;
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') names.emplace_back(e->d_name);
  }
  closedir(dir);
  return names;
}

int Descriptors() { return static_cast<int>(Entries("/proc/self/fd").size()) - 1; }  // not ours

std::vector<std::string> ThreadNames() {
  std::vector<std::string> names;
  for (const std::string& task : Entries("/proc/self/task")) {
    FILE* f = std::fopen(("/proc/self/task/" + task + "/comm").c_str(), "r");
    if (f == nullptr) continue;  // it has just ended
    char name[32] = {};
    if (std::fgets(name, sizeof name, f) != nullptr) names.emplace_back(name);
    std::fclose(f);
  }
  return names;
}

// A thread of GStreamer's shared pool of streaming threads: named after its last task
// ("nicesrc0:src") or still GLib's "pool-<program>". Per-connection threads carry a colon too
// ("webrtcbin1:ice"), so a leaked one never counts as settled.
bool PoolThread(std::string_view name) {
  return name.find(':') != std::string_view::npos ||
         (name.starts_with("pool-") && !name.starts_with("pool-spawner"));
}

class ResourcesTest : public LinkTest {
 protected:
  ResourcesTest() : LinkTest(std::chrono::minutes(3)) {}

  // An idle streaming thread of a closed pipeline waits half a second for work and then, up to
  // two of them, 15 s in GLib's reserve. The process keeps no reserve, and the count is taken
  // once the pool has let all of them go (GStreamer's own clean-up for test suites), with no
  // margin.
  static void SetUpTestSuite() { g_thread_pool_set_max_unused_threads(0); }

  // The number of threads once no pool thread is left. A thread that the pool let go ends a
  // moment later, and nothing tells when: the count is read again until it has.
  static int SettledThreads() {
    gst_task_cleanup_all();
    auto [ctx, cancel] = base::WithTimeout(kBg, base::RealClock(), std::chrono::seconds(10));
    for (;;) {
      const std::vector<std::string> names = ThreadNames();
      if (std::none_of(names.begin(), names.end(), PoolThread) || ctx.Done()) {
        cancel();
        return static_cast<int>(names.size());
      }
      (void)base::SleepFor(ctx, base::RealClock(), std::chrono::milliseconds(20));
    }
  }

  // Runs Accept on a task of its own, for an offer whose answer the test deals with.
  std::jthread AcceptOnTask(const brokerclient::Signal& offer, const Options& options,
                            std::optional<base::Result<std::unique_ptr<Session>>>& result) {
    return std::jthread(
        [this, offer, options, &result] { result.emplace(AcceptSignal(offer, options)); });
  }

  Options WithTracksFailingPrepare() {
    Options o = HostOptions();
    o.prepare = [](PeerConnection& pc) {
      if (base::Status s = AddTrack(pc, Track::Video()); !s.ok()) return s;
      return base::Status::Error("test: not now");
    };
    return o;
  }

  // One session of each kind, each ending as its name says.
  std::vector<std::pair<std::string, std::function<void()>>> Sessions() {
    return {
        {"complete, closed by the host",
         [this] {
           TestMaster master({.labels = {"control", "files"}, .video = kH264Caps});
           auto video = Track::Video();
           std::unique_ptr<Session> session = Connect(master, WithTracks({video}));
           ASSERT_NE(session, nullptr);
           ASSERT_TRUE(video->Write(std::vector<uint8_t>(100, 0x80)).ok());
           session->Close();
         }},
        {"complete, closed by the master",
         [this] {
           TestMaster master({.labels = {"control", "files"}, .video = kH264Caps});
           std::unique_ptr<Session> session = Connect(master, WithTracks({Track::Video()}));
           ASSERT_NE(session, nullptr);
           base::Notification closed;
           session->Control().OnClose([&] { closed.Notify(); });
           master.CloseChannels();
           ASSERT_TRUE(closed.WaitForNotification(patience_));
           session->Close();
         }},
        {"refused: bad signature",
         [this] {
           TestMaster master({.labels = {"control"}});
           auto r =
               AcceptSignal(SendOffer("s", master.Offer(), /*signed_offer=*/false), HostOptions());
           EXPECT_EQ(r.status().text(), "peerlink: bad SDP signature");
         }},
        {"refused: prepare fails",
         [this] {
           TestMaster master({.labels = {"control"}, .video = kH264Caps});
           auto r = AcceptSignal(SendOffer("s", master.Offer()), WithTracksFailingPrepare());
           EXPECT_EQ(r.status().text(), "test: not now");
         }},
        {"failed: the master never answers",
         [this] {
           TestMaster master({.labels = {"control"}});
           base::FakeClock clock;
           Options options = HostOptions();
           options.clock = &clock;
           std::optional<base::Result<std::unique_ptr<Session>>> result;
           {
             std::jthread host = AcceptOnTask(SendOffer("s", master.Offer()), options, result);
             ASSERT_TRUE(master_->Signals().Recv(patience_).ok());  // the answer, not applied
             // The time limit must not cut the host's answer short on its way out, which would
             // end the host's broker connection: a signal sent after it must arrive first.
             ASSERT_TRUE(host_->Send(patience_, master_->DeviceID(), {{"kind", "probe"}}).ok());
             ASSERT_TRUE(master_->Signals().Recv(patience_).ok());
             clock.Advance(std::chrono::seconds(30));
           }
           // Waiting for "control", or still for the broker's acknowledgement of the answer.
           EXPECT_EQ(result->status().code(), base::Status::Code::kDeadlineExceeded)
               << result->status().text();
         }},
    };
  }
};

TEST_F(ResourcesTest, SessionsOfEveryKindLeaveNoThreadOrDescriptorBehind) {
  const auto sessions = Sessions();
  // GStreamer keeps a few threads and descriptors of its own after its first use.
  for (const auto& [name, run] : sessions) {
    SCOPED_TRACE(name);
    run();
  }
  const int threads = SettledThreads();
  const int descriptors = Descriptors();

  constexpr int kRounds = 4;
  for (int round = 0; round < kRounds; ++round) {
    for (const auto& [name, run] : sessions) {
      SCOPED_TRACE(name);
      run();
    }
  }
  EXPECT_LE(SettledThreads(), threads) << ::testing::PrintToString(ThreadNames());
  EXPECT_LE(Descriptors(), descriptors);
}

// Sets the soft limit on descriptors so that `free` more may be opened; restores it when it goes.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(int free) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lower = saved_;
    lower.rlim_cur = static_cast<rlim_t>(Descriptors() + free);
    setrlimit(RLIMIT_NOFILE, &lower);
  }
  ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

TEST_F(ResourcesTest, AcceptRefusesWhenDescriptorsRunShortInsteadOfAborting) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In a process of its own, which ends with 0 when every offer was refused cleanly.
  EXPECT_EXIT(
      {
        // A session first, as in a host that has served some: GStreamer is up and running.
        TestMaster warm_up({.labels = {"control"}});
        ASSERT_NE(Connect(warm_up, HostOptions()), nullptr);
        TestMaster master({.labels = {"control"}});
        const brokerclient::Signal offer = SendOffer("s", master.Offer());
        for (const int free : {0, 2, 5, 20, 40}) {
          std::string got;
          {
            DescriptorLimit limit(free);
            got = AcceptSignal(offer, HostOptions()).status().text();
          }
          if (!got.starts_with("peerlink: too few free file descriptors")) {
            std::fprintf(stderr, "with %d free: %s\n", free, got.c_str());
            std::exit(1);
          }
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kr::peerlink
