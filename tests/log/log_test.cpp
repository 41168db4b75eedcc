#include "log/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <new>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "log/long_lines.h"

namespace tavrin::log {
namespace {

// Collects the lines written while it lives.
class Captured {
 public:
  Captured() {
    SetSinkForTesting([](std::string_view line, void* context) {
      static_cast<std::vector<std::string>*>(context)->emplace_back(line);
    }, &lines);
  }
  ~Captured() { SetSinkForTesting(nullptr, nullptr); }
  std::vector<std::string> lines;
};

TEST(Quote, EscapesLikeQuotedStrings) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x00\x01\x1b\x1f\x7f", 5), "\"\\x00\\x01\\x1b\\x1f\\x7f\""},
      {"\xD0\xB7\xD0\xB5\xD0\xB2\xD1\x81", "\"\xD0\xB7\xD0\xB5\xD0\xB2\xD1\x81\""},
      {"\xE2\x82\xAC \xF0\x9F\x8E\xA4", "\"\xE2\x82\xAC \xF0\x9F\x8E\xA4\""},
      // C1 controls and the Unicode line and paragraph separators break lines in some readers.
      {"a\xC2\x85" "b\xE2\x80\xA8" "c\xE2\x80\xA9", "\"a\\u0085b\\u2028c\\u2029\""},
      // Bytes that are not UTF-8: a stray continuation, a lone lead, an over-long form, a
      // surrogate, a code beyond U+10FFFF and a sequence cut short at the end.
      {"bad\xff", "\"bad\\xff\""},
      {"\x80" "a\xC3" "b", "\"\\x80a\\xc3b\""},
      {"\xC0\xAF", "\"\\xc0\\xaf\""},
      {"\xED\xA0\x80", "\"\\xed\\xa0\\x80\""},
      {"\xF4\x90\x80\x80", "\"\\xf4\\x90\\x80\\x80\""},
      {"end\xE2\x82", "\"end\\xe2\\x82\""},
  };
  for (const auto& [input, quoted] : cases) EXPECT_EQ(Quote(input), quoted) << input;
}

TEST(Quote, EscapesEveryCharacterThatDoesNotShow) {
  const std::pair<std::string, std::string> cases[] = {
      // Spaces other than U+0020, format characters, private use and the last code point.
      {"\xE2\x80\x8B", "\"\\u200b\""},
      {"a\xC2\xA0" "b", "\"a\\u00a0b\""},
      {"\xEF\xBB\xBFtext", "\"\\ufefftext\""},
      {"soft\xC2\xADhyphen", "\"soft\\u00adhyphen\""},
      {"\xE3\x80\x80", "\"\\u3000\""},
      {"\xEE\x80\x80", "\"\\ue000\""},
      {"\xF4\x8F\xBF\xBF", "\"\\U0010ffff\""},
      {"\xF3\xA0\x80\x81", "\"\\U000e0001\""},
      // Letters, marks, numbers, punctuation and symbols stay as they are: a combining
      // accent, a CJK letter, an emoji, a non-ASCII dash and digit.
      {"e\xCC\x81", "\"e\xCC\x81\""},
      {"\xE6\xBC\xA2\xE5\xAD\x97", "\"\xE6\xBC\xA2\xE5\xAD\x97\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"\xE2\x80\x94\xD9\xA3", "\"\xE2\x80\x94\xD9\xA3\""},
  };
  for (const auto& [input, quoted] : cases) EXPECT_EQ(Quote(input), quoted) << input;
  // The plain form leaves them alone: it escapes only what could break a line.
  EXPECT_EQ(Plain("\xE2\x80\x8B\xC2\xA0\xEF\xBB\xBF"), "\xE2\x80\x8B\xC2\xA0\xEF\xBB\xBF");
}

TEST(Plain, EscapesOnlyWhatCouldBreakALine) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"a\"b\\c \\n", "a\"b\\c \\n"},
      {"ends with a break\n", "ends with a break\\n"},
      {"\r\n", "\\r\\n"},
      {"a\nb", "a\\nb"},
      {"carriage return at the end\r", "carriage return at the end\\r"},
      {"tab\tescape\x1b[31m", "tab\\tescape\\x1b[31m"},
      {std::string("nul\0", 4), "nul\\x00"},
      {"\xD0\xB7\xD0\xB5\xD0\xB2\xD1\x81 a\xE2\x80\xA8" "b\xC2\x85", "\xD0\xB7\xD0\xB5\xD0\xB2\xD1\x81 a\\u2028b\\u0085"},
      {"bad\xff\xC3", "bad\\xff\\xc3"},
  };
  Captured captured;
  for (const auto& [input, plain] : cases) {
    EXPECT_EQ(Plain(input), plain) << input;
    // A value that went through Plain is written unchanged, also at the end of a line.
    Line("value: " + Plain(input));
    ASSERT_FALSE(captured.lines.empty());
    EXPECT_EQ(captured.lines.back().substr(20), "value: " + plain) << input;
  }
}

