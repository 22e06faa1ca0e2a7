// SettingsApi: what the settings page reads and changes, as JSON in and out.
//
// State reads the stored files (identity, store, journal) and asks the running host for its
// status. Changes go where the administrative commands send them: to the running host over the
// control socket, or into "host.json" when no host runs (ViaService). Pairing follows one
// conversation at a time (PairFollow): starting another closes the current one, which withdraws
// its code; a conversation the host ended stays current, so late polls still see its last
// events. Texts of errors are French where this module words them.
//
// Each call takes the request's body (read by settings_bodies.h) and gives back the answer's
// value: a JSON value, or null for {"ok":true}; an error becomes the page's error line.
//
// Thread-safety: every method may be called from any thread, as the HTTP server does, one task
// per request. Offline changes are serialised so that two of them never race for the lock that
// guards "host.json".
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "cmd/host/settings_pair.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/base/status.h"
#include "internal/host/ctl.h"

namespace kr::cmd {

class SettingsApi {
 public:
  // `clock` times the long poll of PairEvents.
  explicit SettingsApi(base::Clock& clock) : clock_(clock) {}
  ~SettingsApi();

  using Answer = base::Result<base::OrderedJson>;  // null: {"ok":true}

  Answer State();
  Answer SetName(std::string_view body);
  Answer SetIdle(std::string_view body);
  Answer SetRights(std::string_view body);
  Answer Revoke(std::string_view body);
  Answer Disconnect();
  Answer SetPassword(std::string_view body);
  Answer PairStart();
  // Waits, at most 20 seconds or until ctx ends, for events past position `from` or the end of
  // the conversation; {"events": [...], "done": bool}.
  Answer PairEvents(const base::Context& ctx, std::string_view from);
  Answer PairAnswer(std::string_view body);
  Answer PairCancel();

 private:
  // The change through the running host, or offline on the store file; its error only.
  base::Status Change(const host::CtlRequest& request,
                      const std::function<base::Status(host::Store&)>& offline);
  std::shared_ptr<PairFollow> CurrentPair();
  // Makes `next` the current conversation; the previous one closes outside the lock.
  void SwapPair(std::shared_ptr<PairFollow> next);

  base::Clock& clock_;
  std::mutex offline_mu_;  // held through an offline change
  std::mutex mu_;
  std::shared_ptr<PairFollow> pair_;  // guarded by mu_
};

}  // namespace kr::cmd
