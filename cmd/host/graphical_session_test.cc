// Finding the desktop for a session: logind played by python3-dbusmock on a bus of the test's
// own, the user manager's environment by a stand-in systemctl on PATH.
#include "cmd/host/graphical_session.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/base/testing/test_dir.h"
#include "tests/support/system_bus.h"

namespace kr::cmd {
namespace {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::string>;

class GraphicalSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = kr::base::testing::FreshTestDir("graphical");
    fs::create_directories(root_ / "stand-in");
    bus_ = std::make_unique<kr::testing::SystemBus>(root_ / "bus");
    bus_->StartLogind();
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_->Address().c_str(), 1);
    old_path_ = std::getenv("PATH");
    ::setenv("PATH", (root_ / "stand-in").c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    bus_.reset();
    fs::remove_all(root_);
  }

  // What `systemctl --user show-environment` prints from now on.
  void ManagerEnvironment(const std::string& lines) {
    std::ofstream(root_ / "stand-in" / "systemctl") << "#!/bin/sh\nprintf '" << lines << "'\n";
    fs::permissions(root_ / "stand-in" / "systemctl", fs::perms::owner_all);
  }
  // A logind session of `uid`, with its type and X11 display.
  void AddSession(const std::string& id, uint32_t uid, bool active, const std::string& type,
                  const std::string& display) {
    bus_->CallLogind("org.freedesktop.DBus.Mock.AddSession",
                     {id, "seat0", std::to_string(uid), "owner", active ? "true" : "false"});
    const std::string path = "/org/freedesktop/login1/session/" + id;
    for (const auto& [name, value] : {std::pair{"Type", type}, std::pair{"Display", display}}) {
      bus_->CallLogind("org.freedesktop.DBus.Properties.Set",
                       {"org.freedesktop.login1.Session", name, "<'" + value + "'>"}, path);
    }
  }

  fs::path root_;
  std::string old_path_;
  std::unique_ptr<kr::testing::SystemBus> bus_;
};

TEST_F(GraphicalSessionTest, NoActiveX11SessionOfOursIsNoSupportedGraphicalSession) {
  ManagerEnvironment("DISPLAY=:9\\n");
  auto none = FindGraphicalSession();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.status().text(), "desktop: no supported graphical session");

  AddSession("c1", ::getuid(), false, "x11", ":1");     // not the active one
  AddSession("c2", ::getuid(), true, "wayland", ":2");  // no X11 desktop to capture
  AddSession("c3", ::getuid() + 1, true, "x11", ":3");  // someone else's
  EXPECT_FALSE(FindGraphicalSession().ok());
}

TEST_F(GraphicalSessionTest, TheManagersEnvironmentWinsOverLogindsDisplayName) {
  AddSession("c1", ::getuid(), true, "x11", ":7");
  const struct {
    std::string manager;
    Env want;
  } cases[] = {
      {"DISPLAY=:0\\nXAUTHORITY=/home/owner/.Xauthority\\nLANG=fr_FR.UTF-8\\n",
       {{"DISPLAY", ":0"}, {"XAUTHORITY", "/home/owner/.Xauthority"}}},
      {"LANG=fr_FR.UTF-8\\n", {{"DISPLAY", ":7"}}},
      // systemd quotes a value with special characters; such a value is left out.
      {"DISPLAY=:0\\nXAUTHORITY=$\\047/tmp/a\\\\nb\\047\\n", {{"DISPLAY", ":0"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.manager);
    ManagerEnvironment(c.manager);
    auto env = FindGraphicalSession();
    ASSERT_TRUE(env.ok()) << env.status().text();
    EXPECT_EQ(*env, c.want);
  }
}

}  // namespace
}  // namespace kr::cmd
