// The one way this program runs external programs: an argument list (no shell), standard
// input from the null device, an optional environment and time-out, captured output.
//
// Thread rules: Run may be called from any thread; it blocks the caller until the program
// has ended (or was killed at its time-out).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "result/result.h"

namespace tavrin::proc {

enum class Capture {
  None,      // output discarded
  Stdout,    // standard output only
  Stderr,    // standard error only
  Combined,  // standard output and standard error together, in the order written
};

struct Options {
  std::string executable;  // looked up on PATH when it holds no "/"
  std::vector<std::string> arguments;
  // "NAME=value" entries replacing the whole environment; the server's own when absent.
  std::optional<std::vector<std::string>> environment;
  // The program is killed when it runs longer; no limit when absent.
  std::optional<std::chrono::milliseconds> timeout;
  Capture capture = Capture::None;
};

struct Outcome {
  // What the program wrote to the captured streams, also when the run failed.
  std::string output;
  // Set when the program could not be started, exited with a non-zero status, was killed
  // by a signal or at its time-out. The message never contains the arguments (they may
  // hold secrets): "exec: \"nmcli\": executable file not found in $PATH", "exit status 1",
  // "signal: killed".
  std::optional<Error> error;

  bool ok() const { return !error.has_value(); }
};

Outcome Run(const Options& options);

}  // namespace tavrin::proc
