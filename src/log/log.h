// Log lines on the standard error stream.
//
// Every line is prefixed with the local date and time as "YYYY/MM/DD HH:MM:SS " and is
// written whole before another line begins, however many pieces the stream takes it in (a
// pipe or a stream socket takes a long line in several), so lines never interleave. One
// call is always exactly one line: whatever could break or end a line inside the text is
// written as an escape. Safe to call from any thread.
//
// Once Start has run, a thread of the log's own writes the lines, in the order they came,
// from a queue of up to 4 MiB: a caller never waits for a standard error that is slow or
// that nobody reads, and a line that does not fit in the queue is dropped. Without Start
// (tests, tools, or no thread to be had) each line is written at once, under a lock, and
// dropped when it is not out within a second. A line that the stream refuses (closed, or
// its reader gone) is dropped, and so is one that cannot be made for want of memory:
// logging never fails its caller.
#pragma once

#include <chrono>
#include <exception>
#include <string>
#include <string_view>

namespace tavrin::log {

// Writes one line; a trailing line feed is added when the text has none. Control characters
// inside the text (line feed, carriage return, the other C0 controls, DEL, the C1 controls,
// U+2028 and U+2029) are written as "\n", "\r", "\x1b" or "\u0085" style escapes, and bytes
// that are not valid UTF-8 as "\xff", so the line is always one line of valid UTF-8 text.
void Line(std::string_view text) noexcept;

// The text as "%s" shows it in a log line: as it is, with only what Line escapes written as
// an escape; quotes and backslashes stay as they are. Line would do the same to the whole
// line but for a line feed at its very end, which it takes for the line's own end: a value
// from outside the process goes through Plain, so that its own final line break shows as
// "\n" and is not lost. Plain text stays unchanged when Line writes it.
std::string Plain(std::string_view text);

// The text in double quotes with escapes, as "%q" shows strings in log lines, errors and
// command-line problems, so that where the text starts and ends and what it holds is always
// clear. Only letters, marks, numbers, punctuation, symbols and the ASCII space are written
// as they are. Quotes and backslashes are escaped; the controls with a short escape get it
// ("\n", "\t"), other ASCII controls are written as "\x1b", every other character as
// "\u200b", or "\U000e0001" beyond U+FFFF (lower-case hex), and bytes that are not valid
// UTF-8 as "\xff".
std::string Quote(std::string_view text);

// One line for a failure caught as an exception: "<context>: <what>" with the exception's
// text in the plain form, or the context alone when the exception carries no text. Nothing
// for an empty pointer.
void Failure(std::string_view context, std::exception_ptr failure) noexcept;

// Memory running out where no request's own handling answers for it (inside the network
// library, at the top of a thread or of a connection's task, during the start-up) is not
// survived: the process ends at once with status 1, after the line "<context>: out of
// memory" when memory is left for it, and the service manager starts it again. Every write
// the server has acknowledged is on disk by then.
[[noreturn]] void OutOfMemory(std::string_view context) noexcept;

// The catch at the top of a thread or a task: memory running out ends the process
// (OutOfMemory); any other failure is one line (Failure), and the caller goes on.
void Escaped(std::string_view context, std::exception_ptr failure) noexcept;

// Makes memory running out that ends the process through std::terminate (an exception out
// of a thread's function, a destructor or another function that may not throw) end it as
// OutOfMemory does; other reasons keep the standard handler. Called once by main.
void EndOnTerminateOutOfMemory();

// "true" or "false", as "%v" shows flags.
inline const char* Bool(bool value) { return value ? "true" : "false"; }

// Starts the log's writer thread; later calls change nothing. Called once by main, before
// any other thread starts, so that no other thread ever makes it. When no thread can be
// had, lines go on being written at once.
void Start();

// Waits until every line handed to the writer thread before the call has been written (or
// dropped by the stream), or until the deadline; true when none is left, and true at once
// without a writer thread. The ends of main wait so for their last lines, never longer
// than kFlushAtExit: a standard error that nobody reads costs an end no more than that.
bool Flush(std::chrono::steady_clock::time_point deadline);

// The longest an end of the process waits for its last lines.
inline constexpr std::chrono::seconds kFlushAtExit{1};

// Tests capture log lines: while set, lines go to the sink instead of standard error.
using Sink = void (*)(std::string_view line, void* context);
void SetSinkForTesting(Sink sink, void* context);

}  // namespace tavrin::log
