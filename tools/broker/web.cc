/*
 * Maps a request to one built-in file and wraps it in a complete response. Find turns the path
 * into an asset name, with "/" standing for index.html, and AnswerWebRequest adds the status,
 * headers and body. No state is kept between requests.
 */
#include "tools/broker/web.h"

#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <string_view>

#include "tools/broker/web_assets.h"

namespace kr::broker {
namespace {

namespace http = boost::beast::http;

constexpr std::string_view kStatic = "/static/";

// No inline script or style, nothing from elsewhere, WebSocket only to the broker itself.
constexpr std::string_view kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

boost::beast::string_view View(std::string_view s) { return {s.data(), s.size()}; }

// The built-in file that `path` names, or nullptr.
const WebAsset* Find(std::string_view path) {
  if (path == "/") return FindWebAsset("index.html");
  if (!path.starts_with(kStatic)) return nullptr;
  return FindWebAsset(path.substr(kStatic.size()));
}

}  // namespace

WebResponse AnswerWebRequest(const WebRequest& req) {
  const std::string_view target(req.target().data(), req.target().size());
  const bool readable = req.method() == http::verb::get || req.method() == http::verb::head;
  // An upgrade request or another method never reaches Find and ends as 404. The query is cut off
  // first, so "/?a=1" looks up "/"; without a '?', find gives npos and substr keeps the whole
  // target.
  const WebAsset* file = readable && !boost::beast::websocket::is_upgrade(req)
                             ? Find(target.substr(0, target.find('?')))
                             : nullptr;

  WebResponse res(file ? http::status::ok : http::status::not_found, req.version());
  res.keep_alive(false);
  res.set("X-Content-Type-Options", "nosniff");
  if (!file) {
    res.set(http::field::content_type, "text/plain");
    res.body() = "not found\n";
    res.prepare_payload();
    return res;
  }
  res.set(http::field::content_type, View(file->content_type));
  res.set("Content-Security-Policy", View(kPolicy));
  res.set(http::field::x_frame_options, "DENY");
  res.set("Referrer-Policy", "no-referrer");
  res.set(http::field::cache_control, "no-cache");
  if (req.method() == http::verb::head) {
    // HEAD announces the size that GET would send but keeps the body empty; prepare_payload would
    // announce 0 here.
    res.content_length(file->content.size());
  } else {
    res.body() = file->content;
    res.prepare_payload();
  }
  return res;
}

}  // namespace kr::broker
