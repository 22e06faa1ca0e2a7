/*
 * Runs a loopback HTTP server whose requests pass through Guard before reaching the page, the
 * embedded files or SettingsApi. Listen makes the token, binds the port, and only then fills in
 * the address and the routes, because Guard compares against that address. Serve blocks in the
 * HTTP library while a second thread runs Watch, which compares the clock with last_seen, the time
 * Guard stamps on API calls. Shutdown cancels the life context and then stops the library, which
 * releases long polls and makes Serve return.
 */
#include "cmd/host/settings_server.h"

#include <httplib.h>
#include <sodium.h>

#include <mutex>
#include <thread>

#include "cmd/host/settings_api.h"
#include "cmd/host/web_assets.h"
#include "internal/base/context.h"
#include "internal/base/encoding.h"
#include "internal/base/json.h"

namespace kr::cmd {
namespace {

using namespace std::chrono_literals;
using httplib::Request;
using httplib::Response;
using HandlerResponse = httplib::Server::HandlerResponse;

constexpr size_t kTokenBytes = 24;
constexpr base::Duration kIdleLimit = 90s;
constexpr base::Duration kWatchdogPeriod = 10s;
constexpr time_t kHeaderSeconds = 10;

constexpr char kNoToken[] = "Lancez « kestavine-remote-host settings » pour ouvrir les réglages.";
constexpr char kTooLarge[] = "corps de requête trop grand (65536 octets au maximum)";

void Text(Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text, "text/plain; charset=utf-8");
}

void JSON(Response& res, int status, const base::OrderedJson& v) {
  res.status = status;
  res.set_content(base::EncodeJSON(v), "application/json");
}

void JSONError(Response& res, const std::string& text) {
  base::OrderedJson j;
  j["error"] = text;
  JSON(res, 400, j);
}

// The one value of a header; empty when it is absent or given more than once.
std::string OneHeader(const Request& req, const char* name) {
  // A doubled Host or X-Token thus reads as empty and fails the comparison in Guard.
  return req.get_header_value_count(name) == 1 ? req.get_header_value(name) : "";
}

}  // namespace

struct SettingsServer::Impl {
  Impl(base::Clock& c, std::string t) : clock(c), token(std::move(t)), api(c), last_seen(c.Now()) {}

  base::Clock& clock;
  const std::string token;
  std::string addr;
  httplib::Server http;
  SettingsApi api;
  // Cancelled at shutdown: long polls answer at once instead of holding the shutdown.
  std::pair<base::Context, base::CancelFunc> life = base::WithCancel(base::Context::Background());
  std::mutex mu;
  base::Time last_seen;  // guarded by mu: start, then the last accepted API call

  bool SameToken(const std::string& given) const {
    // The length is compared first because sodium_memcmp reads token.size() bytes from both sides;
    // it then takes the same time wherever the bytes differ.
    return given.size() == token.size() &&
           sodium_memcmp(given.data(), token.data(), token.size()) == 0;
  }

  void Shutdown() {
    // Cancelled before the stop, so that when listening ends Serve finds life done and reports ok.
    // May run more than once: the watchdog, the owner and the destructor all come here.
    life.second();
    http.stop();
  }

