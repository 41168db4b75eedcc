// A WebSocket client for the integration tests of the live channel: Beast over loopback,
// every operation bounded by a time-out. The Beast operations are compiled once, in
// ws_client.cpp; this header carries only the types the tests see (a test that works on
// stream() itself includes <boost/beast/websocket/stream.hpp>).
//
// Thread rules: one test thread uses a client; clients are independent of each other.
#pragma once

#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream_fwd.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavrin::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

struct WsClientOptions {
  std::vector<std::pair<std::string, std::string>> headers{};  // extra handshake headers
  int receive_buffer = 0;                                       // SO_RCVBUF when above 0
};

class WsClient {
 public:
  using Options = WsClientOptions;

  // Connects and performs the handshake; ok() tells whether it was accepted, and
  // handshake_status() gives the HTTP status of the answer.
  explicit WsClient(int port, Options options = Options());
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  bool ok() const;
  beast::error_code error() const { return error_; }
  int handshake_status() const { return static_cast<int>(response_.result_int()); }
  const websocket::response_type& handshake_response() const { return response_; }
  websocket::stream<beast::tcp_stream>& stream();

  // The next message, or none when the connection ended or nothing came in time (then
  // error() and close_code() tell why).
  std::optional<std::string> Read(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // The next message as JSON; null when none came.
  boost::json::value ReadJson(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Reads "state" messages until `accept` takes one; its data, or null when the
  // connection ended or the time ran out.
  template <class Accept>
  boost::json::value ReadStateUntil(Accept accept, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return nullptr;
      boost::json::value message = ReadJson(left);
      if (message.is_null()) return nullptr;
      if (message.at("type") != "state") continue;
      if (accept(message.at("data").as_object())) return message.at("data");
    }
  }

  bool Write(const std::string& text);

  // The closing handshake: sends the close frame (no code for close_code::none) and waits
  // for the server's; close_code() then gives the server's code.
  bool Close(const websocket::close_reason& reason);

  // Writes bytes as they are, past the WebSocket layer (a hand-made frame).
  bool WriteRaw(const std::string& bytes);

  // Ends the TCP connection without a close frame: with a FIN, or with a reset.
  void Drop(bool reset = false);

  uint16_t close_code() const;

 private:
  struct Connection;  // the event loop and the stream on it

  std::unique_ptr<Connection> connection_;
  websocket::response_type response_;
  beast::error_code error_;
};

// Sends one message of the live protocol, built from a type and a payload's JSON text.
inline std::string LiveMessage(const std::string& type, const std::string& data = "") {
  std::string text = R"({"type":")" + type + "\"";
  if (!data.empty()) text += R"(,"data":)" + data;
  return text + "}";
}

// One HTTP exchange with the server on loopback (for the REST routes the tests need).
http::response<http::string_body> HttpExchange(int port, http::verb method, const std::string& target,
                                               const std::string& body = "",
                                               std::vector<std::pair<std::string, std::string>> headers = {});

}  // namespace tavrin::testing
