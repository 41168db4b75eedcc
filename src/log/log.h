// Log lines on the standard error stream.
//
// Every line is written whole with one write, prefixed with the local date and time as
// "YYYY/MM/DD HH:MM:SS ". Safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tavrin::log {

// Writes one line; a trailing line feed is added when the text has none.
void Line(std::string_view text);

// The text in double quotes with escapes, as "%q" shows strings in log lines and errors.
std::string Quote(std::string_view text);

// "true" or "false", as "%v" shows flags.
inline const char* Bool(bool value) { return value ? "true" : "false"; }

// Tests capture log lines: while set, lines go to the sink instead of standard error.
using Sink = void (*)(std::string_view line, void* context);
void SetSinkForTesting(Sink sink, void* context);

}  // namespace tavrin::log
