#include "text/text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace tavrin::text {
namespace {

TEST(AsciiCase, FoldsOnlyAsciiLetters) {
  EXPECT_EQ(LowerAscii("Content-TYPE: X@[`{"), "content-type: x@[`{");
  // Bytes of other scripts are left alone, whole sequences and stray bytes alike.
  EXPECT_EQ(LowerAscii("\xD0\x90\xC3\x80\xFF"), "\xD0\x90\xC3\x80\xFF");
  EXPECT_EQ(LowerFirst("Permission denied"), "permission denied");
  EXPECT_EQ(LowerFirst(""), "");
  EXPECT_EQ(LowerFirst("\xC3\x80x"), "\xC3\x80x");

  EXPECT_TRUE(EqualFoldAscii("Sec-WebSocket-Key", "sec-websocket-KEY"));
  EXPECT_FALSE(EqualFoldAscii("key", "keys"));
  EXPECT_FALSE(EqualFoldAscii("@", "`"));  // one apart from 'A' - 'a', but not letters
  EXPECT_FALSE(EqualFoldAscii("\xC3\x80", "\xC3\xA0"));
  EXPECT_TRUE(StartsWithFoldAscii("<html><body>", "<HTML"));
  EXPECT_FALSE(StartsWithFoldAscii("<ht", "<HTML"));

  // Only spaces and tabs go: other white space is part of the value.
  EXPECT_EQ(TrimBlanks(" \t bytes=0-1 \t"), "bytes=0-1");
  EXPECT_EQ(TrimBlanks("\r\nx\v"), "\r\nx\v");
  EXPECT_EQ(TrimBlanks(" \t "), "");
}

TEST(Utf8, DecodesValidSequencesAndRejectsEachMalformedKind) {
  struct Case {
    std::string bytes;
    int32_t code;
    size_t length;
  };
  const Case cases[] = {
      {"a", 'a', 1},
      {"\xC2\x80", 0x80, 2},
      {"\xDF\xBF", 0x7FF, 2},
      {"\xE0\xA0\x80", 0x800, 3},
      {"\xED\x9F\xBF", 0xD7FF, 3},
      {"\xEF\xBF\xBF", 0xFFFF, 3},
      {"\xF0\x90\x80\x80", 0x10000, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"\x80", -1, 1},                  // a continuation byte on its own
      {"\xC0\xAF", -1, 1},              // overlong two bytes
      {"\xE0\x9F\xBF", -1, 1},          // overlong three bytes
      {"\xF0\x8F\xBF\xBF", -1, 1},      // overlong four bytes
      {"\xED\xA0\x80", -1, 1},          // a surrogate
      {"\xF4\x90\x80\x80", -1, 1},      // beyond U+10FFFF
      {"\xF5\x80\x80\x80", -1, 1},      // a lead byte that never starts a sequence
      {"\xE2\x82", -1, 1},              // cut off
      {"\xE2\x28\xA1", -1, 1},          // a continuation missing
  };
  for (const Case& c : cases) {
    int32_t code = 0;
    EXPECT_EQ(DecodeUtf8(c.bytes, 0, code), c.length) << testing::PrintToString(c.bytes);
    EXPECT_EQ(code, c.code) << testing::PrintToString(c.bytes);
    EXPECT_EQ(ValidUtf8(c.bytes), c.code >= 0) << testing::PrintToString(c.bytes);
  }
  // Decoding starts where it is told and stops at the end of the text, not of a buffer.
  std::string_view text("x\xE2\x82\xAC", 4);
  int32_t code = 0;
  EXPECT_EQ(DecodeUtf8(text, 1, code), 3u);
  EXPECT_EQ(code, 0x20AC);
  EXPECT_EQ(DecodeUtf8(text.substr(0, 3), 1, code), 1u);
  EXPECT_EQ(code, -1);
}

TEST(Space, IsExactlyTheUnicodeWhiteSpaceSet) {
  const int32_t spaces[] = {'\t', '\n', '\v', '\f', '\r', ' ', 0x85, 0xA0, 0x1680, 0x2000, 0x2005,
                            0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (int32_t code : spaces) EXPECT_TRUE(IsSpace(code)) << code;
  // Neighbours and look-alikes that are not white space: zero-width space, byte order
  // mark, the information separators, an invalid byte.
  const int32_t others[] = {0x08, 0x0E, 0x1C, 0x1F, 'a', 0x84, 0x86, 0x9F, 0x180E, 0x1FFF, 0x200B,
                            0x2027, 0x202A, 0x2060, 0x2FFF, 0x3001, 0xFEFF, -1};
  for (int32_t code : others) EXPECT_FALSE(IsSpace(code)) << code;
}

TEST(Errno, LowersOnlyTheFirstLetter) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
}

}  // namespace
}  // namespace tavrin::text
