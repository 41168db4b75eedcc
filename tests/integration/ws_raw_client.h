// A WebSocket client on a plain socket, for tests that check the server's framing itself:
// it does the opening handshake by hand and hands back every frame as it came off the
// wire, with the facts that a library client would hide (FIN, reserved bits, mask, the
// encoding of the length). ServerFrameProblem says what is wrong with a frame that a
// server must not send.
//
// A frame is read with exact-length reads (header, extended length, payload), so the bytes
// taken from the kernel are exactly those of the frames returned so far.
//
// Thread rules: one thread reads (ReadFrame and the other accessors); WriteFrame may be
// called from any thread at the same time.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

namespace tavrin::testing {

struct RawFrame {
  bool fin = false;
  uint8_t reserved = 0;  // RSV1 to RSV3
  uint8_t opcode = 0;
  bool masked = false;
  bool minimal_length = true;  // the length used the shortest of the three encodings
  std::string payload;
};

// What is wrong with a frame from a server that negotiated no extension, or "" when
// nothing is: every frame final (the server never fragments), no reserved bit, no mask,
// the shortest length encoding, a known opcode, a control payload of at most 125 bytes.
inline std::string ServerFrameProblem(const RawFrame& frame) {
  if (!frame.fin) return "a frame without FIN (opcode " + std::to_string(frame.opcode) + ")";
  if (frame.reserved != 0) return "a reserved bit set";
  if (frame.masked) return "a masked frame";
  if (!frame.minimal_length) return "a length in a longer encoding than needed";
  switch (frame.opcode) {
    case 0x1: return "";
    case 0x8:
    case 0x9:
    case 0xA:
      if (frame.payload.size() > 125) return "a control frame over 125 bytes";
      return "";
    default: return "opcode " + std::to_string(frame.opcode);
  }
}

struct RawWsClientOptions {
  int receive_buffer = 0;  // SO_RCVBUF when above 0
  // TCP_MAXSEG when above 0: the segment size this side announces, which also bounds the
  // server's send buffer on this connection (the kernel sizes it in segments).
  int max_segment = 0;
};

class RawWsClient {
 public:
  using Options = RawWsClientOptions;

