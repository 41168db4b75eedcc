// Reading a whole file into memory, opened close-on-exec so that a program another thread
// starts meanwhile never inherits it.
//
// Thread rules: any thread.
#pragma once

#include <cstddef>
#include <limits>
#include <string>

namespace tavrin::posix {

struct FileRead {
  enum class Step { Done, Open, Read, TooLarge };
  // Done, or the step that failed: the open, a read, or the content passing the limit.
  Step step = Step::Done;
  int error = 0;  // the errno of a failed open or read
  std::string content;
};

// Reads the file to its end, retrying interrupted reads. Stops with TooLarge as soon as
// more than `limit` bytes have been read.
FileRead ReadWholeFile(const std::string& path, size_t limit = std::numeric_limits<size_t>::max());

}  // namespace tavrin::posix
