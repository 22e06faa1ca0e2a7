/*
 * Filters pointer and keyboard messages through two sets of what is held down before they reach
 * the engine. The sets change before the engine is called, under the lock ReleaseAll also takes,
 * so no press can slip in between a release and the clearing of the sets.
 */
#include "internal/host/input.h"

#include <algorithm>

#include "internal/desktop/keys.h"

namespace kr::host {

namespace {
constexpr int kMaxWheelSteps = 20;
}  // namespace

Input::Input(std::shared_ptr<desktop::Engine> engine) : e_(std::move(engine)) {}

base::Status Input::Handle(const control::Message& m) {
  std::lock_guard lock(mu_);
  if (m.t == "mb") {
    if (m.b < 0 || m.b > 4) return base::Status::OK();
    // Drops whatever would not change the state: with button 0 held, a second press compares true
    // with true.
    if (buttons_.contains(m.b) == m.d) return base::Status::OK();
    if (m.d) {
      buttons_.insert(m.b);
    } else {
      buttons_.erase(m.b);
    }
    return e_->PointerButton(m.b, m.d);
  }
  if (m.t == "mm") return e_->PointerMove(m.x, m.y);
  if (m.t == "wh") {
    return e_->Scroll(std::clamp(m.dx, -kMaxWheelSteps, kMaxWheelSteps),
                      std::clamp(m.dy, -kMaxWheelSteps, kMaxWheelSteps));
  }
  if (m.t == "key") {
    const auto code = desktop::KeyCode(m.c);
    if (!code) return base::Status::OK();
    if (m.d) {
      keys_.insert(*code);  // a key already held is sent again: repetition passes through
      return e_->Key(*code, true);
    }
    if (keys_.erase(*code) == 0) return base::Status::OK();
    return e_->Key(*code, false);
  }
  if (m.t == "rel") ReleaseLocked();
  return base::Status::OK();
}

void Input::ReleaseAll() {
  std::lock_guard lock(mu_);
  ReleaseLocked();
}

// The caller must hold mu_, which is not recursive and so cannot be taken again here.
void Input::ReleaseLocked() {
  for (uint32_t code : keys_) (void)e_->Key(code, false);
  for (int button : buttons_) (void)e_->PointerButton(button, false);
  keys_.clear();
  buttons_.clear();
}

}  // namespace kr::host
