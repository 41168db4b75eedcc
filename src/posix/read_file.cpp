/*
 * Reads a file into one string in 64 KiB chunks through a close-on-exec descriptor, reporting the
 * failed step with its errno, or TooLarge once the content passes the limit.
 */
#include "posix/read_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "posix/descriptor.h"

namespace tavrin::posix {

FileRead ReadWholeFile(const std::string& path, size_t limit) {
  FileRead outcome;
  Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) {
    outcome.step = FileRead::Step::Open;
    outcome.error = errno;
    return outcome;
  }
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      outcome.step = FileRead::Step::Read;
      outcome.error = errno;
      return outcome;
    }
    if (got == 0) break;
    outcome.content.append(buffer, static_cast<size_t>(got));
    // The check runs after appending, so a TooLarge outcome keeps up to one chunk beyond the
    // limit.
    if (outcome.content.size() > limit) {
      outcome.step = FileRead::Step::TooLarge;
      return outcome;
    }
  }
  return outcome;
}

}  // namespace tavrin::posix
