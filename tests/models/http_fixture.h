// A tiny HTTP/1.1 server on 127.0.0.1 for the download tests: one reply per path, with an
// optional pause after a given number of body bytes, held until the test releases it.
// WaitUntilPaused is the handshake: the bytes before the pause have been sent.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavrin::models::testing {

struct Reply {
  std::vector<int> interim;  // interim replies (100 Continue and the like) sent before the reply
  int status = 200;
  std::string body;
  bool declare_length = true;  // false: no Content-Length, the end of the body is the close
  std::string location;        // for redirects
  // Pause after this many body bytes until Release (or 20 s); -1: no pause.
  long pause_after = -1;
};

class HttpServer {
 public:
  HttpServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 16);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  ~HttpServer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      cv_.notify_all();
    }
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    acceptor_.join();
    std::vector<std::thread> connections;
    {
      std::lock_guard lock(mu_);
      connections.swap(connections_);
    }
    for (auto& connection : connections) connection.join();
  }

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void Serve(const std::string& path, Reply reply) {
    std::lock_guard lock(mu_);
    replies_[path] = std::move(reply);
  }

  // Waits until this many senders wait at their pause (and have sent what comes before it).
  bool WaitUntilPaused(int senders = 1, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return paused_ >= senders; });
  }

  // Lets every sender that waits at its pause go on; later senders pause again.
  void Release() {
    std::lock_guard lock(mu_);
    ++releases_;
    paused_ = 0;
    cv_.notify_all();
  }

  int Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void AcceptLoop() {
    for (;;) {
      int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      std::lock_guard lock(mu_);
      if (client < 0 || stopping_) {
        if (client >= 0) ::close(client);
        return;
      }
      connections_.emplace_back([this, client] { Handle(client); });
    }
  }

  static void SendAll(int fd, const char* data, size_t length) {
    while (length > 0) {
      ssize_t sent = ::send(fd, data, length, MSG_NOSIGNAL);
      if (sent <= 0) return;
      data += sent;
      length -= static_cast<size_t>(sent);
    }
  }

  void Handle(int client) {
    timeval timeout{10, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
      if (got <= 0) {
        ::close(client);
        return;
      }
      request.append(buffer, static_cast<size_t>(got));
    }
    size_t start = request.find(' ') + 1;
    std::string target = request.substr(start, request.find(' ', start) - start);
    Reply reply;
    {
      std::lock_guard lock(mu_);
      ++requests_;
      auto found = replies_.find(target);
      if (found == replies_.end()) {
        reply.status = 404;
        reply.body = "not here";
      } else {
        reply = found->second;
      }
    }
    std::string head;
    for (int status : reply.interim) head += "HTTP/1.1 " + std::to_string(status) + " Interim\r\n\r\n";
    head += "HTTP/1.1 " + std::to_string(reply.status) + " Whatever\r\nConnection: close\r\n";
    if (!reply.location.empty()) head += "Location: " + reply.location + "\r\n";
    if (reply.declare_length) head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    head += "\r\n";
    SendAll(client, head.data(), head.size());
    size_t first = reply.pause_after >= 0 ? std::min(reply.body.size(), static_cast<size_t>(reply.pause_after))
                                          : reply.body.size();
    SendAll(client, reply.body.data(), first);
    if (reply.pause_after >= 0) {
      std::unique_lock lock(mu_);
      int generation = releases_;
      ++paused_;
      cv_.notify_all();
      cv_.wait_for(lock, std::chrono::seconds(20), [&] { return releases_ != generation || stopping_; });
      if (releases_ == generation) --paused_;  // a release counts for every sender it lets go
    }
    SendAll(client, reply.body.data() + first, reply.body.size() - first);
    ::shutdown(client, SHUT_WR);
    // Let the client read to the end before the socket goes.
    while (::recv(client, buffer, sizeof buffer, 0) > 0) {
    }
    ::close(client);
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Reply> replies_;
  std::vector<std::thread> connections_;
  bool stopping_ = false;
  int releases_ = 0;
  int paused_ = 0;
  int requests_ = 0;
};

}  // namespace tavrin::models::testing
