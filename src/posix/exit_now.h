// Ending the process at once.
//
// Thread rules: any thread.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace tavrin::posix {

// Ends the process with the status now: the standard streams are flushed, and nothing
// else is closed, joined or destroyed, so threads still at work cannot hold it up.
[[noreturn]] inline void ExitNow(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace tavrin::posix
