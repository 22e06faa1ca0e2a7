// A running host with its control socket, against the real broker on loopback, for the tests
// of pairing and of the control socket. Time is a fake clock; masters log in on real time.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/host/host.h"
#include "internal/host/pairer.h"
#include "internal/identity/identity.h"
#include "tests/support/log_waiter.h"
#include "tools/master/testing.h"

namespace kr::host {

class PairingFixture : public ::testing::Test {
 protected:
  using TestMaster = master::testing::TestMaster;

  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("kr-pair-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    store_ = std::move(*Store::Open((dir_ / "host.json").string(), clock_));
    host_key_ = *identity::Generate();
  }

  void TearDown() override {
    StopHost();
    masters_.clear();
    std::filesystem::remove_all(dir_);
  }

  Config HostConfig() {
    Config cfg;
    cfg.broker_url = broker_.URL();
    cfg.identity = host_key_;
    cfg.name = "Bureau";
    cfg.store = store_;
    cfg.journal = std::make_shared<Journal>("");
    cfg.ctl_path = CtlPath();
    cfg.log = base::Logger(log_);
    cfg.version = "1.0.4";
    cfg.clock = &clock_;
    return cfg;
  }

  // Runs the host and waits until it is online (or, with `online` false, until it has failed
  // to reach a broker once).
  void StartHost(Config cfg, bool online = true) {
    const size_t before = log_->Count({online ? "msg=online" : "msg=\"broker unreachable\""});
    host_ = std::make_unique<Host>(std::move(cfg));
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    run_ = std::thread([this, ctx = ctx] { run_result_ = host_->Run(ctx); });
    ASSERT_TRUE(log_->WaitFor({online ? "msg=online" : "msg=\"broker unreachable\""}, before + 1))
        << log_->All();
  }
  void StartHost() { StartHost(HostConfig()); }

  void StopHost() {
    if (!host_) return;
    cancel_();
    run_.join();
    EXPECT_TRUE(run_result_.ok()) << run_result_.text();
    host_.reset();
  }

  std::string HostID() const { return host_key_.DeviceID(); }
  std::string CtlPath() const { return (dir_ / "host.sock").string(); }

  TestMaster& NewMaster(const std::string& name) {
    masters_.push_back(std::make_unique<TestMaster>(broker_.URL(), name));
    return *masters_.back();
  }

  std::shared_ptr<CodeSession> OpenCode() {
    auto code = host_->OpenCode();
    EXPECT_TRUE(code.ok()) << code.status().text();
    return code.ok() ? *code : nullptr;
  }

  static PairEvent NextEvent(CodeSession& code) {
    auto [ctx, cancel] =
        base::WithTimeout(base::Context::Background(), base::RealClock(), master::testing::kGuard);
    auto e = code.Events().Recv(ctx);
    cancel();
    EXPECT_TRUE(e.ok()) << "no pairing event";
    return e.ok() ? *e : PairEvent{};
  }

  // No log line at ERROR, and none that shows the given secret texts.
  void ExpectCleanLog(std::initializer_list<std::string> secrets) {
    EXPECT_EQ(log_->Count({"level=ERROR"}), 0u) << log_->All();
    for (const std::string& s : secrets) {
      EXPECT_EQ(log_->Count({s}), 0u) << "a log line shows a secret: " << log_->All();
    }
  }

  std::filesystem::path dir_;
  base::FakeClock clock_;
  std::shared_ptr<kr::testing::LogWaiter> log_ = std::make_shared<kr::testing::LogWaiter>();
  master::testing::TestBroker broker_;
  std::shared_ptr<Store> store_;
  identity::Identity host_key_;
  std::unique_ptr<Host> host_;
  base::CancelFunc cancel_;
  std::thread run_;
  base::Status run_result_;
  std::vector<std::unique_ptr<TestMaster>> masters_;
};

}  // namespace kr::host
