// Long lines from many threads at once, for the tests that lines are written whole: the
// text of each line, a pipe read as its bytes come, and the check of what came out.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tavrin::log::long_lines {

inline constexpr int kThreads = 8;
inline constexpr int kLinesEach = 6;
// Longer than a pipe holds (64 KiB by default), so that a pipe always takes a line in
// several pieces.
inline constexpr size_t kBodyLength = 100 * 1024;

// The line that thread `thread` writes as its `index`th: who wrote it, then a body of one
// letter of that thread's own.
inline std::string LongLine(int thread, int index) {
  return "thread " + std::to_string(thread) + " line " + std::to_string(index) + " " +
         std::string(kBodyLength, static_cast<char>('a' + thread));
}

// A pipe of one page (where the system allows it: many short reads and partial writes),
// read by a thread of its own until its write end closes.
class PipeReader {
 public:
  PipeReader() {
    if (::pipe2(ends_, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    (void)::fcntl(ends_[1], F_SETPIPE_SZ, 4096);
  }
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;
  ~PipeReader() {
    CloseWriteEnd();
    if (reader_.joinable()) reader_.join();
    if (ends_[0] >= 0) ::close(ends_[0]);
  }

  int write_end() const { return ends_[1]; }

  void StartReading() {
    reader_ = std::thread([this] {
      char buffer[4096];
      for (ssize_t got; (got = ::read(ends_[0], buffer, sizeof buffer)) != 0;) {
        if (got > 0) text_.append(buffer, static_cast<size_t>(got));
        else if (errno != EINTR) break;
      }
    });
  }

  // Closes the write end (every other copy of it must be closed already) and gives all
  // that was read.
  std::string Finish() {
    CloseWriteEnd();
    if (reader_.joinable()) reader_.join();
    return text_;
  }

 private:
  void CloseWriteEnd() {
    if (ends_[1] >= 0) ::close(ends_[1]);
    ends_[1] = -1;
  }

  int ends_[2] = {-1, -1};
  std::thread reader_;
  std::string text_;
};

// Checks that `output` is the lines of every thread, each whole after a prefix of
// `prefix_length` bytes, and each thread's lines in the order it wrote them.
inline void ExpectWholeLines(std::string_view output, size_t prefix_length) {
  ASSERT_FALSE(output.empty());
  EXPECT_EQ(output.back(), '\n');
  std::vector<int> next(kThreads, 0);
  int lines = 0;
  for (size_t start = 0; start < output.size();) {
    size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(start, end - start);
    start = end + 1;
    ++lines;
    ASSERT_GT(line.size(), prefix_length) << "line " << lines;
    std::string_view text = line.substr(prefix_length);
    int thread = text.starts_with("thread ") && text.size() > 7 ? text[7] - '0' : -1;
    ASSERT_TRUE(thread >= 0 && thread < kThreads) << "line " << lines << " begins " << text.substr(0, 40);
    ASSERT_LT(next[thread], kLinesEach) << "line " << lines;
    EXPECT_TRUE(text == LongLine(thread, next[thread]))
        << "line " << lines << " (" << text.size() << " bytes) begins " << text.substr(0, 40);
    ++next[thread];
  }
  EXPECT_EQ(lines, kThreads * kLinesEach);
}

}  // namespace tavrin::log::long_lines
