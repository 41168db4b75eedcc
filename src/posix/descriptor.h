// A file descriptor that is closed when it goes out of scope.
//
// Thread rules: one owner; not shared between threads.
#pragma once

#include <unistd.h>

namespace tavrin::posix {

class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { Close(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Reset(int fd) {
    Close();
    fd_ = fd;
  }
  // Closes now; gives what close gave (0 when there was nothing to close), errno set on
  // failure. Either way the descriptor is gone.
  int Close() {
    int result = fd_ >= 0 ? ::close(fd_) : 0;
    fd_ = -1;
    return result;
  }

 private:
  int fd_ = -1;
};

}  // namespace tavrin::posix
