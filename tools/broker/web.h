// The broker's answers to plain HTTP requests: the browser master's page at "/" and its files at
// "/static/<name>", from the files built into the broker. Every other request that is not the
// WebSocket upgrade on "/ws" gets 404. Internal to the broker server.
//
// Only GET and HEAD of an exact name in the built-in table are served, with headers that keep the
// page from being framed, sniffed or sent elsewhere, and a Content-Security-Policy that runs no
// inline script. The connection closes after the answer. Thread-safe.
#pragma once

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace kr::broker {

using WebRequest = boost::beast::http::request<boost::beast::http::empty_body>;
using WebResponse = boost::beast::http::response<boost::beast::http::string_body>;

// The answer to req, which is not a WebSocket upgrade that the broker accepts.
WebResponse AnswerWebRequest(const WebRequest& req);

}  // namespace kr::broker
