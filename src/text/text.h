// Small text rules the whole program shares: ASCII letter case, UTF-8 decoding, Unicode
// white space and the wording of system errors. Plain C++, no locale involved.
//
// Thread rules: pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavrin::text {

// ---- ASCII letter case ---------------------------------------------------------------------

// The letter in lower case when it is an ASCII capital; every other byte as it is.
constexpr char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// The text with every ASCII capital in lower case; other bytes untouched.
std::string LowerAscii(std::string_view text);

// The value of a hexadecimal digit (either case), or -1 for any other byte.
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// The text with its first byte in lower case when that is an ASCII capital, as error texts
// of the system ("Permission denied") are quoted inside the program's own.
std::string LowerFirst(std::string text);
// Whether the two texts are equal when ASCII letter case is ignored.
bool EqualFoldAscii(std::string_view a, std::string_view b);
// Whether `text` begins with `prefix` when ASCII letter case is ignored.
bool StartsWithFoldAscii(std::string_view text, std::string_view prefix);

// The text without spaces and tabs at either end (the optional white space of HTTP headers).
std::string_view TrimBlanks(std::string_view text);

// ---- UTF-8 and Unicode -------------------------------------------------------------------

// Decodes the code point that starts at `text[at]` (`at` < size) and gives its length in
// bytes. A byte that does not start a valid, shortest-form sequence (a stray continuation,
// a cut-off sequence, a surrogate, beyond U+10FFFF) has length 1 and the code point -1.
size_t DecodeUtf8(std::string_view text, size_t at, int32_t& code);
// Whether the whole text is valid UTF-8.
bool ValidUtf8(std::string_view text);
// Whether the code point is Unicode white space: the ASCII blanks, U+0085, U+00A0, U+1680,
// U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool IsSpace(int32_t code);

// ---- System errors -----------------------------------------------------------------------

// The system's text for an errno value, its first letter in lower case.
std::string ErrnoText(int number);

}  // namespace tavrin::text
