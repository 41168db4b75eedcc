#include "log/log.h"

#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <new>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <system_error>

#include "log/writer.h"
#include "posix/exit_now.h"
#include "posix/write_all.h"

namespace tavrin::log {
namespace {

std::mutex sink_mutex;
Sink sink_function = nullptr;
void* sink_context = nullptr;

// Room for a few long lines (an access point's name of some 300 KB is logged whole) while
// standard error is slow, and a bound on what a standard error that nobody reads can hold.
constexpr size_t kQueueBytes = size_t{4} << 20;

// Standard error's writer once Start has run. It is made once and never destroyed, on
// purpose: its thread may be blocked for good in a write to a standard error that nobody
// reads, so nothing may join it, and at the process's end (exit, static destructors) the
// thread may still use the writer's queue and lock.
std::atomic<Writer*> stderr_writer{nullptr};
std::mutex start_mutex;

// Without a writer thread: one line at a time, the lock held until the whole line is out,
// and every line given up on after this long (waiting for the lock included), so that a
// standard error that nobody reads holds each caller up this long at most.
std::timed_mutex write_mutex;
constexpr auto kDirectWriteBound = std::chrono::seconds(1);

std::string Prefix() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buffer[80];
  std::snprintf(buffer, sizeof buffer, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return buffer;
}

// Length of the valid UTF-8 sequence at the start of `s` and its code point, or 0 when it
// is not one.
size_t Utf8SequenceLength(std::string_view s, uint32_t& code) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char lead = byte(0);
  size_t length;
  if (lead < 0x80) {
    code = lead;
    return 1;
  }
  if (lead >= 0xC2 && lead <= 0xDF) { length = 2; code = lead & 0x1F; }
  else if (lead >= 0xE0 && lead <= 0xEF) { length = 3; code = lead & 0x0F; }
  else if (lead >= 0xF0 && lead <= 0xF4) { length = 4; code = lead & 0x07; }
  else return 0;
  if (s.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i) & 0x3F);
  }
  if ((length == 3 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) ||
      (length == 4 && (code < 0x10000 || code > 0x10FFFF)))
    return 0;
  return length;
}

void AppendHex(std::string& out, const char* escape, uint32_t value, int digits) {
  static const char hex[] = "0123456789abcdef";
  out += escape;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(hex[(value >> shift) & 15]);
}

// Whether a quoted text shows the character as it is: a letter, mark, number, punctuation
// or symbol. Separators (the ASCII space aside), controls, format characters, private use
// and unassigned code points print nothing or nothing clear, so they are escaped.
bool ShowsInQuotes(uint32_t code) {
  utf8proc_category_t category = utf8proc_category(static_cast<utf8proc_int32_t>(code));
  return category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_SO;
}

enum class Form { Plain, Quoted };

// Appends the text with everything that could end or break a line escaped: C0 controls and
// DEL, the C1 controls and the Unicode line and paragraph separators, and every byte that
// is not part of valid UTF-8. The quoted form also escapes double quotes, backslashes and
// every character that does not show, so that the text can be read back and an invisible
// character is never taken for none.
void AppendEscaped(std::string& out, std::string_view text, Form form) {
  const bool quoted = form == Form::Quoted;
  size_t i = 0;
  while (i < text.size()) {
    uint32_t code = 0;
    size_t length = Utf8SequenceLength(text.substr(i), code);
    if (length == 0) {
      AppendHex(out, "\\x", static_cast<unsigned char>(text[i]), 2);
      ++i;
      continue;
    }
    if (length > 1) {
      bool escaped = quoted ? !ShowsInQuotes(code)
                            : (code >= 0x80 && code <= 0x9F) || code == 0x2028 || code == 0x2029;
      if (!escaped) {
        out.append(text.substr(i, length));
      } else if (code > 0xFFFF) {
        AppendHex(out, "\\U", code, 8);
      } else {
        AppendHex(out, "\\u", code, 4);
      }
      i += length;
      continue;
    }
    char c = text[i];
    switch (c) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '"': out += quoted ? "\\\"" : "\""; break;
      case '\\': out += quoted ? "\\\\" : "\\"; break;
      default:
        if (code < 0x20 || code == 0x7F) {
          AppendHex(out, "\\x", code, 2);
        } else {
          out.push_back(c);
        }
    }
    ++i;
  }
}

}  // namespace

