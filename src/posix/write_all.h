// Writing every byte to a descriptor.
//
// Thread rules: any thread.
#pragma once

#include <limits.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string_view>

namespace tavrin::posix {

// Writes every byte, going on after short writes, interruptions and a descriptor that is
// set not to block (shared with a program that set it so: it waits until the descriptor
// takes more); false, with errno set and the rest not written, when the descriptor fails
// (closed, the other end gone, a full disk).
inline bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written > 0) {
      bytes.remove_prefix(static_cast<size_t>(written));
      continue;
    }
    if (written == 0) {
      errno = EIO;
      return false;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd ready{fd, POLLOUT, 0};
      if (::poll(&ready, 1, -1) >= 0 || errno == EINTR) continue;
    }
    return false;
  }
  return true;
}

// The same, giving up at the deadline (errno ETIMEDOUT, the rest not written), whether the
// descriptor blocks or not. Each piece is written without waiting (RWF_NOWAIT, which pipes
// and sockets honour) and the wait for the descriptor to take more is bounded by the
// deadline. Where the system cannot write a piece so, each waits until the descriptor polls
// writable and is at most PIPE_BUF bytes, which a pipe then takes without blocking.
inline bool WriteAll(int fd, std::string_view bytes, std::chrono::steady_clock::time_point deadline) {
  // Until the deadline, whether the descriptor takes more.
  auto writable = [fd, deadline] {
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        errno = ETIMEDOUT;
        return false;
      }
      pollfd ready{fd, POLLOUT, 0};
      int polled = ::poll(&ready, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
      if (polled > 0) return true;
      if (polled < 0 && errno != EINTR) return false;
    }
  };
  bool nowait = true;
  bool polled_writable = false;
  while (!bytes.empty()) {
    if (!nowait && !writable()) return false;
    ssize_t written;
    if (nowait) {
      iovec piece{const_cast<char*>(bytes.data()), bytes.size()};
      written = ::pwritev2(fd, &piece, 1, -1, RWF_NOWAIT);
    } else {
      written = ::write(fd, bytes.data(), std::min<size_t>(bytes.size(), PIPE_BUF));
    }
    if (written > 0) {
      bytes.remove_prefix(static_cast<size_t>(written));
      polled_writable = false;
      continue;
    }
    if (written == 0) {
      errno = EIO;
      return false;
    }
    if (errno == EINTR) continue;
    // Not for this kind of descriptor, or it polls writable but will not take a piece
    // without waiting (a file on a disk): pieces that wait to be taken.
    if (nowait && (errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS ||
                   ((errno == EAGAIN || errno == EWOULDBLOCK) && polled_writable))) {
      nowait = false;
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (!writable()) return false;
    polled_writable = true;
  }
  return true;
}

}  // namespace tavrin::posix