  // Refuses what does not come from the page; returns Handled for a refusal.
  HandlerResponse Guard(const Request& req, Response& res) {
    // Set before any check, so refusals carry these headers too.
    res.set_header("Content-Security-Policy",
                   "default-src 'self'; img-src 'self'; style-src 'self'; script-src 'self'");
    res.set_header("X-Frame-Options", "DENY");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    if (OneHeader(req, "Host") != addr) return Forbid(res);
    if (req.path.starts_with("/api/")) {
      if (!SameToken(OneHeader(req, "X-Token"))) return Forbid(res);
      const size_t origins = req.get_header_value_count("Origin");
      // A missing Origin passes; a single one must match exactly, scheme and port included.
      if (origins > 1 || (origins == 1 && req.get_header_value("Origin") != "http://" + addr)) {
        return Forbid(res);
      }
      // Stamped before the route is looked up, so a call that ends in 404 or 405 counts as use
      // too.
      std::lock_guard lock(mu);
      last_seen = clock.Now();
    }
    // The library answers a known path with another method as it would an unknown path.
    const std::string allowed = AllowedMethod(req.path);
    // The library serves HEAD through the GET handlers, so it counts as GET here.
    const std::string method = req.method == "HEAD" ? "GET" : req.method;
    // An empty answer means an unknown path, which goes on to the library and ends as 404.
    if (!allowed.empty() && method != allowed) {
      res.set_header("Allow", allowed);
      Text(res, 405, "method not allowed");
      return HandlerResponse::Handled;
    }
    return HandlerResponse::Unhandled;
  }

  static HandlerResponse Forbid(Response& res) {
    Text(res, 403, "forbidden");
    return HandlerResponse::Handled;
  }

  // The method of the route at path, or empty for no route.
  static std::string AllowedMethod(const std::string& path) {
    // Keep these lists in step with Routes: a route absent here still works, but a wrong method on
    // it gets 404 instead of 405.
    if (path == "/" || path.starts_with("/static/") || path == "/api/state" ||
        path == "/api/pair/events") {
      return "GET";
    }
    for (const char* p : {"/api/name", "/api/idle", "/api/rights", "/api/revoke", "/api/disconnect",
                          "/api/password", "/api/pair/start", "/api/pair/answer",
                          "/api/pair/cancel"}) {
      if (path == p) return "POST";
    }
    return "";
  }

  void Page(const Request& req, Response& res) {
    // A browser opening an address cannot add X-Token, so the page takes the token from its query.
    // A missing t reads as empty and fails on length.
    if (!SameToken(req.get_param_value("t"))) return Text(res, 403, kNoToken);
    const WebAsset* page = FindWebAsset("index.html");
    res.set_content(page->content.data(), page->content.size(),
                    std::string(page->content_type).c_str());
  }

  static void Static(const Request& req, Response& res) {
    // The route's pattern admits one segment without a slash, so the lookup gets a plain name such
    // as app.js.
    const WebAsset* file = FindWebAsset(req.matches[1].str());
    if (!file) return Text(res, 404, "404 page not found");
    res.set_content(file->content.data(), file->content.size(),
                    std::string(file->content_type).c_str());
  }

  using Call = std::function<SettingsApi::Answer(const Request&)>;
  static httplib::Server::Handler Api(Call call) {
    return [call = std::move(call)](const Request& req, Response& res) {
      // The library bounds a body by its length header; a chunked one is bounded here.
      if (req.body.size() > kMaxApiBody) return JSONError(res, kTooLarge);
      SettingsApi::Answer a = call(req);
      if (!a.ok()) return JSONError(res, a.status().text());
      // Calls with nothing to report give null, which the page receives as {"ok":true}.
      JSON(res, 200, a->is_null() ? base::OrderedJson{{"ok", true}} : *a);
    };
  }