void Line(std::string_view text) noexcept {
  // A line that cannot be made (no memory) or written is lost; the caller goes on.
  try {
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    std::string line = Prefix();
    AppendEscaped(line, text, Form::Plain);
    line.push_back('\n');
    {
      std::lock_guard lock(sink_mutex);
      if (sink_function != nullptr) {
        sink_function(std::string_view(line).substr(0, line.size() - 1), sink_context);
        return;
      }
    }
    if (Writer* writer = stderr_writer.load(std::memory_order_acquire)) {
      (void)writer->Put(std::move(line));
      return;
    }
    const auto deadline = std::chrono::steady_clock::now() + kDirectWriteBound;
    std::unique_lock lock(write_mutex, deadline);
    if (lock.owns_lock()) (void)posix::WriteAll(STDERR_FILENO, line, deadline);
  } catch (...) {
  }
}

void Start() {
  std::lock_guard lock(start_mutex);
  if (stderr_writer.load(std::memory_order_acquire) != nullptr) return;
  try {
    stderr_writer.store(new Writer(STDERR_FILENO, kQueueBytes), std::memory_order_release);
  } catch (...) {
    // No thread or no memory for it: lines go on being written at once.
  }
}

bool Flush(std::chrono::steady_clock::time_point deadline) {
  Writer* writer = stderr_writer.load(std::memory_order_acquire);
  return writer == nullptr || writer->Flush(deadline);
}

std::string Plain(std::string_view text) {
  std::string out;
  AppendEscaped(out, text, Form::Plain);
  return out;
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  AppendEscaped(out, text, Form::Quoted);
  out.push_back('"');
  return out;
}

void Failure(std::string_view context, std::exception_ptr failure) noexcept {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    try {
      Line(std::string(context) + ": " + Plain(error.what()));
    } catch (...) {
      Line(context);  // no memory for the longer line
    }
  } catch (...) {
    Line(context);
  }
}

namespace {

bool IsOutOfMemory(std::exception_ptr failure) noexcept {
  if (!failure) return false;
  try {
    std::rethrow_exception(failure);
  } catch (const std::bad_alloc&) {
    return true;
  } catch (...) {
  }
  return false;
}

// How long the end waits for its line: short, as the process is of no use any more.
constexpr auto kOutOfMemoryFlush = std::chrono::milliseconds(200);

std::terminate_handler standard_terminate = nullptr;

[[noreturn]] void OnTerminate() {
  if (IsOutOfMemory(std::current_exception())) OutOfMemory("fatal");
  if (standard_terminate != nullptr) standard_terminate();
  std::abort();
}

}  // namespace

void OutOfMemory(std::string_view context) noexcept {
  // The lines before go first. This one is made without the heap, which may have nothing
  // left to give: on the stack, and written at once.
  (void)Flush(std::chrono::steady_clock::now() + kOutOfMemoryFlush);
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char line[320];
  int length = std::snprintf(line, sizeof line, "%04d/%02d/%02d %02d:%02d:%02d %.*s: out of memory\n",
                             local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                             local.tm_sec, static_cast<int>(std::min<size_t>(context.size(), 256)), context.data());
  if (length > 0) {
    const std::string_view text(line, std::min<size_t>(static_cast<size_t>(length), sizeof line - 1));
    bool sunk = false;
    {
      std::lock_guard lock(sink_mutex);
      if (sink_function != nullptr) {
        sink_function(text.substr(0, text.size() - 1), sink_context);
        sunk = true;
      }
    }
    if (!sunk) {
      const auto deadline = std::chrono::steady_clock::now() + kDirectWriteBound;
      std::unique_lock lock(write_mutex, deadline);
      (void)posix::WriteAll(STDERR_FILENO, text, deadline);
    }
  }
  posix::ExitNow(1);
}

void Escaped(std::string_view context, std::exception_ptr failure) noexcept {
  if (IsOutOfMemory(failure)) OutOfMemory(context);
  Failure(context, failure);
}

void EndOnTerminateOutOfMemory() {
  std::terminate_handler previous = std::set_terminate(OnTerminate);
  if (previous != OnTerminate) standard_terminate = previous;
}

void SetSinkForTesting(Sink sink, void* context) {
  std::lock_guard lock(sink_mutex);
  sink_function = sink;
  sink_context = context;
}

}  // namespace tavrin::log