  RawWsClient(int port, Options options = Options()) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
      error_ = std::string("socket: ") + std::strerror(errno);
      return;
    }
    if (options.receive_buffer > 0)
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &options.receive_buffer, sizeof options.receive_buffer);
    if (options.max_segment > 0)
      ::setsockopt(fd_, IPPROTO_TCP, TCP_MAXSEG, &options.max_segment, sizeof options.max_segment);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      error_ = std::string("connect: ") + std::strerror(errno);
      return;
    }
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
    local_port_ = ntohs(local.sin_port);
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);

    // The key and its accept value are the example of RFC 6455, section 1.3.
    std::string request = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    if (!SendAll(request, deadline)) {
      error_ = "handshake: the request could not be sent";
      return;
    }
    std::string response;
    while (!response.ends_with("\r\n\r\n")) {
      char byte;
      if (!ReadExact(&byte, 1, deadline)) {
        error_ = "handshake: no complete answer: " + response;
        return;
      }
      response += byte;
      if (response.size() > 8192) {
        error_ = "handshake: answer too long";
        return;
      }
    }
    if (!response.starts_with("HTTP/1.1 101 ") ||
        response.find("\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n") == std::string::npos) {
      error_ = "handshake: " + response;
      return;
    }
    upgraded_ = true;
  }

  RawWsClient(const RawWsClient&) = delete;
  RawWsClient& operator=(const RawWsClient&) = delete;
  ~RawWsClient() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool ok() const { return upgraded_; }
  const std::string& error() const { return error_; }
  uint16_t local_port() const { return local_port_; }
  // The receive buffer the kernel gave this side (SO_RCVBUF as it reads back).
  int receive_buffer_size() const {
    int size = 0;
    socklen_t length = sizeof size;
    ::getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, &length);
    return size;
  }
  // Why the last ReadFrame gave nothing: the peer ended the connection (or reset it), or
  // the time ran out.
  bool ended() const { return ended_; }
  bool timed_out() const { return timed_out_; }

  // The next frame, or none when the connection ended or nothing came in time.
  std::optional<RawFrame> ReadFrame(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    ended_ = timed_out_ = false;
    unsigned char head[2];
    if (!ReadExact(reinterpret_cast<char*>(head), 2, deadline)) return std::nullopt;
    RawFrame frame;
    frame.fin = (head[0] & 0x80) != 0;
    frame.reserved = (head[0] >> 4) & 0x7;
    frame.opcode = head[0] & 0x0F;
    frame.masked = (head[1] & 0x80) != 0;
    uint64_t length = head[1] & 0x7F;
    if (length == 126) {
      unsigned char extended[2];
      if (!ReadExact(reinterpret_cast<char*>(extended), 2, deadline)) return std::nullopt;
      length = (uint64_t{extended[0]} << 8) | extended[1];
      frame.minimal_length = length >= 126;
    } else if (length == 127) {
      unsigned char extended[8];
      if (!ReadExact(reinterpret_cast<char*>(extended), 8, deadline)) return std::nullopt;
      length = 0;
      for (unsigned char byte : extended) length = (length << 8) | byte;
      frame.minimal_length = length > 0xFFFF && (extended[0] & 0x80) == 0;
    }
    if (length > (uint64_t{64} << 20)) {
      // Nothing this server sends comes near; a length like this means the stream is lost.
      error_ = "a frame length of " + std::to_string(length);
      ended_ = true;
      return std::nullopt;
    }
    unsigned char key[4] = {0, 0, 0, 0};
    if (frame.masked && !ReadExact(reinterpret_cast<char*>(key), 4, deadline)) return std::nullopt;
    frame.payload.resize(length);
    if (length > 0 && !ReadExact(frame.payload.data(), length, deadline)) return std::nullopt;
    if (frame.masked)
      for (size_t i = 0; i < frame.payload.size(); ++i)
        frame.payload[i] = static_cast<char>(frame.payload[i] ^ key[i % 4]);
    return frame;
  }

  // Sends one final frame, masked as a client must. False when it could not be sent in
  // time or the connection is gone.
  bool WriteFrame(uint8_t opcode, std::string_view payload,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::string bytes;
    bytes += static_cast<char>(0x80 | opcode);
    if (payload.size() < 126) {
      bytes += static_cast<char>(0x80 | payload.size());
    } else if (payload.size() <= 0xFFFF) {
      bytes += static_cast<char>(0x80 | 126);
      bytes += static_cast<char>(payload.size() >> 8);
      bytes += static_cast<char>(payload.size() & 0xFF);
    } else {
      bytes += static_cast<char>(0x80 | 127);
      for (int shift = 56; shift >= 0; shift -= 8)
        bytes += static_cast<char>((uint64_t{payload.size()} >> shift) & 0xFF);
    }
    const unsigned char key[4] = {0x37, 0xfa, 0x21, 0x3d};
    bytes.append(reinterpret_cast<const char*>(key), 4);
    for (size_t i = 0; i < payload.size(); ++i) bytes += static_cast<char>(payload[i] ^ key[i % 4]);
    std::lock_guard lock(write_mutex_);
    return SendAll(bytes, std::chrono::steady_clock::now() + timeout);
  }

 private:
  bool SendAll(std::string_view bytes, std::chrono::steady_clock::time_point deadline) {
    while (!bytes.empty()) {
      ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent > 0) {
        bytes.remove_prefix(static_cast<size_t>(sent));
        continue;
      }
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
      if (!Await(POLLOUT, deadline)) return false;
    }
    return true;
  }

  bool ReadExact(char* into, size_t size, std::chrono::steady_clock::time_point deadline) {
    while (size > 0) {
      ssize_t got = ::recv(fd_, into, size, 0);
      if (got > 0) {
        into += got;
        size -= static_cast<size_t>(got);
        continue;
      }
      if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
        ended_ = true;
        return false;
      }
      if (got < 0 && errno == EINTR) continue;
      if (!Await(POLLIN, deadline)) {
        timed_out_ = true;
        return false;
      }
    }
    return true;
  }

  bool Await(short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd entry{fd_, events, 0};
      int ready = ::poll(&entry, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
      if (ready > 0) return true;
      if (ready < 0 && errno != EINTR) return false;
    }
  }

  int fd_ = -1;
  uint16_t local_port_ = 0;
  bool upgraded_ = false;
  bool ended_ = false;
  bool timed_out_ = false;
  std::string error_;
  std::mutex write_mutex_;
};

// One TCP connection on 127.0.0.1 as the kernel lists it in /proc/net/tcp.
struct LoopbackSocket {
  int state = 0;          // 1: established
  uint64_t unacknowledged_and_unsent = 0;  // tx_queue: written by the program, not yet taken by the peer
  uint64_t unread = 0;                     // rx_queue: arrived, not yet read by the program
};

// The socket whose local port is `local` and whose peer's port is `remote`, both on
// 127.0.0.1 (on a socket of either family: a server that listens on IPv6 sees IPv4 peers
// as mapped addresses); none when the kernel lists no such socket.
inline std::optional<LoopbackSocket> FindLoopbackSocket(uint16_t local, uint16_t remote) {
  const struct {
    const char* table;
    const char* address;
  } families[] = {{"/proc/net/tcp", "0100007F"}, {"/proc/net/tcp6", "0000000000000000FFFF00000100007F"}};
  for (const auto& family : families) {
    std::ifstream table(family.table);
    std::string line;
    std::getline(table, line);  // the heading
    char wanted_local[64], wanted_remote[64];
    std::snprintf(wanted_local, sizeof wanted_local, "%s:%04X", family.address, local);
    std::snprintf(wanted_remote, sizeof wanted_remote, "%s:%04X", family.address, remote);
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local_address, remote_address, state, queues;
      fields >> slot >> local_address >> remote_address >> state >> queues;
      if (local_address != wanted_local || remote_address != wanted_remote) continue;
      LoopbackSocket socket;
      socket.state = std::stoi(state, nullptr, 16);
      size_t colon = queues.find(':');
      socket.unacknowledged_and_unsent = std::stoull(queues.substr(0, colon), nullptr, 16);
      socket.unread = std::stoull(queues.substr(colon + 1), nullptr, 16);
      return socket;
    }
  }
  return std::nullopt;
}

}  // namespace tavrin::testing
