#include "internal/host/local_ui.h"

#include <cstdlib>
#include <memory>
#include <thread>

#include "internal/base/command.h"

namespace kr::host {

namespace {

using namespace std::chrono_literals;

class ZenityUI : public LocalUI {
 public:
  ZenityUI(std::string program, base::Clock* clock, DisplayFinder find)
      : program_(std::move(program)), clock_(clock), find_(std::move(find)) {}

  base::Result<bool> Ask(const base::Context& ctx, const std::string& title,
                         const std::string& text) override {
    auto display = find_();
    if (!display.ok()) return base::Status::Error(kNoLocalInterface);
    const int timeout = AskTimeoutSeconds(ctx, *clock_);
    // The master's name is in the text: no markup, so it shows as written.
    auto child = base::Child::Start({program_, "--question", "--no-markup", "--title", title,
                                     "--text", text, "--timeout", std::to_string(timeout)},
                                    *display);
    if (!child.ok()) return base::Status::Error(kNoLocalInterface);
    // The box's own time-out ends the question (a stuck zenity is killed a little later); a
    // caller that gives up (the session ended: a stop, a revocation) takes the box down at once.
    auto [limit, cancel] = base::WithTimeout(base::Context::Background(), base::RealClock(),
                                             std::chrono::seconds(timeout) + 10s);
    if (base::WaitAny(limit, {&(*child)->Exited(), &ctx.DoneSignal()}) == 1 &&
        ctx.Err().code() == base::Status::Code::kCanceled) {
      cancel();
      return base::Status::Error(kNoLocalInterface);
    }
    auto r = (*child)->Wait(limit);
    cancel();
    if (!r.ok()) return base::Status::Error(kNoLocalInterface);
    switch (r->exit_status) {
      case 0:
        return true;
      case 5:  // timed out
        return false;
      case 1:  // No, or the display could not be opened
        if (r->output.find("cannot open display") != std::string::npos) {
          return base::Status::Error(kNoLocalInterface);
        }
        return false;
      default:
        return base::Status::Error(kNoLocalInterface);
    }
  }

  std::function<void()> Banner(const std::string& title, const std::string& text,
                               std::function<void()> /*click*/) override {
    // A notification carries no click back to us; the action stays unused.
    auto display = find_();
    if (!display.ok()) return [] {};
    auto child =
        base::Child::Start({program_, "--notification", "--text", title + ": " + text}, *display);
    if (!child.ok()) return [] {};
    // The child is reaped when the last copy of the stop function goes.
    return [shown = std::shared_ptr<base::Child>(std::move(*child))] { shown->Kill(); };
  }

 private:
  const std::string program_;
  base::Clock* clock_;
  const DisplayFinder find_;
};

}  // namespace

base::Result<std::map<std::string, std::string>> OwnDisplay() {
  for (const char* var : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(var);
    if (v != nullptr && *v != '\0') return std::map<std::string, std::string>{};
  }
  return base::Status::Error("host: no display");
}

std::unique_ptr<LocalUI> NewZenityUI(std::string program, base::Clock* clock, DisplayFinder find) {
  return std::make_unique<ZenityUI>(std::move(program), clock, std::move(find));
}

}  // namespace kr::host
