// A small blocking HTTP/1.1 client for integration tests: one connection to 127.0.0.1,
// requests written by hand, replies read by their Content-Length (or to the end of the
// connection), every read bounded by a receive time-out.
//
// Thread rules: one test thread uses a connection.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace tavrin::testing {

struct HttpReply {
  int status = 0;  // 0: no reply (connection closed or timed out)
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name, in any letter case.
  std::optional<std::string> Header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
      if (::strcasecmp(key.c_str(), name.c_str()) == 0) return value;
    }
    return std::nullopt;
  }
};

class HttpConnection {
 public:
  // `receive_buffer`: the socket's receive buffer in bytes, when not the system's default.
  explicit HttpConnection(int port, int timeout_seconds = 20, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    timeval timeout{timeout_seconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;
  ~HttpConnection() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool connected() const { return fd_ >= 0; }

  bool SendRaw(const std::string& bytes) {
    size_t sent = 0;
    while (fd_ >= 0 && sent < bytes.size()) {
      ssize_t count = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (count <= 0) return false;
      sent += static_cast<size_t>(count);
    }
    return fd_ >= 0;
  }

  // Sends one request and reads its reply; a HEAD reply has no body whatever it announces.
  // "Host: 127.0.0.1" is sent unless `headers` has a Host of its own.
  HttpReply Exchange(const std::string& method, const std::string& target, const std::string& body = "",
                     const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    std::string request = method + " " + target + " HTTP/1.1\r\n";
    bool has_host = false;
    for (const auto& header : headers) has_host = has_host || ::strcasecmp(header.first.c_str(), "Host") == 0;
    if (!has_host) request += "Host: 127.0.0.1\r\n";
    for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
    if (!body.empty() || method == "POST" || method == "PUT") {
      request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    request += "\r\n" + body;
    if (!SendRaw(request)) return {};
    return ReadReply(method == "HEAD");
  }

  HttpReply ReadReply(bool head_request = false) {
    HttpReply reply;
    size_t header_end;
    while ((header_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return reply;
    }
    std::string head = buffer_.substr(0, header_end);
    buffer_.erase(0, header_end + 4);
    if (head.rfind("HTTP/1.", 0) != 0 || head.size() < 12) return reply;
    reply.status = std::atoi(head.c_str() + 9);
    size_t line_start = head.find("\r\n");
    while (line_start != std::string::npos) {
      line_start += 2;
      size_t line_end = head.find("\r\n", line_start);
      std::string line = head.substr(line_start, line_end == std::string::npos ? std::string::npos : line_end - line_start);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        size_t value_start = line.find_first_not_of(' ', colon + 1);
        reply.headers.emplace_back(line.substr(0, colon),
                                   value_start == std::string::npos ? "" : line.substr(value_start));
      }
      line_start = line_end;
    }
    if (head_request || reply.status == 204 || reply.status == 304 || reply.status / 100 == 1) return reply;
    if (auto length = reply.Header("Content-Length")) {
      size_t wanted = std::strtoull(length->c_str(), nullptr, 10);
      while (buffer_.size() < wanted) {
        if (!Fill()) break;
      }
      reply.body = buffer_.substr(0, wanted);
      buffer_.erase(0, reply.body.size());
    } else {
      while (Fill()) {
      }
      reply.body = std::move(buffer_);
      buffer_.clear();
    }
    return reply;
  }

  // Whether the server has sent something not yet read, waiting up to the receive time-out.
  bool WaitForBytes() {
    if (!buffer_.empty()) return true;
    timeval timeout{};
    socklen_t length = sizeof timeout;
    ::getsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, &length);
    pollfd ready{fd_, POLLIN, 0};
    return fd_ >= 0 && ::poll(&ready, 1, static_cast<int>(timeout.tv_sec * 1000 + timeout.tv_usec / 1000)) > 0;
  }

  // Whether the last read gave up at the receive time-out, rather than at the end of the
  // connection (or its reset).
  bool timed_out() const { return timed_out_; }

  // Whether the server closed the connection (reads end) within the receive time-out.
  bool ClosedByPeer() {
    char byte;
    ssize_t count = ::recv(fd_, &byte, 1, 0);
    return count == 0;
  }

  // Ends the connection with a reset instead of a FIN, dropping whatever is unread.
  void Reset() {
    if (fd_ < 0) return;
    linger abort{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(fd_);
    fd_ = -1;
  }

 private:
  bool Fill() {
    if (fd_ < 0) return false;
    char chunk[16384];
    ssize_t count = ::recv(fd_, chunk, sizeof chunk, 0);
    timed_out_ = count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    if (count <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(count));
    return true;
  }

  int fd_ = -1;
  std::string buffer_;
  bool timed_out_ = false;
};

// One request on a connection of its own.
inline HttpReply HttpExchange(int port, const std::string& method, const std::string& target,
                              const std::string& body = "",
                              const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  HttpConnection connection(port);
  return connection.Exchange(method, target, body, headers);
}

// How many established connections to the port (accepted or still waiting to be) have
// nothing left to read on the server's side, or, with `unread`, have something left, from
// the kernel's connection tables.
inline int ConnectionsTo(int port, bool unread) {
  int counted = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream lines(table);
    std::string line;
    std::getline(lines, line);  // the column names
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;
      fields >> slot >> local >> remote >> state >> queues;
      int local_port = std::stoi(local.substr(local.rfind(':') + 1), nullptr, 16);
      bool nothing_unread = queues.substr(queues.find(':') + 1).find_first_not_of('0') == std::string::npos;
      if (local_port == port && state == "01" && nothing_unread != unread) ++counted;
    }
  }
  return counted;
}

// How many established connections to the port have nothing left to read on the server's
// side: the server has read their requests.
inline int DrainedConnectionsTo(int port) { return ConnectionsTo(port, false); }

}  // namespace tavrin::testing
