// Writing every byte to a descriptor.
//
// Thread rules: any thread.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <cerrno>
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

}  // namespace tavrin::posix
