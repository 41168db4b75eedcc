// The hub's Unicode text rules: lower case and trimming of white space.
#include <utf8proc.h>

#include <string>
#include <string_view>

#include "text/text.h"
#include "ws/hub_internal.h"

namespace tavrin::ws {

using text::DecodeUtf8;
using text::IsSpace;
using text::LowerAscii;

// Works one code point at a time: ASCII bytes go through LowerAscii, other sequences are decoded,
// lowered by utf8proc and encoded again, so the result can differ in byte length from the input.
std::string LowerCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  while (at < text.size()) {
    unsigned char byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80) {
      out.push_back(LowerAscii(static_cast<char>(byte)));
      ++at;
      continue;
    }
    int32_t code;
    at += DecodeUtf8(text, at, code);
    // A negative code is written as U+FFFD instead of being lowered; `at` has already moved past
    // the bytes DecodeUtf8 consumed.
    utf8proc_int32_t lowered = code < 0 ? 0xFFFD : utf8proc_tolower(code);
    utf8proc_uint8_t encoded[4];
    utf8proc_ssize_t length = utf8proc_encode_char(lowered, encoded);
    out.append(reinterpret_cast<const char*>(encoded), static_cast<size_t>(length));
  }
  return out;
}

std::string_view TrimSpace(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    int32_t code;
    size_t length = DecodeUtf8(text, begin, code);
    if (!IsSpace(code)) break;
    begin += length;
  }
  size_t end = text.size();
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    int32_t code;
    size_t length = DecodeUtf8(text, start, code);
    // When decoding from there does not end exactly at `end`, the tail is no whole character, so
    // trimming stops.
    if (start + length != end || !IsSpace(code)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace tavrin::ws
