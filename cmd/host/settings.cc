/*
 * Runs the settings page from the command line: it reads the flags, starts listening, hands the
 * page's address to xdg-open or prints it, and serves until the server ends. Listening comes
 * before the browser, which therefore gets an address that exists. Serve blocks the calling thread
 * while a second thread waits for xdg-open.
 */
#include "cmd/host/settings.h"

#include <ostream>
#include <thread>

#include "cmd/host/settings_server.h"
#include "internal/base/command.h"
#include "internal/base/flags.h"

namespace kr::cmd {
namespace {

constexpr char kOpenHint[] = "Open this address in a browser on this PC:\n";

}  // namespace

int CmdSettings(const std::vector<std::string>& args, Io io) {
  base::FlagSet flags("settings");
  bool no_browser = false;
  flags.Bool("no-browser", &no_browser, false,
             "print the address instead of opening the browser");
  std::string output;
  if (auto status = base::ExitStatus(flags.Parse(args, &output), output, io.err)) return *status;
  auto server = SettingsServer::Listen(base::RealClock());
  if (!server.ok()) {
    io.err << "error: " << server.status().text() << "\n";
    return 1;
  }
  const std::string url = (*server)->PageURL();
  std::unique_ptr<base::Child> browser;
  if (!no_browser) {
    auto started = base::Child::Start({"xdg-open", url});
    if (started.ok()) browser = std::move(*started);
  }
  if (!browser) io.out << kOpenHint;
  io.out << url << "\n" << std::flush;

  // xdg-open reports a desktop without a browser only by its exit status: then say it here.
  auto [serving, stop] = base::WithCancel(base::Context::Background());
  std::jthread opener;
  if (browser) {
    // The thread borrows io and url; both are declared before opener, whose destructor joins the
    // thread, so they outlive it.
    opener = std::jthread([&io, &url, browser = std::move(browser), ctx = serving] {
      auto r = browser->Wait(ctx);
      if (r.ok() && r->exit_status != 0) io.out << kOpenHint << url << "\n" << std::flush;
    });
  }
  base::Status served = (*server)->Serve();
  // Ends the wait for xdg-open. Without it the join at return could last as long as that process.
  stop();
  if (!served.ok()) {
    io.err << "error: " << served.text() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace kr::cmd
