/*
 * ASCII-only case folding and trimming, plus a strict UTF-8 decoder that the validity check builds
 * on. DecodeUtf8 reports each bad byte as a one-byte step with code -1, so a caller walking a text
 * always advances and can keep or replace that byte. ValidUtf8 is such a walk that stops at the
 * first -1, and ErrnoText passes the C library's message through LowerFirst.
 */
#include "text/text.h"

#include <cstring>

namespace tavrin::text {

std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

std::string LowerFirst(std::string text) {
  if (!text.empty()) text[0] = LowerAscii(text[0]);
  return text;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  // Folding maps each byte to exactly one byte, so texts of different lengths can never compare
  // equal.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

bool StartsWithFoldAscii(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualFoldAscii(text.substr(0, prefix.size()), prefix);
}

std::string_view TrimBlanks(std::string_view text) {
  // Only space and tab count as blanks. An empty text, or one made only of blanks, gives an empty
  // view.
  size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

size_t DecodeUtf8(std::string_view text, size_t at, int32_t& code) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
  unsigned char lead = byte(0);
  if (lead < 0x80) {
    code = lead;
    return 1;
  }
  size_t length;
  uint32_t value;
  // Leads 0xC0 and 0xC1 are excluded because any two-byte sequence they start is an overlong form
  // of an ASCII byte. Leads 0xF5 and above, and stray continuation bytes, fall to the error
  // branch.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
  } else {
    code = -1;
    return 1;
  }
  // The length is checked before any continuation byte is read, so a sequence cut off by the end
  // of the text never reads past it.
  bool valid = text.size() - at >= length;
  for (size_t i = 1; valid && i < length; ++i) {
    // The loop stops at the first byte without the 10xxxxxx pattern, and that whole sequence is
    // then rejected as one bad byte.
    valid = (byte(i) & 0xC0) == 0x80;
    value = (value << 6) | (byte(i) & 0x3F);
  }
  // Three-byte values below U+0800 are overlong and U+D800 to U+DFFF are surrogates. For example,
  // E0 80 80 decodes to 0 and is rejected.
  if (valid && length == 3) valid = value >= 0x800 && (value < 0xD800 || value > 0xDFFF);
  // Four-byte values must lie between U+10000 and U+10FFFF. For example, F4 90 80 80 gives
  // 0x110000 and is rejected.
  if (valid && length == 4) valid = value >= 0x10000 && value <= 0x10FFFF;
  if (!valid) {
    code = -1;
    return 1;
  }
  code = static_cast<int32_t>(value);
  return length;
}

bool ValidUtf8(std::string_view text) {
  size_t at = 0;
  while (at < text.size()) {
    int32_t code;
    at += DecodeUtf8(text, at, code);
    if (code < 0) return false;
  }
  return true;
}

bool IsSpace(int32_t code) {
  switch (code) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return code >= 0x2000 && code <= 0x200A;
  }
}

std::string ErrnoText(int number) { return LowerFirst(std::strerror(number)); }

}  // namespace tavrin::text
