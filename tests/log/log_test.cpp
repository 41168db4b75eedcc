#include "log/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace tavrin::log {
namespace {

TEST(Quote, EscapesLikeQuotedStrings) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"\xD0\xB7\xD0\xB5\xD0\xB2\xD1\x81", "\"\xD0\xB7\xD0\xB5\xD0\xB2\xD1\x81\""},
      {"bad\xff", "\"bad\\xff\""},
  };
  for (const auto& [input, quoted] : cases) EXPECT_EQ(Quote(input), quoted) << input;
}

TEST(Line, PrefixesTheLocalTimeAndWritesOneLine) {
  std::vector<std::string> lines;
  SetSinkForTesting([](std::string_view line, void* context) {
    static_cast<std::vector<std::string>*>(context)->emplace_back(line);
  }, &lines);
  Line("voice: disabled");
  Line("ends with a break\n");
  SetSinkForTesting(nullptr, nullptr);
  ASSERT_EQ(lines.size(), 2u);
  std::regex prefixed(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} voice: disabled)");
  EXPECT_TRUE(std::regex_match(lines[0], prefixed)) << lines[0];
  EXPECT_EQ(lines[1].substr(20), "ends with a break");
}

}  // namespace
}  // namespace tavrin::log
