// The WebSocket route of the hub. Only the HTTP transport includes this header.
#pragma once

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <string>
#include <utility>
#include <vector>

#include "ws/hub.h"

namespace tavrin::ws {

// Takes over a connection whose request was routed to "GET /ws" (or HEAD): upgrades it,
// or answers the refusal (400, 403, 405) itself, with `reply_headers` (the cross-origin
// headers every reply of the server carries) added. Returns at once; the connection then
// lives in the client's own reader and writer.
void ServeWs(Hub& hub, boost::beast::tcp_stream stream,
             boost::beast::http::request<boost::beast::http::string_body> request,
             std::vector<std::pair<std::string, std::string>> reply_headers);

}  // namespace tavrin::ws
