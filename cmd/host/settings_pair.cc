/*
 * Keeps one pairing conversation as a growing list that pollers read at their own pace. Open dials
 * the host and sends the pair request, then the constructor starts the thread that runs Read. Read
 * appends events under mu_, and Since copies a tail of the list with the notification for the next
 * change, so callers wait without holding the lock.
 */
#include "cmd/host/settings_pair.h"

#include "internal/base/clock.h"
#include "internal/base/json.h"
#include "internal/host/ctl.h"
#include "internal/pairing/pairing.h"

namespace kr::cmd {

using namespace std::chrono_literals;

base::Result<std::unique_ptr<PairFollow>> PairFollow::Open(const std::string& ctl_path) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::RealClock(), 2s);
  auto conn = host::CtlConn::Dial(ctx, ctl_path);
  if (!conn.ok()) {
    cancel();
    return base::Status::Error("le service ne tourne pas");
  }
  base::Status sent =
      (*conn)->WriteLine(ctx, base::EncodeJSON(host::CtlRequest{.cmd = "pair"}.ToJSON()));
  cancel();
  if (!sent.ok()) return sent;
  return std::unique_ptr<PairFollow>(new PairFollow(std::move(*conn)));
}

// Members are built in declaration order and reader_ comes last, so the thread starts with
// everything it uses in place.
PairFollow::PairFollow(std::unique_ptr<host::CtlConn> conn)
    : conn_(std::move(conn)), reader_([this] { Read(); }) {}

PairFollow::~PairFollow() {
  Close();  // wakes the reader
  reader_.join();
}

void PairFollow::Read() {
  for (;;) {
    auto line = conn_->ReadLine(base::Context::Background());
    // A failed read, bad JSON and an unreadable event all end the record the same way.
    auto v = line.ok() ? base::ParseJSON(*line) : base::Result<base::Json>(line.status());
    auto e = v.ok() ? host::PairEvent::FromJSON(*v) : base::Result<host::PairEvent>(v.status());
    std::lock_guard lock(mu_);
    if (!e.ok()) {
      // The host ends the conversation after "done" or "expired", or the connection closed.
      done_ = true;
      ChangedLocked();
      return;
    }
    if (e->event == "code" && e->code.size() == 8) e->code = pairing::FormatCode(e->code);
    events_.push_back(std::move(*e));
    ChangedLocked();
  }
}

void PairFollow::ChangedLocked() {
  changed_->Notify();
  changed_ = std::make_shared<base::Notification>();
}

PairFollow::Progress PairFollow::Since(size_t from) {
  std::lock_guard lock(mu_);
  // Taken under the same lock as the events, so a change after this copy fires this very
  // notification.
  Progress p{.done = done_, .changed = changed_};
  if (from < events_.size()) p.events.assign(events_.begin() + from, events_.end());
  return p;
}

base::Status PairFollow::Answer(bool allow) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::RealClock(), 2s);
  base::Status s = conn_->WriteLine(ctx, base::EncodeJSON(host::CtlAnswer{allow}.ToJSON()));
  cancel();
  return s;
}

}  // namespace kr::cmd