  void Routes() {
    http.set_pre_routing_handler([this](const Request& req, Response& res) {
      return Guard(req, res);
    });
    http.set_error_handler(httplib::Server::HandlerWithResponse([](const Request&, Response& res) {
      // JSONError changes the status to 400, so a body refused by the library looks the same as
      // one refused in Api.
      if (res.status == 413) {
        JSONError(res, kTooLarge);
        return HandlerResponse::Handled;
      }
      // An empty body marks the library's own 404; the one from Static already has its text.
      if (res.status == 404 && res.body.empty()) {
        Text(res, 404, "404 page not found");
        return HandlerResponse::Handled;
      }
      return HandlerResponse::Unhandled;
    }));
    http.Get("/", [this](const Request& req, Response& res) { Page(req, res); });
    http.Get("/static/([^/]+)", Static);
    http.Get("/api/state", Api([this](const Request&) { return api.State(); }));
    http.Get("/api/pair/events", Api([this](const Request& req) {
               return api.PairEvents(life.first, req.get_param_value("from"));
             }));
    http.Post("/api/name", Api([this](const Request& req) { return api.SetName(req.body); }));
    http.Post("/api/idle", Api([this](const Request& req) { return api.SetIdle(req.body); }));
    http.Post("/api/rights", Api([this](const Request& req) { return api.SetRights(req.body); }));
    http.Post("/api/revoke", Api([this](const Request& req) { return api.Revoke(req.body); }));
    http.Post("/api/disconnect", Api([this](const Request&) { return api.Disconnect(); }));
    http.Post("/api/password",
              Api([this](const Request& req) { return api.SetPassword(req.body); }));
    http.Post("/api/pair/start", Api([this](const Request&) { return api.PairStart(); }));
    http.Post("/api/pair/answer",
              Api([this](const Request& req) { return api.PairAnswer(req.body); }));
    http.Post("/api/pair/cancel", Api([this](const Request&) { return api.PairCancel(); }));
  }

  // Shuts the server down once no page has called for longer than the limit.
  void Watch(const base::Context& serving) {
    base::Ticker ticker(clock, kWatchdogPeriod);
    // Zero is the ticker's index; cancelling serving gives another value and ends the loop. With
    // the last call at 60 s, the look at 150 s finds exactly 90 and goes on, while the one at 160
    // s finds 100 and shuts down.
    while (base::WaitAny(serving, {&ticker.C()}) == 0) {
      (void)ticker.C().TryRecv();
      base::Time seen;
      {
        // Copied out so that Shutdown runs without mu, which requests in Guard need.
        std::lock_guard lock(mu);
        seen = last_seen;
      }
      // Repeated at each look until it takes: a stop before listening began has no effect.
      if (clock.Since(seen) > kIdleLimit) Shutdown();
    }
  }
};

base::Result<std::unique_ptr<SettingsServer>> SettingsServer::Listen(base::Clock& clock) {
  if (sodium_init() < 0) return base::Status::Error("settings: libsodium unavailable");
  std::string raw(kTokenBytes, '\0');
  randombytes_buf(raw.data(), raw.size());
  auto impl = std::make_unique<Impl>(clock, base::HexEncode(raw));
  sodium_memzero(raw.data(), raw.size());
  impl->http.set_read_timeout(kHeaderSeconds);
  impl->http.set_payload_max_length(kMaxApiBody);
  const int port = impl->http.bind_to_any_port("127.0.0.1");
  if (port < 0) return base::Status::Error("settings: cannot listen on 127.0.0.1");
  // The port is known only after binding; addr is set before Serve can run, so requests read it
  // without a lock.
  impl->addr = "127.0.0.1:" + std::to_string(port);
  impl->Routes();
  return std::unique_ptr<SettingsServer>(new SettingsServer(std::move(impl)));
}

SettingsServer::SettingsServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Does not wait for Serve, which uses impl_: the caller must have it return before destroying the
// server.
SettingsServer::~SettingsServer() { impl_->Shutdown(); }

const std::string& SettingsServer::addr() const { return impl_->addr; }
const std::string& SettingsServer::token() const { return impl_->token; }
std::string SettingsServer::PageURL() const {
  return "http://" + impl_->addr + "/?t=" + impl_->token;
}

base::Status SettingsServer::Serve() {
  auto [serving, stop_watch] = base::WithCancel(base::Context::Background());
  std::jthread watchdog([this, ctx = serving] { impl_->Watch(ctx); });
  const bool served = impl_->http.listen_after_bind();
  // Must come before any return: the jthread joins on leaving, and Watch ends only when this
  // context is cancelled.
  stop_watch();
  if (!served && !impl_->life.first.Done()) return base::Status::Error("settings: serving failed");
  return base::Status::OK();
}

void SettingsServer::Shutdown() { impl_->Shutdown(); }

}  // namespace kr::cmd
