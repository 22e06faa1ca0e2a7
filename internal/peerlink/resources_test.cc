// What a connection leaves behind once it is over: nothing. Sessions of every kind in a row,
// complete or failed at any stage, bring the process back to its threads and descriptors; when
// descriptors run short, Accept refuses instead of letting GLib abort the process. Runs inside a
// private network namespace (see CMakeLists.txt), against a master on a second webrtcbin.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/peerlink/testing/link_fixture.h"
#include "tests/support/resources.h"

namespace kr::peerlink {
namespace {

using kr::testing::OpenDescriptors;
using kr::testing::SettledThreads;
using kr::testing::ThreadNames;

class ResourcesTest : public LinkTest {
 protected:
  ResourcesTest() : LinkTest(std::chrono::minutes(3)) {}

  // The count is taken with no margin: the process keeps no idle thread in reserve.
  static void SetUpTestSuite() { kr::testing::KeepNoIdleThreads(); }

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
  const int descriptors = OpenDescriptors();

  constexpr int kRounds = 4;
  for (int round = 0; round < kRounds; ++round) {
    for (const auto& [name, run] : sessions) {
      SCOPED_TRACE(name);
      run();
    }
  }
  EXPECT_LE(SettledThreads(), threads) << ::testing::PrintToString(ThreadNames());
  EXPECT_LE(OpenDescriptors(), descriptors);
}

// Sets the soft limit on descriptors so that `free` more may be opened; restores it when it goes.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(int free) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lower = saved_;
    lower.rlim_cur = static_cast<rlim_t>(OpenDescriptors() + free);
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
