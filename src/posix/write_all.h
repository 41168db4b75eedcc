// Writing every byte to a descriptor.
//
// Thread rules: any thread.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace tavrin::posix {

// Writes every byte, going on after short writes and interruptions; false with errno set
// on a failure.
inline bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

}  // namespace tavrin::posix
