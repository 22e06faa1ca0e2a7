// SystemBus: a D-Bus daemon of the test's own that plays the system bus (programs find it through
// DBUS_SYSTEM_BUS_ADDRESS = Address()), and on it, on demand, logind as python3-dbusmock's
// template plays it. Both end with the object. Test-only.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/command.h"
#include "internal/base/context.h"
#include "tests/support/process.h"

namespace kr::testing {

class SystemBus {
 public:
  // The daemon listens on a socket at `path`.
  explicit SystemBus(const std::filesystem::path& path) : address_("unix:path=" + path.string()) {
    daemon_ = std::make_unique<Process>(
        std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address",
                                 "--address=" + address_});
    EXPECT_TRUE(daemon_->Output().WaitFor({"unix:path="})) << daemon_->Output().All();
  }
  ~SystemBus() {
    logind_.reset();
    daemon_.reset();
  }

  const std::string& Address() const { return address_; }

  // Starts the logind stand-in and waits until it owns its name.
  void StartLogind() {
    logind_ = std::make_unique<Process>(
        std::vector<std::string>{"/usr/bin/python3", "-m", "dbusmock", "--system", "--template",
                                 "logind"},
        std::map<std::string, std::string>{{"DBUS_SYSTEM_BUS_ADDRESS", address_}});
    EXPECT_EQ(Gdbus({"wait", "--system", "--timeout", "60", "org.freedesktop.login1"}), "");
  }

  // What `gdbus ARGS` prints on this bus; a failed call fails the test.
  std::string Gdbus(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/gdbus"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = base::RunCommand(base::Context::Background(), argv,
                              {{"DBUS_SYSTEM_BUS_ADDRESS", address_}});
    EXPECT_TRUE(r.ok() && r->exit_status == 0) << (r.ok() ? r->output : r.status().text());
    return r.ok() ? r->output : "";
  }

  // A method of logind's object at `path` (the manager's by default), by gdbus.
  std::string CallLogind(const std::string& method, const std::vector<std::string>& args = {},
                         const std::string& path = "/org/freedesktop/login1") {
    std::vector<std::string> argv = {
        "call",          "--system", "--dest",   "org.freedesktop.login1",
        "--object-path", path,       "--method", method};
    argv.insert(argv.end(), args.begin(), args.end());
    return Gdbus(argv);
  }

 private:
  std::string address_;
  std::unique_ptr<Process> daemon_, logind_;
};

}  // namespace kr::testing