TEST(Line, PrefixesTheLocalTimeAndWritesOneLine) {
  Captured captured;
  Line("voice: disabled");
  Line("ends with a break\n");
  ASSERT_EQ(captured.lines.size(), 2u);
  std::regex prefixed(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} voice: disabled)");
  EXPECT_TRUE(std::regex_match(captured.lines[0], prefixed)) << captured.lines[0];
  EXPECT_EQ(captured.lines[1].substr(20), "ends with a break");
}

TEST(Line, OneCallIsAlwaysOneLineOfValidText) {
  const std::pair<std::string, std::string> cases[] = {
      {"unknown message type: x\n2026/01/01 00:00:00 server: FORGED LINE",
       "unknown message type: x\\n2026/01/01 00:00:00 server: FORGED LINE"},
      {"carriage\rreturn", "carriage\\rreturn"},
      {"two breaks at the end\n\n", "two breaks at the end\\n"},
      {"\n", ""},
      {"\nleading", "\\nleading"},
      {"tab\tbell\aescape\x1b[31mdel\x7f", "tab\\tbell\\aescape\\x1b[31mdel\\x7f"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"next\xC2\x85line\xE2\x80\xA8sep", "next\\u0085line\\u2028sep"},
      {"not utf-8 \xff\xfe", "not utf-8 \\xff\\xfe"},
      // Quotes and backslashes are left alone; only Quote escapes them.
      {"path \"C:\\x\" and \xD0\xB7\xD0\xB5\xD0\xB2\xD1\x81", "path \"C:\\x\" and \xD0\xB7\xD0\xB5\xD0\xB2\xD1\x81"},
      {"quoted " + Quote("a\nb"), "quoted \"a\\nb\""},
  };
  Captured captured;
  for (const auto& [text, written] : cases) Line(text);
  ASSERT_EQ(captured.lines.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(captured.lines[i].substr(20), cases[i].second) << cases[i].first;
  }
}

TEST(Failure, WritesTheExceptionTextInThePlainForm) {
  const std::pair<std::string, std::string> cases[] = {
      {"read /srv/data\n", "read /srv/data\\n"},
      {"reset\r", "reset\\r"},
      {"first\nsecond", "first\\nsecond"},
      {"a\xE2\x80\xA8" "b", "a\\u2028b"},
      {"bad \xff", "bad \\xff"},
  };
  Captured captured;
  for (const auto& [what, written] : cases) {
    Failure("server: connection failed", std::make_exception_ptr(std::runtime_error(what)));
    ASSERT_FALSE(captured.lines.empty());
    EXPECT_EQ(captured.lines.back().substr(20), "server: connection failed: " + written) << what;
  }
  Failure("ws connection failed", std::make_exception_ptr(42));
  Failure("never written", nullptr);
  ASSERT_EQ(captured.lines.size(), std::size(cases) + 1);
  EXPECT_EQ(captured.lines.back().substr(20), "ws connection failed");
}

// At the top of a thread or a task, memory running out ends the process with its one line
// and status 1, also when it ends the process through std::terminate; any other failure is
// the usual line, and the caller goes on.
TEST(EscapedDeathTest, MemoryRunningOutEndsTheProcessWithOneLineAndStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(Escaped("server: connection failed", std::make_exception_ptr(std::bad_alloc())),
              ::testing::ExitedWithCode(1), "server: connection failed: out of memory\n");
  EXPECT_EXIT(
      {
        EndOnTerminateOutOfMemory();
        std::thread([] { throw std::bad_alloc(); }).join();
      },
      ::testing::ExitedWithCode(1), "fatal: out of memory\n");
  Captured captured;
  Escaped("hub: message failed", std::make_exception_ptr(std::runtime_error("bad message")));
  ASSERT_EQ(captured.lines.size(), 1u);
  EXPECT_EQ(captured.lines.back().substr(20), "hub: message failed: bad message");
}

TEST(Line, WritesEscapedTextToStandardError) {
  // The sink sees the line without its line feed; standard error gets the whole line.
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  int saved = ::dup(STDERR_FILENO);
  ::dup2(pipe_ends[1], STDERR_FILENO);
  Line("first\nsecond\n");
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(pipe_ends[1]);
  std::string written;
  char buffer[256];
  for (ssize_t got; (got = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) written.append(buffer, static_cast<size_t>(got));
  ::close(pipe_ends[0]);
  ASSERT_GE(written.size(), 20u);
  EXPECT_EQ(written.substr(20), "first\\nsecond\n");
}

TEST(Line, LongLinesFromManyThreadsAreWrittenWhole) {
  // Standard error is a pipe, read as it is written: a pipe takes a line longer than it
  // holds in pieces, and no other line may come between them.
  long_lines::PipeReader pipe;
  pipe.StartReading();
  int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ::dup2(pipe.write_end(), STDERR_FILENO);
  std::vector<std::thread> writers;
  for (int thread = 0; thread < long_lines::kThreads; ++thread) {
    writers.emplace_back([thread] {
      for (int index = 0; index < long_lines::kLinesEach; ++index) Line(long_lines::LongLine(thread, index));
    });
  }
  for (auto& writer : writers) writer.join();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  long_lines::ExpectWholeLines(pipe.Finish(), 20);
}

}  // namespace
}  // namespace tavrin::log
