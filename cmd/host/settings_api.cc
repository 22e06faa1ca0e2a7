/*
 * Answers the settings page's requests. A change is read from its body and handed to Change in two
 * forms, a control request for the running host and a function that makes the same edit in the
 * store. State opens the identity and the store anew at each call and merges them with the host's
 * live status. What lasts between calls is the pairing conversation: SwapPair replaces it, and the
 * poll and answer calls work on their own shared pointer to it, outside the lock.
 */
#include "cmd/host/settings_api.h"

#include <charconv>

#include "cmd/host/admin.h"
#include "cmd/host/commands.h"
#include "cmd/host/paths.h"
#include "cmd/host/settings_bodies.h"
#include "internal/base/encoding.h"
#include "internal/host/file_receiver.h"
#include "internal/host/journal.h"
#include "internal/host/localtime.h"
#include "internal/identity/identity.h"
#include "internal/pairing/pairing.h"

namespace kr::cmd {
namespace {

using namespace std::chrono_literals;
using base::OrderedJson;
using identity::FormatID;

constexpr int kJournalShown = 30;
constexpr base::Duration kLongPoll = 20s;

base::Status Error(std::string text) { return base::Status::Error(std::move(text)); }

// A change's answer: {"ok":true} or its error.
SettingsApi::Answer Done(base::Status s) {
  if (!s.ok()) return s;
  return OrderedJson();
}

OrderedJson MasterView(const host::Master& m) {
  // A key that cannot be decoded gives an empty fingerprint rather than an error, so one bad entry
  // does not hide the whole list.
  auto key = identity::DecodeKey(m.key);
  OrderedJson j;
  j["id"] = m.id;
  j["formatted_id"] = FormatID(m.id);
  j["name"] = m.name;
  j["fingerprint"] = key.ok() ? pairing::Fingerprint(*key) : "";
  j["added"] = host::FormatRFC3339Local(m.added);
  if (m.last) j["last"] = host::FormatRFC3339Local(*m.last);
  j["rights"] = host::EncodeRights(m.EffectiveRights());
  return j;
}

OrderedJson Masters(host::Store& store) {
  // Starts as null, and the first push_back turns it into an array. With no masters the page
  // therefore gets null, not [].
  OrderedJson list = nullptr;
  for (const host::Master& m : store.Masters()) list.push_back(MasterView(m));
  return list;
}

// The newest entries, oldest first; null when there are none. Reading errors only shorten it.
OrderedJson Journal() {
  OrderedJson list = nullptr;
  for (const host::JournalEntry& e : host::ReadJournal(JournalPath(), kJournalShown).entries) {
    // Encoded by the journal's own encoder and parsed back, so the page sees the same members as
    // the journal file.
    list.push_back(OrderedJson::parse(host::EncodeJournalEntry(e)));
  }
  return list;
}

}  // namespace

SettingsApi::~SettingsApi() = default;

SettingsApi::Answer SettingsApi::State() {
  auto me = identity::LoadOrCreate(KeyPath());
  if (!me.ok()) return me.status();
  auto store = host::Store::Open(StorePath());
  if (!store.ok()) return store.status();
  OrderedJson s;
  s["id"] = FormatID(me->DeviceID());
  s["version"] = kVersion;
  // The cast drops the remainder: a timeout of 90 seconds would show as 1 minute.
  s["idle_minutes"] = std::chrono::duration_cast<std::chrono::minutes>((*store)->IdleTimeout()).count();
  // Only whether a secret is set goes to the page, not the secret.
  s["password"] = (*store)->PairingSecret().has_value();
  s["files_dir"] = host::DefaultFilesDir();
  // Any failure of the call counts as a host that does not run.
  const host::CtlOutcome status = host::CtlCall(CtlPath(), {.cmd = "status"});
  const host::CtlReply& st = status.reply;
  s["running"] = status.err.ok();
  // With no host answering, "online", "waiting" and "session" are absent rather than false or
  // empty, and the name comes from the store. With a host, "session" is still absent when no
  // session is open.
  if (status.err.ok()) {
    s["name"] = st.name;
    s["online"] = st.online;
    if (!st.session.empty()) {
      OrderedJson session;
      session["id"] = FormatID(st.session);
      session["name"] = st.session_name;
      if (st.since) session["since"] = host::FormatRFC3339Local(*st.since);
      s["session"] = session;
    }
    s["waiting"] = st.waiting;
  } else {
    s["name"] = (*store)->Name();
  }
  s["masters"] = Masters(**store);
  s["journal"] = Journal();
  return s;
}

base::Status SettingsApi::Change(const host::CtlRequest& request,
                                 const std::function<base::Status(host::Store&)>& offline) {
  // One change at a time: two offline changes would race for the instance lock, and the loser
  // would report a host that does not answer.
  std::lock_guard lock(offline_mu_);
  // The store functions give only a status, while ViaService wants a FoundResult. The false is a
  // filler: just .err is passed on.
  return ViaService(request, [&](host::Store& s) { return host::FoundResult{false, offline(s)}; })
      .err;
}

SettingsApi::Answer SettingsApi::SetName(std::string_view body) {
  auto name = ReadNameBody(body);
  if (!name.ok()) return name.status();
  return Done(Change({.cmd = "set-name", .name = *name},
                     [&](host::Store& store) { return store.SetName(*name); }));
}

SettingsApi::Answer SettingsApi::SetIdle(std::string_view body) {
  auto minutes = ReadIdleBody(body);
  if (!minutes.ok()) return minutes.status();
  return Done(Change({.cmd = "set-idle", .idle = *minutes},
                     [&](host::Store& store) { return store.SetIdleMinutes(*minutes); }));
}

SettingsApi::Answer SettingsApi::SetRights(std::string_view body) {
  auto change = ReadRightsBody(body);
  if (!change.ok()) return change.status();
  return Done(Change({.cmd = "set-rights", .id = change->id, .rights = change->rights},
                     [&](host::Store& store) {
                       return store.SetRights(change->id, change->rights).status;
                     }));
}

SettingsApi::Answer SettingsApi::Revoke(std::string_view body) {
  auto id = ReadIdBody(body);
  if (!id.ok()) return id.status();
  return Done(Change({.cmd = "revoke", .id = *id},
                     [&](host::Store& store) { return store.Revoke(*id).status; }));
}

SettingsApi::Answer SettingsApi::Disconnect() {
  // Has no offline form: a session exists only in a running host, so when none answers, the error
  // of the call is the answer.
  return Done(host::CtlCall(CtlPath(), {.cmd = "disconnect"}).err);
}

SettingsApi::Answer SettingsApi::SetPassword(std::string_view body) {
  auto password = ReadPasswordBody(body);
  if (!password.ok()) return password.status();
  std::string secret;  // raw bytes; empty: pairing by password off
  // The secret is derived from the password and this device's ID, so the same password gives
  // another secret on another device. An empty password skips the derivation and leaves the secret
  // empty. The control request carries it in hexadecimal, as text, while the store function takes
  // the raw bytes.
  if (!password->empty()) {
    auto me = identity::LoadOrCreate(KeyPath());
    if (!me.ok()) return me.status();
    auto derived = pairing::DeriveSecret("password", me->DeviceID(), *password);
    if (!derived.ok()) return derived.status();
    secret = std::move(*derived);
  }
  return Done(Change({.cmd = "set-secret", .secret = base::HexEncode(secret)},
                     [&](host::Store& store) { return store.SetPairingSecret(secret); }));
}

std::shared_ptr<PairFollow> SettingsApi::CurrentPair() {
  // The copy made under the lock keeps the conversation alive for the caller, even if SwapPair
  // replaces it a moment later.
  std::lock_guard lock(mu_);
  return pair_;
}

void SettingsApi::SwapPair(std::shared_ptr<PairFollow> next) {
  {
    std::lock_guard lock(mu_);
    // After the swap, next holds the previous conversation, which is the one closed below.
    pair_.swap(next);
  }
  // A long poll may still hold the previous conversation; its code goes now all the same.
  if (next) next->Close();
}

SettingsApi::Answer SettingsApi::PairStart() {
  // If Open then fails, no conversation is current, and polls get "done" at once. If two starts
  // overlap, the later SwapPair closes the conversation of the earlier one.
  SwapPair(nullptr);  // the host withdraws the previous code before opening another
  auto follow = PairFollow::Open(CtlPath());
  if (!follow.ok()) return follow.status();
  SwapPair(std::move(*follow));
  return OrderedJson();
}

SettingsApi::Answer SettingsApi::PairEvents(const base::Context& ctx, std::string_view from_text) {
  // Text that is not a number counts as 0, as a page that counted nothing yet would send.
  long long from = 0;
  // Digits at the start are enough: "12abc" counts as 12. An empty text or a number too large for
  // long long is an error here and becomes 0.
  if (std::from_chars(from_text.data(), from_text.data() + from_text.size(), from).ec !=
      std::errc()) {
    from = 0;
  }
  // Must come before the cast to size_t below, which would turn -1 into a huge position.
  if (from < 0) return Error("« from » invalide");
  OrderedJson answer;
  std::shared_ptr<PairFollow> follow = CurrentPair();
  // Says "done" without waiting, so that a page polling with no conversation open is told there is
  // nothing to follow.
  if (!follow) {
    answer["events"] = OrderedJson::array();
    answer["done"] = true;
    return answer;
  }
  auto [wait, cancel] = base::WithTimeout(ctx, clock_, kLongPoll);
  PairFollow::Progress p;
  for (;;) {
    p = follow->Since(static_cast<size_t>(from));
    // Looks at the events before the timeout, so whatever arrived by the last moment is still
    // delivered. After 20 quiet seconds the answer is an empty "events" with "done" false, and the
    // page can ask again from the same position.
    if (!p.events.empty() || p.done || wait.Done()) break;
    (void)base::WaitAny(wait, {p.changed.get()});
  }
  cancel();
  answer["events"] = OrderedJson::array();
  for (const host::PairEvent& e : p.events) answer["events"].push_back(e.ToJSON());
  answer["done"] = p.done;
  return answer;
}

SettingsApi::Answer SettingsApi::PairAnswer(std::string_view body) {
  // The body is checked first, so a malformed one gets its own error even when no pairing is under
  // way.
  auto ok = ReadPairAnswerBody(body);
  if (!ok.ok()) return ok.status();
  std::shared_ptr<PairFollow> follow = CurrentPair();
  if (!follow) return Error("aucun appairage en cours");
  return Done(follow->Answer(*ok));
}

SettingsApi::Answer SettingsApi::PairCancel() {
  // Succeeds as well when no conversation is open, so cancelling twice is harmless.
  SwapPair(nullptr);
  return OrderedJson();
}

}  // namespace kr::cmd
