// HostFixture: a test's own configuration directory and, on demand, a host running in this
// process as `run` builds it, against the real broker on loopback, on a fake clock. Sessions that
// masters open hold the PC until they are ended; their masters' IDs arrive on sessions_.
//
// For tests of the administrative commands and the settings server; test-only.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cmd/host/paths.h"
#include "cmd/host/run.h"
#include "internal/base/clock.h"
#include "internal/host/host.h"
#include "internal/peerlink/payload.h"
#include "tests/support/log_waiter.h"
#include "tools/master/testing.h"

namespace kr::cmd {

class HostFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("kr-cmd-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    ::setenv("ProgramData", root_.c_str(), 1);
    ::unsetenv("XDG_RUNTIME_DIR");
    // Times are shown in local time: one hour ahead of UTC here.
    ::setenv("TZ", "CET-1", 1);
    ::tzset();
  }
  void TearDown() override {
    StopHost();
    masters_.clear();
    std::filesystem::remove_all(root_);
    ::unsetenv("TZ");
    ::tzset();
  }

  // The store file, opened the way the commands open it, with the test's clock for its stamps.
  std::unique_ptr<host::Store> OpenStore() {
    auto s = host::Store::Open(StorePath(), clock_);
    EXPECT_TRUE(s.ok()) << s.status().text();
    return std::move(*s);
  }

  void StartHost() {
    RunOptions opts;
    std::string output;
    ASSERT_EQ(ParseRunFlags({"-broker", broker_.URL(), "-name", "Bureau"}, opts, &output),
              base::FlagSet::Result::kOk);
    auto cfg = NewHostConfig(opts, base::Logger(log_));
    ASSERT_TRUE(cfg.ok()) << cfg.status().text();
    cfg->clock = &clock_;
    cfg->session = [this](const base::Context& ctx, const host::SessionRequest& r) {
      sessions_.TrySend(r.master.id);
      (void)base::WaitAny(ctx, {});
      return base::Status::OK();
    };
    host_ = std::make_unique<host::Host>(std::move(*cfg));
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    run_ = std::thread([this, ctx = ctx] { run_result_ = host_->Run(ctx); });
    ASSERT_TRUE(log_->WaitFor({"msg=online"})) << log_->All();
  }
  void StopHost() {
    if (!host_) return;
    cancel_();
    run_.join();
    EXPECT_TRUE(run_result_.ok()) << run_result_.text();
    host_.reset();
  }
  std::string HostID() { return host_->config().identity.DeviceID(); }
  host::Store& HostStore() { return *host_->config().store; }

  master::testing::TestMaster& NewMaster(const std::string& name) {
    masters_.push_back(std::make_unique<master::testing::TestMaster>(broker_.URL(), name));
    return *masters_.back();
  }
  // Pairs both masters; `holder` opens a session that holds the PC, then `waiter` waits for it.
  void HoldAndWait(master::testing::TestMaster& holder, master::testing::TestMaster& waiter) {
    for (auto* m : {&holder, &waiter}) {
      ASSERT_TRUE(HostStore().Pair(m->ID(), m->identity().PublicKeyString(), m->name()).ok());
    }
    holder.Send(HostID(),
                peerlink::EncodePayload({.kind = "offer", .session = "s1", .sdp = "v=0"}));
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::RealClock(),
                                           master::testing::kGuard);
    EXPECT_EQ(*sessions_.Recv(ctx), holder.ID());
    cancel();
    waiter.Send(HostID(), peerlink::EncodePayload({.kind = "watch"}));
    waiter.Send(HostID(),
                peerlink::EncodePayload({.kind = "offer", .session = "s2", .sdp = "v=0"}));
    EXPECT_NE(waiter.Next().from, "");  // the refusal: the watch was handled before it
  }

  // Side A of a pairing by code, run through the broker.
  base::Result<master::PairedHost> PairMaster(master::testing::TestMaster& m,
                                              const std::string& code) {
    auto ex = m.Begin(HostID(), "code", code);
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::RealClock(),
                                           master::testing::kGuard);
    auto paired = master::Pair(ctx, m.client(), ex);
    cancel();
    return paired;
  }

  std::filesystem::path root_;
  base::FakeClock clock_;
  std::shared_ptr<kr::testing::LogWaiter> log_ = std::make_shared<kr::testing::LogWaiter>();
  master::testing::TestBroker broker_;
  std::unique_ptr<host::Host> host_;
  base::CancelFunc cancel_;
  std::thread run_;
  base::Status run_result_;
  base::Chan<std::string> sessions_{4};
  std::vector<std::unique_ptr<master::testing::TestMaster>> masters_;
};

}  // namespace kr::cmd
