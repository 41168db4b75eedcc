// The Beast side of the integration tests' WebSocket client (see ws_client.h), compiled once
// for the whole test program.
#include "integration/ws_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/parse.hpp>

namespace tavrin::testing {

// The event loop and stream of one client; each operation below starts one asynchronous step and
// then calls Run, which blocks until the loop has no work left, so every public call returns only
// after its handler has run.
struct WsClient::Connection {
  void Run() {
    // run() leaves the context stopped once it runs out of work; without restart every later Run
    // would return at once and no handler would fire.
    ioc.restart();
    ioc.run();
  }

  net::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};
};

WsClient::WsClient(int port, Options options) : connection_(std::make_unique<Connection>()) {
  auto& ws = connection_->ws;
  beast::error_code error;
  tcp::socket& socket = beast::get_lowest_layer(ws).socket();
  // The socket is opened before connecting so that the receive buffer size can be set in time to
  // shape the connection from its start.
  socket.open(tcp::v4(), error);
  if (options.receive_buffer > 0) socket.set_option(net::socket_base::receive_buffer_size(options.receive_buffer), error);
  beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(10));
  socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), error);
  // On a failed connect the handshake never starts, error_ keeps the cause and ok() is false.
  if (error) {
    error_ = error;
    return;
  }
  // The headers are copied into the decorator, so it stays valid after options is gone.
  ws.set_option(websocket::stream_base::decorator([headers = options.headers](websocket::request_type& request) {
    for (const auto& [name, value] : headers) request.set(name, value);
  }));
  // A 64 MiB cap on one message; the long states these tests read stay far below it.
  ws.read_message_max(64 * 1024 * 1024);
  ws.async_handshake(response_, "127.0.0.1:" + std::to_string(port), "/ws",
                     [this](beast::error_code e) { error_ = e; });
  connection_->Run();
  // The stream's expiry is cleared after every operation, so the idle time between two test calls
  // never closes it.
  beast::get_lowest_layer(ws).expires_never();
}

WsClient::~WsClient() = default;

bool WsClient::ok() const { return !error_ && connection_->ws.is_open(); }

websocket::stream<beast::tcp_stream>& WsClient::stream() { return connection_->ws; }

std::optional<std::string> WsClient::Read(std::chrono::milliseconds timeout) {
  auto& ws = connection_->ws;
  beast::flat_buffer buffer;
  beast::get_lowest_layer(ws).expires_after(timeout);
  bool done = false;
  // error_ is overwritten by each operation, so error() and ok() describe the latest one.
  ws.async_read(buffer, [this, &done](beast::error_code e, size_t) {
    error_ = e;
    done = true;
  });
  connection_->Run();
  beast::get_lowest_layer(ws).expires_never();
  if (!done || error_) return std::nullopt;
  return beast::buffers_to_string(buffer.data());
}

boost::json::value WsClient::ReadJson(std::chrono::milliseconds timeout) {
  auto text = Read(timeout);
  // Invalid JSON text makes parse throw rather than return null.
  if (!text) return nullptr;
  return boost::json::parse(*text);
}

bool WsClient::Write(const std::string& text) {
  auto& ws = connection_->ws;
  beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(10));
  ws.text(true);
  // The buffer points into text, which outlives the write because Run only returns after it
  // completes.
  ws.async_write(net::buffer(text), [this](beast::error_code e, size_t) { error_ = e; });
  connection_->Run();
  beast::get_lowest_layer(ws).expires_never();
  return !error_;
}

bool WsClient::Close(const websocket::close_reason& reason) {
  auto& ws = connection_->ws;
  beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(10));
  ws.async_close(reason, [this](beast::error_code e) { error_ = e; });
  connection_->Run();
  return !error_;
}

bool WsClient::WriteRaw(const std::string& bytes) {
  beast::error_code error;
  // Synchronous and outside the stream's deadline, so the bytes go out exactly as given.
  net::write(beast::get_lowest_layer(connection_->ws).socket(), net::buffer(bytes), error);
  return !error;
}

void WsClient::Drop(bool reset) {
  beast::error_code ignored;
  tcp::socket& socket = beast::get_lowest_layer(connection_->ws).socket();
  // Lingering on with a zero time-out makes close send a reset instead of a FIN.
  if (reset) socket.set_option(net::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
}

uint16_t WsClient::close_code() const { return connection_->ws.reason().code; }

http::response<http::string_body> HttpExchange(int port, http::verb method, const std::string& target,
                                               const std::string& body,
                                               std::vector<std::pair<std::string, std::string>> headers) {
  net::io_context ioc;
  beast::tcp_stream stream(ioc);
  http::response<http::string_body> response;
  stream.expires_after(std::chrono::seconds(10));
  // The connect result is ignored: on failure the write fails, no read starts, and the response
  // stays default-constructed.
  stream.async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)),
                       [](beast::error_code) {});
  ioc.run();
  http::request<http::string_body> request{method, target, 11};
  request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  for (const auto& [name, value] : headers) request.set(name, value);
  request.body() = body;
  // The server is asked to close after replying, so a single request and response use the
  // connection.
  request.keep_alive(false);
  request.prepare_payload();
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.skip(method == http::verb::head);  // a reply to HEAD has no body
  stream.expires_after(std::chrono::seconds(10));
  http::async_write(stream, request, [&](beast::error_code error, size_t) {
    // The read is chained from the write's handler so that both run within one run() call.
    if (!error) http::async_read(stream, buffer, parser, [](beast::error_code, size_t) {});
  });
  ioc.restart();
  ioc.run();
  // The response is taken only once its header has been parsed in full.
  if (parser.is_header_done()) response = parser.release();
  return response;
}

}  // namespace tavrin::testing
