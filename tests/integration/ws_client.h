// A WebSocket client for the integration tests of the live channel: Beast over loopback,
// every operation bounded by a time-out.
//
// Thread rules: one test thread uses a client; clients are independent of each other.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include <chrono>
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
  explicit WsClient(int port, Options options = Options()) : ws_(ioc_) {
    beast::error_code error;
    tcp::socket& socket = beast::get_lowest_layer(ws_).socket();
    socket.open(tcp::v4(), error);
    if (options.receive_buffer > 0) socket.set_option(net::socket_base::receive_buffer_size(options.receive_buffer), error);
    beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(10));
    socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), error);
    if (error) {
      error_ = error;
      return;
    }
    ws_.set_option(websocket::stream_base::decorator([headers = options.headers](websocket::request_type& request) {
      for (const auto& [name, value] : headers) request.set(name, value);
    }));
    ws_.read_message_max(64 * 1024 * 1024);
    ws_.async_handshake(response_, "127.0.0.1:" + std::to_string(port), "/ws",
                        [this](beast::error_code e) { error_ = e; });
    Run();
    beast::get_lowest_layer(ws_).expires_never();
  }

  bool ok() const { return !error_ && ws_.is_open(); }
  beast::error_code error() const { return error_; }
  int handshake_status() const { return static_cast<int>(response_.result_int()); }
  const websocket::response_type& handshake_response() const { return response_; }
  websocket::stream<beast::tcp_stream>& stream() { return ws_; }

  // The next message, or none when the connection ended or nothing came in time (then
  // error() and close_code() tell why).
  std::optional<std::string> Read(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    beast::flat_buffer buffer;
    beast::get_lowest_layer(ws_).expires_after(timeout);
    bool done = false;
    ws_.async_read(buffer, [this, &done](beast::error_code e, size_t) {
      error_ = e;
      done = true;
    });
    Run();
    beast::get_lowest_layer(ws_).expires_never();
    if (!done || error_) return std::nullopt;
    return beast::buffers_to_string(buffer.data());
  }

  // The next message as JSON; null when none came.
  boost::json::value ReadJson(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto text = Read(timeout);
    if (!text) return nullptr;
    return boost::json::parse(*text);
  }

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

  bool Write(const std::string& text) {
    beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(10));
    ws_.text(true);
    ws_.async_write(net::buffer(text), [this](beast::error_code e, size_t) { error_ = e; });
    Run();
    beast::get_lowest_layer(ws_).expires_never();
    return !error_;
  }

  // The closing handshake: sends the close frame (no code for close_code::none) and waits
  // for the server's; close_code() then gives the server's code.
  bool Close(const websocket::close_reason& reason) {
    beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(10));
    ws_.async_close(reason, [this](beast::error_code e) { error_ = e; });
    Run();
    return !error_;
  }

  // Writes bytes as they are, past the WebSocket layer (a hand-made frame).
  bool WriteRaw(const std::string& bytes) {
    beast::error_code error;
    net::write(beast::get_lowest_layer(ws_).socket(), net::buffer(bytes), error);
    return !error;
  }

  // Ends the TCP connection without a close frame: with a FIN, or with a reset.
  void Drop(bool reset = false) {
    beast::error_code ignored;
    tcp::socket& socket = beast::get_lowest_layer(ws_).socket();
    if (reset) socket.set_option(net::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
  }

  uint16_t close_code() const { return ws_.reason().code; }

 private:
  void Run() {
    ioc_.restart();
    ioc_.run();
  }

  net::io_context ioc_;
  websocket::stream<beast::tcp_stream> ws_;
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
inline http::response<http::string_body> HttpExchange(int port, http::verb method, const std::string& target,
                                                      const std::string& body = "",
                                                      std::vector<std::pair<std::string, std::string>> headers = {}) {
  net::io_context ioc;
  beast::tcp_stream stream(ioc);
  http::response<http::string_body> response;
  stream.expires_after(std::chrono::seconds(10));
  stream.async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)),
                       [](beast::error_code) {});
  ioc.run();
  http::request<http::string_body> request{method, target, 11};
  request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  for (const auto& [name, value] : headers) request.set(name, value);
  request.body() = body;
  request.keep_alive(false);
  request.prepare_payload();
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.skip(method == http::verb::head);  // a reply to HEAD has no body
  stream.expires_after(std::chrono::seconds(10));
  http::async_write(stream, request, [&](beast::error_code error, size_t) {
    if (!error) http::async_read(stream, buffer, parser, [](beast::error_code, size_t) {});
  });
  ioc.restart();
  ioc.run();
  if (parser.is_header_done()) response = parser.release();
  return response;
}

}  // namespace tavrin::testing
